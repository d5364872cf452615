import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../tests/app";
import { translate } from "../i18n/translate";
import { copyText, useCopy } from "./copyText";

const clipboards = {
  takes: { writeText: vi.fn(async () => undefined) },
  refuses: { writeText: vi.fn(async () => Promise.reject(new DOMException("denied", "NotAllowedError"))) },
  missing: undefined,
};

function withClipboard(kind: keyof typeof clipboards) {
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: clipboards[kind] });
}

/** The editing command's copy, noting what was selected in the text area when it ran. */
function stubExecCommand(answer: boolean | "throws") {
  const copied: string[] = [];
  const exec = vi.fn((cmd: string) => {
    const ta = document.activeElement instanceof HTMLTextAreaElement ? document.activeElement : document.querySelector("textarea");
    if (cmd === "copy" && ta) copied.push(ta.value.slice(ta.selectionStart, ta.selectionEnd));
    if (answer === "throws") throw new Error("not supported");
    return answer;
  });
  Object.defineProperty(document, "execCommand", { configurable: true, value: exec });
  return { exec, copied };
}

afterEach(() => {
  vi.clearAllMocks();
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: undefined });
});

describe("the page's one clipboard write", () => {
  it.each([
    ["the clipboard takes it", "takes", true, true, false],
    ["the clipboard refuses, the text area copies", "refuses", true, true, true],
    ["there is no clipboard, the text area copies", "missing", true, true, true],
    ["the clipboard refuses and so does the text area", "refuses", false, false, true],
    ["the clipboard refuses and the editing command throws", "refuses", "throws", false, true],
  ] as const)("%s", async (_name, clipboard, exec, ok, fellBack) => {
    withClipboard(clipboard);
    const stub = stubExecCommand(exec);
    expect(await copyText("line one\nline two")).toBe(ok);
    expect(stub.copied).toEqual(fellBack ? ["line one\nline two"] : []);
    // The stand-in leaves nothing behind in the page.
    expect(document.querySelectorAll("textarea")).toHaveLength(0);
  });

  it("is what Chat's Copy uses: a refused clipboard still copies, and the toast says so", async () => {
    withClipboard("refuses");
    const stub = stubExecCommand(true);
    const app = freshApp();
    const { result } = renderHook(() => useCopy(), { wrapper: ({ children }) => withApp(app, children) });
    await act(() => result.current("a reply", "chat.msgCopied"));
    expect(stub.copied).toEqual(["a reply"]);
    expect(app.store.getState().toast).toBe(translate(app.store.getState().lang, "chat.msgCopied"));
    app.store.getState().stop();
  });
});
