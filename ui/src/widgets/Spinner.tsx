import styles from "./Spinner.module.css";

export function Spinner({ size = 12 }: { size?: number }) {
  // Seven eighths of a circle of radius 9, from the top, clockwise.
  return (
    <svg
      className={styles.spin}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2.4}
      strokeLinecap="round"
      aria-hidden="true"
      style={{ flexShrink: 0 }}
    >
      <path d="M12 3 A9 9 0 1 1 5.636 5.636" />
    </svg>
  );
}
