import { describe, expect, it } from "vitest";
import { createRenderBudget, growShown, INITIAL_MS_PER_CHAR, LIVE_HOLD_MS, MIN_SAMPLE_CHARS, nextRate, type SliceJob } from "./renderSlices";

describe("growShown", () => {
  const cases: { name: string; lengths: number[]; shown: [number, number]; max: number; atLeastOne?: boolean; want: [number, number, number] }[] = [
    { name: "an opened reply fills upwards from its end", lengths: [10, 10, 10, 10], shown: [4, 4], max: 25, want: [2, 4, 20] },
    { name: "appended blocks come before the ones above", lengths: [10, 10, 10, 10, 10], shown: [2, 3], max: 35, want: [1, 5, 30] },
    { name: "no block above while appended ones wait", lengths: [10, 10, 30], shown: [1, 1], max: 25, want: [1, 2, 10] },
    { name: "a block over the budget waits", lengths: [10, 50], shown: [2, 2], max: 40, want: [2, 2, 0] },
    { name: "an overdrawn budget takes nothing", lengths: [10], shown: [1, 1], max: -5, want: [1, 1, 0] },
    { name: "at least one block, even over the budget", lengths: [100, 100], shown: [2, 2], max: 0, atLeastOne: true, want: [1, 2, 100] },
    { name: "at least one means one when the budget is gone", lengths: [5, 100, 5], shown: [1, 1], max: 3, atLeastOne: true, want: [1, 2, 100] },
    { name: "a whole reply takes nothing more", lengths: [10, 10], shown: [0, 2], max: 100, atLeastOne: true, want: [0, 2, 0] },
    { name: "the budget is spent in order, not skipped over", lengths: [10, 50, 10], shown: [3, 3], max: 30, want: [2, 3, 10] },
  ];
  it.each(cases)("$name", ({ lengths, shown, max, atLeastOne, want }) => {
    const g = growShown(lengths, { from: shown[0], to: shown[1] }, max, atLeastOne ?? false);
    expect([g.from, g.to, g.chars]).toEqual(want);
  });
});

describe("nextRate", () => {
  it("moves halfway to what a slice measured, ignoring slices too small to tell and nonsense times", () => {
    expect(nextRate(0.2, 1000, 20)).toBeCloseTo(0.11);
    expect(nextRate(0.2, MIN_SAMPLE_CHARS - 1, 500)).toBe(0.2);
    expect(nextRate(0.2, 1000, Number.NaN)).toBe(0.2);
    expect(nextRate(0.2, 1000, -1)).toBe(0.2);
    // A frame the machine held up for seconds does not stop the reply for good.
    expect(nextRate(0.2, 100, 100000)).toBeCloseTo(0.6);
  });
});

/** A budget on a hand-driven clock and frame queue; each job logs its runs. */
function stand(frameMs = 20) {
  let t = 0;
  let queued: (() => void)[] = [];
  const budget = createRenderBudget(
    frameMs,
    (cb) => queued.push(cb),
    () => t,
  );
  const frame = (costMs = 0) => {
    const run = queued;
    queued = [];
    for (const cb of run) cb();
    t += costMs;
  };
  const log: string[] = [];
  const job = (name: string, el: Element | null, blocks: number[], cost = 0): SliceJob & { left: number[] } => {
    const j = {
      el,
      left: blocks.slice(),
      run(maxChars: number, first: boolean) {
        let took = 0;
        while (j.left.length > 0 && (took + j.left[0]! <= maxChars || (first && took === 0))) took += j.left.shift()!;
        log.push(`${name}:${took}`);
        t += took * cost;
        return { took, more: j.left.length > 0 };
      },
    };
    return j;
  };
  return { budget, frame, job, log, pending: () => queued.length, advance: (ms: number) => (t += ms) };
}

describe("createRenderBudget", () => {
  it("shares a frame between replies, the lowest on the page first, and keeps one that got nothing for the next", () => {
    const top = document.createElement("div");
    const low = document.createElement("div");
    document.body.append(top, low);
    const s = stand(20);
    const perFrame = 20 / INITIAL_MS_PER_CHAR;
    // Each character costs what the budget guessed, so the guess stays.
    const a = s.job("top", top, [perFrame, perFrame], INITIAL_MS_PER_CHAR);
    const b = s.job("low", low, [perFrame / 2, perFrame], INITIAL_MS_PER_CHAR);
    s.budget.later(a);
    s.budget.later(b);
    s.frame();
    // The lower reply takes half the frame; the next block of either does not fit in the rest.
    expect(s.log).toEqual(["low:" + perFrame / 2, "top:0"]);
    // A reply that took something asks again itself (after its commit); the other one waits on.
    s.budget.later(b);
    s.frame();
    expect(s.log.slice(2)).toEqual(["low:" + perFrame, "top:0"]);
    s.frame();
    expect(s.log.slice(4)).toEqual(["top:" + perFrame]);
    top.remove();
    low.remove();
  });

  it("leaves a frame to a stream's own render, and runs the waiting reply in the one after", () => {
    const s = stand(20);
    const j = s.job("r", null, [10, 10]);
    s.budget.later(j);
    s.budget.began(100);
    s.budget.committed();
    s.frame();
    expect(s.log).toEqual([]);
    expect(s.pending()).toBe(1);
    s.frame();
    expect(s.log).toEqual(["r:20"]);
  });

  it("leaves its frames to a live stream while its renders keep coming, and fills in once they stop", () => {
    const s = stand(20);
    const j = s.job("r", null, [10, 10]);
    s.budget.later(j);
    // A stream's renders every 50 ms, a frame every 16: none of the frames between them slices.
    for (let i = 0; i < 4; i++) {
      s.budget.live();
      for (let f = 0; f < 3; f++) {
        s.frame();
        s.advance(16);
      }
    }
    expect(s.log).toEqual([]);
    expect(s.pending()).toBe(1);
    // The stream ended: once its renders have stopped for longer than between two of them, the
    // waiting reply goes on by itself.
    s.advance(LIVE_HOLD_MS - 3 * 16);
    s.frame();
    expect(s.log).toEqual(["r:20"]);
  });

  it("learns what a character costs: a slow slice makes the next ones smaller, and no slice is ever empty", () => {
    const s = stand(20);
    const before = s.budget.charsLeft();
    // 100 characters per block, 1 ms per character: five times the first guess.
    const j = s.job("r", null, Array(50).fill(100), 1);
    s.budget.later(j);
    s.frame();
    const first = Number(s.log[0]!.split(":")[1]);
    expect(first).toBe(100);
    s.frame();
    expect(s.budget.charsLeft()).toBeLessThan(before);
    s.budget.later(j);
    for (let i = 0; i < 5; i++) {
      s.frame();
      s.budget.later(j);
    }
    // Every frame still moved the reply on by a block.
    expect(s.log.every((l) => Number(l.split(":")[1]) >= 100)).toBe(true);
  });

  it("counts what a render outside its frames took against the frame it fell in", () => {
    const s = stand(20);
    const full = s.budget.charsLeft();
    s.budget.began(10);
    s.advance(15);
    s.budget.committed();
    // 15 of the 20 ms are gone.
    expect(s.budget.charsLeft()).toBeLessThan(full / 2);
    s.frame();
    expect(s.budget.charsLeft()).toBeGreaterThan(full / 2);
  });
});
