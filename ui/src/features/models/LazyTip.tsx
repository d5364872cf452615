import { useState, type ReactNode } from "react";
import styles from "./Models.module.css";

/**
 * Mounts its tooltips on the first pointer visit only: a library of many cards would otherwise
 * build every tooltip up front on each render. The wrapped labels are not focusable.
 */
export function LazyTips({ children }: { children: (armed: boolean) => ReactNode }) {
  const [armed, setArmed] = useState(false);
  return (
    <span className={styles.contents} onPointerEnter={armed ? undefined : () => setArmed(true)}>
      {children(armed)}
    </span>
  );
}
