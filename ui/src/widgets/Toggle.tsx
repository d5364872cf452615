import { cx } from "../theme/cx";
import styles from "./Toggle.module.css";

/** An on/off switch; "md" 40 × 24, "sm" 34 × 20. */
export function Toggle({
  on,
  onChange,
  size = "md",
  disabled = false,
  label,
  testId,
}: {
  on: boolean;
  onChange: (next: boolean) => void;
  size?: "md" | "sm";
  disabled?: boolean;
  label?: string;
  testId?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      data-testid={testId}
      className={cx(styles.tglToggle, styles[`tgl${size[0]!.toUpperCase()}${size.slice(1)}`], on && styles.tglOn)}
      onClick={() => onChange(!on)}
    >
      <span className={styles.tglKnob} />
    </button>
  );
}
