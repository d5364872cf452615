// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StatsAnswer } from "../../domain/engine/engineApi";
import { DEFAULT_TIMINGS } from "../../timings/timings";
import { fakeApi, makeStore, model } from "../../app/testing";
import { consoleViewModel } from "../../domain/consoleView";
import { translate } from "../../i18n/translate";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const stats = (over: Partial<StatsAnswer> = {}): StatsAnswer => ({
  model: { id: "M", sampling: { temperature: 0.6, top_k: 200, top_p: 0.9 } },
  instance_id: "A",
  uptime_s: 10,
  requests: { prompt_tokens_total: 100, completion_tokens_total: 10, completed: 3, p95_ms: 120 },
  throughput: { decode_tps: 55.5 },
  vram_bytes: 2 * 2 ** 30,
  kv: { used_pages: 4, page_size: 16 },
  ...over,
});

describe("setEngineStats", () => {
  it("updates running chat cards, the context ring, sampling presets, usage and the answer in one go", async () => {
    const { api, state } = fakeApi();
    const store = makeStore(api, { models: [model("M", "running"), model("E", "running", { type: "EMBED" }), model("S", "stopped")] });
    await store.getState().engineRuntime.accounting.loadUsageLedger();
    const changes: unknown[] = [];
    store.subscribe((s) => changes.push(s));
    store.getState().setEngineStats(stats());
    expect(changes).toHaveLength(1);
    const s = store.getState();
    expect(s.models[0]).toMatchObject({ tps: 55.5, reqs: 3, p95: 120, ttft: 0, vramGb: 2, uptime: "10s" });
    expect(s.models[1].tps).toBeUndefined();
    expect(s).toMatchObject({ chatCtxUsed: 64, temp: 0.6, topP: 0.9, topK: 100 });
    expect(s.usage.byModel.M).toEqual({ in: 100, out: 10 });
    expect(s.engineStats).toEqual(stats());
    // The presets apply once per model id; the user's change then stays.
    store.setState({ temp: 0.2 });
    store.getState().setEngineStats(stats());
    expect(store.getState().temp).toBe(0.2);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.usageSaveDebounceMs);
    expect(JSON.parse(state.file!).models.M).toEqual({ in: 100, out: 10 });
  });

  it("grows the running model's uptime with the engine's, in the Console of either language", () => {
    const { api } = fakeApi();
    const store = makeStore(api, { models: [model("M", "running", { uptime: "just-now" })] });
    const view = (lang: "en" | "zh") => consoleViewModel({ ...store.getState(), lang }, (id, v) => translate(lang, id, v), "desktop");
    expect(view("en").consoleSummary).toMatch(/ · up just now · /);
    // An answer without an uptime leaves what the model showed.
    store.getState().setEngineStats(stats({ uptime_s: undefined }));
    expect(store.getState().models[0]!.uptime).toBe("just-now");
    for (const [secs, want] of [
      [10, "10s"],
      [671, "11m 11s"],
      [8040, "2h 14m"],
    ] as const) {
      store.getState().setEngineStats(stats({ uptime_s: secs }));
      expect(view("en").runModel?.uptime).toBe(want);
      expect(view("en").consoleSummary).toContain(`up ${want}`);
      expect(view("zh").consoleSummary).toContain(`已运行 ${want}`);
    }
    // The same answer again leaves the list as it was.
    const before = store.getState().models;
    store.getState().setEngineStats(stats({ uptime_s: 8040 }));
    expect(store.getState().models).toBe(before);
  });

  it("keeps the chat parameters while a conversation is open", () => {
    const { api } = fakeApi();
    const store = makeStore(api);
    store.setState({ chatMsgs: [{ id: 1, role: "user", content: "hi", at: 0 }], temp: 0.3 });
    store.getState().setEngineStats(stats());
    expect(store.getState().temp).toBe(0.3);
  });
});

describe("request log, load tick and geometry", () => {
  it("maps request records newest first and keeps 500 rows", () => {
    const { api } = fakeApi();
    const store = makeStore(api);
    store.setState({
      logs: Array.from({ length: 499 }, (_, i) => ({ time: "", status: 200, method: "GET", path: `/old${i}`, model: "—", dur: "", detail: "" })),
    });
    store.getState().appendApiLogs(
      [
        { ts: "2026-01-01T10:11:12.345Z", status: 200, method: "POST", path: "/a", model: "M", duration_ms: 1500, prompt_tokens: 5 },
        { ts: "short", status: 500, path: "/b", error: "boom", stream: true },
        { ts: "2026-01-01T10:11:13Z", path: "/c", stream: true },
      ],
      7,
    );
    const s = store.getState();
    expect(s.logCursor).toBe(7);
    expect(s.logs).toHaveLength(500);
    expect(s.logs.slice(0, 3).map((r) => [r.path, r.time, r.detail, r.model])).toEqual([
      ["/c", "10:11:13", "stream", "—"],
      ["/b", "short", "boom", "—"],
      ["/a", "10:11:12", "↑5 ↓0 tok", "M"],
    ]);
    expect(s.logs[2].dur).toBe("1.5s");
  });

  it("moves the load percentage only while a model loads and resets it after", () => {
    const { api } = fakeApi();
    const store = makeStore(api, { models: [model("M", "loading", { moe: false })] });
    store.setState({ loadSample: { phase: "weights", doneBytes: 5, totalBytes: 10 } });
    store.getState().tickLoadPct();
    expect(store.getState().loadPct).toBe(41.8); // 20 + 58·0.75·0.5, no time passed yet
    vi.advanceTimersByTime(5000);
    store.getState().tickLoadPct();
    expect(store.getState().loadPct).toBeCloseTo(41.75 + (78 - 41.75) * (1 - Math.exp(-1)), 1);
    store.setState({ models: [model("M", "running")] });
    store.getState().tickLoadPct();
    expect(store.getState()).toMatchObject({ loadPct: 0, loadSample: null });
  });

  it("re-derives the draft from a geometry only while the user has not edited it", () => {
    const { api } = fakeApi();
    const store = makeStore(api);
    store.getState().setCacheGeometry({ num_pages: 100, page_size: 16, moe_cache_size: 48 });
    expect(store.getState().cacheDraft).toMatchObject({ kvSize: 1600, moeExperts: 48 });
    store.setState({ cacheDraft: { ...store.getState().cacheDraft, kvSize: 4096 }, cachePreset: "coding" });
    store.getState().setCacheGeometry({ num_pages: 200, page_size: 16 });
    expect(store.getState()).toMatchObject({ cacheApplied: { kvSize: 3200 }, cacheDraft: { kvSize: 4096 }, cachePreset: "coding" });
  });
});

describe("engine version and the GPU-argument probe", () => {
  it("probes on a new version, shares the probe in flight, and ignores a stale answer", async () => {
    let release!: (v: boolean | null) => void;
    const { api } = fakeApi({ engineGpuArgSupported: () => new Promise((ok) => (release = ok)) });
    const store = makeStore(api);
    store.getState().setEngineVersion("0.1.2");
    const p = store.getState().probeGpuArgSupport();
    expect(api.engineGpuArgSupported).toHaveBeenCalledTimes(1);
    store.getState().setEngineVersion("0.1.2");
    expect(api.engineGpuArgSupported).toHaveBeenCalledTimes(1);
    const first = release;
    void store.getState().probeGpuArgSupport(true); // a forced probe overtakes the first
    first(false);
    await p;
    expect(store.getState().engineGpuArgProbe).toBeNull();
    release(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().engineGpuArgProbe).toBe(true);
  });

  it("the probe wait gives up after 8 s; the hardware wait after 25 checks", async () => {
    const { api } = fakeApi({ engineGpuArgSupported: () => new Promise(() => {}) });
    const store = makeStore(api);
    const probe = store.getState().waitForGpuProbe();
    await vi.advanceTimersByTimeAsync(8000);
    await expect(probe).resolves.toBeNull();
    const hw = store.getState().waitForHw();
    await vi.advanceTimersByTimeAsync(2500);
    await expect(hw).resolves.toBeNull();
  });
});

describe("stopEngineForLifecycle", () => {
  it("stops through the accounting transaction at the running engine's address", async () => {
    const { api, state } = fakeApi({
      engineStop: async () => ({
        stopped: true,
        already: false,
        accounting: { receiptId: "r", modelId: "M", instanceId: "A", promptTokensTotal: 9, completionTokensTotal: 1, uptimeS: 3 },
      }),
    });
    const store = makeStore(api);
    await store.getState().engineRuntime.accounting.loadUsageLedger();
    await expect(store.getState().stopEngineForLifecycle()).resolves.toMatchObject({ stopped: true });
    expect(JSON.parse(state.file!).models.M).toEqual({ in: 9, out: 1 });
    expect(state.acked).toEqual(["r"]);
  });
});
