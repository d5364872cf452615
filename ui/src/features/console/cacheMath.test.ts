import { describe, expect, it } from "vitest";
import {
  adoptGeometry,
  alignStep,
  archOf,
  budgetBytes,
  estimateBytes,
  expertBounds,
  FALLBACK_EXPERT_BYTES,
  FALLBACK_KV_BYTES,
  kvRange,
  presetProfile,
  rebuildFields,
  swaPageSize,
  tokensLabel,
  unitCosts,
  type Geometry,
} from "./cacheMath";

const GIB = 2 ** 30;
const base = { kvSize: 8192, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 };
const moeGeo = (over: Geometry = {}): Geometry => ({
  page_size: 16,
  num_pages: 512,
  moe_cache_size: 32,
  num_mamba_slots: 16,
  swa_page_size: null,
  swa_full_tokens_ratio: 0,
  num_experts: 128,
  num_moe_layers: 40,
  limits: { kv_tokens: { min: 1024, max: 32768 } },
  unit_bytes: { kv_per_token: 65536, moe_per_expert: 10 * 2 ** 20, mamba_per_slot: 8 * 2 ** 20 },
  cache_budget_bytes: 8 * GIB,
  ...over,
});

describe("cache ranges", () => {
  it.each([
    [16, 1024],
    [1000, 2000],
    [2048, 2048],
    [0, 1024],
    [undefined, 1024],
  ])("aligns the KV step of page %s to %s", (page, step) => expect(alignStep(page)).toBe(step));

  it("floors the KV limit to the step and falls back to the model context or 64K", () => {
    expect(kvRange({ page_size: 16, limits: { kv_tokens: { max: 100000 } } }).max).toBe(99328);
    expect(kvRange({ page_size: 16 }, 40000).max).toBe(39936);
    expect(kvRange({ page_size: 16 }, 200000).max).toBe(65536);
    expect(kvRange({ page_size: 16 }).max).toBe(65536);
    expect(kvRange(null).steps).toEqual([1024, 2048, 4096, 8192, 16384, 32768, 65536]);
  });

  it("reads the sliding-window page, the ratio-only pool and none", () => {
    expect(swaPageSize({ swa_page_size: 16 })).toBe(16);
    expect(swaPageSize({ swa_page_size: null, swa_full_tokens_ratio: 0.5 })).toBe(1);
    expect(swaPageSize({ swa_page_size: null, swa_full_tokens_ratio: 0 })).toBe(0);
    expect(archOf({ swa_page_size: null, swa_full_tokens_ratio: 0.5 }).swa).toBe(true);
    expect(archOf({ page_size: 16 })).toMatchObject({ moe: false, mamba: false, swa: false });
  });

  it("bounds expert slots by one layer, two layers and all layers", () => {
    const g = moeGeo();
    expect(expertBounds(g, archOf(g))).toEqual({ min: 128, overlapAt: 256, max: 5120 });
    expect(expertBounds(null, { moe: true, mamba: false, swa: false }).max).toBe(128);
  });
});

describe("cache costs and budget", () => {
  it("uses the engine's unit bytes, and sample costs when they are missing", () => {
    const g = moeGeo();
    const a = archOf(g);
    expect(unitCosts(g, a).exact).toBe(true);
    expect(estimateBytes(base, g, a)).toBe(8192 * 65536 + 32 * 10 * 2 ** 20 + 16 * 8 * 2 ** 20);
    const bare = moeGeo({ unit_bytes: undefined });
    const c = unitCosts(bare, a);
    expect(c.exact).toBe(false);
    expect(c.kvPerToken).toBe(FALLBACK_KV_BYTES);
    expect(c.moePerExpert).toBe(FALLBACK_EXPERT_BYTES);
    // 2.4 GiB per full KV window of sliding-window tokens.
    expect(unitCosts(null, { moe: false, mamba: false, swa: true }).swaPerToken * 65536).toBeCloseTo(2.4 * GIB);
  });

  it("takes the engine's budget, else the largest cache less a reserve", () => {
    const g = moeGeo();
    expect(budgetBytes(g, archOf(g))).toBe(8 * GIB);
    const none = moeGeo({ cache_budget_bytes: undefined });
    const x = 5120 * 10 * 2 ** 20; // experts outweigh 32768 KV tokens
    expect(budgetBytes(none, archOf(none))).toBeCloseTo(x - 0.08 * x);
    const small = { page_size: 16, limits: { kv_tokens: { max: 1024 } }, unit_bytes: { kv_per_token: 1024 } };
    expect(budgetBytes(small, archOf(small))).toBe(1024 * 1024 - 256 * 2 ** 20);
  });
});

describe("presets", () => {
  const g = moeGeo();
  const a = archOf(g);
  it("minimum keeps one layer of experts", () => expect(presetProfile("min", base, g, a)).toMatchObject({ kvSize: 4096, moeExperts: 128 }));
  it("chat fills the budget with experts after 10K tokens", () => {
    const pool = 0.85 * 8 * GIB - 16 * 8 * 2 ** 20;
    const e = Math.floor((pool - 10240 * 65536) / (10 * 2 ** 20));
    expect(presetProfile("chat", base, g, a)).toEqual({ kvSize: 10240, moeExperts: e, swaTokens: 2048, mambaSlots: 16 });
  });
  it("agent stores at least 51200 tokens while the rebuild sends the model's maximum", () => {
    const p = presetProfile("agent", base, g, a);
    expect(p.kvSize).toBeGreaterThanOrEqual(51200);
    expect(p.moeExperts).toBe(256);
    expect(rebuildFields(p, g, a).num_pages).toBe(32768 / 16);
  });
  it("keeps the expert count of a dense model as drafted", () => {
    const dense = { page_size: 16, num_pages: 100 };
    expect(presetProfile("chat", base, dense, archOf(dense)).moeExperts).toBe(32);
  });
});

describe("rebuild fields and adopted geometry", () => {
  it("counts pages, and sends the sliding-window pool as pages or as a ratio", () => {
    const p = { ...base, kvSize: 10240 };
    expect(rebuildFields(p, { page_size: 256 }, archOf({ page_size: 256 }))).toEqual({ num_pages: 40 });
    expect(tokensLabel(10240)).toBe("10K");
    const swaPages = { page_size: 16, swa_page_size: 16 };
    expect(rebuildFields(p, swaPages, archOf(swaPages))).toEqual({ num_pages: 640, num_swa_pages: 128 });
    const ratio = { page_size: 16, swa_page_size: null, swa_full_tokens_ratio: 0.5 };
    expect(rebuildFields({ ...p, swaTokens: 100 }, ratio, archOf(ratio))).toEqual({ num_pages: 640, swa_full_tokens_ratio: 0.05 });
    expect(rebuildFields({ ...p, swaTokens: 99999 }, ratio, archOf(ratio)).swa_full_tokens_ratio).toBe(1);
    expect(rebuildFields({ ...p, kvSize: 4 }, null, archOf(null)).num_pages).toBe(64); // clamped to 1K, page 16
  });

  it("adopts what the engine reports with a fixed key order", () => {
    const got = adoptGeometry({ mambaSlots: 0, num_pages: 100, page_size: 16, moe_cache_size: 48, swa_page_size: null, swa_full_tokens_ratio: 0.25 }, base);
    expect(got).toEqual({ kvSize: 1600, moeExperts: 48, swaTokens: 400, mambaSlots: 16 });
    expect(Object.keys(got)).toEqual(["kvSize", "moeExperts", "swaTokens", "mambaSlots"]);
  });
});
