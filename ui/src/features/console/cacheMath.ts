// Cache sizing: slider ranges from the engine's limits, unit costs, the deployable budget, presets,
// the rebuild body and the card's view model. Without a geometry (the browser preview, or before the
// first cache status) fixed sample figures stand in.
import type { CacheProfile } from "../../domain/engine/types";
import type { Translate } from "../../i18n/translate";
import { GIB, MIB } from "../../domain/units";

export type Geometry = Record<string, unknown>;

export const ALIGN_TOKENS = 1024;
export const CODING_MARKER = 50 * 1024;
export const LEGACY_KV_STEPS = [1024, 2048, 4096, 8192, 16384, 32768, 65536] as const;
export const DEFAULT_KV_MAX = 65536;
export const FALLBACK_GIB_PER_8K_KV = 1.2;
export const FALLBACK_GIB_PER_EXPERT = 0.14;
export const FALLBACK_GIB_PER_MAMBA = 0.06;
export const FALLBACK_GIB_PER_SWA_WINDOW = 2.4;
export const FALLBACK_EXPERT_TOTAL = 128;
export const FALLBACK_MAMBA = { min: 1, max: 64 } as const;
export const PRESET_SHARE = 0.85;
export const MOCK_BUDGET_GIB = 14;
export const CHAT_PRESET_KV = 10240;
export const MIN_PRESET_KV = 4096;

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const pos = (v: unknown): number => {
  const n = num(v);
  return n !== null && n > 0 ? n : 0;
};
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const limitOf = (g: Geometry | null, key: string) => {
  const l = obj(obj(g?.limits)[key]);
  return { min: num(l.min) ?? 0, max: num(l.max) ?? 0 };
};
/** A unit cost in bytes, 0 when the engine gives none. */
export const unitBytes = (g: Geometry | null, key: "kv_per_token" | "moe_per_expert" | "mamba_per_slot" | "swa_per_token") => pos(obj(g?.unit_bytes)[key]);
export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Tokens per sliding-window page: its own, 1 for a pool sized by ratio alone, else 0 (no pool). */
export function swaPageSize(g: Geometry | null): number {
  if (!g) return 0;
  const p = g.swa_page_size;
  if (p !== undefined && p !== null) return Math.max(0, num(p) ?? 0);
  return pos(g.swa_full_tokens_ratio) > 0 ? 1 : 0;
}

/** The smallest multiple of the page (1024 when missing or 0) that is at least 1024 tokens. */
export function alignStep(page: unknown): number {
  const p = num(page);
  const t = Math.max(1, p === null || p === 0 ? ALIGN_TOKENS : Math.floor(p));
  return Math.ceil(ALIGN_TOKENS / t) * t;
}

export interface ExpertBounds {
  min: number;
  overlapAt: number;
  max: number;
}

/** One layer's experts at least; two layers let prefill overlap; every layer's at most. */
export function expertCacheBounds(g: Geometry | null): ExpertBounds | null {
  const e = pos(g?.num_experts);
  const layers = pos(g?.num_moe_layers);
  if (e === 0 || layers === 0) return null;
  return { min: e, overlapAt: 2 * e, max: e * layers };
}

export interface Range {
  min: number;
  max: number;
}
export interface StepRange extends Range {
  step: number;
}
export interface CacheRanges {
  kv?: StepRange;
  moe?: Range;
  mamba?: Range;
  swa?: StepRange;
}

function alignedRange(l: Range, step: number): StepRange {
  const max = Math.max(step, Math.floor(l.max / step) * step);
  return { min: Math.min(max, Math.max(step, Math.ceil(l.min / step) * step)), max, step };
}

/** What the engine allows, each cache only when its limit has a maximum. */
export function cacheRanges(g: Geometry | null): CacheRanges {
  const r: CacheRanges = {};
  if (!g) return r;
  const kv = limitOf(g, "kv_tokens");
  if (kv.max > 0) r.kv = alignedRange(kv, alignStep(g.page_size));
  const moe = limitOf(g, "moe_experts");
  if (moe.max > 0) {
    const b = expertCacheBounds(g);
    const max = b ? Math.min(moe.max, b.max) : moe.max;
    r.moe = { min: Math.min(max, Math.max(moe.min, b ? b.min : 1)), max };
  }
  const mamba = limitOf(g, "mamba_slots");
  if (mamba.max > 0) {
    const max = Math.max(1, mamba.max);
    r.mamba = { min: Math.min(max, Math.max(1, mamba.min)), max };
  }
  const swa = limitOf(g, "swa_tokens");
  const sp = swaPageSize(g);
  if (swa.max > 0 && sp > 0) r.swa = alignedRange(swa, alignStep(sp));
  return r;
}

/** The sliding-window pool in tokens that a geometry holds next to `kvTokens` of KV cache. */
export function swaTokensOf(g: Geometry | null, kvTokens: number): number {
  const page = swaPageSize(g);
  if (page === 0) return 0;
  const pages = pos(g?.num_swa_pages);
  if (pages > 0) return pages * page;
  const ratio = pos(g?.swa_full_tokens_ratio);
  if (ratio > 0) return Math.max(page, Math.round((ratio * kvTokens) / page) * page);
  return 0;
}

/** The engine's geometry over a profile, for the fields it reports; keys in a fixed order. */
export function adoptGeometry(g: Geometry, p: CacheProfile): CacheProfile {
  const pages = pos(g.num_pages);
  const kvSize = pages > 0 ? pages * (pos(g.page_size) || 16) : p.kvSize;
  const swa = swaTokensOf(g, kvSize);
  return {
    kvSize,
    moeExperts: pos(g.moe_cache_size) || p.moeExperts,
    swaTokens: swa !== 0 ? swa : p.swaTokens,
    mambaSlots: pos(g.num_mamba_slots) || p.mambaSlots,
  };
}

/** Profiles compare as the settings file stores them. */
export const sameProfile = (a: CacheProfile, b: CacheProfile) => JSON.stringify(a) === JSON.stringify(b);

export interface ArchFlags {
  moe: boolean;
  swa: boolean;
  mamba: boolean;
}

/** "10K" for 10240 tokens, "1.5K" for 1536, the number itself below 1024. */
export function formatTokensK(n: number): string {
  if (n < 1024) return String(n);
  return n % 1024 === 0 ? `${n / 1024}K` : `${(n / 1024).toFixed(1)}K`;
}

/** One decimal from 10 GiB on, two below. */
export const formatGiB = (x: number) => `${x >= 10 ? x.toFixed(1) : x.toFixed(2)} GiB`;

/** The values Apply sends: the draft kept within the engine's ranges, the pool within the KV cache. */
export function sentProfile(draft: CacheProfile, g: Geometry | null): CacheProfile {
  const r = cacheRanges(g);
  const b = expertCacheBounds(g);
  const within = (v: number, range: Range | null | undefined) => (range ? clamp(v, range.min, range.max) : v);
  const kvSize = within(draft.kvSize, r.kv);
  return {
    kvSize,
    moeExperts: within(draft.moeExperts, r.moe ?? b),
    swaTokens: Math.min(within(draft.swaTokens, r.swa), kvSize),
    mambaSlots: within(draft.mambaSlots, r.mamba),
  };
}

/** The rebuild request's fields for the sent values (the engine call adds the mode). */
export function rebuildBody(sent: CacheProfile, g: Geometry | null, flags: ArchFlags): Record<string, number> {
  const page = pos(g?.page_size) || 16;
  const out: Record<string, number> = { num_pages: Math.max(1, Math.round(sent.kvSize / page)) };
  if (flags.moe) out.moe_cache_size = sent.moeExperts;
  if (flags.mamba) out.num_mamba_slots = sent.mambaSlots;
  if (swaPageSize(g) > 0) {
    const sp = pos(g?.swa_page_size);
    if (sp > 0) out.num_swa_pages = Math.max(1, Math.round(sent.swaTokens / sp));
    else out.swa_full_tokens_ratio = Math.min(1, Math.max(0.05, sent.swaTokens / sent.kvSize));
  }
  return out;
}

// ---- the card's view model ----

export type PresetKey = "min" | "chat" | "agent";
export const PRESET_KEYS: readonly PresetKey[] = ["min", "chat", "agent"];

export interface SliderView {
  key: "kv" | "moe" | "swa" | "mamba";
  label: string;
  desc: string;
  /** Where the thumb sits; with `steps`, one of them. */
  value: number;
  min: number;
  max: number;
  step: number;
  /** Fixed stops in place of a range (the KV slider without a geometry). */
  steps?: number[];
  /** The value as the slider's text, and the unit after it. */
  format: (v: number) => string;
  unit: string;
  vramText: string;
  hint?: string;
  marker?: { at: number; tip: string; patch: Partial<CacheProfile> };
  /** The draft change for a new slider position. */
  patch: (v: number) => Partial<CacheProfile>;
}

export interface PresetView {
  key: PresetKey;
  label: string;
  desc: string;
  active: boolean;
  patch: Partial<CacheProfile>;
}

export interface CacheView {
  /** "empty": no model runs; "sample": the guided tour shows the card without a model. */
  state: "empty" | "sample" | "live";
  flags: ArchFlags;
  modelName: string;
  dirty: boolean;
  status: "applying" | "dirty" | "synced";
  sliders: SliderView[];
  presets: PresetView[];
  /** The shown total: exact from the engine's unit costs when it has them, else the estimate. */
  totalGiB: number;
  exact: boolean;
  /** Shown only with the exact total. */
  budgetGiB: number | null;
  over: boolean;
}

export interface CacheViewInput {
  draft: CacheProfile;
  applied: CacheProfile;
  preset: string | null;
  applying: boolean;
  geometry: Geometry | null;
  flags: ArchFlags;
  /** The running model's name, or null when none runs. */
  model: string | null;
  /** The guided tour is showing one of its stops. */
  touring: boolean;
  /** The model context from the engine statistics. */
  statsCtx?: number | null;
}

/** The deployable cache budget in bytes: the engine's, else the largest single cache less a reserve. */
export function budgetBytes(g: Geometry | null): number | null {
  const given = pos(g?.cache_budget_bytes);
  if (given > 0) return given;
  const r = cacheRanges(g);
  const x = Math.max((r.kv?.max ?? 0) * unitBytes(g, "kv_per_token"), (r.moe?.max ?? 0) * unitBytes(g, "moe_per_expert"));
  return x > 0 ? Math.max(0, x - Math.max(256 * MIB, 0.08 * x)) : null;
}

export function cacheViewModel(input: CacheViewInput, t: Translate): CacheView {
  const { draft, geometry: g, flags } = input;
  const dirty = !sameProfile(draft, input.applied);
  const status = input.applying ? "applying" : dirty ? "dirty" : "synced";
  const state = input.model !== null ? "live" : input.touring ? "sample" : "empty";
  const base = { state, flags, modelName: input.model ?? t("console.noModel"), dirty, status } as const;
  if (state === "empty") return { ...base, sliders: [], presets: [], totalGiB: 0, exact: false, budgetGiB: null, over: false };

  const R = cacheRanges(g);
  const kvB = unitBytes(g, "kv_per_token");
  const moeB = unitBytes(g, "moe_per_expert");
  const mambaB = unitBytes(g, "mamba_per_slot");
  const swaB = unitBytes(g, "swa_per_token");
  const sliders: SliderView[] = [];
  let est = 0;

  // KV cache.
  const kvGiB = (n: number) => (kvB > 0 ? (n * kvB) / GIB : (n / 8192) * FALLBACK_GIB_PER_8K_KV);
  const s = alignStep(g?.page_size);
  let v: number;
  const kvText = { label: t("cache.kv.label"), desc: t("cache.kv.desc"), format: formatTokensK, unit: t("cache.unit.tokens") };
  if (g) {
    const min = R.kv?.min ?? s;
    const ctx = input.statsCtx && input.statsCtx > 0 ? input.statsCtx : DEFAULT_KV_MAX;
    const max = R.kv?.max ?? Math.max(s, Math.floor(Math.min(ctx, DEFAULT_KV_MAX) / s) * s);
    v = clamp(Math.round(draft.kvSize / s) * s, min, max);
    const marker =
      CODING_MARKER >= min && CODING_MARKER <= max ? { at: CODING_MARKER, tip: t("cache.kv.codingHint"), patch: { kvSize: CODING_MARKER } } : undefined;
    sliders.push({ key: "kv", ...kvText, value: v, min, max, step: s, vramText: formatGiB(kvGiB(v)), marker, patch: (x) => ({ kvSize: x }) });
  } else {
    v = draft.kvSize;
    // The thumb sits on the draft's step, or on the next one up for a value between steps (a
    // preset's 10K): the slider prints the thumb's step, and 1K would misstate a 10K draft.
    const up = LEGACY_KV_STEPS.findIndex((x) => x >= v);
    const at = up < 0 ? LEGACY_KV_STEPS.length - 1 : up;
    sliders.push({
      key: "kv",
      ...kvText,
      value: LEGACY_KV_STEPS[at],
      min: LEGACY_KV_STEPS[0],
      max: LEGACY_KV_STEPS[LEGACY_KV_STEPS.length - 1],
      step: 1,
      steps: [...LEGACY_KV_STEPS],
      vramText: formatGiB(kvGiB(v)),
      patch: (x) => ({ kvSize: x }),
    });
  }
  est += kvGiB(v);

  // MoE expert cache.
  const b = expertCacheBounds(g);
  if (flags.moe) {
    const cacheSize = pos(g?.moe_cache_size);
    const total = b ? b.max : cacheSize > 0 ? Math.max(FALLBACK_EXPERT_TOTAL, cacheSize) : FALLBACK_EXPERT_TOTAL;
    const min = R.moe?.min ?? b?.min ?? 0;
    const max = R.moe?.max ?? b?.max ?? total;
    const value = clamp(draft.moeExperts, min, max);
    const gib = moeB > 0 ? (value * moeB) / GIB : value * FALLBACK_GIB_PER_EXPERT;
    est += gib;
    const overlap = b && b.overlapAt >= min && b.overlapAt <= max ? b.overlapAt : null;
    sliders.push({
      key: "moe",
      label: t("cache.moe.label"),
      desc: t("cache.moe.desc", { total }),
      value,
      min,
      max,
      step: 1,
      format: String,
      unit: `/ ${total}`,
      vramText: formatGiB(gib),
      hint: overlap !== null ? t("cache.moe.overlap", { n: overlap }) : undefined,
      marker: overlap !== null ? { at: overlap, tip: t("cache.moe.overlapTip", { n: overlap }), patch: { moeExperts: overlap } } : undefined,
      patch: (x) => ({ moeExperts: clamp(x, min, max) }),
    });
  }

  // Sliding-window pool, up to the KV cache shown.
  const sp = swaPageSize(g);
  if (sp > 0 && R.swa) {
    const w = alignStep(sp);
    const max = Math.max(w, Math.min(R.swa.max, Math.floor(v / w) * w));
    const min = Math.min(max, R.swa.min);
    const value = clamp(Math.round(draft.swaTokens / w) * w, min, max);
    const gib = swaB > 0 ? (value * swaB) / GIB : (value / v) * FALLBACK_GIB_PER_SWA_WINDOW;
    est += gib;
    sliders.push({
      key: "swa",
      label: t("cache.swa.label"),
      desc: t("cache.swa.desc"),
      value,
      min,
      max,
      step: w,
      format: formatTokensK,
      unit: t("cache.unit.tokens"),
      vramText: formatGiB(gib),
      patch: (x) => ({ swaTokens: x }),
    });
  }

  // Mamba state slots.
  if (flags.mamba) {
    const min = R.mamba?.min ?? FALLBACK_MAMBA.min;
    const max = R.mamba?.max ?? FALLBACK_MAMBA.max;
    const value = clamp(draft.mambaSlots, min, max);
    const gib = mambaB > 0 ? (value * mambaB) / GIB : value * FALLBACK_GIB_PER_MAMBA;
    est += gib;
    sliders.push({
      key: "mamba",
      label: t("cache.mamba.label"),
      desc: t("cache.mamba.desc"),
      value,
      min,
      max,
      step: 1,
      format: String,
      unit: t("cache.unit.slots"),
      vramText: formatGiB(gib),
      patch: (x) => ({ mambaSlots: x }),
    });
  }

  // Exact bytes, of the values Apply would send, so the total matches what the sliders show.
  const sent = sentProfile(draft, g);
  const exact = kvB > 0;
  const mambaBytes = flags.mamba ? sent.mambaSlots * mambaB : 0;
  const swaBytes = sp > 0 && swaB > 0 ? Math.min(Math.max(R.swa?.min ?? 0, sent.swaTokens), sent.kvSize) * swaB : 0;
  const exactBytes = sent.kvSize * kvB + (flags.moe ? sent.moeExperts * moeB : 0) + mambaBytes + swaBytes;
  const totalGiB = exact ? exactBytes / GIB : est;
  const budget = exact ? budgetBytes(g) : null;
  const over = budget !== null && exactBytes > budget;

  // Presets: the KV cache that fills the preset share of the budget after the experts.
  const P = Math.max(0, PRESET_SHARE * (budget ?? 0) - mambaBytes - swaBytes);
  const inKv = (x: number) => (R.kv ? clamp(x, R.kv.min, R.kv.max) : x);
  const kvFit = (experts: number) => (P > 0 && kvB > 0 ? inKv(Math.max(s, Math.round((P - experts * moeB) / kvB / s) * s)) : inKv(CODING_MARKER));
  const bounded = flags.moe && b !== null;
  const eMax = R.moe?.max ?? b?.max ?? 0;
  const eAgent = b ? Math.min(b.overlapAt, eMax) : 0;
  const eChat = b && P > 0 && moeB > 0 ? clamp(Math.floor((P - CHAT_PRESET_KV * kvB) / moeB), b.min, eMax) : eMax;
  const presetPatch: Record<PresetKey, Partial<CacheProfile>> = {
    min: { kvSize: MIN_PRESET_KV, ...(bounded && b ? { moeExperts: b.min } : {}) },
    chat: { kvSize: CHAT_PRESET_KV, ...(bounded ? { moeExperts: eChat } : {}) },
    agent: { kvSize: Math.max(CODING_MARKER, kvFit(eAgent)), ...(bounded ? { moeExperts: eAgent } : {}) },
  };
  const presets = PRESET_KEYS.map((key) => ({
    key,
    label: t(`cache.preset.${key}`),
    desc: t(`cache.preset.${key}.desc`),
    active: input.preset === key,
    patch: presetPatch[key],
  }));

  return { ...base, sliders, presets, totalGiB, exact, budgetGiB: budget !== null ? budget / GIB : null, over };
}
