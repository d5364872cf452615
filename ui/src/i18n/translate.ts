// Text lookup with placeholders, and the start-up language pick.
import { QB_SYSTEM_LANGS_GLOBAL } from "../bridge/constants";
import { en, type TextId } from "./en";
import { zh } from "./zh";

export type Lang = "zh" | "en";
export type { TextId };

export const LANG_OPTIONS: readonly { key: Lang; title: string }[] = [
  { key: "zh", title: "中文" },
  { key: "en", title: "English" },
];

const dictionaries: Record<Lang, Record<string, string>> = { zh, en };

/** Formats a number for the page's language; `numberFormat` answers one. */
export interface NumberFormatter {
  format(n: number): string;
}

// Integers in groups of three with a comma, as both languages' Intl formats write them: the first
// Intl format takes tens of milliseconds to build (it loads the locale's data), and the Models list
// formats a context length per card in the first frame. Anything else goes to Intl, built once per
// language when first needed: a cache of fixed values, the same for every app in the page, not state.
const intlFormats: Partial<Record<Lang, Intl.NumberFormat>> = {};

function groupedInteger(n: number): string {
  const digits = String(Math.abs(n));
  let out = "";
  for (let end = digits.length; end > 0; end -= 3) out = digits.slice(Math.max(0, end - 3), end) + (out ? "," + out : "");
  return (n < 0 ? "-" : "") + out;
}

const formatters: Record<Lang, NumberFormatter> = {
  zh: { format: (n) => formatNumber("zh", n) },
  en: { format: (n) => formatNumber("en", n) },
};

function formatNumber(lang: Lang, n: number): string {
  if (Number.isSafeInteger(n) && !Object.is(n, -0)) return groupedInteger(n);
  return (intlFormats[lang] ??= new Intl.NumberFormat(lang === "zh" ? "zh-CN" : "en-US")).format(n);
}

/** The number format of the page's language: Chinese for "zh", else English. */
export function numberFormat(lang: string): NumberFormatter {
  return formatters[lang === "zh" ? "zh" : "en"];
}

export type TextValues = Record<string, string | number | boolean | null | undefined>;

/** A translate function bound to the page's language. */
export type Translate = (id: TextId, values?: TextValues) => string;

/**
 * Looks `id` up in the language's dictionary, then in Chinese, else answers the id itself.
 * Values replace "{name}" in the order given; the result is plain text, never markup.
 */
export function translate(lang: string, id: TextId | string, values?: TextValues): string {
  const dict = dictionaries[lang as Lang] ?? zh;
  let text = dict[id] ?? (zh as Record<string, string>)[id] ?? id;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.split("{" + name + "}").join(String(value));
    }
  }
  return text;
}

/**
 * Every text of a language, for loading the faces they need before the language is shown: the
 * texts a switch will show are only known once it has rendered, and they are all among these.
 */
export function languageText(lang: string): string {
  return Object.values(dictionaries[lang as Lang] ?? zh).join("\n");
}

export function isLang(v: unknown): v is Lang {
  return v === "zh" || v === "en";
}

/** Picks "zh" or "en" from the system's UI languages, else the web view's language; else "zh". */
export function pickSystemLanguage(): Lang {
  return systemLanguage() ?? "zh";
}

/**
 * The language the system's UI languages (else the web view's language) really name, or null
 * when they name neither: a "C.UTF-8" locale names no language, and nothing is then "from the system".
 */
export function systemLanguage(): Lang | null {
  let tags: unknown[] = [];
  try {
    const sys = (window as unknown as Record<string, unknown>)[QB_SYSTEM_LANGS_GLOBAL];
    if (Array.isArray(sys) && sys.length > 0) tags = sys;
  } catch {
    // fall through to the web view's language
  }
  if (tags.length === 0) {
    try {
      const nav = typeof navigator !== "undefined" ? navigator.language : "";
      if (nav) tags = [nav];
    } catch {
      tags = [];
    }
  }
  for (const tag of tags) {
    if (typeof tag !== "string") continue;
    const t = tag.toLowerCase();
    if (t.startsWith("zh")) return "zh";
    if (t.startsWith("en")) return "en";
  }
  return null;
}
