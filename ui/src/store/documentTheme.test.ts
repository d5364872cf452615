import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { freshPageEachTest } from "../../tests/fakes";
import type { RunMode } from "../bridge/runMode";
import { SAVED_THEME_GLOBAL, SHOWN_THEME_KEY, showDocumentTheme, startingTheme } from "./documentTheme";

freshPageEachTest();

// The script index.html runs before the stylesheet; it cannot import the page's modules.
const FIRST_THEME_JS = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../public/first-theme.js"), "utf8");

const MODE_GLOBALS: Record<RunMode, Record<string, unknown>> = { mock: {}, desktop: { __QB_IPC__: {} }, http: { __QB_SERVE__: true } };

describe("the theme of the first frame", () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>)[SAVED_THEME_GLOBAL];
  });

  // [run mode, the host's saved theme, qds-mode, the theme last shown, the theme to start in]
  it.each([
    ["mock", null, null, null, "dark"],
    ["mock", null, "light", null, "light"],
    ["mock", null, null, "light", "light"],
    ["mock", null, "dark", "light", "dark"],
    ["desktop", null, null, null, "dark"],
    ["desktop", null, null, "light", "light"],
    ["desktop", null, "dark", "light", "light"],
    ["desktop", null, "light", "dark", "dark"],
    ["desktop", null, "blue", "green", "dark"],
    ["http", null, null, "light", "light"],
    ["http", null, "light", null, "light"],
    // The settings document's theme, handed over by the host, wins over the page's own storage.
    ["desktop", "light", null, null, "light"],
    ["desktop", "light", "dark", "dark", "light"],
    ["desktop", "dark", null, "light", "dark"],
    ["desktop", "purple", null, "light", "light"],
    ["http", "light", null, null, "light"],
    ["mock", "light", "dark", null, "dark"],
  ] as const)("%s, saved %s, qds-mode %s, last shown %s: %s, in the store and in the script before the stylesheet", (mode, saved, setting, shown, want) => {
    if (setting !== null) localStorage.setItem("qds-mode", setting);
    if (shown !== null) localStorage.setItem(SHOWN_THEME_KEY, shown);
    const w = window as unknown as Record<string, unknown>;
    if (saved !== null) w[SAVED_THEME_GLOBAL] = saved;
    expect(startingTheme(mode)).toBe(want);

    Object.assign(w, MODE_GLOBALS[mode]);
    new Function(FIRST_THEME_JS)();
    expect(document.documentElement.classList.contains("light")).toBe(want === "light");
  });

  it("shows a theme on the whole document and keeps it for the next load", () => {
    showDocumentTheme("light");
    expect(document.documentElement.classList.contains("light")).toBe(true);
    expect(localStorage.getItem(SHOWN_THEME_KEY)).toBe("light");
    expect(startingTheme("desktop")).toBe("light");
    showDocumentTheme("dark");
    expect(document.documentElement.classList.contains("light")).toBe(false);
    expect(startingTheme("desktop")).toBe("dark");
  });
});
