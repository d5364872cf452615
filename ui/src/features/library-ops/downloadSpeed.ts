// Download speed: a rolling window of (time, new bytes) samples, smoothed, and shown at most
// every so often so that a fast event stream does not re-render the card each time.
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";

export const MIN_SPAN_S = 0.3;
export const SMOOTHING = 0.25;

interface Samples {
  points: { t: number; bytes: number }[];
  lastShown: number | null;
  lastResumed: number | null;
}

export interface ProgressUpdate {
  progress: number;
  dlBytes: number;
  dlTotal: number;
  /** Bytes per second over the window (0 when unknown). */
  rate: number;
}

/** The smoothed speed: the new rate replaces a missing old one, or stands alone when it is 0. */
export function smoothSpeed(old: number | undefined, rate: number): number {
  if (old === undefined || !(old > 0) || !(rate > 0)) return rate;
  return (1 - SMOOTHING) * old + SMOOTHING * rate;
}

export function windowRate(points: readonly { t: number; bytes: number }[]): number {
  if (points.length < 2) return 0;
  const a = points[0];
  const b = points[points.length - 1];
  const span = (b.t - a.t) / 1000;
  if (span < MIN_SPAN_S || b.bytes <= a.bytes) return 0;
  return (b.bytes - a.bytes) / span;
}

export class DownloadSampler {
  private byId = new Map<string, Samples>();

  constructor(private readonly timings: Pick<Timings, "rateWindowMs" | "showEveryMs"> = DEFAULT_TIMINGS) {}

  reset(id: string): void {
    this.byId.delete(id);
  }

  /** Records a report; answers the values to show, or null when this one is only recorded. */
  record(id: string, now: number, done: number, total: number, resumed = 0): ProgressUpdate | null {
    if (!(total > 0)) return null;
    let s = this.byId.get(id);
    if (!s) {
      s = { points: [], lastShown: null, lastResumed: null };
      this.byId.set(id, s);
    }
    // Bytes already on disk from an earlier attempt are no speed.
    const all = [...s.points, { t: now, bytes: Math.max(0, done - resumed) }];
    const kept = all.filter((p) => now - p.t <= this.timings.rateWindowMs);
    s.points = kept.length >= 2 ? kept : all.slice(-2);
    const resumedChanged = s.lastResumed !== resumed;
    s.lastResumed = resumed;
    const show = done >= total || resumedChanged || s.lastShown === null || now - s.lastShown >= this.timings.showEveryMs;
    if (!show) return null;
    s.lastShown = now;
    return {
      progress: Math.min(100, Math.round((done / total) * 100)),
      dlBytes: done,
      dlTotal: total,
      rate: windowRate(s.points),
    };
  }
}
