// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import type { AccountingReceipt } from "../../api/types";
import type { UsageLedger } from "./ledger";
import { applyAccountingReceipt, EARLIER_INSTANCES, emptyLedger, foldUsageSample, parseUsage, serializeUsage, type UsageSample } from "./ledger";

const s = (inTotal: unknown, outTotal: unknown, instanceId: string | null = "A", uptimeS = 100, modelId = "M"): UsageSample => ({
  modelId,
  instanceId,
  inTotal,
  outTotal,
  uptimeS,
});
const foldAll = (samples: UsageSample[], from: UsageLedger = emptyLedger()) => samples.reduce((l, x) => foldUsageSample(l, x), from);
const receipt = (over: Partial<AccountingReceipt> = {}): AccountingReceipt => ({
  receiptId: "r1",
  modelId: "M",
  instanceId: "A",
  promptTokensTotal: 160,
  completionTokensTotal: 35,
  uptimeS: 200,
  ...over,
});

describe("foldUsageSample", () => {
  it("counts only what lies beyond the cursor of the same instance", () => {
    const a = foldAll([s(100, 10)]);
    expect(a.byModel.M).toEqual({ in: 100, out: 10 });
    const b = foldUsageSample(a, s(150, 30, "A", 160));
    expect(b.byModel.M).toEqual({ in: 150, out: 30 });
    expect(b.cursor).toEqual({ modelId: "M", instanceId: "A", in: 150, out: 30, uptimeS: 160 });
  });

  it("counts a new instance in full and ignores a sample below the cursor", () => {
    const a = foldAll([s(100, 10), s(150, 30)]);
    const b = foldUsageSample(a, s(20, 5, "B", 3));
    expect(b.byModel.M).toEqual({ in: 170, out: 35 });
    const lower = foldUsageSample(a, s(120, 30));
    expect(lower).toBe(a);
  });

  it("restart of an engine without instance ids: lower uptime and totals count in full", () => {
    const a = foldAll([s(150, 30, null, 900)]);
    const b = foldUsageSample(a, s(30, 3, null, 10));
    expect(b.byModel.M).toEqual({ in: 180, out: 33 });
    expect(foldUsageSample(b, s(40, 3, null, 12)).byModel.M).toEqual({ in: 190, out: 33 });
  });

  it("leaves the ledger alone for bad totals and repeated samples; moves only the cursor for zero deltas", () => {
    const a = foldAll([s(100, 10)]);
    expect(foldUsageSample(a, s(NaN, 10))).toBe(a);
    expect(foldUsageSample(a, s(2 ** 53, 10))).toBe(a);
    expect(foldUsageSample(a, s(-1, 10))).toBe(a);
    expect(foldUsageSample(a, { ...s(100, 10), modelId: "" })).toBe(a);
    expect(foldUsageSample(a, s(100, 10))).toBe(a);
    const moved = foldUsageSample(a, s(100, 10, "A", 200));
    expect(moved).not.toBe(a);
    expect(moved.byModel).toBe(a.byModel);
    expect(moved.cursor?.uptimeS).toBe(200);
  });

  it("a cursor with an instance id and a sample without one does not continue", () => {
    const a = foldAll([s(100, 10)]);
    expect(foldUsageSample(a, s(120, 12, null)).byModel.M).toEqual({ in: 220, out: 22 });
  });
});

describe("applyAccountingReceipt", () => {
  it("adds what the receipt holds beyond the live samples, once", () => {
    const live = foldAll([s(100, 10), s(150, 30)]);
    const a = applyAccountingReceipt(live, receipt());
    expect(a.byModel.M).toEqual({ in: 160, out: 35 });
    expect(a.appliedReceiptIds).toEqual(["r1"]);
    expect(applyAccountingReceipt(a, receipt())).toBe(a);
    expect(applyAccountingReceipt(a, receipt({ receiptId: " r1 " }))).toBe(a);
  });

  it("marks a degraded receipt applied without counts; refuses unsafe totals", () => {
    const warn = vi.fn();
    const d = applyAccountingReceipt(emptyLedger(), receipt({ promptTokensTotal: null }), warn);
    expect(d).toEqual({ byModel: {}, cursor: null, appliedReceiptIds: ["r1"] });
    expect(warn).toHaveBeenCalledWith("usage: degraded accounting receipt has unknown token totals");
    const l = emptyLedger();
    expect(applyAccountingReceipt(l, receipt({ promptTokensTotal: 1.5 }))).toBe(l);
    expect(applyAccountingReceipt(l, receipt({ receiptId: "" }))).toBe(l);
    expect(applyAccountingReceipt(l, receipt({ modelId: null }))).toBe(l);
  });
});

describe("folds across engine instances", () => {
  // A run's samples and receipt in any order, beside another run's: each run counts what it
  // served, once, and the cursor stays with the newest run.
  type Step = ["sample" | "receipt", string, number, number];
  const fold = (steps: Step[]) =>
    steps.reduce(
      (l, [kind, inst, p, c], i) =>
        kind === "sample"
          ? foldUsageSample(l, s(p, c, inst, 10 + i))
          : applyAccountingReceipt(l, receipt({ receiptId: `r-${inst}`, instanceId: inst, promptTokensTotal: p, completionTokensTotal: c })),
      emptyLedger(),
    );
  it.each<[string, Step[], { in: number; out: number }, string]>([
    [
      "an older run's late receipt, then the newer run's",
      [
        ["sample", "A", 0, 0],
        ["sample", "B", 8, 24],
        ["receipt", "A", 0, 0],
        ["receipt", "B", 8, 24],
      ],
      { in: 8, out: 24 },
      "B",
    ],
    [
      "an older run's late receipt beyond its samples",
      [
        ["sample", "A", 5, 1],
        ["sample", "B", 8, 24],
        ["receipt", "A", 7, 2],
        ["receipt", "B", 9, 30],
      ],
      { in: 16, out: 32 },
      "B",
    ],
    [
      "the receipt of a run never sampled, while another is counted",
      [
        ["sample", "B", 8, 24],
        ["receipt", "A", 3, 3],
        ["sample", "B", 8, 24],
        ["receipt", "B", 8, 24],
      ],
      { in: 11, out: 27 },
      "B",
    ],
    [
      "an older run's stale samples after the newer run's",
      [
        ["sample", "A", 5, 1],
        ["sample", "B", 8, 24],
        ["sample", "A", 5, 1],
        ["sample", "A", 6, 1],
        ["receipt", "A", 6, 1],
      ],
      { in: 14, out: 25 },
      "B",
    ],
    [
      "a newer run's samples after an older run's receipt",
      [
        ["sample", "A", 5, 1],
        ["receipt", "A", 6, 2],
        ["sample", "B", 1, 1],
        ["receipt", "B", 4, 4],
      ],
      { in: 10, out: 6 },
      "B",
    ],
  ])("%s", (_what, steps, total, cursorInstance) => {
    const l = fold(steps);
    expect(l.byModel.M).toEqual(total);
    expect(l.cursor?.instanceId).toBe(cursorInstance);
    // Every receipt folded again, in any order, changes nothing.
    const again = steps
      .filter(([k]) => k === "receipt")
      .reduceRight(
        (x, [, inst, p, c]) => applyAccountingReceipt(x, receipt({ receiptId: `r-${inst}`, instanceId: inst, promptTokensTotal: p, completionTokensTotal: c })),
        l,
      );
    expect(again).toBe(l);
  });

  it("remembers a bounded number of earlier instances, in memory only", () => {
    const steps: UsageSample[] = Array.from({ length: EARLIER_INSTANCES + 3 }, (_, i) => s(1, 1, `I${i}`));
    const l = foldAll(steps);
    expect(l.earlier).toHaveLength(EARLIER_INSTANCES);
    expect(l.earlier?.[0].instanceId).toBe(`I${EARLIER_INSTANCES + 1}`);
    expect(Object.keys(JSON.parse(serializeUsage(l)))).not.toContain("earlier");
  });
});

describe("usage.json", () => {
  it("round-trips with keys in order and two-space indentation", () => {
    const l = applyAccountingReceipt(emptyLedger(), receipt());
    const text = serializeUsage(l);
    expect(Object.keys(JSON.parse(text))).toEqual(["version", "cursor", "models", "appliedReceiptIds"]);
    expect(text).toContain('\n  "version": 2');
    expect(parseUsage(text)).toEqual(l);
  });

  it("keeps only valid entries and unique receipt ids", () => {
    const text = JSON.stringify({
      version: 99,
      cursor: { modelId: "M", instanceId: "", in: 1, out: 2, uptimeS: 3 },
      models: { A: { in: 1, out: 2 }, B: { in: -1, out: 2 }, C: { in: 1.5, out: 0 }, D: "x" },
      appliedReceiptIds: ["a", "", "a", 5, "b"],
    });
    expect(parseUsage(text)).toEqual({
      byModel: { A: { in: 1, out: 2 } },
      cursor: { modelId: "M", instanceId: null, in: 1, out: 2, uptimeS: 3 },
      appliedReceiptIds: ["a", "b"],
    });
    expect(parseUsage("{not json")).toEqual(emptyLedger());
    expect(parseUsage(JSON.stringify({ cursor: { modelId: 1, in: 1, out: 1, uptimeS: 1 } })).cursor).toBeNull();
  });
});
