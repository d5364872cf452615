import { describe, expect, it } from "vitest";
import type { UsageLedger } from "./ledger";
import { baseModelName, familyBaseName, familyPriceKey, samplingDefaultsFor } from "../library/catalog";
import { buildSavingsView, countText, moneyText, popoverPlacement } from "./savings";

const ledger = (byModel: UsageLedger["byModel"], cursor: UsageLedger["cursor"] = null): UsageLedger => ({
  byModel,
  cursor,
  appliedReceiptIds: [],
});

describe("family names", () => {
  it.each([
    ["nvidia/Qwen3.6-35B-A3B-NVFP4", "Qwen3.6-35B-A3B", "Qwen3.6-35B-A3B"],
    ["gemma-4-26B-A4B-it", "gemma-4-26B-A4B-it", "gemma-4-26B-A4B"],
    ["X-7B-Instruct-FP8", "X-7B-Instruct", "X-7B"],
    ["Y-NVFP4-QBW", "Y", "Y"],
    ["Z_chat q4_k_m", "Z_chat", "Z"],
  ])("%s → base %s, family %s", (name, base, family) => {
    expect(baseModelName(name)).toBe(base);
    expect(familyBaseName(name)).toBe(family);
  });

  it("picks the longest catalog id for sampling presets, then the engine's, then 1 / 0.95", () => {
    const catalog = [
      { id: "Qwen3.6", sampling: { temperature: 0.6 } },
      { id: "Qwen3.6-35B", sampling: { temperature: 1, top_k: 20 } },
      { id: "Other", sampling: {} },
    ];
    expect(samplingDefaultsFor(catalog, "Qwen3.6-35B-A3B", null)).toEqual({ temperature: 1, top_k: 20 });
    expect(samplingDefaultsFor(catalog, "Other", { top_p: 0.8 })).toEqual({ top_p: 0.8 });
    expect(samplingDefaultsFor(catalog, "Nope", null)).toEqual({ temperature: 1, top_p: 0.95 });
  });
});

describe("savings view", () => {
  it("prices a family: 14.6M in / 3.8M out of Qwen3.6-35B-A3B-NVFP4 is $9.26", () => {
    const v = buildSavingsView(ledger({ "Qwen3.6-35B-A3B-NVFP4": { in: 14_600_000, out: 3_800_000 } }));
    expect(familyPriceKey("Qwen3.6-35B-A3B-NVFP4")).toBe("qwen3.6-35b-a3b");
    expect(v.totalUsd).toBeCloseTo(9.2638, 6);
    expect(v.totalStr).toBe("$9.26");
    expect(v.rows[0]).toMatchObject({ id: "qwen3.6-35b-a3b", name: "Qwen3.6-35B-A3B", inStr: "14.6M", outStr: "3.8M", priced: true });
  });

  it("merges quantisations of a family, lists unpriced models last, skips empty entries", () => {
    const v = buildSavingsView(
      ledger({
        "Mystery-9B": { in: 5_000_000, out: 1 },
        "GLM-4.7-NVFP4": { in: 1000, out: 0 },
        "GLM-4.7-FP8": { in: 1000, out: 0 },
        "gpt-oss-20b": { in: 0, out: 0 },
        "DeepSeek-V4-Flash": { in: 1_000_000, out: 0 },
      }),
    );
    expect(v.rows.map((r) => r.name)).toEqual(["DeepSeek-V4-Flash", "GLM-4.7", "Mystery-9B"]);
    expect(v.rows[1]).toMatchObject({ model: { id: "GLM-4.7-NVFP4", name: "GLM-4.7" }, inStr: "2.0K", usdStr: "$0.01" });
    expect(v.rows[2]).toMatchObject({ priced: false, usd: 0 });
    expect(v.totalInStr).toBe("6.0M");
  });

  it("launch figures come from the cursor", () => {
    const v = buildSavingsView(ledger({}, { modelId: "gpt-oss-120b", instanceId: "i", in: 1_000_000, out: 1_000_000, uptimeS: 1 }));
    expect(v).toMatchObject({ launchStr: "$0.45", launchName: "gpt-oss-120b", launchInStr: "1.0M", totalStr: "$0.00", rows: [] });
    expect(buildSavingsView(ledger({})).launchName).toBe("");
  });

  it.each([
    [0.00007, "$0.01"],
    [0, "$0.00"],
    [12.5, "$12.50"],
  ])("money %s → %s", (n, want) => expect(moneyText(n)).toBe(want));

  it.each([
    [999, "999"],
    [1500, "1.5K"],
    [2_340_000, "2.3M"],
  ])("count %s → %s", (n, want) => expect(countText(n)).toBe(want));

  it("places the popover under the chip, inside the window", () => {
    expect(popoverPlacement({ left: 900, right: 1000, bottom: 30 }, 1440)).toEqual({ top: 38, left: 580, arrowLeft: 364.5 });
    expect(popoverPlacement({ left: 10, right: 60, bottom: 30 }, 1440)).toMatchObject({ left: 8, arrowLeft: 21.5 });
    expect(popoverPlacement({ left: 1400, right: 1440, bottom: 30 }, 1000).left).toBe(572);
    expect(popoverPlacement({ left: 1400, right: 1440, bottom: 30 }, 1000).arrowLeft).toBe(396);
  });
});
