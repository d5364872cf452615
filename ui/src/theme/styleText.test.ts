import { describe, expect, it } from "vitest";
import { css, mergeStyles } from "./styleText";

describe("css", () => {
  it.each([
    ["display:flex; gap:8px;", { display: "flex", gap: "8px" }],
    ["  background-color : red ;; ;", { backgroundColor: "red" }],
    ["--den-h1: 26px; --x:var(--y)", { "--den-h1": "26px", "--x": "var(--y)" }],
    ["-webkit-user-select:none", { WebkitUserSelect: "none" }],
    ["-ms-transform: rotate(1deg)", { msTransform: "rotate(1deg)" }],
    // A ";" inside a value splits the declaration (the rule is plain text splitting).
    ["background:url(data:image/png;base64,xx)", { background: "url(data:image/png" }],
    ["grid-template-columns: repeat(2, 1fr); color:", { gridTemplateColumns: "repeat(2, 1fr)" }],
    ["content: 'a:b'", { content: "'a:b'" }],
    [": red; color :", {}],
  ])("%s", (text, want) => {
    expect(css(text)).toEqual(want);
  });

  it("returns the cached object for the same text", () => {
    expect(css("margin:0")).toBe(css("margin:0"));
  });

  it("merges later over earlier, skipping empty ones", () => {
    expect(mergeStyles({ color: "red", margin: 0 }, null, undefined, false, { color: "blue" })).toEqual({ color: "blue", margin: 0 });
  });
});
