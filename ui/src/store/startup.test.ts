// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { APP_SLICES, createAppDeps, createAppStore } from "../app/createAppStore";
import { atStartup, defineSlice, type StartupLife } from "./appState";
import { startupPhases } from "./startup";

/** A start-up life whose subscriptions the test can end, as the engine bridge's dispose does. */
function fakeLife() {
  let live = true;
  const unsubs: (() => void)[] = [];
  const life: StartupLife = {
    live: () => live,
    every: () => undefined,
    after: () => undefined,
    track: (p) => void p?.then((un) => unsubs.push(un)),
    keep: (un) => void unsubs.push(un),
    warn: vi.fn(),
  };
  const stop = () => {
    live = false;
    unsubs.splice(0).forEach((un) => un());
  };
  // Replaced by a newer start-up, whose stop has not come yet.
  const replace = () => (live = false);
  return { life, stop, replace };
}

describe("start-up reactions", () => {
  it("wait for the start, then run at their phase only, in slice order, beside the store reactions installed at once", async () => {
    const seen: string[] = [];
    const slice = (name: string) =>
      defineSlice(
        () => ({}),
        [
          () => {
            seen.push(`${name}: created`);
            return () => undefined;
          },
          ...atStartup({
            beforePaint: () => void seen.push(`${name}: beforePaint`),
            engineReady: () => void seen.push(`${name}: engineReady`),
          }),
        ],
      );
    const deps = createAppDeps();
    const store = createAppStore(deps, [...APP_SLICES, slice("a"), slice("b")]);
    expect(seen).toEqual(["a: created", "b: created"]);
    const run = startupPhases(store, deps);
    await run("engineReady", fakeLife().life);
    await run("settingsApplied", fakeLife().life);
    expect(seen).toEqual(["a: created", "b: created", "a: engineReady", "b: engineReady"]);
  });

  it("a phase answers when its steps' promises have; a failing step fails it without keeping the next from running", async () => {
    let finish: () => void = () => undefined;
    const later = vi.fn();
    const steps = defineSlice(
      () => ({}),
      [
        { phase: "beforePaint", run: () => new Promise<void>((ok) => (finish = ok)) },
        {
          phase: "documentsRead",
          run: () => {
            throw new Error("boom");
          },
        },
        { phase: "documentsRead", run: later },
      ],
    );
    const deps = createAppDeps();
    const run = startupPhases(createAppStore(deps, [steps]), deps);
    let settled = false;
    const first = run("beforePaint", fakeLife().life).then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    finish();
    await first;
    await expect(run("documentsRead", fakeLife().life)).rejects.toThrow("boom");
    expect(later).toHaveBeenCalledTimes(1);
  });

  it("a followed event reaches the store only while the start-up lives, and its subscription ends with it", async () => {
    const handlers = new Set<(n: number) => void>();
    const subscribe = (h: (n: number) => void) => {
      handlers.add(h);
      return Promise.resolve(() => void handlers.delete(h));
    };
    const got: number[] = [];
    const follower = defineSlice(() => ({}), atStartup({ beforePaint: ({ follow }) => follow(subscribe, (_, n: number) => got.push(n)) }));
    const deps = createAppDeps();
    const { life, stop, replace } = fakeLife();
    await startupPhases(createAppStore(deps, [follower]), deps)("beforePaint", life);
    await Promise.resolve();
    handlers.forEach((h) => h(1));
    replace();
    handlers.forEach((h) => h(2));
    stop();
    expect(handlers.size).toBe(0);
    expect(got).toEqual([1]);
  });
});
