import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearModeGlobals, installFakeBridge } from "../../../tests/fakes";
import { createAppDeps, createAppStore } from "../../app/createAppStore";
import type { Timings } from "../../timings/timings";
import { chatStartup } from "./startup";

// A stream the test feeds by hand.
function liveStream() {
  const enc = new TextEncoder();
  let ctl!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (ctl = c) });
  return {
    response: new Response(body, { status: 200 }),
    send: (obj: object) => ctl.enqueue(enc.encode(`data: ${JSON.stringify(obj)}\n\n`)),
    close: () => ctl.close(),
    done: () => ctl.enqueue(enc.encode("data: [DONE]\n\n")),
    fail: () => ctl.error(new TypeError("network error")),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 30));
let ids = 0;

function store(timings: Partial<Timings> = {}) {
  const s = createAppStore(createAppDeps({ timings }));
  s.setState({
    chatMsgs: [],
    activeSessionId: null,
    cacheGeometry: {
      limits: { kv_tokens: { max: 65536 } },
      reasoning: { gears: ["off", "high"], default: "high", kwargs: { high: { enable_thinking: true }, off: { enable_thinking: false } } },
    },
  });
  return s;
}

beforeEach(() => {
  localStorage.clear();
  clearModeGlobals();
  vi.stubGlobal("requestAnimationFrame", undefined);
  vi.stubGlobal("crypto", { randomUUID: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}` });
});
afterEach(() => {
  vi.unstubAllGlobals();
  clearModeGlobals();
});

const index = () => JSON.parse(localStorage.getItem("qds-session-index") ?? "[]") as { id: string; title: string }[];
const file = (id: string) =>
  JSON.parse(localStorage.getItem(`qds-session-${id}`) ?? "null") as {
    msgs: { content: string; interrupted?: boolean; streaming?: boolean }[];
    draft?: string;
  } | null;

describe("an exchange", () => {
  it("streams into the turn, records the gear and stats, and saves at start and end", async () => {
    const st = liveStream();
    const fetchMock = vi.fn(async (_u: string, _i: RequestInit) => st.response);
    vi.stubGlobal("fetch", fetchMock);
    const s = store();
    s.getState().setMaxTok(512);
    s.getState().setInput("  Hello there  ");
    const done = s.getState().sendMsg();
    const id = s.getState().activeSessionId!;
    expect(s.getState().chatStreaming).toBe(true);
    await vi.waitFor(() => expect(index()[0]).toMatchObject({ id, title: "Hello there" }));
    expect(file(id)!.msgs.map((m) => m.content)).toEqual(["Hello there", ""]);
    const body = JSON.parse(String(fetchMock.mock.calls[0]![1].body)) as Record<string, unknown>;
    expect(body).toMatchObject({ model: "Qwen3.6-35B-A3B NVFP4", chat_template_kwargs: { enable_thinking: true }, stream_options: { include_usage: true } });
    expect(fetchMock.mock.calls[0]![0]).toBe("http://127.0.0.1:1919/v1/chat/completions");

    st.send({ choices: [{ delta: { reasoning_content: "hmm" } }] });
    st.send({ choices: [{ delta: { content: "Hi" } }] });
    await vi.waitFor(() => expect(s.getState().chatMsgs[1]).toMatchObject({ content: "Hi", reasoning: "hmm", thinkGear: "high" }));
    st.send({ choices: [{ delta: {}, finish_reason: "length" }], usage: { prompt_tokens: 10, completion_tokens: 2 } });
    st.close();
    await done;
    const asst = s.getState().chatMsgs[1]!;
    await vi.waitFor(() => expect(file(id)!.msgs[1]!.content).toBe("Hi"));
    expect(asst.truncated).toBe("maxtok");
    expect(asst.stats).toMatch(/ · 2 tokens · /);
    expect(asst.thinkMs).toBeGreaterThanOrEqual(0);
    expect(s.getState().chatStreaming).toBe(false);
    expect(file(id)!.msgs[1]!.content).toBe("Hi");
    expect(file(id)!.msgs[1]).not.toHaveProperty("streaming");
    expect(asst).not.toHaveProperty("streaming");
  });

  it("keeps the partial text on Stop and marks it interrupted; later text is dropped", async () => {
    const st = liveStream();
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_u: string, init: RequestInit) => {
        init.signal?.addEventListener("abort", () => st.close());
        return st.response;
      }),
    );
    const s = store();
    s.getState().setInput("q");
    const done = s.getState().sendMsg();
    st.send({ choices: [{ delta: { content: "part" } }] });
    await vi.waitFor(() => expect(s.getState().chatMsgs[1]!.content).toBe("part"));
    s.getState().interruptChat();
    await done;
    const m = s.getState().chatMsgs[1]!;
    expect(m).toMatchObject({ content: "part", interrupted: true });
    expect(file(s.getState().activeSessionId!)!.msgs[1]).toMatchObject({ content: "part", interrupted: true });
    expect(file(s.getState().activeSessionId!)!.msgs[1]).not.toHaveProperty("streaming");
  });

  // The page dies while the reply streams: the next page reads what was saved of it.
  const readAgain = async (id: string) => {
    const next = store();
    next.setState({ lastSessionId: id });
    await next.getState().hydrateSessions();
    return next.getState().chatMsgs[1];
  };

  it("saves the reply as it grows, and a page gone mid-reply leaves it marked interrupted when read again", async () => {
    const st = liveStream();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => st.response),
    );
    const s = store({ chatPartialSaveMs: 20 });
    s.getState().setInput("q");
    void s.getState().sendMsg();
    const id = s.getState().activeSessionId!;
    st.send({ choices: [{ delta: { content: "half " } }] });
    await vi.waitFor(() => expect(file(id)!.msgs[1]).toMatchObject({ content: "half ", streaming: true }));
    st.send({ choices: [{ delta: { content: "a reply" } }] });
    await vi.waitFor(() => expect(file(id)!.msgs[1]!.content).toBe("half a reply"));
    const shown = await readAgain(id);
    expect(shown).toMatchObject({ content: "half a reply", interrupted: true });
    expect(shown).not.toHaveProperty("streaming");
  });

  it("spaces a long reply's partial saves by its length", async () => {
    const st = liveStream();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => st.response),
    );
    const s = store({ chatPartialSaveMs: 20 });
    s.getState().setInput("q");
    void s.getState().sendMsg();
    const id = s.getState().activeSessionId!;
    // 19,200 characters: the next save waits 300 ms, not the 20 ms a short reply waits.
    const long = "word ".repeat(3840);
    st.send({ choices: [{ delta: { content: long } }] });
    await vi.waitFor(() => expect(s.getState().chatMsgs[1]!.content).toBe(long));
    await new Promise((r) => setTimeout(r, 120));
    expect(file(id)!.msgs[1]!.content).toBe("");
    await vi.waitFor(() => expect(file(id)!.msgs[1]!.content).toBe(long), { timeout: 2000 });
    st.close();
  });

  it("writes the streaming reply when the page goes, before its next save", async () => {
    const st = liveStream();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => st.response),
    );
    const s = store({ chatPartialSaveMs: 600_000 });
    const stops: (() => void)[] = [];
    for (const r of chatStartup) if (r.phase === "beforePaint") void r.run({ st: s.getState, keep: (un: () => void) => stops.push(un) } as never);
    s.getState().setInput("q");
    void s.getState().sendMsg();
    const id = s.getState().activeSessionId!;
    st.send({ choices: [{ delta: { content: "so far" } }] });
    await vi.waitFor(() => expect(s.getState().chatMsgs[1]!.content).toBe("so far"));
    expect(file(id)!.msgs[1]!.content).toBe("");
    window.dispatchEvent(new Event("pagehide"));
    await vi.waitFor(() => expect(file(id)!.msgs[1]!.content).toBe("so far"));
    expect(await readAgain(id)).toMatchObject({ content: "so far", interrupted: true });
    for (const un of stops) un();
  });

  it.each([
    [
      new Response(JSON.stringify({ error: { message: "too long", code: "context_length_exceeded" } }), { status: 400 }),
      { content: "", truncated: "promptkv" },
    ],
    [new Response("oops", { status: 500 }), { content: "Request failed: HTTP 500" }],
  ])("marks a failed request", async (res, want) => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => res),
    );
    const s = store();
    s.setState({ lang: "en" });
    s.getState().setInput("q");
    await s.getState().sendMsg();
    expect(s.getState().chatMsgs[1]).toMatchObject(want);
  });

  // The engine dying mid-reply either breaks the connection or just closes it.
  it.each<[string, (st: ReturnType<typeof liveStream>) => void, boolean]>([
    ["a broken connection", (st) => st.fail(), true],
    ["a connection closed before the stream's end", (st) => st.close(), true],
    ["a stream that ends properly", (st) => (st.done(), st.close()), false],
  ])("a reply cut off by %s keeps its text (interrupted: %s)", async (_what, end, interrupted) => {
    const st = liveStream();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => st.response),
    );
    const s = store();
    s.setState({ lang: "en" });
    s.getState().setInput("q");
    const done = s.getState().sendMsg();
    st.send({ choices: [{ delta: { content: "half a rep" } }] });
    await tick();
    end(st);
    await done;
    const m = s.getState().chatMsgs[1]!;
    expect(m.content).toBe("half a rep");
    expect(m.interrupted === true).toBe(interrupted);
  });

  it("does nothing without a running model or text", async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    const s = store();
    await s.getState().sendMsg();
    s.setState({ models: [] });
    s.getState().setInput("q");
    await s.getState().sendMsg();
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("sessions", () => {
  it("switching away while streaming keeps the stream; switching back shows the live text", async () => {
    const st = liveStream();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => st.response),
    );
    const s = store();
    s.getState().setInput("first");
    const done = s.getState().sendMsg();
    const a = s.getState().activeSessionId!;
    s.getState().newSession();
    const b = s.getState().activeSessionId!;
    expect(b).not.toBe(a);
    expect(s.getState().chatMsgs).toEqual([]);
    st.send({ choices: [{ delta: { content: "while away" } }] });
    await tick();
    expect(s.getState().chatMsgs).toEqual([]);
    expect(s.getState().chatAnyStreaming).toBe(true);
    await s.getState().switchSession(a);
    await vi.waitFor(() => expect(s.getState().chatMsgs[1]!.content).toBe("while away"));
    expect(s.getState().chatStreaming).toBe(true);
    st.close();
    await done;
    await vi.waitFor(() => expect(file(a)!.msgs[1]!.content).toBe("while away"));
  });

  it("clear deletes the session; delete of the open one opens the latest other; rename", async () => {
    const s = store();
    const now = Date.now();
    const mk = (id: string, updatedAt: number) => {
      localStorage.setItem(
        `qds-session-${id}`,
        JSON.stringify({
          id,
          title: id,
          createdAt: 1,
          updatedAt,
          schemaVersion: 1,
          params: { temp: 0.5, topP: 1, topK: 0, maxTok: 512 },
          thinkGear: null,
          msgs: [{ id: 1, role: "user", content: `hi ${id}`, at: 1 }],
        }),
      );
      return { id, title: id, createdAt: 1, updatedAt };
    };
    localStorage.setItem("qds-session-index", JSON.stringify([mk("a", now - 5), mk("b", now - 1), mk("c", now - 9)]));
    await s.getState().hydrateSessions();
    expect(s.getState().sessions).toHaveLength(3);
    await s.getState().switchSession("a");
    expect(s.getState()).toMatchObject({ activeSessionId: "a", temp: 0.5, maxTok: 512 });
    s.getState().deleteSession("a");
    await tick();
    expect(s.getState().activeSessionId).toBe("b");
    expect(s.getState().chatMsgs[0]!.content).toBe("hi b");
    expect(localStorage.getItem("qds-session-a")).toBeNull();
    s.getState().clearChat();
    await tick();
    expect(index().map((e) => e.id)).toEqual(["c"]);
    expect(s.getState().chatMsgs).toEqual([]);
    await s.getState().renameSession("c", "   ");
    await s.getState().renameSession("c", " New name ");
    await tick();
    expect(index()[0]!.title).toBe("New name");
    expect((file("c") as unknown as { title: string }).title).toBe("New name");
  });

  it("an empty conversation makes no file on new; an invalid file does not open", async () => {
    const s = store();
    s.getState().newSession();
    expect(localStorage.getItem("qds-session-index")).toBeNull();
    localStorage.setItem("qds-session-index", JSON.stringify([{ id: "bad", title: "", createdAt: 1, updatedAt: 2 }]));
    localStorage.setItem("qds-session-bad", "{");
    await s.getState().hydrateSessions();
    const open = s.getState().activeSessionId;
    await s.getState().switchSession("bad");
    expect(s.getState().activeSessionId).toBe(open);
  });
});

describe("export in the desktop", () => {
  const msgs = [{ id: 1, role: "user" as const, label: "You", content: "hi", at: 1 }];
  const running = [{ id: "m", name: "Demo Model (8B)", type: "CHAT", quant: "Q4", params: "8B", size: 1, ctx: 4096, status: "running" as const }];

  it.each([
    ["saved", "/tmp/x.md", null, ["plugin:dialog|save", "save_text_file"]],
    ["cancelled", null, null, ["plugin:dialog|save"]],
    ["failed", "/tmp/x.md", "disk full", ["plugin:dialog|save", "save_text_file", "plugin:dialog|message"]],
  ] as const)("%s", async (_n, path, failure, cmds) => {
    const bridge = installFakeBridge({
      "plugin:dialog|save": () => path,
      save_text_file: () => {
        if (failure) throw failure;
        return null;
      },
      "plugin:dialog|message": () => null,
    });
    const s = createAppStore();
    s.setState({ chatMsgs: msgs, models: running, lang: "en" });
    await s.getState().exportChat();
    const seen = bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:dialog") || c === "save_text_file");
    expect(seen).toEqual(cmds);
    const save = bridge.calls.find((c) => c.cmd === "plugin:dialog|save")!.args as { options: { defaultPath: string; filters: unknown } };
    expect(save.options.defaultPath).toMatch(/^quillberg-chat-demo-model-8b-\d{8}-\d{6}\.md$/);
    expect(save.options.filters).toEqual([{ name: "Markdown", extensions: ["md"] }]);
    const write = bridge.calls.find((c) => c.cmd === "save_text_file");
    if (write) expect(write.args).toEqual({ path: "/tmp/x.md", contents: "# Conversation\n\n## You\n\nhi\n" });
    if (failure) expect(JSON.stringify(bridge.calls.at(-1)!.args)).toContain("Export failed: disk full");
  });
});
