import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { freshApp, withApp } from "../../../tests/app";
import { Markdown, tailText } from "./Markdown";
import { createRenderBudget, RenderBudgetContext, type RenderBudget } from "./renderSlices";

// A reply of every kind of block, each numbered so a lost, doubled or misplaced one shows.
const PARTS = [
  (i: number) => `Paragraph ${i} with **bold**, \`code\` and \\(a_${i}^2\\).`,
  (i: number) => `| Column | Value |\n|---|---|\n| row | ${i} |`,
  (i: number) => "```python\ndef f" + i + "(x):\n    return x * " + i + "\n```",
  (i: number) => `- item ${i}\n- another item`,
  (i: number) => `$$\\sum_{k=1}^{${i}} k$$`,
];
const REPLY = Array.from({ length: 40 }, (_, i) => PARTS[i % PARTS.length]!(i)).join("\n\n");

/**
 * A budget on hand-driven frames, each a display frame's time after the one before. Renders are
 * measured by the real clock in between, so the budget learns their cost, unless `framesOnly`:
 * then time passes only with the frames, however long a render takes on a busy machine.
 */
function slowBudget(frameMs: number, framesOnly = false) {
  let queued: (() => void)[] = [];
  let passed = 0;
  const budget = createRenderBudget(
    frameMs,
    (cb) => queued.push(cb),
    () => (framesOnly ? 0 : performance.now()) + passed,
  );
  const frame = () => {
    passed += 16;
    const run = queued;
    queued = [];
    act(() => run.forEach((cb) => cb()));
  };
  return { budget, frame, idle: () => queued.length === 0 };
}

function mount(budget: RenderBudget, text: string, streaming: boolean) {
  const app = freshApp();
  app.store.setState({ lang: "en" });
  const view = (t: string, s: boolean) =>
    withApp(app, <RenderBudgetContext.Provider value={budget}>{<Markdown text={t} streaming={s} />}</RenderBudgetContext.Provider>);
  const r = render(view(text, streaming));
  const md = () => r.container.querySelector('[data-testid="md"]')!;
  return { ...r, md, update: (t: string, s: boolean) => r.rerender(view(t, s)) };
}

function whole(text: string): string {
  const r = mount(createRenderBudget(1e9), text, false);
  const html = r.md().innerHTML;
  r.unmount();
  return html;
}

function drain(s: ReturnType<typeof slowBudget>, md: () => Element) {
  for (let i = 0; i < 1000 && md().hasAttribute("data-filling"); i++) s.frame();
  expect(md().hasAttribute("data-filling")).toBe(false);
}

describe("Markdown in slices", () => {
  it("opens a long reply from its end and ends up rendered exactly as in one piece", () => {
    const want = whole(REPLY);
    const s = slowBudget(1);
    const r = mount(s.budget, REPLY, false);
    // The end is what the reader sees first; the start waits for later frames.
    expect(r.md().getAttribute("data-filling")).toBe("true");
    expect(r.md().textContent).toContain("\\sum_{k=1}^{39} k");
    expect(r.md().textContent).not.toContain("Paragraph 0 ");
    drain(s, r.md);
    expect(r.md().innerHTML).toBe(want);
  });

  it("streams bursts bigger than a frame and ends up rendered exactly as in one piece", () => {
    const want = whole(REPLY);
    const s = slowBudget(2);
    const r = mount(s.budget, "", true);
    // Bursts of every size, some between frames, some not: a stream on a busy machine.
    let at = 0;
    for (const step of [3, 1, 40, 7, 400, 2, 900, 13, 60, 5000]) {
      at = Math.min(REPLY.length, at + step);
      r.update(REPLY.slice(0, at), true);
      if (step % 2 === 1) s.frame();
    }
    r.update(REPLY, false);
    drain(s, r.md);
    expect(r.md().innerHTML).toBe(want);
  });

  it("fills a stream's waiting blocks in with its next text, not in the frames between, and by itself once it ends", () => {
    const want = whole(REPLY);
    const s = slowBudget(2, true);
    const r = mount(s.budget, "", true);
    const rendered = () => [...r.md().querySelectorAll(".grp > div")].filter((b) => b.childNodes.length > 0).length;
    r.update(REPLY.slice(0, 1000), true);
    expect(r.md().getAttribute("data-filling")).toBe("true");
    const first = rendered();
    // The frames until the next hand-over change nothing on the page.
    s.frame();
    s.frame();
    expect(rendered()).toBe(first);
    // The next text brings what waited with it.
    r.update(REPLY.slice(0, 1100), true);
    expect(rendered()).toBeGreaterThan(first);
    // The stream is over: the frames after it fill the rest in.
    r.update(REPLY, false);
    drain(s, r.md);
    expect(r.md().innerHTML).toBe(want);
  });

  it("holds the places of blocks waiting above an opened reply's end, not of a stream's burst waiting below", () => {
    const s = slowBudget(1);
    const waiting = (md: Element) => [...md.querySelectorAll(".grp > div")].filter((b) => b.childNodes.length === 0);
    const opened = mount(s.budget, REPLY, false);
    expect(waiting(opened.md()).length).toBeGreaterThan(0);
    expect(waiting(opened.md()).map((b) => b.className)).toEqual(waiting(opened.md()).map(() => "held"));
    opened.unmount();
    const streamed = mount(s.budget, "", true);
    streamed.update(REPLY.slice(0, 2000), true);
    expect(streamed.md().getAttribute("data-filling")).toBe("true");
    // A held place would show a gap under the text until the burst is in.
    expect(waiting(streamed.md()).length).toBeGreaterThan(0);
    expect(waiting(streamed.md()).map((b) => b.className)).toEqual(waiting(streamed.md()).map(() => "blk"));
  });

  it("marks only the code of a fence the tail still has open as streaming", () => {
    const s = slowBudget(1e9);
    const closed = "```js\na\n```\n\nText.\n\n";
    const r = mount(s.budget, closed + "```py\nx = 1\n\ny = 2", true);
    const states = () => [...r.md().querySelectorAll('[data-testid="code-block"]')].map((c) => c.getAttribute("data-streaming"));
    expect(states()).toEqual(["false", "true"]);
    r.update(closed + "```py\nx = 1\n\ny = 2\n```", true);
    expect(states()).toEqual(["false", "false"]);
  });

  it("shows a short reply whole at once, and a replaced text afresh", () => {
    const s = slowBudget(24);
    const r = mount(s.budget, "Hello **there**.\n\nSecond block.", false);
    expect(r.md().hasAttribute("data-filling")).toBe(false);
    expect(r.md().textContent).toBe("Hello there.Second block.");
    r.update("Error: the engine stopped.", false);
    expect(r.md().textContent).toBe("Error: the engine stopped.");
  });

  it("keeps whole sections of a long stream as they were, and renders a replaced text of as many blocks afresh", () => {
    // Past a section of 256 blocks, so finished sections stand beside the live one.
    const long = (first: string) => [first, ...Array.from({ length: 299 }, (_, i) => `Line ${i + 1}.`)].join("\n\n");
    const text = long("Line 0.");
    const s = slowBudget(1e9);
    const r = mount(s.budget, "", true);
    for (let at = 0; at < text.length; at += 450) r.update(text.slice(0, at), true);
    r.update(text, false);
    drain(s, r.md);
    expect(r.md().innerHTML).toBe(whole(text));
    const other = long("Another first line.");
    r.update(other, false);
    drain(s, r.md);
    expect(r.md().innerHTML).toBe(whole(other));
  });
});

describe("tailText", () => {
  it.each([
    ["a paragraph and the blank line closing it", "para\n\n", false, "para"],
    ["blank lines holding spaces", "para\n  \n\t\n", false, "para"],
    ["a line's own spaces stay (a hard break, indented code)", "    code  \n\n", false, "    code  "],
    ["nothing to trim", "para", false, "para"],
    ["an open fence keeps its code's lines", "```js\nx\n\n", true, "```js\nx\n\n"],
  ])("%s", (_name, tail, open, want) => {
    expect(tailText(tail, open)).toBe(want);
  });
});
