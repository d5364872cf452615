import { useAppStore } from "../../store/context";
import styles from "./Toast.module.css";

// The shell's short notice, shown at the foot of the window for a few seconds.
export function Toast() {
  const toast = useAppStore((s) => s.toast);
  if (!toast) return null;
  return (
    <div className={styles.toastLane}>
      <div key={toast} role="status" className={styles.toast}>
        {toast}
      </div>
    </div>
  );
}
