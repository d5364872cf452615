// Cache sizing: slider ranges, unit costs, the deployable budget, presets and the rebuild body,
// from the engine's cache geometry when it has one and from fixed sample figures when it has not.
import type { CacheProfile } from "../../store/types";

export type Geometry = Record<string, unknown>;

const GIB = 2 ** 30;
const MIB = 2 ** 20;
export const CODING_MARKER = 50 * 1024;
export const LEGACY_KV_STEPS = [1024, 2048, 4096, 8192, 16384, 32768, 65536];
export const FALLBACK_KV_BYTES = (1.2 * GIB) / 8192;
export const FALLBACK_EXPERT_BYTES = 0.14 * GIB;
export const FALLBACK_MAMBA_BYTES = 0.06 * GIB;
export const FALLBACK_SWA_WINDOW_BYTES = 2.4 * GIB;
export const FALLBACK_EXPERT_TOTAL = 128;
export const MAMBA_RANGE = { min: 1, max: 64 };
export const DEFAULT_KV_MAX = 65536;

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const limit = (g: Geometry | null, key: string) => {
  const l = obj(obj(g?.limits)[key]);
  return { min: num(l.min), max: num(l.max) };
};
const unit = (g: Geometry | null, key: string) => {
  const v = num(obj(g?.unit_bytes)[key]);
  return v !== null && v > 0 ? v : null;
};

/** Smallest multiple of the page (1024 when missing or 0) that is at least 1024. */
export function alignStep(page: unknown): number {
  const p = num(page);
  const base = p !== null && p > 0 ? Math.max(1, Math.floor(p)) : 1024;
  return Math.ceil(1024 / base) * base;
}

/** The sliding-window page: its own when given, 1 for a ratio-only pool, else 0 (no SWA pool). */
export function swaPageSize(g: Geometry | null): number {
  const p = num(g?.swa_page_size);
  if (p !== null && p >= 0) return p;
  return (num(g?.swa_full_tokens_ratio) ?? 0) > 0 ? 1 : 0;
}

export interface ArchFlags {
  moe: boolean;
  mamba: boolean;
  swa: boolean;
  experts?: number;
}

/** Which caches the model has: from the geometry, else from what the model list knows. */
export function archOf(g: Geometry | null, fallback: { moe?: boolean | null; linearAttn?: boolean; swa?: boolean; experts?: number } = {}): ArchFlags {
  if (g) {
    return {
      moe: (num(g.num_experts) ?? 0) > 0 || (num(g.moe_cache_size) ?? 0) > 0,
      mamba: (num(g.num_mamba_slots) ?? 0) > 0,
      swa: swaPageSize(g) > 0,
      experts: num(g.num_experts) ?? undefined,
    };
  }
  return { moe: !!fallback.moe, mamba: !!fallback.linearAttn, swa: !!fallback.swa, experts: fallback.experts };
}

export interface Range {
  min: number;
  max: number;
  step: number;
}

/** KV tokens: aligned to the page; legacy steps (a list) without geometry. */
export function kvRange(g: Geometry | null, modelCtx?: number): Range & { steps?: number[] } {
  if (!g) return { min: LEGACY_KV_STEPS[0], max: LEGACY_KV_STEPS[LEGACY_KV_STEPS.length - 1], step: 1024, steps: LEGACY_KV_STEPS };
  const s = alignStep(g.page_size);
  const l = limit(g, "kv_tokens");
  const max =
    l.max !== null && l.max > 0
      ? Math.max(s, Math.floor(l.max / s) * s)
      : Math.max(s, Math.floor(Math.min(modelCtx && modelCtx > 0 ? modelCtx : DEFAULT_KV_MAX, DEFAULT_KV_MAX) / s) * s);
  const min = l.min !== null && l.min > 0 ? Math.min(max, Math.ceil(l.min / s) * s) : s;
  return { min, max, step: s };
}

/** Expert slots: one layer's worth at least, two layers enable prefill overlap, all layers at most. */
export function expertBounds(g: Geometry | null, arch: ArchFlags): { min: number; overlapAt: number; max: number } {
  const e = num(g?.num_experts) ?? arch.experts ?? 0;
  const layers = num(g?.num_moe_layers) ?? 0;
  const max = e > 0 && layers > 0 ? e * layers : (limit(g, "moe_experts").max ?? FALLBACK_EXPERT_TOTAL);
  const min = e > 0 ? Math.min(e, max) : Math.min(8, max);
  return { min, overlapAt: Math.min(2 * min, max), max };
}

export function mambaRange(g: Geometry | null): Range {
  const l = limit(g, "mamba_slots");
  return { min: l.min ?? MAMBA_RANGE.min, max: l.max ?? MAMBA_RANGE.max, step: 1 };
}

export function swaRange(g: Geometry | null, modelCtx?: number): Range {
  const kv = kvRange(g, modelCtx);
  const l = limit(g, "swa_tokens");
  const s = kv.step;
  const max = l.max !== null && l.max > 0 ? Math.max(s, Math.floor(l.max / s) * s) : kv.max;
  return { min: s, max, step: s };
}

export interface UnitCosts {
  kvPerToken: number;
  moePerExpert: number;
  mambaPerSlot: number;
  swaPerToken: number;
  /** Every cost the model needs came from the engine. */
  exact: boolean;
}

export function unitCosts(g: Geometry | null, arch: ArchFlags, modelCtx?: number): UnitCosts {
  const kv = unit(g, "kv_per_token");
  const moe = unit(g, "moe_per_expert");
  const mamba = unit(g, "mamba_per_slot");
  const swa = unit(g, "swa_per_token");
  const window = kvRange(g, modelCtx).max;
  return {
    kvPerToken: kv ?? FALLBACK_KV_BYTES,
    moePerExpert: moe ?? FALLBACK_EXPERT_BYTES,
    mambaPerSlot: mamba ?? FALLBACK_MAMBA_BYTES,
    swaPerToken: swa ?? FALLBACK_SWA_WINDOW_BYTES / window,
    exact: kv !== null && (!arch.moe || moe !== null) && (!arch.mamba || mamba !== null) && (!arch.swa || swa !== null),
  };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The KV tokens that are actually sent: the stored value clamped into the slider's range. */
export const kvSent = (p: CacheProfile, g: Geometry | null, ctx?: number) => {
  const r = kvRange(g, ctx);
  return clamp(p.kvSize, r.min, r.max);
};

export function estimateBytes(p: CacheProfile, g: Geometry | null, arch: ArchFlags, ctx?: number): number {
  const c = unitCosts(g, arch, ctx);
  let b = kvSent(p, g, ctx) * c.kvPerToken;
  if (arch.moe) b += p.moeExperts * c.moePerExpert;
  if (arch.mamba) b += p.mambaSlots * c.mambaPerSlot;
  if (arch.swa) b += p.swaTokens * c.swaPerToken;
  return b;
}

/** The deployable cache budget: the engine's, else the largest single cache less a reserve. */
export function budgetBytes(g: Geometry | null, arch: ArchFlags, ctx?: number): number {
  const given = num(g?.cache_budget_bytes);
  if (given !== null && given > 0) return given;
  const c = unitCosts(g, arch, ctx);
  const x = Math.max(kvRange(g, ctx).max * c.kvPerToken, arch.moe ? expertBounds(g, arch).max * c.moePerExpert : 0);
  return x - Math.max(256 * MIB, 0.08 * x);
}

export type PresetKey = "min" | "chat" | "agent";
export const PRESETS: readonly PresetKey[] = ["min", "chat", "agent"];

/** A preset's profile; Mamba slots and the sliding-window pool stay as drafted. */
export function presetProfile(key: PresetKey, draft: CacheProfile, g: Geometry | null, arch: ArchFlags, ctx?: number): CacheProfile {
  const c = unitCosts(g, arch, ctx);
  const kv = kvRange(g, ctx);
  const e = expertBounds(g, arch);
  const budget = budgetBytes(g, arch, ctx);
  const fixed = (arch.mamba ? draft.mambaSlots * c.mambaPerSlot : 0) + (arch.swa ? draft.swaTokens * c.swaPerToken : 0);
  const pool = Math.max(0, 0.85 * budget - fixed);
  const kvFit = (experts: number) =>
    Math.floor(Math.max(0, pool - (arch.moe ? experts * c.moePerExpert : 0)) / c.kvPerToken / kv.step) * kv.step;
  const make = (kvSize: number, moeExperts: number): CacheProfile => ({
    kvSize,
    moeExperts: arch.moe ? moeExperts : draft.moeExperts,
    swaTokens: draft.swaTokens,
    mambaSlots: draft.mambaSlots,
  });
  if (key === "min") return make(4096, e.min);
  if (key === "chat") return make(10240, clamp(Math.floor((pool - 10240 * c.kvPerToken) / c.moePerExpert), e.min, e.max));
  const agentE = Math.min(e.overlapAt, e.max);
  return make(Math.max(CODING_MARKER, kvFit(agentE)), agentE);
}

/** The rebuild request's fields (the engine call adds the mode). */
export function rebuildFields(p: CacheProfile, g: Geometry | null, arch: ArchFlags, ctx?: number): Record<string, number> {
  const kv = kvSent(p, g, ctx);
  const page = (num(g?.page_size) ?? 0) > 0 ? (num(g?.page_size) as number) : 16;
  const out: Record<string, number> = { num_pages: Math.max(1, Math.round(kv / page)) };
  if (arch.moe) out.moe_cache_size = p.moeExperts;
  if (arch.mamba) out.num_mamba_slots = p.mambaSlots;
  if (arch.swa) {
    const sp = num(g?.swa_page_size);
    if (sp !== null && sp > 0) out.num_swa_pages = Math.max(1, Math.round(p.swaTokens / sp));
    else out.swa_full_tokens_ratio = Math.min(1, Math.max(0.05, p.swaTokens / kv));
  }
  return out;
}

/** What the engine's geometry says is in place, over a profile for the fields it does not report. */
export function adoptGeometry(g: Geometry, p: CacheProfile): CacheProfile {
  const n = (k: string) => num(g[k]) ?? 0;
  const kvSize = n("num_pages") > 0 && n("page_size") > 0 ? n("num_pages") * n("page_size") : p.kvSize;
  let swaTokens = p.swaTokens;
  const sp = num(g.swa_page_size);
  if (sp !== null && sp > 0 && n("num_swa_pages") > 0) swaTokens = n("num_swa_pages") * sp;
  else if ((sp === null || sp === 0) && n("swa_full_tokens_ratio") > 0) swaTokens = Math.round(n("swa_full_tokens_ratio") * kvSize);
  // Key order is fixed so profiles compare alike however they were made.
  return {
    kvSize,
    moeExperts: n("moe_cache_size") > 0 ? n("moe_cache_size") : p.moeExperts,
    swaTokens,
    mambaSlots: n("num_mamba_slots") > 0 ? n("num_mamba_slots") : p.mambaSlots,
  };
}

export const sameProfile = (a: CacheProfile, b: CacheProfile) =>
  a.kvSize === b.kvSize && a.moeExperts === b.moeExperts && a.swaTokens === b.swaTokens && a.mambaSlots === b.mambaSlots;

/** "10K" for 10240 tokens, "512" below one K. */
export function tokensLabel(n: number): string {
  if (n < 1024) return String(n);
  const k = n / 1024;
  return `${Number.isInteger(k) ? k : k.toFixed(1)}K`;
}

export const gib = (bytes: number) => bytes / GIB;
