import { LOGO_FAMILIES, modelFamilyKey } from "../../domain/library/catalog";
import styles from "./Models.module.css";

const FAMILY_HUE: Record<string, number> = { qwen: 262, gemma: 212, deepseek: 228, minimax: 350, glm: 198, openai: 160 };

/** The model's brand mark: the family's colour and initial, else the name's first letter. */
export function ModelLogo({ model, size = 40 }: { model: { id: string; name: string }; size?: number }) {
  const family = modelFamilyKey(model);
  const branded = LOGO_FAMILIES.has(family);
  const letter = (branded ? family : model.name).charAt(0).toUpperCase() || "?";
  const hue = FAMILY_HUE[family];
  return (
    <span
      className={styles.logo}
      data-family={branded ? family : undefined}
      aria-hidden="true"
      style={{
        width: size,
        height: size,
        borderRadius: 0.27 * size,
        fontSize: 0.78 * (size - 2) * 0.6,
        ...(hue !== undefined ? { color: `hsl(${hue} 70% 62%)`, background: `hsl(${hue} 60% 50% / 0.14)` } : {}),
      }}
    >
      {letter}
    </span>
  );
}
