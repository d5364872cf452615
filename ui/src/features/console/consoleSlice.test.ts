import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CatalogEntry } from "../../domain/library/catalog";
import type { StatsAnswer } from "../../domain/engine/engineApi";
import { fakeApi, fakeEngine, makeStore, model } from "../../app/testing";
import { archFlagsForCache } from "./consoleSlice";
import { DEFAULT_TIMINGS } from "../../timings/timings";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const GEO = {
  page_size: 16,
  num_pages: 512,
  moe_cache_size: 32,
  num_mamba_slots: 0,
  num_experts: 16,
  num_moe_layers: 8,
  swa_page_size: null,
  swa_full_tokens_ratio: 0,
  limits: { kv_tokens: { min: 1024, max: 32768 }, moe_experts: { min: 64, max: 96 } },
  unit_bytes: { kv_per_token: 65536, moe_per_expert: 1024 },
  cache_budget_bytes: 2 ** 30,
};
const MOE_STATS = { model: { id: "M", moe: true, attn: "full" } };

type Rebuild = (body: Record<string, unknown>) => Response | Promise<Response>;

/**
 * A store with the running model "M" and an engine whose rebuild answers with `rebuild`; the
 * cache status then reports `after` (a function of the last body), or fails when it is null.
 */
function setup(rebuild: Rebuild, after: ((body: Record<string, unknown>) => object) | null = (b) => ({ ...GEO, ...b })) {
  const bodies: Record<string, unknown>[] = [];
  const statusReads: number[] = [];
  const eng = fakeEngine({
    "/v1/cache/status": () => {
      statusReads.push(bodies.length);
      if (!after) return new Response("down", { status: 500 });
      const { mode: _, ...last } = bodies.at(-1) ?? {};
      return { geometry: after(last) };
    },
  });
  const fetcher = async (input: string, init?: RequestInit) => {
    if (input.endsWith("/v1/cache/rebuild")) {
      bodies.push(JSON.parse(String(init?.body)));
      return rebuild(bodies[bodies.length - 1]);
    }
    return eng.fetcher(input, init);
  };
  const store = makeStore(fakeApi().api, { fetcher, models: [model("M", "running")] });
  const save = vi.fn();
  store.setState({ scheduleSettingsSave: save, engineStats: MOE_STATS });
  return { store, bodies, statusReads, save };
}
const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe("cache apply with an engine", () => {
  it("sends the draft clamped to the engine's ranges and saves what the engine then reports", async () => {
    const { store, bodies, statusReads, save } = setup(() => json(200, { status: "ok", geometry: { num_pages: 1 } }));
    store.getState().setCacheGeometry(GEO);
    // The agent preset's 51200 tokens and an expert count below the engine's 64-96.
    store.getState().setCacheDraft({ kvSize: 51200, moeExperts: 32 });
    const draft = store.getState().cacheDraft;
    expect(await store.getState().applyCacheConfig(2.1)).toBe(true);
    expect(bodies).toEqual([{ num_pages: 2048, moe_cache_size: 64, mode: "if_idle" }]);
    // The status is read again after the rebuild; its answer, not the rebuild's, is the geometry.
    expect(statusReads).toEqual([1]);
    const s = store.getState();
    expect(s.cacheGeometry).toMatchObject({ num_pages: 2048, moe_cache_size: 64 });
    expect(s.cacheProfiles.M).toEqual({ kvSize: 32768, moeExperts: 64, swaTokens: 2048, mambaSlots: 16 });
    // Applied was the draft, and both then follow the engine's geometry.
    expect(draft).toEqual({ kvSize: 51200, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 });
    expect(s.cacheApplied).toEqual(s.cacheProfiles.M);
    expect(s.cacheDraft).toEqual(s.cacheProfiles.M);
    expect(s).toMatchObject({ cacheApplying: false, cacheError: null });
    expect(save).toHaveBeenCalled();
  });

  it("saves the values sent when the status cannot be read afterwards", async () => {
    const { store } = setup(() => json(200, {}), null);
    store.getState().setCacheGeometry(GEO);
    store.getState().setCacheDraft({ kvSize: 100000, moeExperts: 200 });
    expect(await store.getState().applyCacheConfig(1)).toBe(true);
    expect(store.getState().cacheProfiles.M).toEqual({ kvSize: 32768, moeExperts: 96, swaTokens: 2048, mambaSlots: 16 });
    expect(store.getState().cacheGeometry).toEqual(GEO);
  });

  it("asks the engine even when the estimate is over its budget", async () => {
    const { store, bodies } = setup(() => json(500, { status: "error", error: "CUDA error: out of memory" }));
    store.getState().setCacheGeometry({ ...GEO, cache_budget_bytes: 1024 });
    store.getState().setCacheDraft({ kvSize: 32768 });
    expect(await store.getState().applyCacheConfig(2)).toBe(false);
    expect(bodies).toHaveLength(1);
    expect(store.getState().cacheError).toEqual({ kind: "engine", estGb: 2, message: "CUDA error: out of memory" });
  });

  it.each<[string, Rebuild, string]>([
    ["409", () => json(409, {}), "busy"],
    ["503 busy", () => json(503, { status: "busy" }), "serving"],
    ["loading", () => json(400, { status: "loading" }), "loading"],
    ["504", () => json(504, {}), "timeout"],
    ["timeout body", () => json(500, { status: "timeout" }), "timeout"],
    ["400 with an error", () => json(400, { error: "bad pages" }), "engine"],
    ["no answer", () => Promise.reject(new TypeError("fetch failed")), "network"],
  ])("shows a rebuild answered %s as %s and saves nothing", async (_, res, kind) => {
    const { store, statusReads } = setup(res);
    store.getState().setCacheGeometry(GEO);
    store.getState().setCacheDraft({ kvSize: 4096 });
    expect(await store.getState().applyCacheConfig(0.1)).toBe(false);
    expect(store.getState().cacheError).toMatchObject({ kind });
    expect(store.getState()).toMatchObject({ cacheApplying: false, cacheProfiles: {} });
    expect(store.getState().cacheApplied.kvSize).toBe(8192);
    expect(statusReads).toEqual([]);
  });

  it("runs one apply at a time", async () => {
    let answer!: (r: Response) => void;
    const { store, bodies } = setup(() => new Promise<Response>((ok) => (answer = ok)));
    store.getState().setCacheGeometry(GEO);
    store.getState().setCacheDraft({ kvSize: 4096 });
    const first = store.getState().applyCacheConfig(0.1);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().cacheApplying).toBe(true);
    expect(await store.getState().applyCacheConfig(0.1)).toBe(false);
    answer(json(200, {}));
    expect(await first).toBe(true);
    expect(bodies).toHaveLength(1);
  });
});

describe("cache apply in the browser preview", () => {
  function preview() {
    const store = makeStore(fakeApi().api, { hasBackend: false, models: [model("qwen36", "running")] });
    const save = vi.fn();
    store.setState({ scheduleSettingsSave: save });
    return { store, save };
  }

  it("applies the draft after a second", async () => {
    const { store, save } = preview();
    store.getState().pickCachePreset("min", { kvSize: 4096 });
    const done = store.getState().applyCacheConfig(6);
    expect(store.getState().cacheApplying).toBe(true);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.mockApplyMs);
    expect(await done).toBe(true);
    expect(store.getState()).toMatchObject({ cacheApplying: false, cacheApplied: { kvSize: 4096 }, cacheProfiles: { qwen36: { kvSize: 4096 } } });
    expect(save).not.toHaveBeenCalled();
  });

  it("refuses an estimate over the preview's 14 GiB", async () => {
    const { store } = preview();
    store.getState().setCacheDraft({ kvSize: 65536 });
    const done = store.getState().applyCacheConfig(14.1);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.mockApplyMs);
    expect(await done).toBe(false);
    expect(store.getState()).toMatchObject({ cacheApplying: false, cacheError: { kind: "vram", estGb: 14.1 }, cacheProfiles: {} });
    store.getState().dismissCacheError();
    expect(store.getState().cacheError).toBeNull();
  });
});

describe("the draft", () => {
  it("follows the engine's geometry until edited; presets mark themselves, edits and Reset clear them", () => {
    const { store } = setup(() => json(200, {}));
    store.getState().setCacheGeometry(GEO);
    expect(store.getState().cacheDraft).toEqual({ kvSize: 8192, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 });
    store.getState().pickCachePreset("min", { kvSize: 4096, moeExperts: 16 });
    expect(store.getState()).toMatchObject({ cachePreset: "min", cacheDraft: { kvSize: 4096, moeExperts: 16 } });
    store.getState().setCacheGeometry({ ...GEO, num_pages: 1024 });
    expect(store.getState().cacheDraft.kvSize).toBe(4096);
    store.getState().setCacheDraft({ mambaSlots: 4 });
    expect(store.getState().cachePreset).toBeNull();
    store.getState().pickCachePreset("chat", { kvSize: 10240 });
    store.getState().resetCacheDraft();
    expect(store.getState()).toMatchObject({ cachePreset: null, cacheDraft: { kvSize: 16384 } });
  });
});

describe("which caches the model has", () => {
  const cat = [{ id: "cat-swa", arch: { moe: false, swa: true, mamba: false } }] as unknown as CatalogEntry[];
  it.each<[string, StatsAnswer | null, string, object]>([
    ["the statistics naming it by id", { model: { id: "M", moe: true, attn: "hybrid_linear" } }, "M", { moe: true, mamba: true, swa: false }],
    ["the statistics naming it by name", { model: { id: "M name", moe: false, attn: "hybrid_swa" } }, "M", { moe: false, mamba: false, swa: true }],
    ["the catalog when the statistics name another model", { model: { id: "other", moe: true } }, "cat-swa", { moe: false, mamba: false, swa: true }],
    ["the demo flags for the preview's entries", null, "qwen36", { moe: true, mamba: true, swa: false }],
    ["the entry's own MoE flag otherwise", null, "X", { moe: true, mamba: false, swa: false }],
  ])("from %s", (_, engineStats, id, want) => {
    const running = model(id, "running", { name: id === "M" ? "M name" : id, moe: true });
    expect(archFlagsForCache({ engineStats, catalog: cat }, running)).toEqual(want);
  });
});

describe("restoring a saved profile after a load", () => {
  const saved = { kvSize: 4096, moeExperts: 64, swaTokens: 2048, mambaSlots: 16 };
  const load = (store: ReturnType<typeof setup>["store"]) => {
    store.setState({ models: [model("M", "loading")] });
    store.setState({ models: [model("M", "running")] });
  };

  it("re-applies once with a toast, and sends nothing when the geometry already matches", async () => {
    const { store, bodies } = setup(() => json(200, {}));
    store.setState({ cacheProfiles: { M: saved } });
    load(store);
    expect(store.getState().cacheRestoreFor).toBe("M");
    store.getState().setCacheGeometry({ ...GEO, num_pages: 0 });
    expect(bodies).toHaveLength(0); // no pages yet: wait for a real geometry
    store.getState().setCacheGeometry(GEO);
    await vi.advanceTimersByTimeAsync(10);
    expect(bodies).toEqual([{ num_pages: 256, moe_cache_size: 64, mode: "if_idle" }]);
    expect(store.getState().toast).toBe("Restored the last applied cache config for M");
    store.getState().setCacheGeometry(GEO);
    await vi.advanceTimersByTimeAsync(10);
    expect(bodies).toHaveLength(1);

    load(store);
    store.getState().setCacheGeometry({ ...GEO, num_pages: 256, moe_cache_size: 64 });
    await vi.advanceTimersByTimeAsync(10);
    expect(bodies).toHaveLength(1);
    expect(store.getState().cacheRestoreFor).toBeNull();
  });

  it("only toasts when the restore fails, and gives up on a model that no longer runs", async () => {
    const { store, bodies } = setup(() => json(409, {}));
    store.setState({ cacheProfiles: { M: saved } });
    load(store);
    store.getState().setCacheGeometry(GEO);
    await vi.advanceTimersByTimeAsync(10);
    expect(store.getState().cacheError).toBeNull();
    expect(store.getState().toast).toBe("Could not restore the saved cache config for M; apply it manually");

    load(store);
    store.setState({ models: [model("M", "stopped")] });
    store.getState().setCacheGeometry(GEO);
    await vi.advanceTimersByTimeAsync(10);
    expect(store.getState().cacheRestoreFor).toBeNull();
    expect(bodies).toHaveLength(1);
  });
});
