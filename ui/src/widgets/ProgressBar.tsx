import { css } from "../theme/styleText";
import type { Tone } from "./Chip";

/** Clamped 0-100; anything not a finite number counts as 0. */
export function clampPct(pct: unknown): number {
  return typeof pct === "number" && Number.isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 0;
}

export function ProgressBar({
  pct = 0,
  tone = "accent",
  height = 6,
  indeterminate = false,
}: {
  pct?: number;
  tone?: Tone;
  height?: number;
  indeterminate?: boolean;
}) {
  const color = tone === "neutral" ? "var(--neutral)" : `var(--${tone})`;
  const value = clampPct(pct);
  return (
    <div
      className="qb-progress"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : value}
      style={{ height }}
    >
      {indeterminate ? (
        <>
          <div className="qb-progress-ind1" style={{ background: color }} />
          <div className="qb-progress-ind2" style={{ background: color }} />
        </>
      ) : (
        <div className="qb-progress-fill" data-testid="progress-fill" style={{ ...css("height:100%;"), width: `${value}%`, background: color }} />
      )}
    </div>
  );
}
