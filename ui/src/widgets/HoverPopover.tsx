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

/** A 4 px usage bar: the used share in the neutral colour, the application's share over it in accent. */
export function UsageBar({ usedPct, appPct, testId }: { usedPct: number; appPct?: number | null; testId?: string }) {
  const clamp = (p: number) => Math.min(100, Math.max(0, Number.isFinite(p) ? p : 0));
  const used = clamp(usedPct);
  const app = appPct === null || appPct === undefined ? 0 : Math.min(used, clamp(appPct));
  return (
    <div className={styles.bar} data-testid={testId} aria-hidden="true">
      <span className={styles.used} style={{ width: `${used}%` }} />
      {app > 0 && <span className={styles.app} style={{ width: `${app}%` }} />}
    </div>
  );
}
