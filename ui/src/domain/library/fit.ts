// How a model will run on this machine: fit tiers, recommendation tiers, the three
// recommendations and the one GPU that the judgement (and the engine) uses.
import type { EngineBackend, FitEstimate, GpuInfo, HardwareSnapshot } from "../../api/types";

import type { RunMode } from "../../bridge/runMode";
import type { TextId, Translate } from "../../i18n/translate";
import type { Tone } from "../../theme/tone";
import { isLocalDaemon } from "../hardware/engineHost";
import { primaryGpu } from "../hardware/gpuPick";
import type { CatalogArch } from "./catalog";
import { GIB } from "../units";

export const VRAM_HEADROOM_GB = 1.5;
export const RAM_HEADROOM_GB = 8;
export const DEFAULT_VRAM_GB = 24;
export const DEFAULT_RAM_GB = 64;
export const HYBRID_EXPERT_SHARE = 0.5;
export const RECOMMENDATION_CAP = 3;
export const RECOMMEND_EXCLUDED_QUANTS: ReadonlySet<string> = new Set(["FP8", "BF16", "FP16"]);

export interface FitModel {
  size: number;
  fit?: FitEstimate | null;
  moe?: boolean | null;
  arch?: Partial<CatalogArch>;
}

export type FitTier = { tier: "vram" } | { tier: "ram" } | { tier: "over"; reason: "vram" | "ram" };
export type RecTier = "vram" | "hybrid" | "offload" | "over";

export interface Budget {
  vramGb: number;
  ramGb: number;
}

export function hardwareBudget(hw: HardwareSnapshot | null, uuids: readonly string[] = []): Budget {
  const ramGb = hw && hw.ram.totalBytes > 0 ? hw.ram.totalBytes / GIB : DEFAULT_RAM_GB;
  if (!hw) return { vramGb: DEFAULT_VRAM_GB, ramGb };
  const gpu = primaryGpu(hw, uuids);
  if (gpu) return { vramGb: gpu.vramTotalBytes / GIB, ramGb };
  return { vramGb: hw.gpus.length === 0 ? 0 : DEFAULT_VRAM_GB, ramGb };
}

export interface FitState {
  hw: HardwareSnapshot | null;
  engineBackend: EngineBackend | null;
  gpuUuids: string[];
  engineGpuArgProbe: boolean | null;
}

export const fitHardware = (s: FitState): HardwareSnapshot | null => (isLocalDaemon(s.engineBackend) ? s.hw : null);

export function effectiveGpuUuids(s: FitState, mode: RunMode): string[] {
  if (mode !== "mock" && s.engineGpuArgProbe === false) {
    const first = s.hw?.gpus[0]?.uuid;
    return first ? [first] : [];
  }
  return s.gpuUuids;
}

/** Dense only when known to be: an undetermined model may offload experts. */
export function isDenseModel(m: FitModel): boolean {
  if (m.arch && typeof m.arch.moe === "boolean") return m.arch.moe === false;
  return m.moe === false;
}

// ---- tiers ----

export function fitTier(m: FitModel, hw: HardwareSnapshot | null, uuids: readonly string[] = []): FitTier {
  const { vramGb: V, ramGb: R } = hardwareBudget(hw, uuids);
  const dense = isDenseModel(m);
  const f = m.fit;
  if (f) {
    if (f.resident_gb + f.experts_gb + f.kv_4k_gb + VRAM_HEADROOM_GB <= V) return { tier: "vram" };
    if (dense) return { tier: "over", reason: "vram" };
    const gpuOk = f.resident_gb + f.expert_layer_gb + f.kv_4k_gb + VRAM_HEADROOM_GB <= V;
    const ramOk = f.experts_gb + RAM_HEADROOM_GB <= R;
    if (gpuOk && ramOk) return { tier: "ram" };
    return { tier: "over", reason: ramOk ? "vram" : "ram" };
  }
  const S = m.size;
  if (S <= V) return { tier: "vram" };
  if (dense) return { tier: "over", reason: "vram" };
  if (S - V <= R) return { tier: "ram" };
  return { tier: "over", reason: "ram" };
}

export function recommendTier(m: FitModel, hw: HardwareSnapshot | null, uuids: readonly string[] = []): RecTier {
  const { vramGb: V, ramGb: R } = hardwareBudget(hw, uuids);
  const dense = isDenseModel(m);
  const f = m.fit;
  if (f) {
    if (f.resident_gb + f.experts_gb + f.kv_4k_gb + VRAM_HEADROOM_GB <= V) return "vram";
    if (dense) return "over";
    const gpuOk = f.resident_gb + f.expert_layer_gb + f.kv_4k_gb + VRAM_HEADROOM_GB <= V;
    if (!gpuOk || f.experts_gb + RAM_HEADROOM_GB > R) return "over";
    return V - f.resident_gb - f.kv_4k_gb - VRAM_HEADROOM_GB >= HYBRID_EXPERT_SHARE * f.experts_gb ? "hybrid" : "offload";
  }
  const S = m.size;
  if (S <= V) return "vram";
  if (dense || S - V > R) return "over";
  return S <= 2 * V ? "hybrid" : "offload";
}

export interface RecCandidate extends FitModel {
  type: string;
  quant: string;
  capability?: number;
}

const REC_ORDER: Record<RecTier, number> = { vram: 0, hybrid: 1, offload: 2, over: 3 };

export function recommendModels<T extends RecCandidate>(
  candidates: T[],
  hw: HardwareSnapshot | null,
  uuids: readonly string[] = [],
): { model: T; tier: RecTier }[] {
  const pool = candidates
    .filter((c) => c.type === "CHAT" && typeof c.capability === "number" && !RECOMMEND_EXCLUDED_QUANTS.has(c.quant.toUpperCase()))
    .map((model) => ({ model, tier: recommendTier(model, hw, uuids) }))
    .filter((c) => c.tier !== "over");
  const rank = (a: { model: T }, b: { model: T }) => b.model.capability! - a.model.capability! || b.model.size - a.model.size;
  pool.sort(rank);
  const picked: typeof pool = [];
  const best = (tier: RecTier, above: number | null) =>
    pool.find((c) => c.tier === tier && !picked.includes(c) && (above === null || c.model.capability! > above));
  const fast = best("vram", null);
  if (fast) picked.push(fast);
  const hybrid = best("hybrid", fast ? fast.model.capability! : null);
  if (hybrid) picked.push(hybrid);
  const last = picked.length > 0 ? picked[picked.length - 1].model.capability! : null;
  const offload = best("offload", last);
  if (offload) picked.push(offload);
  const rest = pool.filter((c) => !picked.includes(c));
  const fill = [...rest.filter((c) => c.tier !== "offload"), ...rest.filter((c) => c.tier === "offload")];
  for (const c of fill) {
    if (picked.length >= RECOMMENDATION_CAP) break;
    picked.push(c);
  }
  return picked.slice(0, RECOMMENDATION_CAP).sort((a, b) => REC_ORDER[a.tier] - REC_ORDER[b.tier] || rank(a, b));
}

// ---- GPU-selection predicates ----

export interface GpuSelState extends FitState {
  engineConn: string;
  engineStats: unknown;
}

export const isMultiGpu = (s: FitState): boolean => {
  const n = s.hw?.gpus.length ?? 0;
  return n > 1 || (n === 1 && s.gpuUuids.length > 0);
};

export const gpuSelectionSupported = (s: FitState, mode: RunMode): boolean =>
  s.engineGpuArgProbe !== false && (mode === "mock" || isLocalDaemon(s.engineBackend));

export const gpuSelectionActive = (s: FitState, mode: RunMode): boolean =>
  isMultiGpu(s) && gpuSelectionSupported(s, mode) && !!primaryGpu(s.hw, s.gpuUuids)?.uuid;

export function displayGpu(s: GpuSelState, mode: RunMode): GpuInfo | null {
  const stats = s.engineStats as { gpus?: { uuid?: string }[] } | null;
  const first = stats?.gpus?.[0]?.uuid;
  if (s.engineConn === "online" && first && s.hw) {
    const g = s.hw.gpus.find((x) => x.uuid.toLowerCase() === first.toLowerCase());
    if (g) return g;
  }
  return primaryGpu(s.hw, effectiveGpuUuids(s, mode));
}

// ---- labels and hints ----

export function fitTierLabel(t: FitTier): { id: TextId; tone: Tone } {
  if (t.tier === "vram") return { id: "tier.vram", tone: "success" };
  if (t.tier === "ram") return { id: "tier.ram", tone: "success" };
  return { id: t.reason === "vram" ? "tier.overVram" : "tier.over", tone: "danger" };
}

export const REC_TIER_LABEL: Record<RecTier, { id: TextId; desc: TextId; tone: Tone }> = {
  vram: { id: "rec.tier.vram", desc: "rec.tier.vram.desc", tone: "success" },
  hybrid: { id: "rec.tier.hybrid", desc: "rec.tier.hybrid.desc", tone: "info" },
  offload: { id: "rec.tier.offload", desc: "rec.tier.offload.desc", tone: "warn" },
  over: { id: "rec.tier.offload", desc: "rec.tier.offload.desc", tone: "danger" },
};

/** The budget hint of a model not on disk yet. */
export function fitHint(m: FitModel & { name: string }, tier: FitTier, hw: HardwareSnapshot | null, uuids: readonly string[], t: Translate): string {
  const { vramGb: V, ramGb: R } = hardwareBudget(hw, uuids);
  const f = m.fit;
  const base = { name: m.name, size: m.size };
  const dense = isDenseModel(m);
  if (tier.tier === "vram") return t("hint.tier.vram", { ...base, vram: Math.round(V) });
  if (tier.tier === "ram") {
    const offload = f ? String(Math.round(f.experts_gb)) : (m.size - V).toFixed(1);
    return t("hint.tier.ram", { ...base, offload });
  }
  if (tier.reason === "vram") {
    const need = f ? f.resident_gb + (dense ? f.experts_gb : f.expert_layer_gb) + f.kv_4k_gb + VRAM_HEADROOM_GB : m.size;
    const shortfall = Math.max(0.1, need - V).toFixed(1);
    return t(dense ? "hint.tier.overVram" : "hint.tier.overVramMoe", { ...base, shortfall });
  }
  const shortfall = f ? Math.max(0.1, f.experts_gb + RAM_HEADROOM_GB - R).toFixed(1) : (m.size - V - R).toFixed(1);
  return t("hint.tier.over", { ...base, shortfall });
}

export function recHeading(hw: HardwareSnapshot | null, uuids: readonly string[], t: Translate): string {
  if (hw && (primaryGpu(hw, uuids)?.vramTotalBytes ?? 0) <= 0) return t("library.recNoGpu");
  const b = hardwareBudget(hw, uuids);
  return t("library.recHeading", { vram: Math.round(b.vramGb), ram: Math.round(b.ramGb) });
}
