// @vitest-environment node
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import { FIRST_SCREEN_FACES } from "./faces";
import { blockFaceDisplay, firstFaceFiles, fontFaceRules } from "./facePreload";

// Two slices of one family, the way the bundled faces are declared, and a variable face.
const CSS = `
@font-face{font-family:"IBM Plex Sans";font-style:normal;font-weight:400;src:url(/a/sans-ext-400.woff2) format("woff2");unicode-range:U+0100-02BA,U+1E00-1E9F}
@font-face{font-family:"IBM Plex Sans";font-style:normal;font-weight:400;src:url(/a/sans-latin-400.woff2) format("woff2");unicode-range:U+0000-00FF,U+2000-206F}
@font-face{font-family:"IBM Plex Sans";font-style:normal;font-weight:500;src:url("/a/sans-latin-500.woff2") format("woff2");unicode-range:U+0000-00FF}
@font-face{font-family:"IBM Plex Sans";font-style:italic;font-weight:400;src:url(/a/sans-italic-400.woff2) format("woff2");unicode-range:U+0000-00FF}
@font-face{font-family:Noto Sans SC Variable;font-style:normal;font-display:swap;font-weight:100 900;src:url(/a/noto-4.woff2)format("woff2-variations");unicode-range:U+4E00-4E10}
@font-face{font-family:Noto Sans SC Variable;font-style:normal;font-display:swap;font-weight:100 900;src:url(/a/noto-88.woff2)format("woff2-variations");unicode-range:U+25A0-25BF,U+2550}
`;

describe("the first screen's font files", () => {
  it.each([
    ["a weight without a text: the slice holding a space", [{ font: '400 14px "IBM Plex Sans"' }], ["/a/sans-latin-400.woff2"]],
    ["a quoted url, another weight", [{ font: '500 14px "IBM Plex Sans"' }], ["/a/sans-latin-500.woff2"]],
    ["a text picks its slice of a variable face (weight normal within 100-900)", [{ font: '14px "Noto Sans SC Variable"', text: "▾" }], ["/a/noto-88.woff2"]],
    ["a text over two slices", [{ font: '400 14px "IBM Plex Sans"', text: "aḁ" }], ["/a/sans-ext-400.woff2", "/a/sans-latin-400.woff2"]],
    ["a weight no face has, a family no rule names", [{ font: '300 14px "IBM Plex Sans"' }, { font: '14px "Other"' }], []],
    ["each file once", [{ font: '400 14px "IBM Plex Sans"' }, { font: 'normal 12px "IBM Plex Sans"' }], ["/a/sans-latin-400.woff2"]],
  ])("%s", (_name, faces, files) => {
    expect(firstFaceFiles(CSS, faces)).toEqual(files);
  });

  it("finds one bundled file for each face the first screen loads", () => {
    // The declarations as they stand in the packages the style sheet imports.
    const require = createRequire(import.meta.url);
    const fonts = readFileSync(new URL("./fonts.css", import.meta.url), "utf8");
    const noto = readFileSync(require.resolve("@fontsource-variable/noto-sans-sc/wght.css"), "utf8");
    const files = firstFaceFiles(fonts + noto, FIRST_SCREEN_FACES);
    expect(files).toHaveLength(FIRST_SCREEN_FACES.length);
    expect(files.filter((f) => /latin-ext/.test(f))).toEqual([]);
  });
});

describe("the Chinese face hides its text while a slice loads", () => {
  const display = (css: string) =>
    fontFaceRules(css).map((r) => [r.family, /font-display\s*:\s*([a-z]+)/.exec(css.split("@font-face").find((b) => b.includes(r.url)) ?? "")?.[1] ?? null]);

  it.each([
    ["a swap", CSS],
    ["no font-display at all", CSS.replace(/font-display:swap;/g, "")],
  ])("sets block on that family's rules alone, from %s", (_what, css) => {
    expect(display(blockFaceDisplay(css, "Noto Sans SC Variable"))).toEqual([
      ...Array.from({ length: 4 }, () => ["IBM Plex Sans", null]),
      ["Noto Sans SC Variable", "block"],
      ["Noto Sans SC Variable", "block"],
    ]);
  });

  it("does so for the bundled Chinese face's every slice", () => {
    const require = createRequire(import.meta.url);
    const css = readFileSync(require.resolve("@fontsource-variable/noto-sans-sc/wght.css"), "utf8");
    const out = blockFaceDisplay(css, "Noto Sans SC Variable");
    expect(fontFaceRules(out).length).toBe(fontFaceRules(css).length);
    expect(out).not.toMatch(/font-display:\s*swap/);
    expect(out.match(/font-display: block/g)?.length).toBe(fontFaceRules(css).length);
  });
});
