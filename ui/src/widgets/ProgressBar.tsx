import { toneVar, type Tone } from "../theme/tone";
import styles from "./ProgressBar.module.css";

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
  const color = toneVar(tone);
  const value = clampPct(pct);
  return (
    <div className={styles.track} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={indeterminate ? undefined : value} style={{ height }}>
      {indeterminate ? (
        <>
          <div className={styles.ind1} data-testid="progress-running" style={{ background: color }} />
          <div className={styles.ind2} data-testid="progress-running" style={{ background: color }} />
        </>
      ) : (
        <div className={styles.fill} data-testid="progress-fill" style={{ width: `${value}%`, background: color }} />
      )}
    </div>
  );
}
