import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearModeGlobals, installFakeBridge, type FakeBridge } from "../../../tests/fakes";
import type { BenchProfile } from "../../api/types";
import { createAppStore } from "../../app/createAppStore";
import { model } from "../../app/testing";
import { snapshot } from "../../domain/hardware/testHw";
import { DEFAULT_TIMINGS } from "../../timings/timings";

const PROFILE: BenchProfile = { gpu: "RTX 4090", uuid: "GPU-aaaaaaaa-0", cpuStreamGbs: 61.4, pcieH2dGbs: 24.9, threshold: 1.5, recs: [] };

beforeEach(() => {
  localStorage.clear();
  clearModeGlobals();
});
// A store's pending save runs on its own timer; left behind, it would save into the next test's
// bridge once real time catches up with it (which a busy machine makes likely).
const stores: { getState(): { flushSettingsSave(): Promise<void> } }[] = [];
afterEach(async () => {
  await Promise.all(stores.splice(0).map((st) => st.getState().flushSettingsSave()));
  vi.useRealTimers();
  vi.restoreAllMocks();
  clearModeGlobals();
});

/** A desktop-mode store over a fake bridge whose saves are recorded; saving is armed. */
function desktopStore(answers: Record<string, (args?: object) => unknown> = {}) {
  const saves: Record<string, unknown>[] = [];
  const fake = installFakeBridge({
    save_settings: (a) => {
      saves.push(JSON.parse((a as { json: string }).json));
      return null;
    },
    ...answers,
  });
  const store = createAppStore();
  stores.push(store);
  store.getState().armSettingsSave({});
  return { store, fake, saves, s: () => store.getState() };
}
const callsOf = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe("setters", () => {
  it("store only valid ports and trim the hub token", () => {
    const { s } = desktopStore();
    for (const bad of [80, 1023, 65536, 8080.5, Number.NaN]) s().setEnginePort(bad);
    expect(s().enginePort).toBe(1919);
    s().setEnginePort(8080);
    s().setDaemonPort(100);
    expect(s().daemonPort).toBe(19000);
    s().setDaemonPort(19001);
    s().setHfToken("  hf_abc \n");
    expect([s().enginePort, s().daemonPort, s().hfToken]).toEqual([8080, 19001, "hf_abc"]);
  });

  it("save 500 ms after the last of several edits, keeping secrets in the document text", async () => {
    vi.useFakeTimers();
    const { s, saves } = desktopStore();
    s().setConcurrency(8);
    s().setProxyMode("custom");
    s().setProxyUrl("127.0.0.1:7890");
    s().setProxyPassword("pw");
    s().setGpuUuids(["GPU-aaaaaaaa-0"]);
    await vi.advanceTimersByTimeAsync(499);
    expect(saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toHaveLength(1);
    expect(saves[0]).toMatchObject({ concurrency: 8, proxy_mode: "custom", proxy_url: "127.0.0.1:7890", proxy_password: "pw", gpuUuids: ["GPU-aaaaaaaa-0"] });
  });

  it("keep a copy of the GPU list, not the caller's array", () => {
    const { s } = desktopStore();
    const list = ["GPU-aaaaaaaa-0"];
    s().setGpuUuids(list);
    list.push("GPU-bbbbbbbb-1");
    expect(s().gpuUuids).toEqual(["GPU-aaaaaaaa-0"]);
  });
});

describe("restore and discard", () => {
  it("restoreDefaults sets exactly the defaults table", () => {
    const { s, store } = desktopStore();
    store.setState({ enginePort: 8080, concurrency: 9, hfToken: "x", proxyMode: "off", gpuUuids: ["GPU-aaaaaaaa-0"], autostart: true, lang: "en" });
    s().restoreDefaults();
    expect(s()).toMatchObject({ enginePort: 1919, concurrency: 4, hfToken: "", proxyMode: "system", gpuUuids: [], autostart: true, lang: "en" });
  });

  it("discardEngineChanges copies the applied engine settings back", () => {
    const { s } = desktopStore();
    s().setConcurrency(12);
    s().setExtraArgs("--x 1");
    s().setEnginePort(8080);
    s().discardEngineChanges();
    expect([s().concurrency, s().extraArgs, s().enginePort]).toEqual([4, "", 1919]);
  });
});

describe("restartEngine", () => {
  it("with a back end and a running model restarts that model", () => {
    const { s, store } = desktopStore();
    const startLoading = vi.fn();
    store.setState({ models: [model("a", "stopped"), model("b", "running")], startLoading } as never);
    s().setConcurrency(9);
    s().restartEngine();
    expect(startLoading).toHaveBeenCalledWith("b");
    expect(s().engineApplied.concurrency).toBe(4);
  });

  it("with a back end and nothing running only marks the settings applied", () => {
    const { s, store } = desktopStore();
    const startLoading = vi.fn();
    store.setState({ models: [model("a", "stopped")], startLoading } as never);
    s().setConcurrency(9);
    s().setGpuUuids(["GPU-aaaaaaaa-0"]);
    s().restartEngine();
    expect(startLoading).not.toHaveBeenCalled();
    expect(s().engineApplied).toMatchObject({ concurrency: 9, gpuUuids: ["GPU-aaaaaaaa-0"] });
    expect(s().engineRestartPct).toBeNull();
  });

  it("in mock mode simulates a three-second restart, ignoring a second request", () => {
    vi.useFakeTimers();
    const store = createAppStore();
    const s = () => store.getState();
    s().setConcurrency(7);
    s().restartEngine();
    expect(s().engineRestartPct).toBe(0);
    vi.advanceTimersByTime(1500);
    expect(s().engineRestartPct).toBe(50);
    s().restartEngine();
    expect(s().engineRestartPct).toBe(50);
    expect(s().engineApplied.concurrency).toBe(4);
    vi.advanceTimersByTime(DEFAULT_TIMINGS.restartSimTotalMs - 1500);
    expect(s().engineRestartPct).toBeNull();
    expect(s().engineApplied.concurrency).toBe(7);
  });
});

describe("mock-mode persistence", () => {
  it("keeps service settings and the login switch in browser storage across stores", async () => {
    const first = createAppStore().getState();
    first.setEnginePort(8080);
    first.setServerHost("0.0.0.0");
    first.setCorsOrigins("http://x");
    first.setExtraArgs("--a 1");
    first.setConcurrency(9);
    await first.toggleAutostart();
    const again = createAppStore().getState();
    expect([again.enginePort, again.serverHost, again.corsOrigins, again.extraArgs, again.autostart]).toEqual([8080, "0.0.0.0", "http://x", "--a 1", true]);
    // Only those few survive; the engine's applied values start equal, so nothing is dirty.
    expect(again.concurrency).toBe(4);
    expect(again.engineApplied.enginePort).toBe(8080);
    again.restoreDefaults();
    expect(createAppStore().getState().enginePort).toBe(1919);
  });
});

describe("toggleAutostart", () => {
  it.each([
    ["enable accepted", false, null, true, "plugin:autostart|enable"],
    ["disable accepted", true, null, false, "plugin:autostart|disable"],
    ["enable refused flips back", false, "no autostart dir", false, "plugin:autostart|enable"],
    ["disable refused flips back", true, "read-only", true, "plugin:autostart|disable"],
  ])("%s", async (_n, start, error, want, cmd) => {
    const plugin = () => {
      if (error) throw error;
      return null;
    };
    const { s, store, fake } = desktopStore({ "plugin:autostart|enable": plugin, "plugin:autostart|disable": plugin });
    store.setState({ autostart: start });
    await s().toggleAutostart();
    expect(s().autostart).toBe(want);
    expect(callsOf(fake, cmd)).toHaveLength(1);
  });
});

describe("applyModelsDir", () => {
  it("saves at once, then reads the directory in force and rescans", async () => {
    const order: string[] = [];
    const { s, store, saves } = desktopStore({
      models_dir_path: () => (order.push("path"), "/data/models"),
      scan_models: () => (order.push("scan"), []),
    });
    const merge = vi.fn();
    store.setState({ mergeScannedModels: merge } as never);
    await s().applyModelsDir("/data/models");
    expect(saves.map((d) => d.models_dir)).toEqual(["/data/models"]);
    expect(order).toEqual(["path", "scan"]);
    expect(s().modelsDir).toBe("/data/models");
    expect(merge).toHaveBeenCalledWith([]);
  });

  it("keeps the shown directory and models when the back end fails", async () => {
    const { s, store } = desktopStore({
      models_dir_path: () => {
        throw "no such dir";
      },
      scan_models: () => {
        throw "scan failed";
      },
    });
    const merge = vi.fn();
    store.setState({ modelsDir: "/old", mergeScannedModels: merge } as never);
    await s().applyModelsDir("/new");
    expect([s().modelsDir, s().modelsDirOverride]).toEqual(["/old", "/new"]);
    expect(merge).not.toHaveBeenCalled();
  });
});

describe("bench", () => {
  const UUIDS = ["GPU-aaaaaaaa-0", "GPU-bbbbbbbb-1"];

  it.each([
    ["one GPU, nothing chosen: no --gpu", [24], [], true, null],
    ["two GPUs, second chosen, --gpu supported", [24, 24], [UUIDS[1]], true, ["--gpu", UUIDS[1]]],
    ["two GPUs, engine without --gpu", [24, 24], [UUIDS[1]], false, null],
  ])("%s", async (_n, gpus, chosen, supported, args) => {
    const { s, store, fake } = desktopStore({ bench_bw: () => PROFILE, engine_gpu_arg_supported: () => supported });
    store.setState({ hw: snapshot(gpus as number[], 64, 0, UUIDS), gpuUuids: chosen as string[] });
    await s().runBench();
    expect(callsOf(fake, "bench_bw").map((c) => c.args)).toEqual([{ args }]);
    expect(s().benchProfile).toEqual(PROFILE);
  });

  it("shows progress while it runs and drops it after; one bench at a time", async () => {
    let finish: (p: BenchProfile) => void = () => undefined;
    const { s, fake } = desktopStore({ bench_bw: () => new Promise<BenchProfile>((ok) => (finish = ok)) });
    const run = s().runBench(["--quick"]);
    await vi.waitFor(() => expect(fake.handlers.get("bench-progress")?.size).toBe(1), { timeout: 10_000 });
    expect(s().benchRunning).toBe(true);
    fake.emit("bench-progress", { done: 2, total: 5, label: "dtype: nvfp4" });
    expect(s().benchProgress).toEqual({ done: 2, total: 5, label: "dtype: nvfp4" });
    await s().runBench();
    expect(callsOf(fake, "bench_bw")).toHaveLength(1);
    expect(callsOf(fake, "bench_bw")[0]!.args).toEqual({ args: ["--quick"] });
    finish(PROFILE);
    await run;
    expect([s().benchRunning, s().benchProgress, s().benchProfile]).toEqual([false, null, PROFILE]);
    expect(fake.handlers.get("bench-progress")?.size).toBe(0);
  });

  it("keeps the failure's message and the old profile", async () => {
    const { s, store } = desktopStore({
      bench_bw: () => {
        throw "qb bench bw exited with status 2";
      },
    });
    store.setState({ benchProfile: PROFILE, benchError: "old" });
    await s().runBench();
    expect([s().benchError, s().benchProfile, s().benchRunning]).toEqual(["qb bench bw exited with status 2", PROFILE, false]);
  });

  it("does nothing without a back end", async () => {
    const store = createAppStore();
    await store.getState().runBench();
    await store.getState().loadBenchProfile();
    expect([store.getState().benchRunning, store.getState().benchProfile]).toEqual([false, null]);
  });

  it("loadBenchProfile keeps the previous profile on failure", async () => {
    let fail = false;
    const { s } = desktopStore({
      bench_profile: () => {
        if (fail) throw "unreadable";
        return PROFILE;
      },
    });
    await s().loadBenchProfile();
    fail = true;
    await s().loadBenchProfile();
    expect(s().benchProfile).toEqual(PROFILE);
  });
});
