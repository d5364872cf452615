import { act, fireEvent, render } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../../tests/app";
import { clearModeGlobals } from "../../../tests/fakes";
import type { ChatMessage } from "./sessions";
import { MessageList } from "./MessageList";

// The page lays nothing out here: the list's scroll box is a small model of one (its content's
// height, its view, a scroll position the browser clamps), and the resize observer fires when
// the test says layout happened.
const VIEW = 500;
let observers: (() => void)[] = [];
class FakeResizeObserver {
  private readonly cb: () => void;
  constructor(cb: () => void) {
    this.cb = cb;
    observers.push(cb);
  }
  observe() {}
  disconnect() {
    observers = observers.filter((o) => o !== this.cb);
  }
}

beforeEach(() => {
  clearModeGlobals();
  observers = [];
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
});
afterEach(() => {
  vi.unstubAllGlobals();
  clearModeGlobals();
});

const exchange = (n: number): ChatMessage[] => [
  { id: n * 10, role: "user", label: "You", content: `question ${n}`, at: n * 10 },
  { id: n * 10 + 1, role: "asst", content: `answer ${n}`, at: n * 10 + 1, model: "M" },
];

function setup(exchanges = 12) {
  const app = freshApp();
  app.store.setState({ lang: "en", models: [], chatMsgs: Array.from({ length: exchanges }, (_, i) => exchange(i + 1)).flat(), activeSessionId: "a" });
  const box = { height: 4000, top: 0 };
  const scrollRef = createRef<HTMLDivElement>();
  const jumpRef = createRef<() => void>() as { current: (() => void) | null };
  const stuck: boolean[] = [];
  render(withApp(app, <MessageList scrollRef={scrollRef} jumpRef={jumpRef} onStuck={(s) => stuck.push(s)} />));
  const el = scrollRef.current!;
  const max = () => Math.max(0, box.height - VIEW);
  Object.defineProperty(el, "scrollHeight", { get: () => box.height });
  Object.defineProperty(el, "clientHeight", { get: () => VIEW });
  Object.defineProperty(el, "scrollTop", {
    get: () => box.top,
    set: (v: number) => {
      box.top = Math.min(max(), Math.max(0, v));
    },
  });
  el.scrollTo = ((o: ScrollToOptions) => {
    el.scrollTop = o.top ?? 0;
  }) as typeof el.scrollTo;
  const layout = () => act(() => observers.forEach((cb) => cb()));
  return {
    app,
    box,
    el,
    stuck,
    jumpRef,
    atBottom: () => box.top === max(),
    /** The content grows (a line of the reply laid out) and the observer answers. */
    grow: (px: number) => {
      box.height += px;
      layout();
    },
    /** A scroll event for where the box is now. */
    scrolled: () => fireEvent.scroll(el),
    /** The reader moves the view by `px` (negative: up), and its scroll event arrives. */
    readerScrolls: (px: number) => {
      el.scrollTop = box.top + px;
      fireEvent.scroll(el);
    },
    send: (n: number) => act(() => app.store.setState((s) => ({ chatMsgs: [...s.chatMsgs, ...exchange(n)] }))),
    layout,
  };
}

describe("message list following its reply", () => {
  it("stays at the bottom when a line is laid out between its own scroll and that scroll's event", () => {
    const l = setup();
    l.grow(0);
    expect(l.atBottom()).toBe(true);
    // The reply's footer appears after our write: the event of that write sees the view 20 px short.
    l.box.height += 20;
    l.scrolled();
    l.layout();
    expect(l.atBottom()).toBe(true);
    l.grow(300);
    expect(l.atBottom()).toBe(true);
    expect(l.stuck).not.toContain(false);
  });

  it("keeps the reader's place once the reader scrolled up, and shows the way back", () => {
    const l = setup();
    l.grow(0);
    l.readerScrolls(-300);
    expect(l.stuck.at(-1)).toBe(false);
    const top = l.box.top;
    l.grow(200);
    expect(l.box.top).toBe(top);
    // Scrolling down but not to the end keeps it where the reader put it.
    l.readerScrolls(100);
    l.grow(200);
    expect(l.box.top).toBe(top + 100);
    // Back at the bottom, it follows again.
    l.readerScrolls(10_000);
    expect(l.stuck.at(-1)).toBe(true);
    l.grow(200);
    expect(l.atBottom()).toBe(true);
  });

  it.each([
    ["a wheel up", (el: HTMLElement) => fireEvent.wheel(el, { deltaY: -100 })],
    ["Page Up", (el: HTMLElement) => fireEvent.keyDown(el, { key: "PageUp" })],
    ["Shift+Space", (el: HTMLElement) => fireEvent.keyDown(el, { key: " ", shiftKey: true })],
  ])("lets go at once on %s, before its scroll arrives", (_name, input) => {
    const l = setup();
    l.grow(0);
    input(l.el);
    expect(l.stuck.at(-1)).toBe(false);
    const top = l.box.top;
    l.grow(100);
    expect(l.box.top).toBe(top);
  });

  it("does not let go on a wheel up where nothing can go up", () => {
    const l = setup(1);
    l.box.height = 300;
    l.layout();
    fireEvent.wheel(l.el, { deltaY: -100 });
    expect(l.stuck).not.toContain(false);
    l.grow(1000);
    expect(l.atBottom()).toBe(true);
  });

  it("follows a message sent and its reply after the reader had scrolled up", () => {
    const l = setup();
    l.grow(0);
    l.readerScrolls(-1000);
    expect(l.stuck.at(-1)).toBe(false);
    l.box.height += 120;
    l.send(13);
    expect(l.stuck.at(-1)).toBe(true);
    expect(l.atBottom()).toBe(true);
    l.grow(400);
    expect(l.atBottom()).toBe(true);
  });

  it("goes back to the end of the conversation that is opened", () => {
    const l = setup();
    l.grow(0);
    l.readerScrolls(-1000);
    act(() => l.app.store.setState({ activeSessionId: "b", chatMsgs: [exchange(1), exchange(2)].flat() }));
    expect(l.stuck.at(-1)).toBe(true);
    expect(l.atBottom()).toBe(true);
  });

  it("jumps to the latest and follows from there", () => {
    const l = setup();
    l.grow(0);
    l.readerScrolls(-1000);
    act(() => l.jumpRef.current!());
    expect(l.stuck.at(-1)).toBe(true);
    l.grow(300);
    expect(l.atBottom()).toBe(true);
  });
});
