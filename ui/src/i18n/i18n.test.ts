import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { en } from "./en";
import { numberFormat, pickSystemLanguage, systemLanguage, translate } from "./translate";
import { zh } from "./zh";

const placeholders = (s: string) => [...new Set(s.match(/\{\w+\}/g) ?? [])].sort();
const breaks = (s: string) => (s.match(/\n/g) ?? []).length;

describe("dictionaries", () => {
  it("hold the same ids with the same placeholders and line breaks", () => {
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
    const bad = Object.keys(en).filter((id) => {
      const e = (en as Record<string, string>)[id];
      const z = (zh as Record<string, string>)[id];
      return placeholders(e).join() !== placeholders(z).join() || breaks(e) !== breaks(z);
    });
    expect(bad).toEqual([]);
  });

  it("keep the product name, qb and QBW untranslated", () => {
    const ids = Object.keys(en) as (keyof typeof en)[];
    for (const word of ["Quillberg", "qb", "QBW"]) {
      const re = new RegExp(`\\b${word}\\b`);
      const missing = ids.filter((id) => re.test(en[id]) && !re.test(zh[id]) && id !== "onboarding.lang.titleAlt");
      expect(missing, word).toEqual([]);
    }
  });
});

function sourceFiles(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sourceFiles(p));
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && !/^(en|zh)\.ts$/.test(name)) out.push(p);
  }
  return out;
}

it("every text id used in the sources exists", () => {
  const root = join(__dirname, "..");
  const used = new Set<string>();
  for (const file of sourceFiles(root)) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/\bt(?:Now)?\(\s*"([a-zA-Z]+(?:\.[a-zA-Z_]+)+)"/g)) used.add(m[1]);
    for (const m of text.matchAll(/\b(?:label|translate\([^,]+,)\s*:?\s*"([a-z][a-zA-Z]*\.[a-zA-Z_.]+)"/g)) used.add(m[1]);
  }
  expect(used.size).toBeGreaterThan(10);
  expect([...used].filter((id) => !(id in en))).toEqual([]);
});

describe("translate", () => {
  it.each([
    ["en", "hw.gpusSame", { n: 2, name: "RTX 4090" }, "2× RTX 4090"],
    ["fr", "common.close", undefined, "关闭"],
    ["en", "no.such.id", undefined, "no.such.id"],
    ["en", "status.loadingPct", {}, "Loading · {pct}%"],
    ["zh", "tray.stopDaemon", undefined, "停止 daemon 与引擎"],
  ] as const)("%s %s → %s", (lang, id, values, want) => {
    expect(translate(lang, id, values as Record<string, number | string> | undefined)).toBe(want);
  });

  it("replaces in the order of the values; later names apply inside earlier replacements", () => {
    expect(translate("en", "library.importFailed", { msg: "{x} gone", x: "disk" })).toBe("Import failed: disk gone");
    expect(translate("en", "library.importFailed", { x: "disk", msg: "{x} gone" })).toBe("Import failed: {x} gone");
  });

  it("keeps line breaks of multi-line texts", () => {
    expect(translate("en", "engineStop.switchBlocked", { msg: "E" }).split("\n")).toHaveLength(3);
  });
});

describe("pickSystemLanguage", () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).__QB_SYSTEM_LANGS__;
    vi.restoreAllMocks();
  });
  const withNavigator = (lang: string) => vi.spyOn(window.navigator, "language", "get").mockReturnValue(lang);

  it.each([
    [["de-DE", "en-GB", "zh-CN"], "en"],
    [["de-DE", "zh-CN", "en-GB"], "zh"],
    [["de"], "zh"],
    [["EN-us"], "en"],
  ])("system tags %j pick %s", (tags, want) => {
    (window as unknown as Record<string, unknown>).__QB_SYSTEM_LANGS__ = tags;
    withNavigator("en-US");
    expect(pickSystemLanguage()).toBe(want);
  });

  it("falls back to the web view's language when the system list is empty", () => {
    (window as unknown as Record<string, unknown>).__QB_SYSTEM_LANGS__ = [];
    withNavigator("en-US");
    expect(pickSystemLanguage()).toBe("en");
    withNavigator("");
    expect(pickSystemLanguage()).toBe("zh");
  });

  // What the wizard badges "from your system": only a language a tag really names.
  it.each([
    [["zh-CN"], "en-US", "zh"],
    [["de-DE", "en-GB"], "zh-CN", "en"],
    [[], "en-US", "en"],
    [[], "c", null],
    [[], "", null],
    [["C"], "c", null],
    [["de"], "de-DE", null],
  ])("system tags %j with the web view's %j name %s", (tags, nav, want) => {
    (window as unknown as Record<string, unknown>).__QB_SYSTEM_LANGS__ = tags;
    withNavigator(nav);
    expect(systemLanguage()).toBe(want);
    expect(pickSystemLanguage()).toBe(want ?? "zh");
  });
});

describe("numberFormat", () => {
  // The integers are grouped by hand; every value must read as the language's Intl format writes it.
  it.each(["zh", "en"] as const)("writes each number as Intl does in %s", (lang) => {
    const intl = new Intl.NumberFormat(lang === "zh" ? "zh-CN" : "en-US");
    const values = [0, -0, 7, 999, 1000, 4096, 131072, 1048576, -1234567, 2 ** 53 - 1, -(2 ** 53 - 1), 2 ** 53, 1.5, 0.1234, 1e21, NaN, Infinity];
    expect(values.map((n) => numberFormat(lang).format(n))).toEqual(values.map((n) => intl.format(n)));
  });
});
