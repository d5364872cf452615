import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { freshPageEachTest } from "../../tests/fakes";
import type { RunMode } from "../bridge/runMode";
import { SHOWN_THEME_KEY, showDocumentTheme, startingTheme } from "./documentTheme";

freshPageEachTest();

// The script index.html runs before the stylesheet; it cannot import the page's modules.
const FIRST_THEME_JS = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../public/first-theme.js"), "utf8");

const MODE_GLOBALS: Record<RunMode, Record<string, unknown>> = { mock: {}, desktop: { __QB_IPC__: {} }, http: { __QB_SERVE__: true } };

describe("the theme of the first frame", () => {
  // [run mode, qds-mode, the theme last shown, the theme to start in]
  it.each([
    ["mock", null, null, "dark"],
    ["mock", "light", null, "light"],
    ["mock", null, "light", "light"],
    ["mock", "dark", "light", "dark"],
    ["desktop", null, null, "dark"],
    ["desktop", null, "light", "light"],
    ["desktop", "dark", "light", "light"],
    ["desktop", "light", "dark", "dark"],
    ["desktop", "blue", "green", "dark"],
    ["http", null, "light", "light"],
    ["http", "light", null, "light"],
  ] as const)("%s, qds-mode %s, last shown %s: %s, in the store and in the script before the stylesheet", (mode, setting, shown, want) => {
    if (setting !== null) localStorage.setItem("qds-mode", setting);
    if (shown !== null) localStorage.setItem(SHOWN_THEME_KEY, shown);
    expect(startingTheme(mode)).toBe(want);

    const w = window as unknown as Record<string, unknown>;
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
