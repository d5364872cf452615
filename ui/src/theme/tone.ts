// The page's tones: the theme's status colours that chips, pills, bars and view models name.
export type Tone = "neutral" | "success" | "info" | "warn" | "danger" | "accent";

/** The theme variable that draws a tone. */
export const toneVar = (tone: Tone) => (tone === "neutral" ? "var(--neutral)" : `var(--${tone})`);
