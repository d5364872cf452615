import { beforeEach, describe, expect, it } from "vitest";
import type { ChatMessage } from "./sessions";
import { railLayout, maxTokSteps, stepIndex, tokLabel, dividers, ringRate } from "./chatView";
import { mathPrepass, splitBlocks, splitBlocksFrom } from "../../widgets/markdown/blocks";
import { createSessionStore, deriveTitle, exportFileName, exportMarkdown, latestEntry, upsertEntry, removeEntry, listTime } from "./sessions";

beforeEach(() => localStorage.clear());

const entry = (id: string, updatedAt: number) => ({ id, title: id, createdAt: 1, updatedAt });

describe("session files", () => {
  it("loads only valid index entries; an index holding an object is empty", async () => {
    const files = createSessionStore(null);
    localStorage.setItem("qds-session-index", JSON.stringify({ id: "a" }));
    expect(await files.loadIndex()).toEqual([]);
    localStorage.setItem("qds-session-index", JSON.stringify([entry("a", 2), { id: "b", title: 3 }, "x"]));
    expect(await files.loadIndex()).toEqual([entry("a", 2)]);
    localStorage.setItem("qds-session-index", "{not json");
    expect(await files.loadIndex()).toEqual([]);
  });

  // A reply still marked streaming was cut off with its page; files of before the mark read as they were.
  it.each<[string, Partial<ChatMessage>, Partial<ChatMessage>]>([
    ["a reply left streaming reads as interrupted", { content: "half", streaming: true }, { content: "half", interrupted: true }],
    ["an empty one too", { content: "", streaming: true }, { content: "", interrupted: true }],
    ["a finished reply as it was", { content: "done", stats: "1 s" }, { content: "done", stats: "1 s" }],
  ])("%s", async (_name, stored, want) => {
    const files = createSessionStore(null);
    const msgs = [
      { id: 1, role: "user", content: "q", at: 1 },
      { id: 2, role: "asst", at: 2, ...stored },
    ];
    localStorage.setItem(
      "qds-session-s1",
      JSON.stringify({ ...entry("s1", 1), schemaVersion: 1, params: { temp: 1, topP: 1, topK: 0, maxTok: 1 }, thinkGear: null, msgs }),
    );
    const read = await files.load("s1");
    expect(read!.msgs[0]).toEqual(msgs[0]);
    expect(read!.msgs[1]).toEqual({ id: 2, role: "asst", at: 2, ...want });
  });

  it("rejects an invalid or missing session file", async () => {
    const files = createSessionStore(null);
    localStorage.setItem("qds-session-s1", JSON.stringify(entry("s1", 1)));
    expect(await files.load("s1")).toBeNull();
    expect(await files.load("missing")).toBeNull();
  });

  it("writes one file's operations in order even when one fails", async () => {
    const log: string[] = [];
    let fail = true;
    const api = {
      sessionRead: async () => null,
      sessionWrite: async (name: string, json: string) => {
        await new Promise((r) => setTimeout(r, json.includes('"v1"') ? 20 : 0));
        if (fail) {
          fail = false;
          throw new Error("disk full");
        }
        log.push(`w:${name}:${JSON.parse(json).title}`);
        return null;
      },
      sessionDelete: async (name: string) => {
        log.push(`d:${name}`);
        return null;
      },
    };
    const files = createSessionStore(api);
    const s = (title: string) => ({
      ...entry("s", 1),
      title,
      schemaVersion: 1 as const,
      params: { temp: 1, topP: 1, topK: 0, maxTok: 1 },
      thinkGear: null,
      msgs: [],
    });
    void files.save(s("v0"));
    void files.save(s("v1"));
    void files.save(s("v2"));
    await files.remove("s");
    expect(log).toEqual(["w:s:v1", "w:s:v2", "d:s"]);
  });

  it("keeps the index order: replaced in place, new first; latest by updatedAt", () => {
    const list = [entry("a", 5), entry("b", 9)];
    expect(upsertEntry(list, entry("b", 1)).map((e) => e.id)).toEqual(["a", "b"]);
    expect(upsertEntry(list, entry("c", 1)).map((e) => e.id)).toEqual(["c", "a", "b"]);
    expect(latestEntry(removeEntry(list, "b"))?.id).toBe("a");
    expect(latestEntry([])).toBeNull();
  });
});

const user = (content: string): ChatMessage => ({ id: 1, role: "user", label: "You", content, at: 1 });

describe("titles, export and names", () => {
  it("derives a title from the first non-blank user turn, cut at 48 characters", () => {
    expect(deriveTitle([user("   "), user("  hello \n  world ")])).toBe("hello world");
    expect(deriveTitle([user("x".repeat(60))])).toBe("x".repeat(48) + "…");
    expect(deriveTitle([])).toBe("");
  });

  it("exports Markdown with the reasoning as a quote", () => {
    const msgs: ChatMessage[] = [
      user("What is 2+2?  \n"),
      { id: 2, role: "asst", content: "It is **4**.\n\n", reasoning: "add\n\nthe numbers\n", at: 2 },
      { id: 3, role: "asst", content: "", reasoning: "  ", at: 3 },
    ];
    expect(exportMarkdown(msgs, { title: "Conversation", user: "You", assistant: "Qwen", thinking: "Thinking" })).toBe(
      "# Conversation\n\n## You\n\nWhat is 2+2?\n\n## Qwen\n\n> **Thinking**\n>\n> add\n>\n> the numbers\n\nIt is **4**.\n\n## Qwen\n",
    );
  });

  it.each([
    ["Qwen3.6-35B-A3B NVFP4", "quillberg-chat-qwen3-6-35b-a3b-nvfp4-20260307-090502.md"],
    [" (Llama 3) [8B] ", "quillberg-chat-llama-3-8b-20260307-090502.md"],
    ["***", "quillberg-chat-chat-20260307-090502.md"],
    [null, "quillberg-chat-chat-20260307-090502.md"],
  ])("file name for %j", (model, want) => {
    expect(exportFileName(model, new Date(2026, 2, 7, 9, 5, 2))).toBe(want);
  });

  it("shows list times by distance", () => {
    const now = new Date(2026, 5, 10, 15, 0, 0);
    expect(listTime(new Date(2026, 5, 10, 9, 7).getTime(), now)).toBe("09:07");
    expect(listTime(new Date(2026, 0, 3, 9, 7).getTime(), now)).toBe("01-03");
    expect(listTime(new Date(2025, 11, 31, 9, 7).getTime(), now)).toBe("2025-12-31");
  });
});

describe("page helpers", () => {
  it("rewrites math outside code only", () => {
    expect(mathPrepass("a \\(x^2\\) b `\\(y\\)`")).toBe("a $x^2$ b `\\(y\\)`");
    expect(mathPrepass("\\[ E=mc^2 \\]")).toBe("\n$$\nE=mc^2\n$$\n");
    expect(mathPrepass("```\n\\(z\\)\n```")).toBe("```\n\\(z\\)\n```");
    expect(mathPrepass("see \\[a\\] here")).toBe("see $a$ here");
  });

  it("cuts a reply into finished blocks and a tail, keeping fences whole", () => {
    expect(splitBlocks("p1\n\n```\nx\n\ny\n```\n\ntail")).toEqual({ done: ["p1", "```\nx\n\ny\n```"], tail: "tail" });
    expect(splitBlocks("one")).toEqual({ done: [], tail: "one" });
    expect(splitBlocks("- a\n\n  more\n\nb").done).toEqual(["- a\n\n  more"]);
  });

  it("resumes splitting a grown reply where the last pass left its tail", () => {
    const full = "one\n\ntwo\n\n```\nx\n\ny\n```\n\nthree\n\nfour";
    const prefix = full.slice(0, 12);
    const first = splitBlocksFrom(prefix);
    const rest = splitBlocksFrom(full, first.tailStart);
    const whole = splitBlocksFrom(full);
    expect([...first.done, ...rest.done]).toEqual(whole.done);
    expect(rest.tailStart).toBe(whole.tailStart);
    expect(full.slice(whole.tailStart)).toBe("four");
  });

  // A rail is docked at its full width or floats over the column; it never gets a smaller slot.
  it.each([
    // 1280 × 800 window: 1040 px of page; both dock and the column keeps 512.
    [1040, true, true, "docked", "docked"],
    [1008, true, true, "docked", "docked"],
    [1007, true, true, "docked", "overlay"],
    // 1024 × 700 window: 784 px of page; the history docks, the parameters float.
    [784, true, true, "docked", "overlay"],
    [784, false, true, "closed", "docked"],
    [759, false, true, "closed", "overlay"],
    [727, true, false, "overlay", "closed"],
    [600, true, true, "overlay", "overlay"],
    [2000, false, false, "closed", "closed"],
  ] as const)("rails in %i px", (w, s, p, sessions, params) => {
    const got = railLayout(w, s, p);
    expect([got.sessions, got.params]).toEqual([sessions, params]);
    expect(got.slots).toEqual({ sessions: sessions === "docked" ? 248 : 0, params: params === "docked" ? 280 : 0 });
  });

  it("offers max-token steps below the context, then the context", () => {
    expect(maxTokSteps(10000)).toEqual([256, 512, 1024, 2048, 4096, 8192, 10000]);
    expect(maxTokSteps(100).at(-1)).toBe(32768);
    expect(stepIndex([256, 512, 1024], 700)).toBe(1);
    expect(stepIndex([256, 512], 10)).toBe(0);
    expect([tokLabel(512), tokLabel(32768), tokLabel(10000)]).toEqual(["512", "32K", "9.8K"]);
  });

  it("puts the divider on the user turn before a new model's first reply", () => {
    const a = (model: string): ChatMessage => ({ id: 0, role: "asst", content: "", model, at: 0 });
    const d = dividers([user("1"), a("A"), user("2"), a("B")], "C");
    expect([...d.at.entries()]).toEqual([[2, "B"]]);
    expect(d.trailing).toBe("C");
  });

  it("runs the ring faster with the decode speed", () => {
    expect(ringRate(2)).toBeCloseTo(0.733, 2);
    expect(ringRate(500)).toBeCloseTo(6.29, 1);
  });
});
