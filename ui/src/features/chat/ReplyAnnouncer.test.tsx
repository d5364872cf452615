import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { freshPageEachTest } from "../../../tests/fakes";
import { freshApp, withApp } from "../../../tests/app";
import { ANNOUNCED_CHARS, ReplyAnnouncer, replyEnd } from "./ReplyAnnouncer";
import type { ChatMessage } from "./sessions";

freshPageEachTest({ lang: "en" });

const user: ChatMessage = { id: 1, role: "user", content: "Hi", at: 1 };
const reply = (content: string, more: Partial<ChatMessage> = {}): ChatMessage => ({ id: 2, role: "asst", content, at: 2, ...more });

describe("ReplyAnnouncer", () => {
  it("says a reply's end once when it ends, never its tokens as they stream", () => {
    const app = freshApp();
    act(() => app.store.setState({ chatMsgs: [], activeSessionId: "a" }));
    render(withApp(app, <ReplyAnnouncer />));
    const region = screen.getByRole("status");
    expect(region.getAttribute("aria-live")).toBe("polite");
    // What the region holds after each change of the store.
    const said: string[] = [];
    const set = (chatMsgs: ChatMessage[], more: object = {}) => {
      act(() => app.store.setState({ chatMsgs, ...more }));
      said.push(region.textContent ?? "");
    };

    for (const part of ["", "The answer", "The answer is **42**."]) set([user, reply(part, { streaming: true })]);
    expect(region.textContent).toBe("");
    set([user, reply("The answer is **42**.")]);
    expect(region.textContent).toBe("Reply finished: The answer is 42.");
    // What follows the end (a save, the footer's stats) says nothing more.
    set([user, reply("The answer is **42**.", { stats: "12 tok/s" })]);
    set(app.store.getState().chatMsgs, { input: "next" });

    // A stopped reply says so.
    const next = { ...reply("Half a", { streaming: true }), id: 4 };
    set([user, reply("The answer is **42**."), { ...user, id: 3 }, next]);
    set([user, reply("The answer is **42**."), { ...user, id: 3 }, { ...next, streaming: false, interrupted: true }]);
    expect(region.textContent).toBe("Reply interrupted: Half a");

    // Leaving a conversation while its reply streams is no end of a reply here.
    set([user, reply("Still going", { streaming: true })], { activeSessionId: "a" });
    set([user, reply("Still going")], { activeSessionId: "b" });
    expect(said.filter((s, i) => s !== (said[i - 1] ?? ""))).toEqual(["Reply finished: The answer is 42.", "Reply interrupted: Half a"]);
  });

  it.each([
    ["plain text stays as it is", "Short and plain.", "Short and plain."],
    ["markup marks go, the words stay", "# Title\n\n- **bold** and `code`\n\n```js\nx()\n```", "Title bold and code x()"],
    ["a link is read by its text", "See [the guide](https://example.org/g).", "See the guide."],
    ["a table's rules go, a name's underscore stays", "| a | b |\n|---|---|\n| snake_case | 2 |", "a b snake_case 2"],
  ])("%s", (_what, content, want) => {
    expect(replyEnd(content)).toBe(want);
  });

  it("reads only the end of a long reply, from a word's start", () => {
    const words = Array.from({ length: 200 }, (_, i) => `w${i}`).join(" ");
    const end = replyEnd(words);
    expect(end.startsWith("…w")).toBe(true);
    expect(end.endsWith("w199")).toBe(true);
    expect(end.length).toBeLessThanOrEqual(ANNOUNCED_CHARS + 1);
  });
});
