// Shared formatters of durations, transfer times, rates and sizes.

export function formatDuration(ms: number): string {
  const v = Number.isFinite(ms) ? Math.max(0, ms) : 0;
  if (v < 1000) return `${Math.round(v)} ms`;
  if (v < 10_000) return `${(v / 1000).toFixed(1)}s`;
  const total = Math.round(v / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/** Remaining time of a transfer; "—" without a speed. */
export function formatEta(remainingBytes: number, bytesPerSec: number | null | undefined): string {
  if (!bytesPerSec || !Number.isFinite(bytesPerSec) || bytesPerSec <= 0) return "—";
  const secs = Math.max(0, Math.round(remainingBytes / bytesPerSec));
  if (secs < 60) return `${secs}s`;
  if (secs < 3600) return `${Math.floor(secs / 60)}m ${secs % 60}s`;
  return `${Math.floor(secs / 3600)}h ${Math.floor((secs % 3600) / 60)}m`;
}

const RATE_UNITS = ["B/s", "KiB/s", "MiB/s", "GiB/s"];

export function formatRate(bytesPerSec: number | null | undefined): string {
  if (!bytesPerSec || !Number.isFinite(bytesPerSec) || bytesPerSec <= 0) return "—";
  let v = bytesPerSec;
  let u = 0;
  while (v >= 1024 && u < RATE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u === 0 || v >= 100 ? 0 : 1;
  return `${v.toFixed(digits)} ${RATE_UNITS[u]}`;
}

/** A GiB figure of a transfer: one decimal from 10 GiB up, else two. */
export const gibFigure = (gib: number): string => gib.toFixed(gib >= 10 ? 1 : 2);

/** "35B-A3B" from total and active parameter counts in billions. */
export function paramCountLabel(totalB: number | null | undefined, activeB: number | null | undefined): string {
  if (!totalB || !(totalB > 0)) return "";
  const num = (n: number) => (n >= 1 ? String(Math.round(n)) : String(Math.round(n * 10) / 10));
  let label = `${num(totalB)}B`;
  if (activeB && activeB > 0 && activeB < 0.995 * totalB) label += `-A${num(activeB)}B`;
  return label;
}
