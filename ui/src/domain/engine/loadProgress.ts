// The load percentage shown while a model loads: a share for the dense weights, one segment per
// phase, and an exponential approach to each segment's end so the bar moves between samples.
import type { FitEstimate } from "../../api/types";

export interface LoadSample {
  phase: string;
  doneBytes: number;
  totalBytes: number;
}

export function denseShare(model: { moe?: boolean | null; fit?: FitEstimate | null }): number {
  if (model.moe === false) return 1;
  const r = model.fit?.resident_gb ?? 0;
  const e = model.fit?.experts_gb ?? 0;
  if (r <= 0 && e <= 0) return 0.45;
  if (e <= 0) return 1;
  if (r <= 0) return 0.05;
  return Math.min(1, Math.max(0.05, r / (r + e)));
}

export function phaseSegment(sample: LoadSample, dense: number): { from: number; to: number; tau: number } {
  const mid = 20 + 58 * dense;
  switch (sample.phase) {
    case "weights":
      return { from: 20, to: mid, tau: 5000 };
    case "expert_banks":
      return { from: mid, to: 78, tau: 5000 };
    case "warmup":
      return { from: 78, to: 99, tau: 9000 };
    default:
      return sample.totalBytes > 0 ? { from: 20, to: mid, tau: 5000 } : { from: 2, to: 20, tau: 6000 };
  }
}

export function loadStep(previous: number, sample: LoadSample | null, elapsedMs: number, dense: number): number {
  if (!sample) return 0;
  const { from, to, tau } = phaseSegment(sample, dense);
  const f = sample.totalBytes > 0 ? Math.min(1, Math.max(0, sample.doneBytes / sample.totalBytes)) : 0;
  let a = Math.max(previous, from + (to - from) * 0.75 * f);
  if (a < to) a += (to - a) * (1 - Math.exp(-elapsedMs / tau));
  return Math.min(99, Math.max(previous, a));
}

/** Byte fraction of a loading model entry, in percent; null without a byte total. */
export function loadFraction(health: { status?: unknown; progress?: { done_bytes?: unknown; total_bytes?: unknown } | null }): number | null {
  if (health.status !== "loading") return null;
  const total = Number(health.progress?.total_bytes ?? 0);
  const done = Number(health.progress?.done_bytes ?? 0);
  if (!(total > 0) || !Number.isFinite(done)) return null;
  return (done / total) * 100;
}
