// Build time: the font files the first screen's faces load, read from the built style sheet's
// @font-face rules the way the font set picks them (family, weight, the text's characters in the
// unicode range), so the page can ask for them before its script runs; and the Chinese face's
// rules made to hide their text while a slice loads instead of drawing it in a fallback.
import { parseRange, type FaceRequest } from "./faces.ts";

interface FontFaceRule {
  family: string;
  weights: [number, number];
  style: string;
  ranges: [number, number][] | null;
  url: string;
}

const declaration = (body: string, name: string): string | null => {
  const m = new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]+)`, "i").exec(body);
  return m ? m[1].trim() : null;
};

const unquote = (s: string) => s.trim().replace(/^(["'])(.*)\1$/, "$2");

const parseRanges = (value: string): [number, number][] =>
  value.split(",").flatMap((r) => {
    const range = parseRange(r);
    return range ? [range] : [];
  });

function weightOf(v: string): number {
  if (v === "normal") return 400;
  if (v === "bold") return 700;
  return Number(v);
}

export function fontFaceRules(css: string): FontFaceRule[] {
  const rules: FontFaceRule[] = [];
  for (const m of css.matchAll(/@font-face\s*\{([^}]*)\}/gi)) {
    const body = m[1];
    const family = declaration(body, "font-family");
    const url = /url\(\s*(["']?)([^"')]+)\1\s*\)/.exec(declaration(body, "src") ?? "")?.[2];
    if (!family || !url) continue;
    const w = (declaration(body, "font-weight") ?? "400").split(/\s+/).map(weightOf);
    const range = declaration(body, "unicode-range");
    rules.push({
      family: unquote(family),
      weights: [w[0], w[1] ?? w[0]],
      style: declaration(body, "font-style") ?? "normal",
      ranges: range ? parseRanges(range) : null,
      url,
    });
  }
  return rules;
}

/** The family and weight of a font shorthand such as `500 14px "IBM Plex Sans"`. */
function parseFont(font: string): { family: string; weight: number } | null {
  const m = /^\s*(?:(normal|bold|\d{3})\s+)?[\d.]+px\s+(.+)$/.exec(font);
  if (!m) return null;
  return { family: unquote(m[2].split(",")[0]), weight: m[1] ? weightOf(m[1]) : 400 };
}

/**
 * The url of each file the faces load, in order, once each. The font set's load of a face
 * without a text asks for the faces holding a space. A face that names nothing in `css` adds nothing.
 */
export function firstFaceFiles(css: string, faces: readonly FaceRequest[]): string[] {
  const rules = fontFaceRules(css);
  const out: string[] = [];
  for (const face of faces) {
    const want = parseFont(face.font);
    if (!want) continue;
    const chars = [...(face.text ?? " ")].map((ch) => ch.codePointAt(0)!);
    for (const r of rules) {
      if (r.family !== want.family || r.style !== "normal") continue;
      if (want.weight < r.weights[0] || want.weight > r.weights[1]) continue;
      const ranges = r.ranges;
      if (ranges && !chars.some((cp) => ranges.some(([lo, hi]) => lo <= cp && cp <= hi))) continue;
      if (!out.includes(r.url)) out.push(r.url);
    }
  }
  return out;
}

/**
 * The style sheet with each @font-face rule of `family` set to `font-display: block`: its text
 * stays invisible while its slice loads. The Chinese face's characters have no fallback on a
 * machine without a system CJK font, so a swap would draw them as empty boxes meanwhile.
 */
export function blockFaceDisplay(css: string, family: string): string {
  return css.replace(/@font-face\s*\{[^}]*\}/gi, (rule) => {
    const body = rule.slice(rule.indexOf("{") + 1, -1);
    const named = declaration(body, "font-family");
    if (!named || unquote(named) !== family) return rule;
    if (declaration(body, "font-display") !== null) return rule.replace(/font-display\s*:\s*[^;}]+/i, "font-display: block");
    return rule.replace(/\}$/, body.trimEnd().endsWith(";") || body.trim() === "" ? "font-display: block;}" : ";font-display: block}");
  });
}
