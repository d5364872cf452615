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
          ...atStartup(name, {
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

  it("a phase answers when its steps' promises have, however they ended; a failing step is logged by name and keeps no other from running", async () => {
    let finish: () => void = () => undefined;
    const later = vi.fn();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const steps = defineSlice(
      () => ({}),
      [
        { name: "slow.beforePaint", phase: "beforePaint", run: () => new Promise<void>((ok) => (finish = ok)) },
        {
          name: "thrower.documentsRead",
          phase: "documentsRead",
          run: () => {
            throw new Error("boom");
          },
        },
        { name: "rejecter.documentsRead", phase: "documentsRead", run: () => Promise.reject(new Error("no file")) },
        { name: "later.documentsRead", phase: "documentsRead", run: later },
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
    await expect(run("documentsRead", fakeLife().life)).resolves.toBeUndefined();
    expect(later).toHaveBeenCalledTimes(1);
    expect(error.mock.calls.map(([text, e]) => [text, (e as Error).message])).toEqual([
      ["start-up step thrower.documentsRead failed", "boom"],
      ["start-up step rejecter.documentsRead failed", "no file"],
    ]);
    error.mockRestore();
  });

  it("a followed event reaches the store only while the start-up lives, and its subscription ends with it", async () => {
    const handlers = new Set<(n: number) => void>();
    const subscribe = (h: (n: number) => void) => {
      handlers.add(h);
      return Promise.resolve(() => void handlers.delete(h));
    };
    const got: number[] = [];
    const follower = defineSlice(() => ({}), atStartup("follower", { beforePaint: ({ follow }) => follow(subscribe, (_, n: number) => got.push(n)) }));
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
