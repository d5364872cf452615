// A popover shown above its element while the pointer is over it or focus is inside it: as
// wide as the element, pure style rules (no script, no portal). Rows put a label and a value
// at both ends.
import type { ReactNode } from "react";
import { cx } from "../theme/cx";
import styles from "./HoverPopover.module.css";

export function HoverPopover({ pop, children, className, testId }: { pop: ReactNode; children: ReactNode; className?: string; testId?: string }) {
  return (
    <div className={cx(styles.tt, className)} data-testid={testId}>
      {children}
      <div className={styles.pop} role="tooltip" data-testid={testId && `${testId}-pop`}>
        {pop}
      </div>
    </div>
  );
}

/** A label and a value at both ends of a popover line; `mark` is drawn before the label. */
export function PopRow({ label, value, mark, testId }: { label: ReactNode; value: ReactNode; mark?: ReactNode; testId?: string }) {
  return (
    <div className={styles.row} data-testid={testId}>
      <span className={styles.lbl}>
        {mark}
        {label}
      </span>
      <span className={styles.val}>{value}</span>
    </div>
  );
}

/** Bar shares are drawn in steps of this many percent, about a pixel of the sidebar's bar. */
export const BAR_STEP_PCT = 0.5;

/** A share as the bar draws it: clamped to 0-100 (not a number counts as 0), in whole steps. */
export function barShare(pct: number): number {
  const p = Math.min(100, Math.max(0, Number.isFinite(pct) ? pct : 0));
  return Math.round(p / BAR_STEP_PCT) * BAR_STEP_PCT;
}

// The share's right end keeps its rounding, as a span that wide would have.
const shareClip = (pct: number) => ({ clipPath: `inset(0 ${100 - pct}% 0 0 round 999px)` });

/**
 * A 4 px usage bar: the used share in the neutral colour, the application's share over it in
 * accent. A share is a clip of a full-width span, not a width, and changes in steps without a
 * transition: the bars follow a poll that runs every second for as long as the window is open,
 * and a change must cost one small repaint, never a layout or an animation.
 */
export function UsageBar({ usedPct, appPct, testId }: { usedPct: number; appPct?: number | null; testId?: string }) {
  const used = barShare(usedPct);
  const app = appPct === null || appPct === undefined ? 0 : Math.min(used, barShare(appPct));
  return (
    <div className={styles.bar} data-testid={testId} aria-hidden="true">
      <span className={styles.used} style={shareClip(used)} />
      {app > 0 && <span className={styles.app} style={shareClip(app)} />}
    </div>
  );
}
