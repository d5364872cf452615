// The theme on the document's root element. The stylesheet's tokens are dark unless `.light`
// applies, and overlays render outside the shell's element (straight under <body>), so the root
// element carries the theme for the whole document. The last theme shown is kept in browser
// storage for public/first-theme.js, which puts it on the root before the first frame, long
// before the settings document is read.
import type { RunMode } from "../bridge/runMode";
import { QDS, readKey, writeKey } from "./browserStorage";

export type DocumentTheme = "dark" | "light";

/** Browser-storage key of the last theme shown; public/first-theme.js reads the same name. */
export const SHOWN_THEME_KEY = "qb-shown-theme";

const asTheme = (text: string | null): DocumentTheme | null => (text === "dark" || text === "light" ? text : null);

/** Global the host sets before any page script to the theme its settings document holds. */
export const SAVED_THEME_GLOBAL = "__QB_SAVED_THEME__";

const savedTheme = (): string | null => {
  // No window outside a page (the store is also built in plain unit tests).
  if (typeof window === "undefined") return null;
  const v = (window as unknown as Record<string, unknown>)[SAVED_THEME_GLOBAL];
  return typeof v === "string" ? v : null;
};

/**
 * The theme a page starts in. In mock mode the stored setting (qds-mode) rules; with a back end
 * the settings document does: the host hands its theme over at load, and where it has none the
 * theme last shown stands for it until the document is read.
 */
export function startingTheme(mode: RunMode, read: (key: string) => string | null = readKey, saved: string | null = savedTheme()): DocumentTheme {
  const setting = asTheme(read(QDS.mode));
  const shown = asTheme(read(SHOWN_THEME_KEY));
  return (mode === "mock" ? (setting ?? shown) : (asTheme(saved) ?? shown ?? setting)) ?? "dark";
}

/** Shows `theme` on the whole document and keeps it for the next load's first frame. */
export function showDocumentTheme(theme: DocumentTheme, doc: Document = document): void {
  doc.documentElement.classList.toggle("light", theme === "light");
  writeKey(SHOWN_THEME_KEY, theme);
}
