import type { CSSProperties, ReactNode } from "react";
import { cx } from "../theme/cx";
import { toneVar, type Tone } from "../theme/tone";
import styles from "./Chip.module.css";
import { Tooltip, type TipPos } from "./Tooltip";

const toneStyle = (tone: Tone) => ({ "--tone": toneVar(tone) }) as CSSProperties;

export function Chip({
  children,
  tone = "neutral",
  size = "md",
  tip,
  tipPos,
}: {
  children: ReactNode;
  tone?: Tone;
  size?: "md" | "sm" | "xs";
  tip?: string;
  tipPos?: TipPos;
}) {
  const cls = cx(styles.chip, styles[size], tone !== "neutral" && styles.toned);
  return (
    <Tooltip label={tip} pos={tipPos}>
      <span className={cls} style={toneStyle(tone)}>
        {children}
      </span>
    </Tooltip>
  );
}

export function StatusPill({
  tone = "neutral",
  label,
  dot = true,
  mono = false,
  tip,
}: {
  tone?: Tone;
  label: ReactNode;
  dot?: boolean;
  mono?: boolean;
  tip?: string;
}) {
  const cls = cx(styles.pill, mono ? styles.pillMono : styles.pillText, tone === "neutral" ? styles.pillNeutral : styles.pillToned);
  return (
    <Tooltip label={tip}>
      <span className={cls} style={toneStyle(tone)}>
        {dot && <span className={styles.dot} />}
        {label}
      </span>
    </Tooltip>
  );
}
