// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { cacheGeometryOf, classifyRebuild, fetchRequests, getJson, postCacheRebuild, type Fetcher } from "./engineApi";

const json = (body: unknown, status = 200) => new Response(typeof body === "string" ? body : JSON.stringify(body), { status });

afterEach(() => vi.useRealTimers());

describe("JSON getter", () => {
  it("fails with the HTTP status and parses a 2xx body", async () => {
    await expect(getJson("http://e/x", { fetcher: async () => json({ a: 1 }, 503) })).rejects.toThrow("HTTP 503");
    await expect(getJson("http://e/x", { fetcher: async () => json({ a: 1 }) })).resolves.toEqual({ a: 1 });
  });

  it("aborts after 1500 ms, or on the caller's signal", async () => {
    vi.useFakeTimers();
    const hanging: Fetcher = (_u, init) => new Promise((_ok, fail) => init?.signal?.addEventListener("abort", () => fail(new Error("aborted"))));
    const p = getJson("http://e/x", { fetcher: hanging });
    const seen = p.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(1499);
    let settled = false;
    void seen.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(seen).resolves.toBe("aborted");
    const ctl = new AbortController();
    const q = getJson("http://e/x", { fetcher: hanging, signal: ctl.signal, timeoutMs: 60_000 }).catch((e: Error) => e.message);
    ctl.abort();
    await expect(q).resolves.toBe("aborted");
  });

  it("asks the request log with the cursor and the limit 100", async () => {
    const urls: string[] = [];
    await fetchRequests("http://e", 42, { fetcher: async (u) => (urls.push(u), json({ entries: [], next_cursor: 42 })) });
    expect(urls).toEqual(["http://e/v1/requests?since=42&limit=100"]);
  });
});

describe("cache status", () => {
  it("reads limits, unit costs, budget and gears from the geometry first, the top level second", () => {
    const g = cacheGeometryOf({
      geometry: { num_pages: 10, limits: { kv_tokens: { min: 1, max: 2 } } },
      limits: { ignored: true },
      unit_bytes: { kv_per_token: 4 },
      cache_budget_bytes: 99,
      reasoning: { gears: ["low"] },
    });
    expect(g).toEqual({
      num_pages: 10,
      limits: { kv_tokens: { min: 1, max: 2 } },
      unit_bytes: { kv_per_token: 4 },
      cache_budget_bytes: 99,
      reasoning: { gears: ["low"] },
    });
    expect(cacheGeometryOf({})).toBeNull();
  });
});

describe("cache rebuild", () => {
  it.each([
    [null, null, "network"],
    [409, { status: "busy" }, "busy"],
    [503, { status: "busy" }, "serving"],
    [503, { status: "loading" }, "loading"],
    [500, { status: "timeout" }, "timeout"],
    [504, null, "timeout"],
    [500, { error: "x" }, "engine"],
  ])("status %s body %j → %s", (status, body, want) => {
    expect(classifyRebuild(status, body)).toBe(want);
  });

  it("posts JSON with mode if_idle and carries the body's error text", async () => {
    const seen: RequestInit[] = [];
    const r = await postCacheRebuild("http://e", { num_pages: 8 }, async (_u, init) => {
      seen.push(init!);
      return json({ status: "x", error: "no room" }, 500);
    });
    expect(JSON.parse(String(seen[0].body))).toEqual({ num_pages: 8, mode: "if_idle" });
    expect(seen[0].headers).toEqual({ "Content-Type": "application/json" });
    expect(r).toMatchObject({ ok: false, kind: "engine", message: "no room" });
    const down = await postCacheRebuild("http://e", {}, async () => {
      throw new TypeError("fetch failed");
    });
    expect(down).toMatchObject({ ok: false, kind: "network" });
    expect(await postCacheRebuild("http://e", {}, async () => json({ ok: true }))).toMatchObject({ ok: true, status: 200 });
  });
});
