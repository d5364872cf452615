import { describe, expect, it } from "vitest";
import { DEFAULT_TIMINGS, resolveTimings } from "./timings";

describe("resolveTimings", () => {
  it.each<[string, unknown, Partial<Record<string, number>>]>([
    ["nothing", undefined, {}],
    ["null", null, {}],
    ["a number", 5, {}],
    ["a string", "toastMs=1", {}],
    ["an array", [1, 2], {}],
    ["a known key", { toastMs: 50 }, { toastMs: 50 }],
    ["zero", { healthPeriodMs: 0 }, { healthPeriodMs: 0 }],
    ["an unknown key", { toastMS: 50, bogusMs: 1 }, {}],
    ["a negative", { toastMs: -1 }, {}],
    ["NaN and infinity", { toastMs: Number.NaN, tickMs: Number.POSITIVE_INFINITY }, {}],
    ["a numeric string", { toastMs: "50" }, {}],
    ["an inherited key", Object.create({ toastMs: 50 }), {}],
    ["good and bad together", { toastMs: 50, tickMs: "x", cachePeriodMs: 200 }, { toastMs: 50, cachePeriodMs: 200 }],
  ])("%s", (_name, override, changed) => {
    const got = resolveTimings(override);
    expect(got).toEqual({ ...DEFAULT_TIMINGS, ...changed });
    expect(Object.keys(got).sort()).toEqual(Object.keys(DEFAULT_TIMINGS).sort());
  });

  it("never changes the defaults", () => {
    resolveTimings({ toastMs: 1 });
    expect(DEFAULT_TIMINGS.toastMs).toBe(2200);
    expect(Object.isFrozen(DEFAULT_TIMINGS)).toBe(true);
  });
});
