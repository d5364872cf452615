import styles from "./ModelLogo.module.css";

const FAMILY_HUE: Record<string, number> = { qwen: 262, gemma: 212, deepseek: 228, minimax: 350, glm: 198, openai: 160 };

/** What a model's brand mark shows: its branded family, if any, and the letter. */
export interface LogoMark {
  family?: string;
  letter: string;
}

/** The model's brand mark: the family's colour and initial, else the name's first letter. */
export function ModelLogo({ mark, size = 40 }: { mark: LogoMark; size?: number }) {
  const hue = mark.family === undefined ? undefined : FAMILY_HUE[mark.family];
  return (
    <span
      className={styles.logo}
      data-family={mark.family}
      aria-hidden="true"
      style={{
        width: size,
        height: size,
        borderRadius: 0.27 * size,
        fontSize: 0.78 * (size - 2) * 0.6,
        ...(hue !== undefined ? { color: `hsl(${hue} 70% 62%)`, background: `hsl(${hue} 60% 50% / 0.14)` } : {}),
      }}
    >
      {mark.letter}
    </span>
  );
}
