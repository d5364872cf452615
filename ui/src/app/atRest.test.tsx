// The page at rest: a poll whose answer shows nothing new draws nothing, and nothing is drawn
// while the window is hidden.
import { act, render } from "@testing-library/react";
import { Profiler, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { freshPageEachTest } from "../../tests/fakes";
import { freshApp, withApp } from "../../tests/app";
import type { HardwareSnapshot } from "../api/types";
import type { StatsAnswer } from "../domain/engine/engineApi";
import { Sidebar } from "../features/shell/Sidebar";
import { NAV_ENTRIES } from "./screens";
import { LibraryPage } from "../features/models/LibraryPage";
import { ModelDetailDrawer } from "../features/models/ModelDetailDrawer";
import { AppProvider } from "../store/context";
import { whileShown, type Visibility } from "./shownStore";
import { GIB } from "../domain/units";

freshPageEachTest({ lang: "en" });

function snapshot(over: { ramUsed?: number; ramTotal?: number; vramUsed?: number; util?: number; temp?: number } = {}): HardwareSnapshot {
  return {
    cpu: { name: "CPU", utilPct: over.util ?? 10, freqMhz: 3000, tempC: over.temp ?? 50, cores: 16 },
    ram: { usedBytes: over.ramUsed ?? 12 * GIB, totalBytes: over.ramTotal ?? 64 * GIB },
    gpus: [
      {
        index: 0,
        uuid: "GPU-0",
        name: "NVIDIA GeForce RTX 4090",
        vramUsedBytes: over.vramUsed ?? 8 * GIB,
        vramTotalBytes: 24 * GIB,
        utilPct: over.util ?? 10,
        tempC: over.temp ?? 50,
        powerW: 100,
        appVramBytes: null,
        computeCapability: { major: 8, minor: 9 },
      },
    ],
    app: null,
    driverVersion: "550.0",
    cudaDriverVersion: 12040,
  };
}

/** Renders `ui` and counts the commits of each named part. */
function counting(parts: Record<string, ReactNode>, app = freshApp()) {
  const commits: Record<string, number> = {};
  render(
    withApp(
      app,
      <>
        {Object.entries(parts).map(([name, node]) => (
          <Profiler key={name} id={name} onRender={() => (commits[name] = (commits[name] ?? 0) + 1)}>
            {node}
          </Profiler>
        ))}
      </>,
    ),
  );
  const since = () => {
    const at = { ...commits };
    return () => Object.fromEntries(Object.keys(parts).map((k) => [k, (commits[k] ?? 0) - (at[k] ?? 0)]));
  };
  return { app, since };
}

describe("a poll that shows nothing new draws nothing", () => {
  it.each([
    ["the same snapshot again", snapshot(), { sidebar: 0, models: 0, drawer: 0 }],
    ["use moved by less than the card shows", snapshot({ ramUsed: 12 * GIB + 3 * 2 ** 20, util: 11, temp: 51 }), { sidebar: 0, models: 0, drawer: 0 }],
    ["use moved by what the card shows", snapshot({ ramUsed: 20 * GIB }), { sidebar: 1, models: 0, drawer: 0 }],
    ["a different machine size", snapshot({ ramTotal: 128 * GIB }), { sidebar: 1, models: 1, drawer: 0 }],
  ])("a hardware answer with %s", (_name, next, want) => {
    const { app, since } = counting({ sidebar: <Sidebar entries={NAV_ENTRIES} />, models: <LibraryPage />, drawer: <ModelDetailDrawer /> });
    act(() => app.store.getState().setHw(snapshot()));
    const count = since();
    act(() => app.store.getState().setHw(next));
    // The models page draws on a machine size only through a local engine's fit.
    expect(count()).toEqual(want);
    app.store.getState().stop();
  });

  it("a statistics answer equal to the last keeps the running row and the answer as they were", () => {
    const app = freshApp();
    const stats: StatsAnswer = {
      uptime_s: 10,
      throughput: { decode_tps: 42.5 },
      requests: { completed: 3, p95_ms: 120, ttft_mean_ms: 80 },
      vram_bytes: 8 * GIB,
    };
    act(() => app.store.getState().setEngineStats(stats));
    const { models, engineStats } = app.store.getState();
    act(() => app.store.getState().setEngineStats(structuredClone(stats)));
    expect(app.store.getState().models).toBe(models);
    expect(app.store.getState().engineStats).toBe(engineStats);
    act(() => app.store.getState().setEngineStats({ ...stats, throughput: { decode_tps: 50 } }));
    const running = app.store.getState().models.find((m) => m.status === "running");
    expect(running?.tps).toBe(50);
    expect(
      app.store
        .getState()
        .models.filter((m, i) => m !== models[i])
        .map((m) => m.id),
    ).toEqual([running?.id]);
    app.store.getState().stop();
  });

  it("an empty request log answer leaves the log as it was", () => {
    const app = freshApp();
    const logs = app.store.getState().logs;
    const listener = vi.fn();
    app.store.subscribe(listener);
    act(() => app.store.getState().appendApiLogs([], app.store.getState().logCursor));
    expect(listener).not.toHaveBeenCalled();
    expect(app.store.getState().logs).toBe(logs);
    app.store.getState().stop();
  });
});

/** A document whose visibility the test sets. */
function fakeDocument(): Visibility & { show(shown: boolean): void } {
  const target = new EventTarget();
  let state: DocumentVisibilityState = "visible";
  return {
    get visibilityState() {
      return state;
    },
    addEventListener: target.addEventListener.bind(target) as Document["addEventListener"],
    removeEventListener: target.removeEventListener.bind(target) as Document["removeEventListener"],
    show(shown: boolean) {
      state = shown ? "visible" : "hidden";
      target.dispatchEvent(new Event("visibilitychange"));
    },
  };
}

describe("while the window is hidden", () => {
  it("the components hear of no change, and of every change at once when it shows again", () => {
    const app = freshApp();
    const doc = fakeDocument();
    const view = whileShown(app.store, doc);
    const listener = vi.fn();
    const gone = vi.fn();
    view.subscribe(listener);
    const unsubscribe = view.subscribe(gone);
    const before = app.store.getState();
    doc.show(false);
    app.store.getState().setHw(snapshot());
    app.store.getState().setHw(snapshot({ ramUsed: 30 * GIB }));
    unsubscribe();
    expect(listener).not.toHaveBeenCalled();
    // The store itself goes on.
    expect(app.store.getState().hw?.ram.usedBytes).toBe(30 * GIB);
    doc.show(true);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(listener).toHaveBeenCalledWith(app.store.getState(), before);
    expect(gone).not.toHaveBeenCalled();
    // Shown, each change is heard as it happens.
    app.store.getState().setHw(snapshot({ ramUsed: 31 * GIB }));
    expect(listener).toHaveBeenCalledTimes(2);
    view.dispose();
    app.store.getState().stop();
  });

  it("draws nothing until shown, then draws what changed", () => {
    const app = freshApp();
    const doc = fakeDocument();
    const view = { ...app, store: whileShown(app.store, doc) };
    let commits = 0;
    render(
      <AppProvider app={view}>
        <Profiler id="sidebar" onRender={() => (commits += 1)}>
          <Sidebar entries={NAV_ENTRIES} />
        </Profiler>
      </AppProvider>,
    );
    act(() => app.store.getState().setHw(snapshot()));
    const shownCommits = commits;
    act(() => doc.show(false));
    act(() => app.store.getState().setHw(snapshot({ ramUsed: 40 * GIB })));
    act(() => app.store.getState().setSection("logs"));
    expect(commits).toBe(shownCommits);
    act(() => doc.show(true));
    expect(commits).toBe(shownCommits + 1);
    view.store.dispose();
    app.store.getState().stop();
  });
});
