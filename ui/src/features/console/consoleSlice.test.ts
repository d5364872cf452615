import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeApi, fakeEngine, makeStore, model } from "../engine/testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const GEO = {
  page_size: 16, num_pages: 512, moe_cache_size: 32, num_mamba_slots: 0, num_experts: 8, num_moe_layers: 4,
  swa_page_size: null, swa_full_tokens_ratio: 0,
  limits: { kv_tokens: { min: 1024, max: 32768 } },
  unit_bytes: { kv_per_token: 1024, moe_per_expert: 1024 },
  cache_budget_bytes: 2 ** 30,
};

function setup(rebuild: (body: unknown) => Response) {
  const bodies: unknown[] = [];
  const eng = fakeEngine();
  const fetcher = async (input: string, init?: RequestInit) => {
    if (input.endsWith("/v1/cache/rebuild")) {
      bodies.push(JSON.parse(String(init?.body)));
      return rebuild(bodies[bodies.length - 1]);
    }
    return eng.fetcher(input, init);
  };
  const store = makeStore(fakeApi().api, { fetcher, models: [model("M", "running")] });
  return { store, bodies };
}
const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe("cache apply", () => {
  it("sends the draft and records it as applied and saved for the model", async () => {
    const { store, bodies } = setup(() => json(200, { geometry: { num_pages: 640 } }));
    store.getState().setCacheGeometry(GEO);
    store.getState().setCacheDraft({ kvSize: 10240, moeExperts: 16 });
    expect(await store.getState().applyCacheConfig(0.1)).toBe(true);
    expect(bodies).toEqual([{ num_pages: 640, moe_cache_size: 16, mode: "if_idle" }]);
    const s = store.getState();
    expect(s.cacheApplied).toEqual(s.cacheDraft);
    expect(s.cacheProfiles.M).toEqual(s.cacheDraft);
    expect(s.cacheApplying).toBe(false);
  });

  it.each([
    [json(409, {}), "busy"],
    [json(503, { status: "busy" }), "serving"],
    [json(400, { status: "loading" }), "loading"],
    [json(504, {}), "timeout"],
    [json(400, { error: "bad pages" }), "engine"],
  ])("shows a failed rebuild by kind (%#)", async (res, kind) => {
    const { store } = setup(() => res);
    store.getState().setCacheGeometry(GEO);
    expect(await store.getState().applyCacheConfig(0.1)).toBe(false);
    expect(store.getState().cacheError).toMatchObject({ kind });
    expect(store.getState().cacheProfiles.M).toBeUndefined();
  });

  it("refuses a draft over an exact budget without asking the engine", async () => {
    const { store, bodies } = setup(() => json(200, {}));
    store.getState().setCacheGeometry({ ...GEO, cache_budget_bytes: 1024 * 1024 });
    store.getState().setCacheDraft({ kvSize: 4096 });
    expect(await store.getState().applyCacheConfig(1)).toBe(false);
    expect(store.getState().cacheError?.kind).toBe("vram");
    expect(bodies).toEqual([]);
  });

  it("follows the engine's geometry while the draft is untouched, and presets change only the draft", () => {
    const { store } = setup(() => json(200, {}));
    store.getState().setCacheGeometry(GEO);
    expect(store.getState().cacheDraft).toEqual({ kvSize: 8192, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 });
    store.getState().pickCachePreset("min");
    expect(store.getState()).toMatchObject({ cachePreset: "min", cacheDraft: { kvSize: 4096, moeExperts: 8 } });
    store.getState().setCacheGeometry({ ...GEO, num_pages: 1024 });
    expect(store.getState().cacheDraft.kvSize).toBe(4096);
    store.getState().resetCacheDraft();
    expect(store.getState().cacheDraft.kvSize).toBe(16384);
  });
});

describe("restoring a saved profile after a load", () => {
  const saved = { kvSize: 4096, moeExperts: 8, swaTokens: 2048, mambaSlots: 16 };
  it("re-applies once with a toast, and sends nothing when the geometry already matches", async () => {
    const { store, bodies } = setup(() => json(200, {}));
    store.setState({ cacheProfiles: { M: saved }, models: [model("M", "loading")] });
    store.setState({ models: [model("M", "running")] });
    expect(store.getState().cacheRestoreFor).toBe("M");
    store.getState().setCacheGeometry({ ...GEO, num_pages: 0 });
    expect(bodies).toHaveLength(0); // no pages yet: wait for a real geometry
    store.getState().setCacheGeometry(GEO);
    await vi.advanceTimersByTimeAsync(10);
    expect(bodies).toEqual([{ num_pages: 256, moe_cache_size: 8, mode: "if_idle" }]);
    expect(store.getState().toast).toBe("Restored the last applied cache config for M");
    store.getState().setCacheGeometry(GEO);
    await vi.advanceTimersByTimeAsync(10);
    expect(bodies).toHaveLength(1);

    store.setState({ models: [model("M", "loading")] });
    store.setState({ models: [model("M", "running")] });
    store.getState().setCacheGeometry({ ...GEO, num_pages: 256, moe_cache_size: 8 });
    await vi.advanceTimersByTimeAsync(10);
    expect(bodies).toHaveLength(1);
  });

  it("only toasts when the restore fails", async () => {
    const { store } = setup(() => json(409, {}));
    store.setState({ cacheProfiles: { M: saved }, models: [model("M", "loading")] });
    store.setState({ models: [model("M", "running")] });
    store.getState().setCacheGeometry(GEO);
    await vi.advanceTimersByTimeAsync(10);
    expect(store.getState().cacheError).toBeNull();
    expect(store.getState().toast).toBe("Could not restore the saved cache config for M; apply it manually");
  });
});
