/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { FIRST_SCREEN_FACES } from "./src/theme/faces.ts";
import { blockFaceDisplay, firstFaceFiles } from "./src/theme/facePreload.ts";

// The one version number is the CMake project's, with its pre-release tag.
function projectVersion(): string {
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const version = /project\(\s*\S+\s+VERSION\s+([0-9.]+)/.exec(cmake)?.[1];
  if (!version) throw new Error("CMakeLists.txt names no project VERSION");
  const tag = /set\(QB_VERSION_PRERELEASE\s+"([^"]*)"\)/.exec(cmake)?.[1] ?? "";
  return tag ? `${version}-${tag}` : version;
}

// Every asset is local, so the shipped page can forbid everything else. The dev server
// needs inline scripts for hot reload, so the policy is added to the production build only.
const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "img-src 'self' data:",
  // The page fetches only its own host and the loopback engine.
  "connect-src 'self' http://127.0.0.1:* http://localhost:*",
  "object-src 'none'",
  "base-uri 'none'",
].join("; ");

function contentSecurityPolicy(): Plugin {
  return {
    name: "qb-csp",
    apply: "build",
    transformIndexHtml() {
      return [
        {
          tag: "meta",
          attrs: { "http-equiv": "Content-Security-Policy", content: CONTENT_SECURITY_POLICY },
          injectTo: "head-prepend",
        },
      ];
    },
  };
}

// The first screen's font files are asked for by the document itself, beside its script: the
// script would ask for them only once it has run, and its first render waits for them.
function firstFacesPreload(): Plugin {
  return {
    name: "qb-first-faces-preload",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const bundle = ctx.bundle ?? {};
        const entry = Object.values(bundle).find((c) => c.type === "chunk" && c.isEntry);
        const styles = entry && entry.type === "chunk" ? [...(entry.viteMetadata?.importedCss ?? [])] : [];
        const css = styles.map((name) => {
          const asset = bundle[name];
          return asset?.type === "asset" ? String(asset.source) : "";
        });
        const files = firstFaceFiles(css.join("\n"), FIRST_SCREEN_FACES);
        if (files.length < FIRST_SCREEN_FACES.length)
          throw new Error(`the first screen's faces name ${files.length} font files in the entry's style sheet, not ${FIRST_SCREEN_FACES.length}`);
        return files.map((href) => ({
          tag: "link",
          attrs: { rel: "preload", href, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The Chinese face's text is hidden while its slice loads, never drawn in a face without it.
function chineseFaceBlocks(): Plugin {
  const family = "Noto Sans SC Variable";
  return {
    name: "qb-chinese-face-blocks",
    // After the style sheet's own processing, which has brought the face's imported rules in.
    transform(code, id) {
      if (!/\.css(\?|$)/.test(id) || !code.includes(family)) return null;
      return { code: blockFaceDisplay(code, family), map: null };
    },
  };
}

export default defineConfig({
  plugins: [react(), contentSecurityPolicy(), firstFacesPreload(), chineseFaceBlocks()],
  define: { __APP_VERSION__: JSON.stringify(projectVersion()) },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Fonts stay separate files so the web view loads only the slices it needs.
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    // Chunks in ASCII, every other character escaped: one such character anywhere makes the web
    // view keep a script's whole source as 16-bit text (about 2 MiB more at start, measured).
    rolldownOptions: { output: { charset: "ascii" } },
    // Two chunks pass Vite's 500 kB notice, as meant: the entry (616 kB: React, the store, the
    // shell and the Models page, all needed for the first frame) and the chat's Markdown (604 kB:
    // the Markdown parser, KaTeX and highlight.js, loaded when a reply is first drawn). Split by
    // groups, the entry's bytes come in six more requests at start and nothing loads later.
    // The limit is what they measure with room to grow; a chunk past it is news.
    chunkSizeWarningLimit: 680,
  },
  server: { port: 1420, strictPort: true, host: "localhost" },
  preview: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // A loaded machine is slow, never wrong: the default 5 s per test is too short for it.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Real CSS in the DOM with readable class names, so tests can read computed looks.
    css: { include: [/.+/], modules: { classNameStrategy: "non-scoped" } },
  },
});
