// @vitest-environment node
import { describe, expect, it } from "vitest";
import { denseShare, loadFraction, loadStep } from "./loadProgress";

describe("load percentage", () => {
  it.each([
    [{ moe: false }, 1],
    [{}, 0.45],
    [{ fit: { resident_gb: 4, experts_gb: 0, expert_layer_gb: 0, kv_4k_gb: 0 } }, 1],
    [{ fit: { resident_gb: 0, experts_gb: 10, expert_layer_gb: 0, kv_4k_gb: 0 } }, 0.05],
    [{ fit: { resident_gb: 1, experts_gb: 99, expert_layer_gb: 0, kv_4k_gb: 0 } }, 0.05],
    [{ fit: { resident_gb: 2.5, experts_gb: 7.5, expert_layer_gb: 0, kv_4k_gb: 0 } }, 0.25],
  ])("dense share of %j is %s", (m, want) => expect(denseShare(m)).toBeCloseTo(want));

  it("climbs from 2 towards 20 without bytes: about 13.4 after 6 s", () => {
    const v = loadStep(0, { phase: "other", doneBytes: 0, totalBytes: 0 }, 6000, 0.45);
    expect(v).toBeCloseTo(20 - 18 / Math.E, 5);
  });

  it("never goes back or above 99 as the phases move on", () => {
    const dense = 0.5;
    let pct = 0;
    const seen: number[] = [];
    const samples = [
      { phase: "weights", doneBytes: 5, totalBytes: 10 },
      { phase: "weights", doneBytes: 10, totalBytes: 10 },
      { phase: "expert_banks", doneBytes: 1, totalBytes: 10 },
      { phase: "other", doneBytes: 0, totalBytes: 0 },
      { phase: "warmup", doneBytes: 0, totalBytes: 0 },
    ];
    for (const s of samples) {
      for (let i = 0; i < 200; i++) {
        pct = loadStep(pct, s, 200, dense);
        seen.push(pct);
      }
    }
    for (let i = 1; i < seen.length; i++) expect(seen[i]).toBeGreaterThanOrEqual(seen[i - 1]);
    expect(Math.max(...seen)).toBeLessThanOrEqual(99);
    expect(loadStep(50, null, 200, dense)).toBe(0);
  });

  it("byte fraction of a loading health answer", () => {
    expect(loadFraction({ status: "loading", progress: { done_bytes: 25, total_bytes: 100 } })).toBe(25);
    expect(loadFraction({ status: "loading", progress: { done_bytes: 0, total_bytes: 0 } })).toBeNull();
    expect(loadFraction({ status: "ok" })).toBeNull();
  });
});
