import { afterEach, describe, expect, it, vi } from "vitest";
import { formatDuration } from "../../domain/library/format";
import {
  ChatRequestError,
  buildChatBody,
  createFrameBatcher,
  effectiveGear,
  fetchChatCompletion,
  isContextOverflow,
  lengthTruncation,
  newSessionId,
  SseParser,
  statsLine,
  streamChatCompletion,
  withAbortWatchdog,
} from "./chatClient";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("SseParser", () => {
  it.each([
    ["one block", ['data: {"a":1}\n\n'], ['{"a":1}']],
    ["CRLF blocks", ["data: x\r\n\r\ndata: y\r\n\r\n"], ["x", "y"]],
    ["split across chunks", ["da", "ta: he", "llo\n", "\n"], ["hello"]],
    ["several data lines joined", ["data: a\ndata:b\n\n"], ["a\nb"]],
    ["other lines ignored", ["event: x\nid: 3\n: comment\ndata: z\n\n", "event: only\n\n"], ["z"]],
    ["incomplete block waits", ["data: a\n\ndata: b\n"], ["a"]],
  ])("%s", (_n, chunks, want) => {
    const p = new SseParser();
    expect(chunks.flatMap((c) => p.push(c))).toEqual(want);
  });
});

function sseResponse(events: string[], status = 200): Response {
  const enc = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const e of events) c.enqueue(enc.encode(e));
      c.close();
    },
  });
  return new Response(body, { status, headers: { "Content-Type": "text/event-stream" } });
}

const chunk = (delta: object, extra: object = {}) => `data: ${JSON.stringify({ choices: [{ delta, ...extra }] })}\n\n`;

describe("streamChatCompletion", () => {
  it("delivers deltas, keeps reading after [DONE], takes the last usage and finish reason, tolerates empty choices", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () =>
        sseResponse([
          chunk({ reasoning_content: "think" }),
          chunk({ content: "Hel" }),
          chunk({ content: "" }),
          chunk({ content: "lo" }, { finish_reason: "stop" }),
          `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 3, completion_tokens: 2 } })}\n\n`,
          "data: [DONE]\n\n",
          chunk({ content: "!" }),
        ]),
      ),
    );
    const got: string[] = [];
    const r = await streamChatCompletion("http://127.0.0.1:1", {}, (d) => got.push(`${d.reasoning}|${d.content}`));
    expect(got).toEqual(["think|", "|Hel", "|lo", "|!"]);
    expect(r).toEqual({ usage: { prompt_tokens: 3, completion_tokens: 2 }, finishReason: "stop", done: true });
  });

  it("ends on an in-band error with its message and code, and on data that is not JSON", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => sseResponse([chunk({ content: "a" }), `data: ${JSON.stringify({ error: { message: "boom", code: "x1" } })}\n\n`])),
    );
    const got: string[] = [];
    const err = await streamChatCompletion("http://h", {}, (d) => got.push(d.content)).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ChatRequestError);
    expect(err).toMatchObject({ message: "boom", code: "x1", name: "ChatRequestError" });
    expect(got).toEqual(["a"]);

    vi.stubGlobal(
      "fetch",
      vi.fn(async () => sseResponse([`data: ${JSON.stringify({ error: { type: "overloaded" } })}\n\n`])),
    );
    await expect(streamChatCompletion("http://h", {}, () => {})).rejects.toMatchObject({ message: "overloaded" });

    vi.stubGlobal(
      "fetch",
      vi.fn(async () => sseResponse(["data: {nope\n\n"])),
    );
    await expect(streamChatCompletion("http://h", {}, () => {})).rejects.toBeInstanceOf(SyntaxError);
  });

  it.each([
    [
      400,
      JSON.stringify({ error: { message: "This model can serve at most 8192 tokens", code: "context_length_exceeded" } }),
      "This model can serve at most 8192 tokens",
      true,
    ],
    [400, JSON.stringify({ error: "bad request" }), "bad request", false],
    [500, "Internal oops", "HTTP 500", false],
  ])("a failed response %i becomes its error text", async (status, body, msg, overflow) => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response(body, { status })),
    );
    const err = await fetchChatCompletion("http://h", {}).catch((e: unknown) => e);
    expect((err as Error).message).toBe(msg);
    expect(isContextOverflow(err)).toBe(overflow);
  });

  it("reads a plain answer", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () =>
        Response.json({ choices: [{ message: { content: "hi", reasoning_content: "hm" }, finish_reason: "length" }], usage: { completion_tokens: 1 } }),
      ),
    );
    expect(await fetchChatCompletion("http://h", {})).toEqual({ content: "hi", reasoning: "hm", finishReason: "length", usage: { completion_tokens: 1 } });
  });

  it("abandons a request that ignores the abort after one second", async () => {
    vi.useFakeTimers();
    const ctl = new AbortController();
    const p = withAbortWatchdog(new Promise<never>(() => {}), ctl.signal).catch((e: unknown) => e);
    ctl.abort();
    await vi.advanceTimersByTimeAsync(999);
    let settled = false;
    void p.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(2);
    expect(await p).toMatchObject({ name: "AbortError", message: "chat request abort timed out" });
  });
});

describe("request body", () => {
  const base = { systemPrompt: "", temp: 0.7, topP: 0.95, topK: 0, maxTokens: 4096, stream: true, stopSeqs: "", templateKwargs: null };
  it("orders the fields and leaves out the optional ones", () => {
    const b = buildChatBody(
      "M",
      [
        { role: "user", content: "hi" },
        { role: "asst", content: "yo" },
      ],
      base,
    );
    expect(Object.keys(b)).toEqual(["model", "messages", "temperature", "top_p", "max_tokens", "stream", "stream_options"]);
    expect(b.messages).toEqual([
      { role: "user", content: "hi" },
      { role: "assistant", content: "yo" },
    ]);
  });
  it("adds system prompt, top_k, trimmed stops and the gear's arguments", () => {
    const b = buildChatBody("M", [{ role: "user", content: "q" }], {
      ...base,
      systemPrompt: "  be brief ",
      topK: 40,
      stream: false,
      stopSeqs: " </s>, ,[DONE] ,",
      templateKwargs: { enable_thinking: true },
    });
    expect(Object.keys(b)).toEqual(["model", "messages", "temperature", "top_p", "top_k", "max_tokens", "stream", "stop", "chat_template_kwargs"]);
    expect(b.stop).toEqual(["</s>", "[DONE]"]);
    expect((b.messages as unknown[])[0]).toEqual({ role: "system", content: "be brief" });
  });
  it.each([
    [null, null, null],
    [{ gears: [] }, "high", null],
    [{ gears: ["off", "high"], default: "high" }, null, "high"],
    [{ gears: ["off", "high"], default: "high" }, "off", "off"],
    [{ gears: ["off", "high"], default: "high" }, "max", "high"],
  ])("effective gear of %j with %j is %j", (info, chosen, want) => {
    expect(effectiveGear(info, chosen)).toBe(want);
  });
});

describe("finishing a reply", () => {
  it.each([
    // maxTokens, E, ctx, T, P
    [512, 8192, 32768, 32768, 100, "maxtok"],
    [8192, 8192, 32768, 32768, 100, "kv"],
    [8192, 8192, 32768, 8192, 100, "ctxfull"],
    [1000, 0, 4096, 0, 100, "maxtok"],
    [4096, 0, 4096, 0, 100, "ctxfull"],
    [4096, 0, 0, 0, 0, "ctxfull"],
  ] as const)("length with max %i, E %i, ctx %i, T %i, P %i → %s", (mt, e, c, t, p, want) => {
    expect(lengthTruncation(mt, e, c, t, p)).toBe(want);
  });
  it.each([
    [850.4, "850 ms"],
    [7300, "7.3s"],
    [75_000, "1m 15s"],
    [3_725_000, "1h 2m 5s"],
    [3_600_000, "1h 0m 0s"],
  ])("duration %d ms → %s", (ms, want) => expect(formatDuration(ms)).toBe(want));
  it("writes the statistics line from what is known", () => {
    expect(statsLine(7300, { completion_tokens: 312 })).toBe("7.3s · 312 tokens · 42.7 tok/s");
    expect(statsLine(7300, null)).toBe("7.3s");
    expect(statsLine(0, { completion_tokens: 5 })).toBe("0 ms · 5 tokens");
  });
});

describe("frame batcher", () => {
  it("hands on one joined chunk per frame and nothing when empty", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("requestAnimationFrame", undefined);
    const out: string[] = [];
    const b = createFrameBatcher((d) => out.push(`${d.reasoning}|${d.content}`));
    b.push({ content: "a", reasoning: "" });
    b.push({ content: "b", reasoning: "r" });
    expect(out).toEqual([]);
    await vi.advanceTimersByTimeAsync(16);
    expect(out).toEqual(["r|ab"]);
    b.flush();
    b.push({ content: "c", reasoning: "" });
    b.flush();
    expect(out).toEqual(["r|ab", "|c"]);
    await vi.advanceTimersByTimeAsync(50);
    expect(out).toHaveLength(2);
  });

  // Hand-driven frames: each runs the callbacks asked before it, with its own time stamp.
  const frames = (intervalMs: number) => {
    let queued: ((t: number) => void)[] = [];
    let t = 0;
    vi.stubGlobal("requestAnimationFrame", (cb: (t: number) => void) => queued.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    return () => {
      const run = queued;
      queued = [];
      t += intervalMs;
      for (const cb of run) cb(t);
    };
  };

  it.each([
    // 60 Hz: every third frame, 20 hand-overs a second.
    { hz: 60, intervalMs: 1000 / 60, seen: ["a", "a", "a", "a,bcd", "a,bcd", "a,bcd", "a,bcd,efg"] },
    // 30 Hz: every other frame; the one right after a hand-over only paints.
    { hz: 30, intervalMs: 1000 / 30, seen: ["a", "a", "a,bc", "a,bc", "a,bc,de", "a,bc,de", "a,bc,de,fg"] },
    // A hand-over frame slower than the gap spaces the next by three such frames.
    { hz: 15, intervalMs: 1000 / 15, seen: ["a", "a", "a", "a,bcd", "a,bcd", "a,bcd", "a,bcd,efg"] },
    // However slow the frames, the stream still moves a few times a second.
    { hz: 5, intervalMs: 200, seen: ["a", "a", "a,bc", "a,bc", "a,bc,de", "a,bc,de", "a,bc,de,fg"] },
  ])("hands on a token stream at $hz Hz no more often than the gap allows", ({ intervalMs, seen }) => {
    const frame = frames(intervalMs);
    const out: string[] = [];
    const b = createFrameBatcher((d) => out.push(d.content));
    const log: string[] = [];
    // A token before every frame, as a fast stream sends them.
    for (const tok of ["a", "b", "c", "d", "e", "f", "g"]) {
      b.push({ content: tok, reasoning: "" });
      frame();
      log.push(out.join(","));
    }
    expect(log).toEqual(seen);
  });

  it("hands on at the next frame after a pause, and at once when forced", () => {
    const frame = frames(1000 / 60);
    const out: string[] = [];
    const b = createFrameBatcher((d) => out.push(d.content));
    b.push({ content: "a", reasoning: "" });
    frame();
    expect(out).toEqual(["a"]);
    // Frames without text pass; a token after them shows in the next frame.
    for (let i = 0; i < 3; i++) frame();
    b.push({ content: "b", reasoning: "" });
    frame();
    expect(out).toEqual(["a", "b"]);
    // A hand-over forced in between (the stream's end) takes what is left at once.
    b.push({ content: "c", reasoning: "" });
    b.flush();
    expect(out).toEqual(["a", "b", "c"]);
    // Nothing is handed on twice, and a frame after the forced one has nothing left.
    frame();
    frame();
    frame();
    expect(out).toEqual(["a", "b", "c"]);
  });
});

it("makes v4 ids without randomUUID", () => {
  vi.stubGlobal("crypto", { getRandomValues: (b: Uint8Array) => b.fill(0xab) });
  expect(newSessionId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});
