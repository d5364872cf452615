// @vitest-environment node
import { describe, expect, it } from "vitest";
import { translate } from "../../i18n/translate";
import { builtInCatalog } from "./catalog";
import {
  displayGpu,
  effectiveGpuUuids,
  fitHardware,
  fitHint,
  fitTier,
  gpuSelectionActive,
  gpuSelectionSupported,
  hardwareBudget,
  isDenseModel,
  isMultiGpu,
  recHeading,
  recommendModels,
  recommendTier,
} from "./fit";
import { isLocalDaemon } from "../hardware/engineHost";
import { pickGpus, selectedGpuMissing, shortGpuName } from "../hardware/gpuPick";
import { snapshot } from "../hardware/testHw";

const cat = builtInCatalog();
const byId = (id: string) => cat.find((e) => e.id === id)!;
const t = (id: Parameters<typeof translate>[1], v?: Parameters<typeof translate>[2]) => translate("en", id, v);

describe("hardware budget and GPU pick", () => {
  it.each([
    ["no snapshot", null, [], { vramGb: 24, ramGb: 64 }],
    ["no GPU", snapshot([], 32), [], { vramGb: 0, ramGb: 32 }],
    ["GPUs without totals", snapshot([0, 0]), [], { vramGb: 24, ramGb: 64 }],
    ["RAM total 0", snapshot([16], 0), [], { vramGb: 16, ramGb: 64 }],
    ["several GPUs: the first by index, never a sum", snapshot([16, 48]), [], { vramGb: 16, ramGb: 64 }],
    ["several GPUs: the selected one", snapshot([16, 48]), ["gpu-1"], { vramGb: 48, ramGb: 64 }],
    ["a selection naming a missing GPU falls back", snapshot([16, 48]), ["GPU-1", "GPU-9"], { vramGb: 16, ramGb: 64 }],
  ] as const)("%s", (_n, hw, uuids, want) => {
    expect(hardwareBudget(hw, [...uuids])).toEqual(want);
  });

  it("picks in selection order, skips GPUs without VRAM and answers alike for alike snapshots", () => {
    const hw = snapshot([24, 0, 48]);
    expect(pickGpus(hw, ["GPU-2", "GPU-0"], 2).map((g) => g.index)).toEqual([2, 0]);
    expect(pickGpus(hw, ["GPU-1"], 1).map((g) => g.index)).toEqual([0]);
    const first = pickGpus(hw, ["GPU-2"]);
    expect(pickGpus(hw, ["GPU-2"])).toEqual(first);
    expect(pickGpus({ ...hw }, ["GPU-2"])).toEqual(first);
    expect(pickGpus(null, [])).toEqual([]);
  });

  it("selectedGpuMissing, isMultiGpu and the selection predicates", () => {
    const two = snapshot([24, 24]);
    expect(selectedGpuMissing(two, ["GPU-1"])).toBe(false);
    expect(selectedGpuMissing(two, ["gpu-7"])).toBe(true);
    expect(selectedGpuMissing(two, [])).toBe(false);
    expect(selectedGpuMissing(snapshot([]), ["gpu-7"])).toBe(false);
    const base = { engineBackend: null, engineGpuArgProbe: null, gpuUuids: [] as string[] };
    expect(isMultiGpu({ ...base, hw: two })).toBe(true);
    expect(isMultiGpu({ ...base, hw: snapshot([24]) })).toBe(false);
    expect(isMultiGpu({ ...base, hw: snapshot([24]), gpuUuids: ["GPU-0"] })).toBe(true);
    expect(gpuSelectionSupported({ ...base, hw: two, engineGpuArgProbe: false }, "mock")).toBe(false);
    const remote = { kind: "daemon", daemonUrl: "http://10.0.0.2:19000", os: "linux" };
    expect(gpuSelectionSupported({ ...base, hw: two, engineBackend: remote }, "http")).toBe(false);
    expect(gpuSelectionSupported({ ...base, hw: two, engineBackend: remote }, "mock")).toBe(true);
    expect(gpuSelectionActive({ ...base, hw: two }, "desktop")).toBe(true);
  });

  it("judges a remote engine on the defaults and follows the argument probe", () => {
    const hw = snapshot([16, 48]);
    const s = { hw, engineGpuArgProbe: false, gpuUuids: ["GPU-1"], engineBackend: { kind: "daemon", daemonUrl: "http://192.168.1.5:19000", os: "linux" } };
    expect(isLocalDaemon(s.engineBackend)).toBe(false);
    expect(isLocalDaemon({ kind: "daemon", daemonUrl: "http://localhost:19000", os: "linux" })).toBe(true);
    expect(isLocalDaemon({ kind: "daemon", daemonUrl: "not a url", os: "linux" })).toBe(true);
    expect(fitHardware(s)).toBeNull();
    expect(effectiveGpuUuids(s, "desktop")).toEqual(["GPU-0"]);
    expect(effectiveGpuUuids(s, "mock")).toEqual(["GPU-1"]);
    expect(effectiveGpuUuids({ ...s, hw: null }, "http")).toEqual([]);
  });

  it("displayGpu follows the engine's statistics while online", () => {
    const hw = snapshot([16, 48]);
    const s = { hw, engineGpuArgProbe: true, gpuUuids: [], engineBackend: null, engineConn: "online", engineStats: { gpus: [{ uuid: "gpu-1" }] } };
    expect(displayGpu(s, "desktop")?.index).toBe(1);
    expect(displayGpu({ ...s, engineConn: "loading" }, "desktop")?.index).toBe(0);
  });

  it.each([
    ["NVIDIA GeForce RTX 4090", "RTX 4090"],
    ["nvidia  tesla V100", "V100"],
    ["Quadro RTX 6000", "RTX 6000"],
    ["NVIDIA", "NVIDIA"],
    ["NVIDIA GeForce ", "NVIDIA GeForce "],
    ["AMD Radeon", "AMD Radeon"],
  ])("shortGpuName(%j) = %j", (name, want) => {
    expect(shortGpuName(name)).toBe(want);
  });
});

describe("tiers", () => {
  it.each([
    // id, machine, fit tier, recommendation tier
    ["Qwen3.6-35B-A3B-NVFP4", null, "vram", "vram"],
    ["Qwen3.8-27B", null, "over:vram", "over"],
    ["Qwen3.6-35B-A3B-NVFP4", snapshot([16]), "ram", "hybrid"],
    ["Qwen3.6-35B-A3B", snapshot([16]), "over:ram", "over"],
    ["Qwen3.6-35B-A3B", snapshot([16], 128), "ram", "offload"],
    ["gemma-4-26B-A4B", snapshot([24], 128), "ram", "offload"],
    ["Gemma-4-26B-A4B-NVFP4", snapshot([16]), "ram", "hybrid"],
    ["gpt-oss-120b", snapshot([16]), "over:ram", "over"],
    ["Qwen3.6-27B-NVFP4", snapshot([16]), "over:vram", "over"],
    ["GLM-5.2-NVFP4", snapshot([24], 512), "over:vram", "over"],
    ["Qwen3.6-35B-A3B-NVFP4", snapshot([]), "over:vram", "over"],
  ])("%s on %j", (id, hw, fit, rec) => {
    const tier = fitTier(byId(id), hw);
    expect(tier.tier === "over" ? `over:${tier.reason}` : tier.tier).toBe(fit);
    expect(recommendTier(byId(id), hw)).toBe(rec);
  });

  it.each([
    // size-only rules, no headroom
    [{ size: 24 }, "vram", "vram"],
    [{ size: 30 }, "ram", "hybrid"],
    [{ size: 60 }, "ram", "offload"],
    [{ size: 30, moe: false }, "over:vram", "over"],
    [{ size: 100 }, "over:ram", "over"],
  ])("size only %j", (m, fit, rec) => {
    const tier = fitTier(m, null);
    expect(tier.tier === "over" ? `over:${tier.reason}` : tier.tier).toBe(fit);
    expect(recommendTier(m, null)).toBe(rec);
  });

  it("counts a model as dense only when known to be", () => {
    expect([isDenseModel({ size: 1 }), isDenseModel({ size: 1, moe: false }), isDenseModel({ size: 1, moe: false, arch: { moe: true } })]).toEqual([
      false,
      true,
      false,
    ]);
    expect(isDenseModel({ size: 1, moe: true, arch: { moe: false } })).toBe(true);
  });
});

describe("recommendations", () => {
  const ids = (hw: ReturnType<typeof snapshot> | null) => recommendModels(cat, hw).map((r) => `${r.model.id}:${r.tier}`);

  it.each([
    ["the default budget (no snapshot)", null, ["Qwen3.8-27B-NVFP4:vram", "Qwen3.6-27B-NVFP4:vram", "Qwen3.6-35B-A3B-NVFP4:vram"]],
    ["no GPU", snapshot([]), []],
    ["one 16 GiB GPU, 64 GiB RAM", snapshot([16]), ["gpt-oss-20b:vram", "Qwen3.6-35B-A3B-NVFP4:hybrid", "Gemma-4-26B-A4B-NVFP4:hybrid"]],
    ["one 48 GiB GPU, 256 GiB RAM", snapshot([48], 256), ["Qwen3.8-27B-NVFP4:vram", "Qwen3.8-Flash-Next-NVFP4:hybrid", "GLM-5.3-Flash-NVFP4:offload"]],
    ["several GPUs, only the first counts", snapshot([16, 48, 48]), ["gpt-oss-20b:vram", "Qwen3.6-35B-A3B-NVFP4:hybrid", "Gemma-4-26B-A4B-NVFP4:hybrid"]],
    ["RAM only (GPUs report no VRAM)", snapshot([0]), ["Qwen3.8-27B-NVFP4:vram", "Qwen3.6-27B-NVFP4:vram", "Qwen3.6-35B-A3B-NVFP4:vram"]],
  ])("%s", (_n, hw, want) => {
    expect(ids(hw)).toEqual(want);
  });

  it("takes a slower tier only for more capability, fills the rest and sorts by tier", () => {
    const m = (id: string, capability: number, size: number, extra: object = {}) => ({ id, type: "CHAT", quant: "NVFP4", capability, size, ...extra });
    const picks = recommendModels(
      [
        m("fast", 30, 10),
        m("fast-big", 30, 20),
        m("hyb-same", 30, 30),
        m("off-strong", 50, 60),
        m("bf16", 90, 5, { quant: "bf16" }),
        m("embed", 90, 5, { type: "EMBED" }),
        m("nocap", 90, 5, { capability: undefined }),
      ],
      null,
    );
    // Equal capability ranks the larger first; the hybrid of equal capability is no pick of its
    // own but enters as the fill (larger than the second fast one), before the sort by tier.
    expect(picks.map((p) => `${p.model.id}:${p.tier}`)).toEqual(["fast-big:vram", "hyb-same:hybrid", "off-strong:offload"]);
  });

  it("fills with non-offload candidates before offload ones", () => {
    const m = (id: string, capability: number, size: number) => ({ id, type: "CHAT", quant: "Q", capability, size });
    const picks = recommendModels([m("v", 50, 10), m("o1", 40, 60), m("o2", 30, 60), m("h", 20, 30)], null);
    expect(picks.map((p) => `${p.model.id}:${p.tier}`)).toEqual(["v:vram", "h:hybrid", "o1:offload"]);
  });
});

describe("texts", () => {
  it("hints each tier with its numbers", () => {
    const q = byId("Qwen3.6-35B-A3B-NVFP4");
    expect(fitHint(q, fitTier(q, null), null, [], t)).toBe("Qwen3.6-35B-A3B NVFP4 · 21.9 GiB · fully resident in 24 GiB VRAM · full-GPU inference");
    const h16 = snapshot([16]);
    expect(fitHint(q, fitTier(q, h16), h16, [], t)).toBe("Qwen3.6-35B-A3B NVFP4 · 21.9 GiB · 17 GiB spills to system RAM · hybrid CPU+GPU");
    const dense = byId("Qwen3.8-27B");
    expect(fitHint(dense, fitTier(dense, null), null, [], t)).toContain("needs 27.9 GiB more VRAM · dense model");
    const big = byId("Qwen3.6-35B-A3B");
    expect(fitHint(big, fitTier(big, h16), h16, [], t)).toContain("needs 4.0 GiB more system RAM");
    const moe = { name: "M", size: 10, fit: { resident_gb: 30, experts_gb: 1, expert_layer_gb: 0.5, kv_4k_gb: 0 } };
    expect(fitHint(moe, fitTier(moe, null), null, [], t)).toContain("needs 8.0 GiB more VRAM · even with every expert offloaded");
    expect(fitHint({ name: "S", size: 30 }, fitTier({ size: 30 }, null), null, [], t)).toContain("6.0 GiB spills");
    expect(fitHint({ name: "S", size: 100 }, fitTier({ size: 100 }, null), null, [], t)).toContain("needs 12.0 GiB more system RAM");
  });

  it("heads the recommendations with the budget, or says no GPU", () => {
    expect(recHeading(null, [], t)).toBe("For your hardware · 24 GiB VRAM · 64 GiB RAM");
    expect(recHeading(snapshot([15.6], 31.8), [], t)).toBe("For your hardware · 16 GiB VRAM · 32 GiB RAM");
    expect(recHeading(snapshot([0, 0]), [], t)).toBe("GPU not detected · recommendations unavailable");
    expect(recHeading(snapshot([]), [], t)).toBe("GPU not detected · recommendations unavailable");
  });
});
