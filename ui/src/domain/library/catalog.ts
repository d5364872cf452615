// The downloadable-model catalog (built-in list plus the models.json override) and the model-name
// normaliser that groups quantisations into stacks and families.
import type { FitEstimate } from "../../api/types";
import type { LogoMark } from "../../widgets/ModelLogo";

export type CatalogFormat = "qbw" | "gguf" | "safetensors";

export interface CatalogArch {
  moe: boolean;
  swa: boolean;
  mamba: boolean;
}

export interface CatalogSampling {
  temperature?: number;
  top_k?: number;
  top_p?: number;
}

export interface CatalogEntry {
  id: string;
  name: string;
  type: "CHAT" | "EMBED";
  quant: string;
  params: string;
  size: number;
  capability?: number;
  ctx: number;
  publisher: string;
  format: CatalogFormat;
  license?: string;
  arch?: CatalogArch;
  fit?: FitEstimate;
  sampling?: CatalogSampling;
  download: { repo: string; revision: string; files: string[] | null };
}

// ---- the name normaliser ----

const QUANT_SUFFIXES = "nvfp4|mxfp4|fp4|fp8|fp16|bf16|awq|gptq|int8|int4|q4_0|q4_k_m|q4_k_s|q5_k_m|q6_k|q8_0|qbw";
const VARIANT_SUFFIXES = "it|maas|instruct|chat|base";
const QUANT_RE = new RegExp(`[-_ ](?:${QUANT_SUFFIXES})$`, "i");
const VARIANT_RE = new RegExp(`[-_ ](?:${VARIANT_SUFFIXES})$`, "i");

function stripRepeated(name: string, re: RegExp): string {
  let cur = name;
  for (;;) {
    const next = cur.replace(re, "");
    if (next === cur) return cur;
    cur = next;
  }
}

export function baseModelName(name: string): string {
  const trimmed = name.trim();
  const tail = trimmed.slice(trimmed.lastIndexOf("/") + 1);
  return stripRepeated(tail, QUANT_RE);
}

export const stackKey = (name: string): string => baseModelName(name).toLowerCase();

export function familyBaseName(name: string): string {
  let cur = baseModelName(name);
  for (;;) {
    const next = stripRepeated(stripRepeated(cur, VARIANT_RE), QUANT_RE);
    if (next === cur) return cur;
    cur = next;
  }
}

export const familyPriceKey = (name: string): string => familyBaseName(name).toLowerCase();

export function displayNameWithQuant(name: string, quant?: string | null): string {
  const base = baseModelName(name);
  const q = (quant ?? "").trim().toUpperCase();
  return q ? `${base} ${q}` : base;
}

// ---- validation and merge ----

const FORMATS: ReadonlySet<string> = new Set(["qbw", "gguf", "safetensors"]);
// eslint-disable-next-line no-control-regex
const BAD_ID_CHARS = /[<>:"|?*\u0000-\u001f]/;

/** Page-side filter only; the back end checks every id it acts on. */
export function isSafeModelId(id: unknown): id is string {
  if (typeof id !== "string" || id === "") return false;
  if (id.startsWith(".") || id.includes("/") || id.includes("\\") || id.includes("..")) return false;
  return !BAD_ID_CHARS.test(id);
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

export function validateCatalogEntry(raw: unknown): CatalogEntry | null {
  if (!isObj(raw)) return null;
  const { id, format, download } = raw;
  if (!isSafeModelId(id)) return null;
  if (typeof format !== "string" || !FORMATS.has(format)) return null;
  if (!isObj(download) || typeof download.repo !== "string" || download.repo === "") return null;

  const quant = str(raw.quant) || format.toUpperCase();
  const entry: CatalogEntry = {
    id,
    name: displayNameWithQuant(str(raw.name) || id, str(raw.quant)),
    type: raw.type === "EMBED" ? "EMBED" : "CHAT",
    quant,
    params: str(raw.params) ?? "",
    size: finite(raw.size_gb) ? raw.size_gb : 0,
    ctx: finite(raw.ctx) ? raw.ctx : 0,
    publisher: str(raw.publisher) || "—",
    format: format as CatalogFormat,
    download: {
      repo: download.repo,
      revision: str(download.revision) || "main",
      files: Array.isArray(download.files) ? download.files.filter((f): f is string => typeof f === "string") : null,
    },
  };
  if (finite(raw.capability)) entry.capability = raw.capability;
  const license = str(raw.license);
  if (license !== undefined) entry.license = license;
  if (isObj(raw.arch)) {
    entry.arch = { moe: raw.arch.moe === true, swa: raw.arch.attn === "hybrid_swa", mamba: raw.arch.attn === "hybrid_linear" };
  }
  if (isObj(raw.fit)) {
    const f = raw.fit;
    if (finite(f.resident_gb) && finite(f.experts_gb) && finite(f.expert_layer_gb) && finite(f.kv_4k_gb)) {
      entry.fit = { resident_gb: f.resident_gb, experts_gb: f.experts_gb, expert_layer_gb: f.expert_layer_gb, kv_4k_gb: f.kv_4k_gb };
    }
  }
  if (isObj(raw.sampling)) {
    const s: CatalogSampling = {};
    for (const k of ["temperature", "top_k", "top_p"] as const) if (finite(raw.sampling[k])) s[k] = raw.sampling[k] as number;
    if (Object.keys(s).length > 0) entry.sampling = s;
  }
  return entry;
}

export function parseCatalogDocument(doc: unknown): CatalogEntry[] {
  if (!isObj(doc) || !Array.isArray(doc.models)) return [];
  const out: CatalogEntry[] = [];
  for (const item of doc.models) {
    if (!isObj(item)) continue;
    const e = validateCatalogEntry(item);
    if (e) out.push(e);
  }
  return out;
}

/** Override entries replace built-in ones in place (the last of an id wins); new ids follow once each. */
export function mergeCatalog(builtIn: CatalogEntry[], override: CatalogEntry[]): CatalogEntry[] {
  if (override.length === 0) return builtIn;
  const byId = new Map<string, CatalogEntry>();
  for (const e of override) byId.set(e.id, e);
  const builtIds = new Set(builtIn.map((e) => e.id));
  const merged = builtIn.map((e) => byId.get(e.id) ?? e);
  const appended = new Set<string>();
  for (const e of override) {
    if (builtIds.has(e.id) || appended.has(e.id)) continue;
    appended.add(e.id);
    merged.push(byId.get(e.id)!);
  }
  return merged;
}

/** The override text answered by `catalog_override`, applied to the built-in list. */
export function applyOverrideText(builtIn: CatalogEntry[], text: string | null): CatalogEntry[] {
  if (text === null) return builtIn;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    console.warn("models.json override: malformed JSON — keeping bundled catalog");
    return builtIn;
  }
  const entries = parseCatalogDocument(parsed);
  return entries.length > 0 ? mergeCatalog(builtIn, entries) : builtIn;
}

// ---- lookups ----

export function samplingDefaultsFor(
  catalog: readonly { id: string; sampling?: CatalogSampling | null }[],
  modelId: string,
  engineSampling?: CatalogSampling | null,
): CatalogSampling {
  let best: { id: string; sampling?: CatalogSampling | null } | null = null;
  for (const e of catalog) {
    if (!e.sampling) continue;
    if (e.id !== modelId && !modelId.startsWith(e.id + "-")) continue;
    if (!best || e.id.length > best.id.length) best = e;
  }
  const has = (s?: CatalogSampling | null) => !!s && (typeof s.temperature === "number" || typeof s.top_k === "number" || typeof s.top_p === "number");
  if (best && has(best.sampling)) return best.sampling!;
  if (has(engineSampling)) return engineSampling!;
  return { temperature: 1, top_p: 0.95 };
}

export function catalogArchOf(model: { id: string }, catalog: CatalogEntry[]): Partial<CatalogArch> {
  return catalog.find((e) => e.id === model.id)?.arch ?? {};
}

export const FAMILY_PUBLISHERS: Readonly<Record<string, string>> = {
  qwen: "Alibaba Qwen",
  gemma: "Google DeepMind",
  deepseek: "DeepSeek AI",
  minimax: "MiniMax",
  glm: "Z.ai · 智谱",
  llama: "Meta AI",
  mistral: "Mistral AI",
  openai: "OpenAI",
};
const FAMILY_ALIASES: Readonly<Record<string, string>> = { gpt: "openai", zai: "glm" };
export const LOGO_FAMILIES: ReadonlySet<string> = new Set(["qwen", "gemma", "deepseek", "minimax", "glm", "openai"]);

const alias = (w: string) => FAMILY_ALIASES[w] ?? w;
const known = (w: string) => LOGO_FAMILIES.has(w) || w in FAMILY_PUBLISHERS;

export function modelFamilyKey(model: { id: string; name: string }): string {
  const lower = model.name.toLowerCase();
  const lead = /^[a-z]+/.exec(lower);
  if (lead && known(alias(lead[0]))) return alias(lead[0]);
  for (const run of lower.match(/[a-z]+/g) ?? []) if (known(alias(run))) return alias(run);
  if (lead) return alias(lead[0]);
  return alias(model.id.toLowerCase());
}

/** A model's brand mark: the branded family and its initial, else the name's first letter. */
export function logoMark(model: { id: string; name: string }): LogoMark {
  const family = modelFamilyKey(model);
  const branded = LOGO_FAMILIES.has(family);
  return { family: branded ? family : undefined, letter: (branded ? family : model.name).charAt(0).toUpperCase() || "?" };
}

// ---- the built-in list ----

type Row = [id: string, name: string, quant: string, params: string, size: number, cap: number, ctx: number, publisher: string, license: string];
type Tech = [moe: boolean, attn: string, fit: [number, number, number, number], sampling: CatalogSampling | null, repo: string];

const QWEN = "Alibaba Qwen";
const ZAI = "Zhipu AI 智谱";
const QS: CatalogSampling = { temperature: 1, top_k: 20, top_p: 0.95 };
const GS: CatalogSampling = { temperature: 1, top_k: 64, top_p: 0.95 };
const CTX = 262144;
const M = 1048576;

const ROWS: [Row, Tech][] = [
  [
    ["Qwen3.6-35B-A3B-NVFP4", "Qwen3.6-35B-A3B", "NVFP4", "35B-A3B", 21.9, 29.3, CTX, QWEN, "Apache 2.0"],
    [true, "hybrid_linear", [2.52, 16.9, 0.42, 0.08], QS, "nvidia/Qwen3.6-35B-A3B-NVFP4"],
  ],
  [
    ["Qwen3.6-35B-A3B", "Qwen3.6-35B-A3B", "BF16", "35B-A3B", 67, 29.3, CTX, QWEN, "Apache 2.0"],
    [true, "hybrid_linear", [4.56, 60, 1.5, 0.08], QS, "Qwen/Qwen3.6-35B-A3B"],
  ],
  [
    ["Qwen3.6-35B-A3B-FP8", "Qwen3.6-35B-A3B", "FP8", "35B-A3B", 34.9, 29.3, CTX, QWEN, "Apache 2.0"],
    [true, "hybrid_linear", [3.25, 30, 0.75, 0.08], QS, "Qwen/Qwen3.6-35B-A3B-FP8"],
  ],
  [
    ["Qwen3.6-27B-NVFP4", "Qwen3.6-27B", "NVFP4", "27B", 20.4, 37, CTX, QWEN, "Apache 2.0"],
    [false, "hybrid_linear", [18.77, 0, 0, 0.25], QS, "nvidia/Qwen3.6-27B-NVFP4"],
  ],
  [
    ["Qwen3.8-27B-NVFP4", "Qwen3.8-27B", "NVFP4", "27B", 20.4, 40, CTX, QWEN, "Apache 2.0"],
    [false, "hybrid_linear", [18.77, 0, 0, 0.25], QS, "RadixArk/Qwen3.8-27B-NVFP4"],
  ],
  [
    ["Qwen3.8-27B", "Qwen3.8-27B", "BF16", "27B", 51.8, 40, CTX, QWEN, "Apache 2.0"],
    [false, "hybrid_linear", [50.1, 0, 0, 0.25], QS, "Qwen/Qwen3.8-27B"],
  ],
  [
    ["Qwen3.8-27B-FP8", "Qwen3.8-27B", "FP8", "27B", 28.8, 40, CTX, QWEN, "Apache 2.0"],
    [false, "hybrid_linear", [27.44, 0, 0, 0.25], QS, "Qwen/Qwen3.8-27B-FP8"],
  ],
  [
    ["Qwen3.8-Flash-Next-NVFP4", "Qwen3.8-Flash-Next", "NVFP4", "125B-A6B", 126, 56, CTX, QWEN, "Qwen Community License 1.0"],
    [true, "hybrid_linear", [9.22, 63.3, 1.32, 0.09], QS, "RadixArk/Qwen3.8-Flash-Next-NVFP4"],
  ],
  [
    ["gemma-4-26B-A4B", "Gemma-4-26B-A4B", "BF16", "26B-A4B", 48.1, 25.7, CTX, "Google", "Apache 2.0"],
    [true, "hybrid_swa", [4.47, 42.5, 1.42, 0.35], GS, "google/gemma-4-26B-A4B-it"],
  ],
  [
    ["Gemma-4-26B-A4B-NVFP4", "Gemma-4-26B-A4B", "NVFP4", "26B-A4B", 17.5, 25.7, CTX, "Google", "Apache 2.0"],
    [true, "hybrid_swa", [4.47, 12, 0.4, 0.35], GS, "nvidia/Gemma-4-26B-A4B-NVFP4"],
  ],
  [
    ["DeepSeek-V4-Flash", "DeepSeek-V4-Flash", "FP4", "284B-A13B", 155.4, 50, M, "DeepSeek", "MIT"],
    [true, "hybrid_swa", [8.24, 137.1, 3.19, 0.34], { temperature: 1, top_p: 1 }, "deepseek-ai/DeepSeek-V4-Flash-0731"],
  ],
  [
    ["MiniMax-M2.7-NVFP4", "MiniMax-M2.7", "NVFP4", "230B-A10B", 130.3, 38.1, 196608, "MiniMax", "NVIDIA Eval License"],
    [true, "mha", [12.55, 117.7, 1.9, 0.97], { temperature: 1, top_k: 40, top_p: 0.95 }, "nvidia/MiniMax-M2.7-NVFP4"],
  ],
  [
    ["GLM-5.3-Flash-NVFP4", "GLM-5.3-Flash", "NVFP4", "320B-A18B", 184.3, 57, M, ZAI, "MIT"],
    [true, "hybrid_linear", [16.62, 166.2, 3.87, 0.04], { temperature: 1, top_p: 0.95 }, "RedHatAI/GLM-5.3-Flash-NVFP4"],
  ],
  [
    ["GLM-5.2-NVFP4", "GLM-5.2", "NVFP4", "753B-A40B", 432.9, 51, M, ZAI, "MIT"],
    [true, "mha", [34.65, 397.7, 5.23, 0.34], { temperature: 1, top_p: 0.95 }, "nvidia/GLM-5.2-NVFP4"],
  ],
  [
    ["GLM-4.7-NVFP4", "GLM-4.7", "NVFP4", "358B-A32B", 214.2, 33.7, 202752, ZAI, "MIT"],
    [true, "mha", [27.79, 183, 2.03, 1.44], { temperature: 1 }, "nvidia/GLM-4.7-NVFP4"],
  ],
  [
    ["gpt-oss-120b", "gpt-oss-120b", "MXFP4", "117B-A5B", 60.8, 23.8, 131072, "OpenAI", "Apache 2.0"],
    [true, "hybrid_swa", [3.96, 56.8, 1.58, 0.15], null, "openai/gpt-oss-120b"],
  ],
  [
    ["gpt-oss-20b", "gpt-oss-20b", "MXFP4", "21B-A4B", 12.8, 14.9, 131072, "OpenAI", "Apache 2.0"],
    [true, "hybrid_swa", [3.35, 9.5, 0.39, 0.1], null, "openai/gpt-oss-20b"],
  ],
];

const GPT_OSS_SIDE_FILES = [
  "README.md",
  "LICENSE",
  "config.json",
  "generation_config.json",
  "chat_template.jinja",
  "special_tokens_map.json",
  "tokenizer.json",
  "tokenizer_config.json",
  "model.safetensors.index.json",
];

/** The side files then the shards model-00000-of-N … model-N-of-N. */
export function shardedFiles(last: number): string[] {
  const pad = (n: number) => String(n).padStart(5, "0");
  const shards = Array.from({ length: last + 1 }, (_, i) => `model-${pad(i)}-of-${pad(last)}.safetensors`);
  return [...GPT_OSS_SIDE_FILES, ...shards];
}

const FILES: Record<string, string[]> = { "gpt-oss-120b": shardedFiles(14), "gpt-oss-20b": shardedFiles(2) };

/** The built-in catalog as stored documents (the shape models.json uses). */
export function builtInCatalogDocument(): { models: Record<string, unknown>[] } {
  return {
    models: ROWS.map(([[id, name, quant, params, size, cap, ctx, publisher, license], [moe, attn, fit, sampling, repo]]) => {
      const doc: Record<string, unknown> = {
        id,
        name,
        type: "CHAT",
        format: "safetensors",
        quant,
        params,
        size_gb: size,
        capability: cap,
        ctx,
        publisher,
        license,
        arch: { moe, attn },
        fit: { resident_gb: fit[0], experts_gb: fit[1], expert_layer_gb: fit[2], kv_4k_gb: fit[3] },
        download: { repo, revision: "main", files: FILES[id] ?? null },
      };
      if (sampling) doc.sampling = sampling;
      return doc;
    }),
  };
}

/** The validated built-in list, made afresh for each store. */
export const builtInCatalog = (): CatalogEntry[] => parseCatalogDocument(builtInCatalogDocument());
