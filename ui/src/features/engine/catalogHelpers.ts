// Interim copy: the shared catalog module replaces these helpers.
// Model name normalisation: the base name (quantisation labels removed) and the family name
// (variant labels too), whose lower-case form keys the reference prices.

const QUANT = "nvfp4|mxfp4|fp4|fp8|fp16|bf16|awq|gptq|int8|int4|q4_0|q4_k_m|q4_k_s|q5_k_m|q6_k|q8_0|qbw";
const VARIANT = "it|maas|instruct|chat|base";
const QUANT_RE = new RegExp(`[-_ ](?:${QUANT})$`, "i");
const VARIANT_RE = new RegExp(`[-_ ](?:${VARIANT})$`, "i");

const stripAll = (name: string, re: RegExp) => {
  let s = name;
  for (let next = s.replace(re, ""); next !== s; next = s.replace(re, "")) s = next;
  return s;
};

export function baseModelName(name: string): string {
  const t = name.trim();
  return stripAll(t.slice(t.lastIndexOf("/") + 1), QUANT_RE);
}

export function familyBaseName(name: string): string {
  let s = baseModelName(name);
  for (;;) {
    const next = stripAll(stripAll(s, VARIANT_RE), QUANT_RE);
    if (next === s) return s;
    s = next;
  }
}

export const familyPriceKey = (name: string): string => familyBaseName(name).toLowerCase();

export interface Sampling {
  temperature?: number;
  top_k?: number;
  top_p?: number;
}

const hasSampling = (s: Sampling | null | undefined): s is Sampling =>
  !!s && (typeof s.temperature === "number" || typeof s.top_k === "number" || typeof s.top_p === "number");

/** Chat presets for a model: the longest matching catalog id, else the engine's own, else 1 / 0.95. */
export function samplingDefaultsFor(
  catalog: readonly unknown[],
  modelId: string,
  engineSampling: Sampling | null | undefined,
): Sampling {
  let best: { id: string; sampling: Sampling } | null = null;
  for (const e of catalog) {
    if (!e || typeof e !== "object") continue;
    const { id, sampling } = e as { id?: unknown; sampling?: Sampling | null };
    if (typeof id !== "string" || !sampling || typeof sampling !== "object") continue;
    if (id !== modelId && !modelId.startsWith(id + "-")) continue;
    if (!best || id.length > best.id.length) best = { id, sampling };
  }
  if (best && hasSampling(best.sampling)) return best.sampling;
  if (hasSampling(engineSampling)) return engineSampling;
  return { temperature: 1, top_p: 0.95 };
}
