import { describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, freshPageEachTest } from "../../../tests/fakes";
import { createAppStore } from "../../app/createAppStore";
import { model as modelEntry, scannedModel } from "../../app/testing";
import type { AppStore } from "../../store/appState";
import type { ModelEntry } from "../../domain/library/modelList";
import type { ScannedModel } from "../../api/types";
import { EngineStopAccountingError } from "../../domain/engine/accounting";
import { checkRamPreflight, parsePortInUse } from "../../domain/engine/engineArgs";
import type { ModelEngineOps } from "./engineOps";
import { DEFAULT_TIMINGS } from "../../timings/timings";
import { snapshot } from "../../domain/hardware/testHw";
import { GIB } from "../../domain/units";

// A dense model of the folder.
const model = (id: string, over: Partial<ModelEntry> = {}): ModelEntry =>
  modelEntry(id, "stopped", { ctx: 0, path: `/models/${id}`, format: "qbw", moe: false, ...over });

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

interface Rig {
  store: AppStore;
  bridge: FakeBridge;
  ops: ModelEngineOps & { stops: boolean[]; args: unknown[]; logs: string[] };
}

function rig(
  answers: Record<string, (args?: object) => unknown> = {},
  models: ModelEntry[] = [model("a", { status: "running", uptime: "5m" }), model("b"), model("c")],
): Rig {
  const bridge = installFakeBridge({ engine_start: () => 4242, warmup_is_warmed: () => true, engine_gpu_arg_supported: () => true, ...answers });
  const store = createAppStore();
  const stops: boolean[] = [];
  const args: unknown[] = [];
  const logs: string[] = [];
  const ops = {
    stops,
    args,
    logs,
    stopEngineForLifecycle: vi.fn(async (force = false) => {
      stops.push(force);
    }),
    buildEngineArgs: vi.fn((o) => {
      args.push(o);
      return ["--moe-backend", o.moe ? "hybrid" : "off"];
    }),
    checkRamPreflight,
    parsePortInUse,
    retryEngineStart: vi.fn((start: () => Promise<number>) => start()) as ModelEngineOps["retryEngineStart"],
    waitForHw: () => store.getState().waitForHw(),
    waitForGpuProbe: () => store.getState().waitForGpuProbe(),
    runBench: vi.fn(async () => {}),
    pushServerLog: (_src: string, _level: string, text: string) => {
      logs.push(text);
    },
    engineAnswers: vi.fn(async () => true),
  };
  store.setState({ models, hw: snapshot([24], 64, 8), engineConn: "online", lang: "en" });
  store.getState().setModelEngine(ops);
  return { store, bridge, ops };
}

const statuses = (store: AppStore) => Object.fromEntries(store.getState().models.map((m) => [m.id, m.status]));

freshPageEachTest();

describe("startLoading with a back end", () => {
  it("stops the running engine first, then starts the model on the settings' port", async () => {
    const { store, bridge, ops } = rig();
    store.getState().startLoading("b");
    expect(statuses(store)).toEqual({ a: "stopped", b: "loading", c: "stopped" });
    expect(store.getState()).toMatchObject({ engineConn: "loading", restartGen: 1, restartPendingGen: 1, loadPct: 0, lastActiveId: "b" });
    await flush();
    expect(ops.stops).toEqual([false]);
    const start = bridge.calls.find((c) => c.cmd === "engine_start");
    expect(start?.args).toEqual({ modelPath: "/models/b", port: 1919, extraArgs: ["--moe-backend", "off"] });
    expect(store.getState()).toMatchObject({ enginePid: 4242, restartPendingGen: null, banner: null });
    expect(store.getState().engineApplied.enginePort).toBe(1919);
    expect(ops.logs).toContain("qb serve --model /models/b --port 1919 --moe-backend off");
    // Loaded is the engine bridge's call; the model stays loading until then.
    expect(statuses(store).b).toBe("loading");
  });

  it("brings the old model back when its engine did not stop, and says why", async () => {
    const { store, bridge, ops } = rig();
    ops.stopEngineForLifecycle = vi.fn(async () => {
      throw new EngineStopAccountingError("engine refused to stop", false);
    });
    store.getState().startLoading("b");
    await flush();
    expect(statuses(store)).toEqual({ a: "running", b: "stopped", c: "stopped" });
    expect(store.getState().models[0].uptime).toBe("5m");
    expect(store.getState().engineConn).toBe("online");
    expect(store.getState().errorModal).toEqual({
      title: "Unable to stop engine",
      message:
        "The current engine did not stop, so the new model was not started. Stop it from its model card, and force stop it if you have to.\n\nengine refused to stop",
    });
    expect(bridge.calls.some((c) => c.cmd === "engine_start")).toBe(false);
    expect(store.getState().restartPendingGen).toBeNull();
  });

  it("lets the newest start decide when two overlap", async () => {
    let failB: (e: unknown) => void = () => {};
    const { store, bridge } = rig({
      engine_start: (args) => ((args as { modelPath: string }).modelPath === "/models/b" ? new Promise((_, no) => (failB = no)) : 77),
    });
    store.getState().startLoading("b");
    await flush();
    store.getState().startLoading("c");
    expect(statuses(store)).toMatchObject({ b: "stopped", c: "loading" });
    await flush();
    failB("port-in-use:1919:1:x");
    await flush();
    expect(statuses(store)).toMatchObject({ b: "stopped", c: "loading" });
    expect(store.getState()).toMatchObject({ enginePid: 77, banner: null, restartGen: 2, restartPendingGen: null, engineConn: "loading" });
    expect(bridge.calls.filter((c) => c.cmd === "engine_start")).toHaveLength(2);
  });

  it.each([
    ["port-in-use:1919:4242:python3", "Port 1919 is in use by python3 (PID 4242). Close that program or change the engine port in Settings."],
    ["port-in-use:1919", "Port 1919 is already in use by another program. Change the engine port in Settings."],
    ["failed: port-in-use:1919:0:qb", "Port 1919 is already in use by another program. Change the engine port in Settings."],
    [
      "port-reserved: 1919",
      "Port 1919 is reserved by the system (on Windows usually the Hyper-V/WSL winnat excluded range). Change the engine port in Settings.",
    ],
    // The daemon's own request refused at another user's listener: the daemon's port and owner.
    [
      "daemon-unreachable: http://127.0.0.1:19000 (port-in-use:19000:0:another user's process (bob))",
      "Daemon port 19000 is in use by another user's process (bob), so this app sends it nothing. Change the daemon port in Settings › Service, then restart the app.",
    ],
    // The same after a relaunch that failed too: what the relaunch says is no part of the owner.
    [
      "daemon-unreachable: http://127.0.0.1:19000 (port-in-use:19000:0:another user's process (bob)); relaunch failed: 127.0.0.1:19000 is held by another user's process (bob)",
      "Daemon port 19000 is in use by another user's process (bob), so this app sends it nothing. Change the daemon port in Settings › Service, then restart the app.",
    ],
    ["model not found", null],
  ])("a start failing with %j shows the banner %j and stops the target", async (err, banner) => {
    const { store } = rig({
      engine_start: () => {
        throw err;
      },
    });
    store.getState().startLoading("b");
    await flush();
    expect(store.getState().banner).toBe(banner);
    expect(statuses(store)).toEqual({ a: "stopped", b: "stopped", c: "stopped" });
    expect(store.getState()).toMatchObject({ engineConn: "offline", restartPendingGen: null });
  });

  it("ends quietly when the load is cancelled while the old engine stops", async () => {
    const { store, bridge, ops } = rig();
    let release: () => void = () => {};
    ops.stopEngineForLifecycle = vi.fn(() => new Promise<void>((ok) => (release = ok)));
    store.getState().startLoading("b");
    store.setState({ models: store.getState().models.map((m) => (m.id === "b" ? { ...m, status: "stopped" } : m)) });
    release();
    await flush();
    expect(bridge.calls.some((c) => c.cmd === "engine_start")).toBe(false);
    expect(store.getState().restartPendingGen).toBeNull();
  });

  it("stops the engine that a cancelled load started after all", async () => {
    let started: (pid: number) => void = () => {};
    const { store, ops } = rig({ engine_start: () => new Promise((ok) => (started = ok)) });
    store.getState().startLoading("b");
    await flush();
    // The cancel's own stop comes before the engine exists, so it stops nothing.
    store.getState().cancelLoading("b");
    await flush();
    expect(statuses(store).b).toBe("stopped");
    expect(ops.stops).toEqual([false, false]);
    started(99);
    await flush();
    expect(ops.stops).toEqual([false, false, false]);
    expect(statuses(store).b).toBe("stopped");
    expect(store.getState()).toMatchObject({ engineConn: "offline", restartPendingGen: null, engineStopPending: false });
  });

  it("passes only the first selected GPU, and runs the bench for a MoE model without a profile", async () => {
    const { store, bridge, ops } = rig({}, [model("moe", { moe: true })]);
    store.setState({ hw: snapshot([24, 24], 64, 8), gpuUuids: ["GPU-1", "GPU-0"], engineGpuArgProbe: null, engineConn: "offline" });
    store.getState().startLoading("moe");
    await flush();
    expect(bridge.calls.some((c) => c.cmd === "engine_gpu_arg_supported")).toBe(true);
    expect(ops.runBench).toHaveBeenCalledTimes(1);
    expect(ops.args[0]).toMatchObject({ moe: true, gpuUuids: ["GPU-1"] });
    expect(store.getState().engineApplied.gpuUuids).toEqual(["GPU-1"]);
  });

  it("never benches a dense model, nor a MoE one whose profile is of this GPU", async () => {
    const dense = rig({}, [model("d", { moe: false })]);
    dense.store.getState().startLoading("d");
    await flush();
    expect(dense.ops.runBench).not.toHaveBeenCalled();
    const moe = rig({}, [model("m", { moe: true })]);
    moe.store.setState({ benchProfile: { gpu: "x", uuid: "gpu-0", cpuStreamGbs: 1, pcieH2dGbs: 1, threshold: 1, recs: [] } });
    moe.store.getState().startLoading("m");
    await flush();
    expect(moe.ops.runBench).not.toHaveBeenCalled();
  });

  it("asks before a raw model is started", () => {
    const { store } = rig({}, [model("raw", { format: "safetensors", convertible: true, size: 12.2 })]);
    store.getState().startLoading("raw");
    expect(store.getState().pendingConvertGate).toEqual({ modelId: "raw", needGb: 13 });
    expect(statuses(store).raw).toBe("stopped");
  });
});

describe("RAM preflight", () => {
  it.each([
    [
      "experts above free RAM",
      { moe: true, fit: { resident_gb: 1, experts_gb: 60, expert_layer_gb: 1, kv_4k_gb: 0 } },
      { needGb: 62, freeGb: 56, dense: false },
    ],
    ["size above free RAM without a footprint", { moe: true, size: 80 }, { needGb: 82, freeGb: 56, dense: false }],
    ["a dense model with too little RAM for the engine", { moe: false }, { needGb: 2, freeGb: 1, dense: true }],
  ])("%s asks first", (_n, over, want) => {
    const { store } = rig({}, [model("x", over)]);
    if (want.dense) store.setState({ hw: snapshot([24], 64, 63) });
    store.getState().startLoading("x");
    expect(store.getState().pendingLoad).toEqual({ modelId: "x", ...want });
    expect(statuses(store).x).toBe("stopped");
  });

  it("counts the running engine's RAM as free, passes without a snapshot, and loads anyway on confirm", async () => {
    const { store, bridge } = rig({}, [model("run", { status: "running" }), model("x", { moe: true, size: 60 })]);
    store.setState({ hw: { ...snapshot([24], 64, 8), app: { ramBytes: 10 * GIB, vramBytes: 0 } } });
    store.getState().startLoading("x");
    expect(store.getState().pendingLoad).toBeNull();
    expect(checkRamPreflight(500, null, 0)).toMatchObject({ ok: true, freeGb: Infinity });
    const again = rig({}, [model("y", { moe: true, size: 200 })]);
    again.store.getState().startLoading("y");
    expect(again.store.getState().pendingLoad?.modelId).toBe("y");
    again.store.getState().confirmPendingLoad();
    expect(again.store.getState().pendingLoad).toBeNull();
    expect(statuses(again.store).y).toBe("loading");
    await flush();
    expect(again.bridge.calls.some((c) => c.cmd === "engine_start")).toBe(true);
    void bridge;
  });
});

describe("stopModel", () => {
  it("stops the engine and clears the run state", async () => {
    const { store, ops } = rig();
    await store.getState().stopModel("a");
    expect(ops.stops).toEqual([false]);
    expect(statuses(store).a).toBe("stopped");
    expect(store.getState()).toMatchObject({ engineConn: "offline", engineStopPending: false, engineStats: null });
  });

  it("asks before forcing a stop that could not seal the usage, and forces on confirm", async () => {
    const { store, ops } = rig();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    ops.stopEngineForLifecycle = vi.fn(async (force = false) => {
      ops.stops.push(force);
      if (!force) throw new EngineStopAccountingError("engine stop failed before shutdown: timeout", false);
    });
    await store.getState().stopModel("a");
    const ask = store.getState().confirm!;
    expect([ask.title, ask.confirmLabel, ask.dismissLabel]).toEqual(["Force stop engine?", "Force stop", "Keep running"]);
    expect(ask.body).toContain("The engine could not seal final usage: engine stop failed before shutdown: timeout");
    expect(statuses(store).a).toBe("running");
    expect(store.getState().engineStopPending).toBe(false);
    ask.onConfirm();
    await flush();
    expect(ops.stops).toEqual([false, true]);
    expect(statuses(store).a).toBe("stopped");
    expect(err).toHaveBeenCalledWith("engine stop accounting transaction failed", expect.any(String));
    err.mockRestore();
  });

  it("reports a stop that failed after the engine went, and marks the model stopped", async () => {
    const { store, ops } = rig();
    vi.spyOn(console, "error").mockImplementation(() => {});
    ops.stopEngineForLifecycle = vi.fn(async () => {
      throw new EngineStopAccountingError("engine stopped but final usage persistence failed: disk", true);
    });
    await store.getState().stopModel("a");
    expect(store.getState().errorModal?.title).toBe("Unable to stop engine");
    expect(statuses(store).a).toBe("stopped");
    ops.stopEngineForLifecycle = vi.fn(async () => {
      throw new Error("boom");
    });
    store.setState({ models: [model("a", { status: "running" })], errorModal: null });
    await store.getState().stopModel("a");
    expect(store.getState().errorModal).toEqual({ title: "Unable to stop engine", message: "boom" });
    expect(statuses(store).a).toBe("running");
  });

  // The daemon's death takes its engine along: a stop then has nothing to stop, unless the engine
  // still answers (a daemon that is merely unreachable leaves the error to the user).
  it.each<[string, string, boolean, "stopped" | "running", string | null]>([
    ["daemon and engine gone: cleared, with the banner", "daemon-unreachable: http://127.0.0.1:19000 (refused)", false, "stopped", null],
    ["the accounting stop's wrapping of it", "engine stop failed before shutdown: daemon-unreachable: http://x (refused)", false, "stopped", null],
    ["daemon gone but the engine still answers", "daemon-unreachable: http://127.0.0.1:19000 (refused)", true, "running", "Unable to stop engine"],
    ["another failure, the engine silent", "daemon 500: boom", false, "running", "Unable to stop engine"],
  ])("a stop that fails: %s", async (_what, message, answers, status, dialog) => {
    const { store, ops } = rig();
    vi.spyOn(console, "error").mockImplementation(() => {});
    ops.stopEngineForLifecycle = vi.fn(async () => {
      throw new Error(message);
    });
    ops.engineAnswers = vi.fn(async () => answers);
    store.setState({ engineStats: { instance_id: "x" } });
    await store.getState().stopModel("a");
    expect(statuses(store).a).toBe(status);
    expect(store.getState().errorModal?.title ?? null).toBe(dialog);
    expect(store.getState().engineStopPending).toBe(false);
    const gone = status === "stopped";
    expect(store.getState()).toMatchObject({ daemonUnreachable: gone, ...(gone ? { engineConn: "offline", engineStats: null } : {}) });
    expect(store.getState().banner).toBe(
      gone ? "The engine daemon stopped answering, so the engine is stopped. Start a model to launch the daemon again." : null,
    );
  });

  it("a start after the daemon died goes on to the engine start, which launches the daemon again", async () => {
    const { store, bridge, ops } = rig();
    ops.stopEngineForLifecycle = vi.fn(async () => {
      throw new Error("daemon-unreachable: http://127.0.0.1:19000 (refused)");
    });
    ops.engineAnswers = vi.fn(async () => false);
    store.setState({ daemonUnreachable: true });
    store.getState().startLoading("b");
    await flush();
    expect(bridge.calls.some((c) => c.cmd === "engine_start")).toBe(true);
    expect(store.getState()).toMatchObject({ enginePid: 4242, daemonUnreachable: false, restartPendingGen: null });
    expect(statuses(store).b).toBe("loading");
    expect(store.getState().errorModal).toBeNull();
  });

  it("toggleRun picks stop, cancel or start by status", async () => {
    const { store, ops } = rig();
    store.getState().toggleRun("a");
    await flush();
    expect(ops.stops).toEqual([false]);
    store.getState().toggleRun("b");
    expect(statuses(store).b).toBe("loading");
  });
});

describe("a model running when the models folder changes", () => {
  const elsewhere = (id: string): ScannedModel => scannedModel(id, { path: `/other/${id}`, quant: "NVFP4", sizeBytes: 10 * GIB, moe: false });

  const afterFolderChange = () => {
    const r = rig();
    r.store.getState().mergeScannedModels([elsewhere("n")]);
    return r;
  };

  it("stays listed as running, and Stop reaches the engine", async () => {
    const { store, ops } = afterFolderChange();
    expect(statuses(store)).toEqual({ a: "running", n: "stopped" });
    store.getState().toggleRun("a");
    await flush();
    expect(ops.stops).toEqual([false]);
  });

  it.each<[string, (r: Rig) => Promise<void> | void]>([
    ["its Stop", (r) => r.store.getState().stopModel("a")],
    ["a start of the new folder's model", (r) => r.store.getState().startLoading("n", true, true)],
    ["the daemon's death", (r) => r.store.getState().markDaemonGone()],
  ])("goes once it stops, through %s", async (_how, act) => {
    const r = afterFolderChange();
    await act(r);
    await flush();
    expect(Object.keys(statuses(r.store))).toEqual(["n"]);
  });

  it("comes back running when a start of another model could not stop its engine", async () => {
    const { store, ops } = afterFolderChange();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    ops.stopEngineForLifecycle = vi.fn(async () => {
      throw new EngineStopAccountingError("engine refused to stop", false);
    });
    store.getState().startLoading("n", true, true);
    await flush();
    expect(statuses(store)).toEqual({ n: "stopped", a: "running" });
    expect(store.getState().models.find((m) => m.id === "a")).toMatchObject({ outsideFolder: true, uptime: "5m" });
  });

  it("stays while a stop fails", async () => {
    const { store, ops } = afterFolderChange();
    vi.spyOn(console, "error").mockImplementation(() => {});
    ops.stopEngineForLifecycle = vi.fn(async () => {
      throw new Error("boom");
    });
    await store.getState().stopModel("a");
    expect(statuses(store)).toEqual({ a: "running", n: "stopped" });
  });
});

describe("wired to the engine side", () => {
  it("stops through the accounting stop and starts with the engine's own arguments", async () => {
    const bridge = installFakeBridge({
      engine_stop: () => ({ stopped: true, already: false, accounting: null }),
      engine_start: () => 99,
      warmup_is_warmed: () => true,
      save_usage: () => null,
      accounting_pending: () => ({ receipts: [] }),
      load_usage: () => null,
      accounting_ack: () => null,
    });
    // No engine answers its statistics here.
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => Promise.reject(new TypeError("connection refused"))),
    );
    const store = createAppStore();
    store.setState({
      models: [model("a", { status: "running" }), model("b", { moe: true })],
      hw: snapshot([24], 64, 8),
      engineConn: "online",
      benchProfile: { gpu: "NVIDIA GeForce RTX 4090", uuid: "GPU-0", cpuStreamGbs: 1, pcieH2dGbs: 1, threshold: 1, recs: [] },
    });
    // The bridge loads the ledger at start-up; the final accounting needs it.
    await store.getState().engineRuntime.accounting.loadUsageLedger();
    store.getState().startLoading("b");
    await vi.waitFor(() => expect(store.getState().enginePid).toBe(99), { timeout: 4000 });
    vi.unstubAllGlobals();
    const cmds = bridge.calls.map((c) => c.cmd);
    expect(cmds.indexOf("engine_stop")).toBeGreaterThanOrEqual(0);
    expect(cmds.indexOf("engine_stop")).toBeLessThan(cmds.indexOf("engine_start"));
    const start = bridge.calls.find((c) => c.cmd === "engine_start")!.args as { modelPath: string; port: number; extraArgs: string[] };
    expect([start.modelPath, start.port]).toEqual(["/models/b", 1919]);
    expect(start.extraArgs.slice(0, 2)).toEqual(["--moe-backend", "auto"]);
    expect(store.getState().serverLogs.at(-1)).toMatchObject({ src: "cmd", level: "INFO", start: true });
    expect(store.getState().serverLogs.at(-1)?.text).toMatch(/^qb serve --model \/models\/b --port 1919 --moe-backend auto/);
  });
});

describe("mock preview", () => {
  it("simulates a ten-second load, stopping the running model", () => {
    vi.useFakeTimers();
    const store = createAppStore();
    store.getState().startLoading("gemma4");
    expect(statuses(store)).toMatchObject({ qwen36: "stopped", gemma4: "loading" });
    expect(localStorage.getItem("qds-last-model")).toBe("gemma4");
    vi.advanceTimersByTime(5000);
    expect(Math.round(store.getState().loadPct)).toBe(50);
    expect(store.getState().loadSample?.phase).toBe("expert_banks");
    vi.advanceTimersByTime(DEFAULT_TIMINGS.mockLoadMs - 5000);
    expect(statuses(store).gemma4).toBe("running");
    expect(store.getState().models.find((m) => m.id === "gemma4")?.uptime).toBe("just-now");
  });

  it("cancels a simulated load and stops a model at once", () => {
    vi.useFakeTimers();
    const store = createAppStore();
    store.getState().startLoading("gemma4");
    store.getState().toggleRun("gemma4");
    vi.advanceTimersByTime(DEFAULT_TIMINGS.mockLoadMs);
    expect(statuses(store).gemma4).toBe("stopped");
    void store.getState().stopModel("qwen36");
    expect(statuses(store).qwen36).toBe("stopped");
  });

  it("asks about RAM for the 284 GiB demo model on simulated hardware", () => {
    const store = createAppStore();
    store.setState({ hw: snapshot([24], 64, 11.5) });
    store.getState().startLoading("deepseek4");
    expect(store.getState().pendingLoad).toMatchObject({ modelId: "deepseek4", needGb: 286, dense: false });
  });
});
