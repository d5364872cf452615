// Inline styles written as CSS declaration text, turned into React style objects once per text.
import type { CSSProperties } from "react";

const cache = new Map<string, CSSProperties>();

function propName(name: string): string {
  if (name.startsWith("--")) return name;
  let n = name;
  if (n.startsWith("-ms-")) n = n.slice(1);
  else if (n.startsWith("-")) n = n.slice(1).replace(/^([a-z])/, (_, c: string) => c.toUpperCase());
  return n.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase());
}

/** Parses "display:flex; gap:8px" into { display: "flex", gap: "8px" } (cached). */
export function css(text: string): CSSProperties {
  const hit = cache.get(text);
  if (hit) return hit;
  const out: Record<string, string> = {};
  for (const decl of text.split(";")) {
    const i = decl.indexOf(":");
    if (i < 0) continue;
    const name = decl.slice(0, i).trim();
    const value = decl.slice(i + 1).trim();
    if (name === "" || value === "") continue;
    out[propName(name)] = value;
  }
  cache.set(text, out as CSSProperties);
  return out as CSSProperties;
}

/** Merges style objects left to right, skipping empty ones. */
export function mergeStyles(...styles: (CSSProperties | null | undefined | false)[]): CSSProperties {
  const out: CSSProperties = {};
  for (const s of styles) if (s) Object.assign(out, s);
  return out;
}
