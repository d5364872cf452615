import type { TextValues } from "../../i18n/translate";
import { describe, expect, it } from "vitest";
import {
  adoptGeometry,
  alignStep,
  budgetBytes,
  cacheRanges,
  cacheViewModel,
  expertCacheBounds,
  formatGiB,
  formatTokensK,
  rebuildBody,
  sentProfile,
  swaPageSize,
  swaTokensOf,
  type ArchFlags,
  type CacheViewInput,
  type Geometry,
} from "./cacheMath";
import { GIB, MIB } from "../../domain/units";

const base = { kvSize: 8192, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 };
const MOE: ArchFlags = { moe: true, swa: false, mamba: false };
const DENSE: ArchFlags = { moe: false, swa: false, mamba: false };
const ALL: ArchFlags = { moe: true, swa: true, mamba: true };

/** An MoE model as the demo engine reports it: 16 experts on 8 layers, page 16. */
const moeGeo = (over: Geometry = {}): Geometry => ({
  page_size: 16,
  num_pages: 512,
  moe_cache_size: 32,
  num_mamba_slots: 0,
  swa_page_size: null,
  swa_full_tokens_ratio: 0,
  num_experts: 16,
  num_moe_layers: 8,
  limits: { kv_tokens: { min: 1024, max: 32768 }, moe_experts: { min: 8, max: 128 } },
  unit_bytes: { kv_per_token: 65536, moe_per_expert: 10 * MIB },
  cache_budget_bytes: 8 * GIB,
  ...over,
});

// Echoes the key and its values, so texts can be checked without a dictionary.
const t = (key: string, vars?: TextValues) => (vars ? `${key} ${JSON.stringify(vars)}` : key);
const view = (over: Partial<CacheViewInput> = {}) =>
  cacheViewModel({ draft: base, applied: base, preset: null, applying: false, geometry: moeGeo(), flags: MOE, model: "M", touring: false, ...over }, t);
const slider = (v: ReturnType<typeof view>, key: string) => {
  const s = v.sliders.find((x) => x.key === key);
  if (!s) throw new Error(`no ${key} slider`);
  return s;
};

describe("cache ranges", () => {
  it.each([
    [16, 1024],
    [1000, 2000],
    [2048, 2048],
    [0, 1024],
    [undefined, 1024],
    [1.7, 1024],
  ])("aligns the step of page %s to %s tokens", (page, step) => expect(alignStep(page)).toBe(step));

  it.each<[string, Geometry, unknown]>([
    ["kv: max floored to the step", { page_size: 16, limits: { kv_tokens: { max: 100000 } } }, { kv: { min: 1024, max: 99328, step: 1024 } }],
    ["kv: min rounded up to the step", { page_size: 16, limits: { kv_tokens: { min: 1500, max: 8192 } } }, { kv: { min: 2048, max: 8192, step: 1024 } }],
    [
      "kv: a min above the max gives the max",
      { page_size: 2048, limits: { kv_tokens: { min: 9000, max: 5000 } } },
      { kv: { min: 4096, max: 4096, step: 2048 } },
    ],
    ["kv: a max below one step gives one step", { page_size: 16, limits: { kv_tokens: { max: 100 } } }, { kv: { min: 1024, max: 1024, step: 1024 } }],
    [
      "moe: the engine's limits inside the layer bounds",
      { num_experts: 16, num_moe_layers: 8, limits: { moe_experts: { min: 64, max: 96 } } },
      { moe: { min: 64, max: 96 } },
    ],
    [
      "moe: the layer bounds inside wide limits",
      { num_experts: 16, num_moe_layers: 8, limits: { moe_experts: { min: 8, max: 500 } } },
      { moe: { min: 16, max: 128 } },
    ],
    ["moe: limits alone without layer counts", { limits: { moe_experts: { min: 0, max: 40 } } }, { moe: { min: 1, max: 40 } }],
    ["mamba: at least one slot", { limits: { mamba_slots: { min: 0, max: 64 } } }, { mamba: { min: 1, max: 64 } }],
    [
      "swa: stepped by its own page",
      { swa_page_size: 2048, page_size: 16, limits: { swa_tokens: { min: 1024, max: 65536 } } },
      { swa: { min: 2048, max: 65536, step: 2048 } },
    ],
    [
      "swa: a ratio-only pool counts as page 1",
      { swa_page_size: null, swa_full_tokens_ratio: 0.5, limits: { swa_tokens: { min: 0, max: 10000 } } },
      { swa: { min: 1024, max: 9216, step: 1024 } },
    ],
    ["swa: no pool without a page, whatever its limits", { swa_page_size: 0, limits: { swa_tokens: { min: 1024, max: 65536 } } }, {}],
    ["none without a limit max", { page_size: 16, limits: { kv_tokens: { min: 1024, max: 0 }, moe_experts: { min: 8 } } }, {}],
  ])("%s", (_, g, want) => expect(cacheRanges(g)).toEqual(want));

  it("bounds expert slots by one layer, two layers and every layer", () => {
    expect(expertCacheBounds(moeGeo())).toEqual({ min: 16, overlapAt: 32, max: 128 });
    expect(expertCacheBounds({ num_experts: 16, num_moe_layers: 0 })).toBeNull();
    expect(expertCacheBounds(null)).toBeNull();
  });

  it.each<[Geometry | null, number]>([
    [{ swa_page_size: 16 }, 16],
    [{ swa_page_size: null, swa_full_tokens_ratio: 0.5 }, 1],
    [{ swa_page_size: null, swa_full_tokens_ratio: 0 }, 0],
    [{ swa_page_size: -4, swa_full_tokens_ratio: 0.5 }, 0],
    [{ swa_full_tokens_ratio: 0.25 }, 1],
    [null, 0],
  ])("reads the sliding-window page of %j as %s", (g, page) => expect(swaPageSize(g)).toBe(page));
});

describe("adopting the engine's geometry", () => {
  it.each<[string, Geometry, number, number]>([
    ["pages of the pool", { swa_page_size: 16, num_swa_pages: 128 }, 8192, 2048],
    ["a ratio of the KV cache, on the page", { swa_page_size: 16, num_swa_pages: 0, swa_full_tokens_ratio: 0.25 }, 8000, 2000],
    ["at least one page", { swa_page_size: 512, swa_full_tokens_ratio: 0.01 }, 1024, 512],
    ["nothing without a pool", { swa_page_size: null, swa_full_tokens_ratio: 0 }, 8192, 0],
  ])("counts the sliding-window tokens from %s", (_, g, kv, want) => expect(swaTokensOf(g, kv)).toBe(want));

  it("takes what the engine reports over the profile, with a fixed key order", () => {
    const got = adoptGeometry({ num_pages: 100, page_size: 16, moe_cache_size: 48, swa_page_size: null, swa_full_tokens_ratio: 0.25 }, base);
    expect(got).toEqual({ kvSize: 1600, moeExperts: 48, swaTokens: 400, mambaSlots: 16 });
    expect(Object.keys(got)).toEqual(["kvSize", "moeExperts", "swaTokens", "mambaSlots"]);
    expect(adoptGeometry({ num_pages: 0, moe_cache_size: 0, num_mamba_slots: 0 }, base)).toEqual(base);
  });
});

describe("what Apply sends", () => {
  const limited = moeGeo({
    limits: { kv_tokens: { min: 1024, max: 32768 }, moe_experts: { min: 64, max: 96 }, mamba_slots: { min: 4, max: 8 }, swa_tokens: { min: 2048, max: 65536 } },
    swa_page_size: 16,
  });
  it.each<[string, Geometry | null, Partial<typeof base>, Partial<typeof base>]>([
    ["KV above the limit", limited, { kvSize: 51200 }, { kvSize: 32768 }],
    ["experts below the engine's limit", limited, { moeExperts: 32 }, { moeExperts: 64 }],
    ["experts above the engine's limit", limited, { moeExperts: 128 }, { moeExperts: 96 }],
    ["experts by layer bounds when the engine gives no limit", moeGeo({ limits: {} }), { moeExperts: 500 }, { moeExperts: 128 }],
    ["mamba slots to their limit", limited, { mambaSlots: 16 }, { mambaSlots: 8 }],
    ["the pool raised to its limit", limited, { swaTokens: 100 }, { swaTokens: 2048 }],
    ["the pool never above the KV cache", limited, { kvSize: 4096, swaTokens: 20000 }, { kvSize: 4096, swaTokens: 4096 }],
    ["nothing clamped without a geometry", null, { kvSize: 999999, moeExperts: 999 }, { kvSize: 999999, moeExperts: 999 }],
  ])("clamps %s", (_, g, draft, want) => expect(sentProfile({ ...base, ...draft }, g)).toMatchObject(want));

  it.each<[string, Geometry | null, ArchFlags, Partial<typeof base>, Record<string, number>]>([
    ["pages of 256 tokens", { page_size: 256 }, DENSE, { kvSize: 10240 }, { num_pages: 40 }],
    ["page 16 when the engine gives none", null, DENSE, { kvSize: 4096 }, { num_pages: 256 }],
    ["at least one page", { page_size: 16 }, DENSE, { kvSize: 4 }, { num_pages: 1 }],
    ["experts and slots for the caches the model has", { page_size: 16 }, ALL, {}, { num_pages: 512, moe_cache_size: 32, num_mamba_slots: 16 }],
    ["pool pages with a pool page size", { page_size: 16, swa_page_size: 16 }, DENSE, { kvSize: 10240 }, { num_pages: 640, num_swa_pages: 128 }],
    [
      "the pool as a ratio, at least 0.05",
      { page_size: 16, swa_page_size: null, swa_full_tokens_ratio: 0.5 },
      DENSE,
      { swaTokens: 100 },
      { num_pages: 512, swa_full_tokens_ratio: 0.05 },
    ],
    [
      "the pool as a ratio, at most 1",
      { page_size: 16, swa_full_tokens_ratio: 0.5 },
      DENSE,
      { swaTokens: 99999 },
      { num_pages: 512, swa_full_tokens_ratio: 1 },
    ],
  ])("builds the body: %s", (_, g, flags, sent, want) => expect(rebuildBody({ ...base, ...sent }, g, flags)).toEqual(want));
});

describe("the card's view model", () => {
  it("is empty without a running model, a sample during the tour, and tells its status", () => {
    expect(view({ model: null })).toMatchObject({ state: "empty", sliders: [], presets: [] });
    expect(view({ model: null, touring: true })).toMatchObject({ state: "sample", modelName: "console.noModel" });
    expect(view().status).toBe("synced");
    expect(view({ draft: { ...base, kvSize: 4096 } })).toMatchObject({ dirty: true, status: "dirty" });
    expect(view({ draft: { ...base, kvSize: 4096 }, applying: true }).status).toBe("applying");
  });

  it("aligns and clamps the KV value to the engine's range, with the coding marker inside it", () => {
    const kv = (draft: number, g: Geometry = moeGeo()) => slider(view({ draft: { ...base, kvSize: draft }, geometry: g }), "kv");
    expect(kv(10000)).toMatchObject({ value: 10240, min: 1024, max: 32768, step: 1024, marker: undefined });
    expect(kv(51200).value).toBe(32768);
    const wide = moeGeo({ limits: { kv_tokens: { min: 1024, max: 100000 } } });
    expect(kv(8192, wide)).toMatchObject({ max: 99328, marker: { at: 51200, patch: { kvSize: 51200 } } });
    expect(kv(8192, wide).format(99328)).toBe("97K");
    // No limit: the model's context from the statistics, never above 64K.
    expect(slider(view({ geometry: { page_size: 16 }, statsCtx: 40000 }), "kv").max).toBe(39936);
    expect(slider(view({ geometry: { page_size: 16 }, statsCtx: 400000 }), "kv").max).toBe(65536);
  });

  it("runs over the fixed KV steps without a geometry", () => {
    const kv = (draft: number) => slider(view({ geometry: null, draft: { ...base, kvSize: draft } }), "kv");
    expect(kv(8192)).toMatchObject({ value: 8192, steps: [1024, 2048, 4096, 8192, 16384, 32768, 65536], vramText: "1.20 GiB" });
    // Between steps the thumb takes the next one up; the chip prices the draft itself.
    expect(kv(10240)).toMatchObject({ value: 16384, vramText: "1.50 GiB" });
    expect(kv(200000).value).toBe(65536);
  });

  it("offers the preview's expert slider from 0 to 128 and keeps presets off its value", () => {
    const v = view({ geometry: null, flags: { moe: true, swa: false, mamba: true } });
    expect(slider(v, "moe")).toMatchObject({ min: 0, max: 128, unit: "/ 128", vramText: "4.48 GiB", hint: undefined });
    expect(slider(v, "mamba")).toMatchObject({ min: 1, max: 64, vramText: "0.96 GiB" });
    expect(v.presets.map((p) => p.patch)).toEqual([{ kvSize: 4096 }, { kvSize: 10240 }, { kvSize: 51200 }]);
    expect(v).toMatchObject({ exact: false, budgetGiB: null, over: false });
    expect(v.totalGiB).toBeCloseTo(1.2 + 32 * 0.14 + 16 * 0.06);
    // An engine with an expert cache but no layer counts: the total is at least its cache.
    expect(slider(view({ geometry: { page_size: 16, moe_cache_size: 200 } }), "moe")).toMatchObject({ min: 0, max: 200 });
  });

  it("keeps the expert slider within the engine's limits and marks prefill overlap inside them", () => {
    const within = (lim: { min: number; max: number }, draft = 32) =>
      slider(view({ geometry: moeGeo({ limits: { kv_tokens: { max: 32768 }, moe_experts: lim } }), draft: { ...base, moeExperts: draft } }), "moe");
    expect(within({ min: 64, max: 96 })).toMatchObject({ min: 64, max: 96, value: 64, hint: undefined, marker: undefined });
    expect(within({ min: 64, max: 96 }).patch(200)).toEqual({ moeExperts: 96 });
    expect(within({ min: 8, max: 128 })).toMatchObject({ min: 16, max: 128, value: 32, marker: { at: 32, patch: { moeExperts: 32 } } });
    expect(within({ min: 8, max: 128 }).hint).toBe('cache.moe.overlap {"n":32}');
    expect(within({ min: 8, max: 128 }).desc).toBe('cache.moe.desc {"total":128}');
  });

  it("sizes the sliding-window pool by its own page, up to the KV cache shown", () => {
    const g = moeGeo({
      swa_page_size: 2048,
      limits: { kv_tokens: { min: 1024, max: 65536 }, swa_tokens: { min: 1024, max: 65536 } },
      unit_bytes: { kv_per_token: 65536, moe_per_expert: 10 * MIB, swa_per_token: 65536 },
    });
    const swa = (kvSize: number, swaTokens: number) => slider(view({ geometry: g, draft: { ...base, kvSize, swaTokens } }), "swa");
    expect(swa(8192, 3100)).toMatchObject({ min: 2048, max: 8192, step: 2048, value: 4096, vramText: "0.25 GiB" });
    expect(swa(8192, 60000).value).toBe(8192);
    expect(swa(1024, 1024)).toMatchObject({ min: 2048, max: 2048, value: 2048 });
    // Without a per-token cost: 2.4 GiB for a pool as large as the KV cache.
    const rough = { ...g, unit_bytes: { kv_per_token: 65536 } };
    expect(slider(view({ geometry: rough, draft: { ...base, swaTokens: 4096 } }), "swa").vramText).toBe("1.20 GiB");
    expect(view({ geometry: { ...g, swa_page_size: 0 } }).sliders.map((s) => s.key)).toEqual(["kv", "moe"]);
  });

  it("totals the exact bytes of what Apply sends against the engine's budget", () => {
    const v = view({ draft: { ...base, kvSize: 16384, moeExperts: 64 } });
    expect(v.totalGiB).toBeCloseTo((16384 * 65536 + 64 * 10 * MIB) / GIB);
    expect(v).toMatchObject({ exact: true, budgetGiB: 8, over: false });
    // 51200 tokens are stored, but the engine gets 32768: the total is priced at that.
    expect(view({ draft: { ...base, kvSize: 51200 } }).totalGiB).toBeCloseTo((32768 * 65536 + 32 * 10 * MIB) / GIB);
    const tight = view({ geometry: moeGeo({ cache_budget_bytes: GIB }), draft: { ...base, kvSize: 16384 } });
    expect(tight).toMatchObject({ budgetGiB: 1, over: true });
  });

  it.each<[string, Geometry, number | null]>([
    ["the engine's own", moeGeo(), 8 * GIB],
    ["the experts' maximum less 8 %", moeGeo({ cache_budget_bytes: 0, unit_bytes: { kv_per_token: 1024, moe_per_expert: 64 * MIB } }), 128 * 64 * MIB * 0.92],
    [
      "the KV maximum less the 256 MiB floor",
      { page_size: 16, limits: { kv_tokens: { max: 4096 } }, unit_bytes: { kv_per_token: 128 * 1024 } },
      4096 * 128 * 1024 - 256 * MIB,
    ],
    ["never below zero", { page_size: 16, limits: { kv_tokens: { max: 1024 } }, unit_bytes: { kv_per_token: 1024 } }, 0],
    ["none without costs", { page_size: 16, limits: { kv_tokens: { max: 1024 } } }, null],
  ])("takes as budget %s", (_, g, want) => {
    const got = budgetBytes(g);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want);
  });

  it("fills the presets from the budget share left after the other caches", () => {
    const presets = (g: Geometry, flags = MOE) => Object.fromEntries(view({ geometry: g, flags }).presets.map((p) => [p.key, p.patch]));
    // P = 0.85 × 8 GiB; chat: experts fill what 10K tokens leave, within 16-128.
    const P = 0.85 * 8 * GIB;
    const roomy = moeGeo({ limits: { kv_tokens: { min: 1024, max: 262144 }, moe_experts: { min: 8, max: 128 } } });
    const p = presets(roomy);
    expect(p.min).toEqual({ kvSize: 4096, moeExperts: 16 });
    expect(p.chat).toEqual({ kvSize: 10240, moeExperts: 128 });
    expect(p.agent).toEqual({ kvSize: Math.round((P - 32 * 10 * MIB) / 65536 / 1024) * 1024, moeExperts: 32 });
    // The agent's fit stays within the KV range, and never below the 50K it promises.
    expect(presets(moeGeo()).agent).toEqual({ kvSize: 51200, moeExperts: 32 });
    const pricey = moeGeo({ unit_bytes: { kv_per_token: 65536, moe_per_expert: 256 * MIB } });
    expect(presets(pricey).chat.moeExperts).toBe(Math.floor((P - 10240 * 65536) / (256 * MIB)));
    // A dense model's presets leave its expert count alone.
    expect(presets(moeGeo(), DENSE).chat).toEqual({ kvSize: 10240 });
    expect(view({ preset: "chat" }).presets.map((x) => x.active)).toEqual([false, true, false]);
    expect(view().presets[2]).toMatchObject({ label: "cache.preset.agent", desc: "cache.preset.agent.desc" });
  });
});

describe("formatting", () => {
  it.each([
    [512, "512"],
    [1024, "1K"],
    [1536, "1.5K"],
    [10240, "10K"],
    [99328, "97K"],
  ])("writes %s tokens as %s", (n, s) => expect(formatTokensK(n)).toBe(s));
  it.each([
    [0.134, "0.13 GiB"],
    [10, "10.0 GiB"],
    [17.94, "17.9 GiB"],
  ])("writes %s GiB as %s", (x, s) => expect(formatGiB(x)).toBe(s));
});
