// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StatsAnswer } from "./engineApi";
import { LiveAccountingGate, StatsPoller, type StatsFetcher } from "./livePolling";

/** A stats fetcher whose answers the test releases one by one. */
function scripted() {
  const calls: { endpoint: string; signal: AbortSignal; resolve: (a: StatsAnswer) => void; reject: (e: unknown) => void }[] = [];
  const fetcher: StatsFetcher = (endpoint, o) =>
    new Promise((resolve, reject) => {
      calls.push({ endpoint, signal: o.signal, resolve, reject });
      o.signal.addEventListener("abort", () => reject(new Error("aborted")));
    });
  return { calls, fetcher };
}
const answer = (instance: string | null, p = 1): StatsAnswer => ({ instance_id: instance, requests: { prompt_tokens_total: p } });
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("StatsPoller", () => {
  it("shares the request in flight and hands over answers of its target only", async () => {
    const s = scripted();
    const seen: StatsAnswer[] = [];
    const p = new StatsPoller({ onStats: (a) => seen.push(a), fetcher: s.fetcher });
    void p.poll();
    p.setEngine({ endpoint: "http://e", instanceId: " A " });
    const first = p.poll();
    expect(p.poll()).toBe(first);
    await flush();
    expect(s.calls).toHaveLength(1);
    s.calls[0].resolve(answer("B"));
    await first;
    expect(seen).toEqual([]);
    const second = p.poll();
    await flush();
    s.calls[1].resolve(answer("A"));
    await second;
    expect(seen).toEqual([answer("A")]);
  });

  it("drops an answer of a detached or replaced target and aborts its request", async () => {
    const s = scripted();
    const seen: StatsAnswer[] = [];
    const p = new StatsPoller({ onStats: (a) => seen.push(a), fetcher: s.fetcher });
    p.setEngine({ endpoint: "http://e", instanceId: null });
    const run = p.poll();
    await flush();
    p.setEngine({ endpoint: "http://e", instanceId: null }); // same target: nothing changes
    expect(s.calls[0].signal.aborted).toBe(false);
    p.setEngine({ endpoint: "http://e", instanceId: "A" });
    expect(s.calls[0].signal.aborted).toBe(true);
    await run;
    expect(seen).toEqual([]);
    p.dispose();
    p.setEngine({ endpoint: "http://e", instanceId: "A" });
    await p.poll();
    expect(s.calls).toHaveLength(1);
  });

  it("aborts a request after its time limit and polls again later", async () => {
    const s = scripted();
    const seen: StatsAnswer[] = [];
    const p = new StatsPoller({ onStats: (a) => seen.push(a), fetcher: s.fetcher, timeoutMs: 1500 });
    p.setEngine({ endpoint: "http://e", instanceId: null });
    const run = p.poll();
    await vi.advanceTimersByTimeAsync(1500);
    await run;
    expect(s.calls[0].signal.aborted).toBe(true);
    const next = p.poll();
    await flush();
    s.calls[1].resolve(answer(null, 7));
    await next;
    expect(seen).toEqual([answer(null, 7)]);
  });
});

describe("LiveAccountingGate", () => {
  function gate(replay: () => Promise<void> = async () => {}) {
    const events: string[] = [];
    let now = 0;
    const g = new LiveAccountingGate({
      fence: () => events.push("fence"),
      replayPending: async () => {
        events.push("replay");
        await replay();
      },
      activate: (t) => events.push(`attach ${t.instanceId}`),
      clock: () => now,
    });
    return { g, events, tick: (ms: number) => (now += ms) };
  }
  const target = (instanceId: string | null) => ({ endpoint: "http://e", instanceId });

  it("replays before attaching, once per engine instance", async () => {
    const { g, events } = gate();
    await expect(g.activate(target("A"))).resolves.toBe(true);
    await expect(g.activate(target("A"))).resolves.toBe(true);
    expect(events).toEqual(["fence", "replay", "attach A"]);
    await g.activate(target("B"));
    expect(events.slice(3)).toEqual(["fence", "replay", "attach B"]);
  });

  it("a fence during the replay wins over the activation; an old generation is refused", async () => {
    let release!: () => void;
    const { g, events } = gate(() => new Promise<void>((ok) => (release = ok)));
    const gen = g.version();
    const run = g.activate(target("A"), gen);
    expect(g.activate(target("A"))).toBe(run);
    g.invalidate();
    release();
    await expect(run).resolves.toBe(false);
    expect(events).not.toContain("attach A");
    await expect(g.activate(target("A"), gen)).resolves.toBe(false);
  });

  it("without instance ids it replays again every 10 s", async () => {
    const { g, events, tick } = gate();
    await g.activate(target(null));
    tick(9_999);
    await g.activate(target(null));
    expect(events.filter((e) => e === "replay")).toHaveLength(1);
    tick(1);
    await expect(g.activate(target(null))).resolves.toBe(true);
    expect(events.filter((e) => e === "replay")).toHaveLength(2);
  });

  it("a failed replay surfaces to the caller and attaches nothing", async () => {
    const { g, events } = gate(async () => {
      throw new Error("daemon-unreachable");
    });
    await expect(g.activate(target("A"))).rejects.toThrow("daemon-unreachable");
    expect(events).not.toContain("attach A");
  });
});
