// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountingReceipt, ScannedModel } from "../../api/types";
import type { ModelEntry } from "../library/modelList";
import { BRIDGE_SLOT } from "./bridge";
import { startPage } from "../../app/startup";
import type { StatsAnswer } from "./engineApi";
import { fakeApi, fakeEngine, fakeEvents, makeStore, model, scannedModel } from "../../app/testing";
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";
import { snapshot } from "../hardware/testHw";
import { createAppDeps } from "../../app/createAppStore";
import type { AppDeps } from "../../store/appState";
import { startupPhases } from "../../store/startup";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const ready = (over: Record<string, unknown> = {}) => ({ status: "ok", instance_id: "A", version: "0.2.0", ...over });
const stats = (p: number, c: number, instance = "A", id = "M"): StatsAnswer => ({
  model: { id },
  instance_id: instance,
  uptime_s: 5,
  requests: { prompt_tokens_total: p, completion_tokens_total: c },
});
const receipt = (id: string, p: number, c: number, instance = "A"): AccountingReceipt => ({
  receiptId: id,
  modelId: "M",
  instanceId: instance,
  promptTokensTotal: p,
  completionTokensTotal: c,
  uptimeS: 9,
});

const onDisk = (m: ModelEntry): ScannedModel =>
  scannedModel(m.id, { name: m.name, path: m.path ?? "", quant: m.quant, ctx: m.ctx, sizeBytes: m.size * 2 ** 30 });

function boot(
  opts: {
    models?: ModelEntry[];
    mode?: "desktop" | "http" | "mock";
    apiOver?: Parameters<typeof fakeApi>[0];
    slot?: Record<string, unknown>;
    timings?: Partial<Timings>;
    firstFrame?: (ready: Promise<void>) => void;
  } = {},
) {
  const { api, state } = fakeApi(opts.apiOver);
  // The library merges each scan into its list: the fixture's models are the ones on disk.
  if (!opts.apiOver || !("scanModels" in opts.apiOver)) api.scanModels.mockImplementation(async () => (opts.models ?? []).map(onDisk));
  const engine = fakeEngine({ "/health": () => ready() });
  const store = makeStore(api, { fetcher: engine.fetcher, models: opts.models ?? [], hasBackend: opts.mode !== "mock" });
  const ev = fakeEvents();
  const log = { warn: vi.fn(), error: vi.fn() };
  const order: string[] = [];
  const slot = opts.slot ?? {};
  store.setState({
    hydrateSettings: async () => {
      order.push("settings");
      return {};
    },
  });
  const deps = createAppDeps();
  const phases = startupPhases(store, { ...deps, api: api as unknown as AppDeps["api"], runtime: { ...deps.runtime, mode: opts.mode ?? "desktop" } });
  const start = () =>
    startPage({
      store,
      api,
      events: ev.events,
      mode: opts.mode ?? "desktop",
      fetcher: engine.fetcher,
      // The features' own start-up steps, as the app runs them, in a page of the bridge's mode.
      phases: (phase, life) => {
        order.push(phase);
        return phases(phase, life);
      },
      slot,
      log,
      firstFrame: opts.firstFrame,
      ...(opts.timings ? { timings: { ...DEFAULT_TIMINGS, ...opts.timings } } : {}),
    });
  return { api, state, engine, store, ev, log, order, slot, start };
}
const settle = () => vi.advanceTimersByTimeAsync(0);
const st = (t: ReturnType<typeof boot>) => t.store.getState();

describe("start-up", () => {
  it("loads the settings, then the ledger, replays receipts, and only then polls the engine", async () => {
    const t = boot();
    t.state.file = JSON.stringify({ version: 2, cursor: null, models: { M: { in: 5, out: 1 } }, appliedReceiptIds: [] });
    t.state.pending = [receipt("r0", 10, 2, "old")];
    const b = t.start();
    await b.ready;
    await settle();
    expect(t.order).toEqual(["beforePaint", "settings", "settingsApplied", "engineReady", "documentsRead"]);
    const at = (f: { mock: { invocationCallOrder: number[] } }) => f.mock.invocationCallOrder[0];
    // The scan goes out before any other start-up command, the features' own among them.
    const asked = Object.values(t.api).flatMap((f) => f.mock.invocationCallOrder);
    expect(at(t.api.scanModels)).toBe(Math.min(...asked));
    expect(at(t.api.engineInstallStatus)).toBeLessThan(at(t.api.loadUsage));
    expect(at(t.api.engineVersion)).toBeLessThan(at(t.api.loadUsage));
    expect(at(t.api.loadUsage)).toBeLessThan(at(t.api.accountingPending));
    expect(st(t).usage.byModel.M).toEqual({ in: 15, out: 3 });
    expect(t.state.acked).toEqual(["r0"]);
    expect(t.engine.hits[0]).toBe("/health");
    expect(st(t).engineVersion).toBe("0.2.0");
    expect(st(t).engineBackend?.kind).toBe("daemon");
    expect(st(t).modelsDir).toBe("/models");
    b.dispose();
  });

  // [which answers first, whether the scan fails]: the first frame has the folder's models whatever the order.
  it.each([
    ["the settings, then the scan", false],
    ["the scan, then the settings", false],
    ["the settings, then a scan that fails", true],
  ])("lets the first render go once the scan's models are in the store: %s", async (order, fails) => {
    let scanned = (_list: ScannedModel[]) => {};
    let failScan = () => {};
    let settled = false;
    const seen: number[] = [];
    const t = boot({
      apiOver: {
        scanModels: () =>
          new Promise<ScannedModel[]>((ok, no) => {
            scanned = ok;
            failScan = () => no(new Error("unreadable folder"));
          }),
      },
      firstFrame: (ready) =>
        void ready.then(() => {
          settled = true;
          seen.push(t.store.getState().models.filter((m) => m.id.startsWith("Disk")).length);
        }),
    });
    let settings = () => {};
    t.store.setState({ hydrateSettings: () => new Promise((ok) => (settings = () => ok({}))) });
    const b = t.start();
    const scan = () => (fails ? failScan() : scanned([scannedModel("Disk-A"), scannedModel("Disk-B")]));
    if (order.startsWith("the scan")) scan();
    else settings();
    await settle();
    expect(settled).toBe(false);
    if (order.startsWith("the scan")) settings();
    else scan();
    await settle();
    expect(seen).toEqual([fails ? 0 : 2]);
    await b.ready;
    b.dispose();
  });

  it("marks the model the engine already runs as loading, then online with the first stats", async () => {
    const t = boot({
      apiOver: {
        scanModels: async () => [scannedModel("M", { quant: "NVFP4", ctx: 4096, moe: true })],
        engineStatus: async () => ({ running: true, pid: 7, modelPath: "/models/M", uptimeS: 3 }),
      },
    });
    t.engine.routes["/health"] = () => ({ status: "loading", phase: "weights", progress: { done_bytes: 1, total_bytes: 4 } });
    const b = t.start();
    await b.ready;
    await settle();
    expect(st(t).models[0]).toMatchObject({ id: "M", status: "loading", loadProgress: 25 });
    expect(st(t)).toMatchObject({ engineConn: "loading", enginePhase: "weights", loadSample: { phase: "weights", doneBytes: 1, totalBytes: 4 } });
    t.engine.routes["/health"] = () => ready();
    t.engine.routes["/v1/stats"] = () => stats(40, 4);
    t.engine.routes["/v1/cache/status"] = () => ({ geometry: { num_pages: 10, page_size: 16 } });
    // The first statistics carry the engine's uptime, which the model shows from then on.
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(t).models[0]).toMatchObject({ status: "running", uptime: "5s", loadProgress: undefined });
    expect(st(t).engineConn).toBe("online");
    expect(t.api.warmupMark).toHaveBeenCalledWith("M");
    // The first online poll runs the statistics and the cache ticks at once.
    expect(st(t).usage.byModel.M).toEqual({ in: 40, out: 4 });
    expect(st(t).cacheGeometry).toEqual({ num_pages: 10, page_size: 16 });
    b.dispose();
  });

  it.each(["beforePaint", "settingsApplied", "engineReady"] as const)(
    "a feature's %s step that throws is logged by name; the ledger, the replay, the pollers and the later phases still run",
    async (phase) => {
      const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
      const t = boot();
      t.state.pending = [receipt("r0", 10, 2, "old")];
      const broken = {
        name: `broken.${phase}`,
        phase,
        run: () => {
          throw new Error("boom");
        },
      };
      t.store.setState((s) => ({ startupReactions: [broken, ...s.startupReactions] }));
      const b = t.start();
      await b.ready;
      await settle();
      expect(t.order).toEqual(["beforePaint", "settings", "settingsApplied", "engineReady", "documentsRead"]);
      expect(error).toHaveBeenCalledWith(`start-up step broken.${phase} failed`, expect.objectContaining({ message: "boom" }));
      expect(t.api.loadUsage).toHaveBeenCalled();
      expect(st(t).usage.byModel.M).toEqual({ in: 10, out: 2 });
      expect(t.engine.hits).toContain("/health");
      expect(st(t).engineConn).toBe("online");
      b.dispose();
      error.mockRestore();
    },
  );

  // The folder in force may no longer hold the model the engine serves (it was changed before a
  // reload): the page still lists it, running, so it can be stopped.
  it.each<[string, { running: boolean; modelPath?: string }]>([
    ["the engine's status names its path", { running: true, modelPath: "/old/M" }],
    ["only the statistics name it", { running: false }],
  ])("lists a served model the folder does not hold when %s", async (_how, status) => {
    const t = boot({ models: [model("N", "stopped", { path: "/new/N" })], apiOver: { engineStatus: async () => status } });
    t.engine.routes["/health"] = () => ready();
    t.engine.routes["/v1/stats"] = () => stats(40, 4);
    const b = t.start();
    await b.ready;
    await settle();
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(t).models.map((m) => [m.id, m.status, m.path, !!m.outsideFolder])).toEqual([
      ["N", "stopped", "/new/N", false],
      ["M", "running", status.modelPath, true],
    ]);
    b.dispose();
  });

  it("in mock mode runs the timers without any back-end call and replays no receipts", async () => {
    const t = boot({ mode: "mock" });
    const b = t.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.order).toEqual(["beforePaint", "engineReady", "documentsRead"]);
    expect(t.api.loadUsage).not.toHaveBeenCalled();
    expect(t.api.accountingPending).not.toHaveBeenCalled();
    expect(st(t).engineConn).toBe("online");
    b.dispose();
  });

  it("in mock mode an engine silent past the daemon's grace asks the back end nothing", async () => {
    const t = boot({ mode: "mock", models: [model("M", "running")] });
    t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    const b = t.start();
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.daemonGraceMs * 3);
    const asked = Object.entries(t.api).filter(([, f]) => f.mock.calls.length > 0);
    expect(asked.map(([name]) => name)).toEqual([]);
    expect(st(t).daemonUnreachable).toBe(false);
    b.dispose();
  });
});

describe("replacing a bridge", () => {
  it("a newer bridge ends every timer and subscription of the older one, even one that resolves late", async () => {
    const t = boot();
    t.ev.holdSubscriptions();
    const first = t.start();
    await first.ready;
    await settle();
    const hitsBefore = t.engine.hits.length;
    const second = t.start();
    expect(t.slot[BRIDGE_SLOT]).toBe(second);
    t.ev.release(); // the first bridge's subscriptions arrive now, and its own too
    await settle();
    await second.ready;
    await vi.advanceTimersByTimeAsync(2000);
    // Only the second bridge polls: one health request at start plus one per period.
    const polls = t.engine.hits.slice(hitsBefore).filter((h) => h === "/health").length;
    expect(polls).toBe(2);
    // Each event has the second bridge's subscription alone.
    expect(t.ev.count("engine-log")).toBe(1);
    second.dispose();
    expect(t.ev.count("engine-log")).toBe(0);
    expect(t.slot[BRIDGE_SLOT]).toBeUndefined();
  });
});

describe("connection and accounting", () => {
  async function online(models: ModelEntry[] = [model("M", "running")]) {
    const t = boot({ models });
    t.engine.routes["/v1/stats"] = () => stats(100, 10);
    const b = t.start();
    await b.ready;
    await settle();
    expect(st(t).engineConn).toBe("online");
    return { t, b };
  }

  it("a failed poll while loading keeps loading; while online goes offline and replays once", async () => {
    const t = boot({ models: [model("M", "loading")] });
    t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    st(t).setEngineConn("loading");
    const b = t.start();
    await b.ready;
    await settle();
    expect(st(t).engineConn).toBe("loading");
    b.dispose();

    const o = await online();
    const pendingCalls = () => o.t.api.accountingPending.mock.calls.length;
    const before = pendingCalls();
    o.t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(o.t)).toMatchObject({ engineConn: "offline", engineStats: null });
    expect(pendingCalls()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(pendingCalls()).toBe(before + 1);
    o.b.dispose();
  });

  // Polls every 2 s; the grace is 6 s. Only a daemon that does not answer either stops the rows.
  it.each<[string, () => Promise<unknown>, "running" | "stopped"]>([
    [
      "the daemon unreachable too: stopped, unreachable, with the banner",
      async () => Promise.reject(new Error("daemon-unreachable: http://127.0.0.1:19000 (refused)")),
      "stopped",
    ],
    ["the daemon answering: the row is left alone", async () => ({ receipts: [] }), "running"],
    ["the daemon failing otherwise: the row is left alone", async () => Promise.reject(new Error("daemon 500: x")), "running"],
  ])("an engine silent past the grace, %s", async (_what, pending, status) => {
    const o = await online();
    o.t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    o.t.api.accountingPending.mockImplementation(pending as never);
    await vi.advanceTimersByTimeAsync(4000);
    expect(st(o.t).models[0].status).toBe("running");
    expect(st(o.t).daemonUnreachable).toBe(false);
    await vi.advanceTimersByTimeAsync(4000);
    await settle();
    expect(st(o.t).models[0].status).toBe(status);
    const gone = status === "stopped";
    expect(st(o.t)).toMatchObject({ daemonUnreachable: gone, engineConn: "offline", engineStats: null });
    expect(st(o.t).banner !== null).toBe(gone);
    o.t.engine.routes["/health"] = () => ({ status: "ok" });
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(st(o.t).daemonUnreachable).toBe(false);
    o.b.dispose();
  });

  // The tray's "Stop daemon & engine": the request, the receipt, then the engine and the daemon
  // go. Whoever sees it first, the row stops and the chip shows the daemon gone; only a stop
  // nobody asked for raises the banner and the error dialog stays shut either way.
  it.each<[string, boolean, { code: number | null } | null, boolean]>([
    ["asked from the tray, the engine's exit first", true, { code: 0 }, false],
    ["asked from the tray, the back end's exit watcher giving up first", true, { code: null }, false],
    ["asked from the tray, the page's health grace first", true, null, false],
    ["not asked, the back end's exit watcher giving up first", false, { code: null }, true],
    ["not asked, the page's health grace first", false, null, true],
  ])("a daemon that ends, %s", async (_what, asked, exit, banner) => {
    const o = await online();
    o.t.api.accountingPending.mockImplementation(async () => Promise.reject(new Error("daemon-unreachable: http://127.0.0.1:19000 (refused)")));
    if (asked) {
      o.t.ev.emit("daemon-stop-requested", { by: "tray" });
      o.t.ev.emit("accounting-receipt", receipt("tray", 100, 10));
    }
    o.t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    if (exit) o.t.ev.emit("engine-exit", exit);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.daemonGraceMs + 4000);
    await settle();
    expect(st(o.t).models[0].status).toBe("stopped");
    expect(st(o.t)).toMatchObject({ daemonUnreachable: true, engineConn: "offline", oomAlert: null });
    expect(st(o.t).banner !== null).toBe(banner);
    expect(
      st(o.t)
        .serverLogs.filter((l) => l.src === "app")
        .map((l) => l.level),
    ).toEqual([banner ? "ERROR" : "INFO"]);
    o.b.dispose();
  });

  it("a tray stop that failed, or a start after it, makes the daemon's end a fault again", async () => {
    for (const after of ["lifecycle error", "start"] as const) {
      const o = await online();
      o.t.ev.emit("daemon-stop-requested", { by: "tray" });
      expect(st(o.t).daemonStopAsked).toBe(true);
      if (after === "lifecycle error") o.t.ev.emit("engine-lifecycle-error", "engine stop cancelled to preserve accounting: daemon 500: x");
      else {
        o.t.store.setState({ restartPendingGen: 7 });
        o.t.store.setState({ restartPendingGen: null });
      }
      expect(st(o.t).daemonStopAsked).toBe(false);
      o.t.api.accountingPending.mockImplementation(async () => Promise.reject(new Error("daemon-unreachable: x")));
      o.t.engine.routes["/health"] = () => {
        throw new TypeError("refused");
      };
      await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.daemonGraceMs + 4000);
      expect(st(o.t).banner).not.toBeNull();
      o.b.dispose();
    }
  });

  it("a replay that fails during the outage is tried again at the next failed poll", async () => {
    const o = await online();
    o.t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    o.t.api.accountingPending.mockRejectedValueOnce(new Error("daemon-unreachable: x"));
    const before = o.t.api.accountingPending.mock.calls.length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(o.t.log.warn).toHaveBeenCalledWith("usage: offline accounting replay failed");
    await vi.advanceTimersByTimeAsync(2000);
    expect(o.t.api.accountingPending.mock.calls.length).toBe(before + 2);
    o.b.dispose();
  });

  it("counts live samples once, folds the crash receipt beyond them once, and a new instance in full", async () => {
    const o = await online();
    let totals = [100, 10];
    o.t.engine.routes["/v1/stats"] = () => stats(totals[0], totals[1]);
    await vi.advanceTimersByTimeAsync(1000);
    totals = [150, 30];
    await vi.advanceTimersByTimeAsync(3000);
    expect(st(o.t).usage.byModel.M).toEqual({ in: 150, out: 30 });
    // The engine dies: the daemon broadcasts its receipt, and lists it as pending until acked.
    o.t.state.pending = [receipt("crash", 160, 35)];
    o.t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    o.t.ev.emit("accounting-receipt", receipt("crash", 160, 35));
    await vi.advanceTimersByTimeAsync(4000);
    expect(st(o.t).usage.byModel.M).toEqual({ in: 160, out: 35 });
    expect(JSON.parse(o.t.state.file!).models.M).toEqual({ in: 160, out: 35 });
    expect(o.t.state.acked).toEqual(["crash"]);
    // A restarted engine (new instance) counts from zero.
    o.t.engine.routes["/health"] = () => ready({ instance_id: "B" });
    o.t.engine.routes["/v1/stats"] = () => stats(20, 5, "B");
    await vi.advanceTimersByTimeAsync(3000);
    expect(st(o.t).usage.byModel.M).toEqual({ in: 180, out: 40 });
    o.b.dispose();
  });

  // A run stopped through the failure dialog's Close, a second run with two chats, then its crash
  // (exit 3). The first run's receipt reaches the page late (its stop answered without one), and
  // the outage's replay and the exit's replay take turns: each run still counts what it served.
  it("counts a crashed run once when an older run's receipt comes late and the replays interleave", async () => {
    const t = boot({ models: [model("M", "running")] });
    let served = { instance: "A", p: 0, c: 0 };
    t.engine.routes["/v1/stats"] = () => stats(served.p, served.c, served.instance);
    const b = t.start();
    await b.ready;
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(st(t).engineConn).toBe("online");
    // The first run fails: the dialog's Close stops it; the daemon had ended it, so no receipt.
    t.engine.routes["/health"] = () => ({ status: "error", message: "CUDA failure", instance_id: "A" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(t).oomAlert).toMatchObject({ kind: "engine", modelId: "M" });
    t.api.engineStop.mockResolvedValueOnce({ stopped: false, already: true, accounting: null });
    st(t).dismissOom();
    await st(t).stopModel("M");
    // Started again (as the start's answer leaves it): the second run serves two chats.
    t.engine.routes["/health"] = () => ready({ instance_id: "B" });
    served = { instance: "B", p: 0, c: 0 };
    t.store.setState((s) => ({ models: s.models.map((m) => ({ ...m, status: "loading" as const })) }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(t).models[0].status).toBe("running");
    served = { instance: "B", p: 8, c: 24 };
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(t).usage.byModel.M).toEqual({ in: 8, out: 24 });
    // The crash: every listing of pending receipts waits until the test answers it.
    const held: ((r: { receipts: AccountingReceipt[] }) => void)[] = [];
    t.api.accountingPending.mockImplementation(() => new Promise((ok) => held.push(ok)));
    t.engine.routes["/health"] = () => {
      throw new TypeError("refused");
    };
    await vi.advanceTimersByTimeAsync(2000);
    t.ev.emit("engine-exit", { code: 3 });
    await settle();
    const late = receipt("first-run", 0, 0, "A");
    const crash = receipt("crash", 8, 24, "B");
    // The outage's replay, before the crash's receipt was sealed, finds the first run's only; the
    // exit's replay then finds both; the daemon-gone check may ask as well.
    held.shift()!({ receipts: [late] });
    await settle();
    while (held.length > 0) {
      held.shift()!({ receipts: [late, crash].filter((r) => !t.state.acked.includes(r.receiptId)) });
      await settle();
    }
    await vi.advanceTimersByTimeAsync(8000);
    while (held.length > 0) {
      held.shift()!({ receipts: [] });
      await settle();
    }
    expect(st(t).usage.byModel.M).toEqual({ in: 8, out: 24 });
    expect(JSON.parse(t.state.file!).models.M).toEqual({ in: 8, out: 24 });
    expect(t.state.acked).toEqual(expect.arrayContaining(["first-run", "crash"]));
    b.dispose();
  });

  it("stats of another instance than the gate's are not counted", async () => {
    const o = await online();
    const before = st(o.t).usage.byModel.M;
    o.t.engine.routes["/v1/stats"] = () => stats(999, 99, "Z");
    await vi.advanceTimersByTimeAsync(1000);
    expect(st(o.t).usage.byModel.M).toEqual(before);
    o.b.dispose();
  });

  it("adopts an engine that already served when the page opened", async () => {
    const o = await online([model("X", "stopped"), model("M", "stopped")]);
    expect(st(o.t).models[1]).toMatchObject({ status: "running", uptime: "just-now" });
    expect(st(o.t).lastActiveId).toBe("M");
    o.b.dispose();
  });

  it("health error: offline, an alert, a log line; ignored while a start is in progress", async () => {
    const o = await online();
    o.t.store.setState({ restartPendingGen: 3 });
    o.t.engine.routes["/health"] = () => ({ status: "error", message: "CUDA failure", instance_id: "A" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(o.t).engineConn).toBe("online");
    o.t.store.setState({ restartPendingGen: null });
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(o.t)).toMatchObject({ engineConn: "offline", oomAlert: { kind: "engine", modelId: "M", detail: "CUDA failure" } });
    expect(st(o.t).models[0].status).toBe("stopped");
    expect(st(o.t).serverLogs.at(-1)).toMatchObject({ src: "health", level: "ERROR", text: "CUDA failure" });
    o.b.dispose();
  });

  it("maintenance suspends the statistics; a version equal to the known one starts no probe", async () => {
    const o = await online();
    const probes = o.t.api.engineGpuArgSupported.mock.calls.length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(o.t.api.engineGpuArgSupported.mock.calls.length).toBe(probes);
    o.t.engine.routes["/health"] = () => ready({ maintenance: "stopping" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(o.t)).toMatchObject({ engineMaintenance: "stopping", engineStats: null, engineConn: "online" });
    o.t.engine.routes["/health"] = () => ready({ version: "0.3.0" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(o.t.api.engineGpuArgSupported.mock.calls.length).toBe(probes + 1);
    o.b.dispose();
  });

  it("a request log cursor going backwards (engine restarted) resets the cursor", async () => {
    const o = await online();
    o.t.engine.routes["/v1/requests"] = () => ({ entries: [{ ts: "2026-01-01T10:00:01Z", path: "/v1/chat/completions" }], next_cursor: 5 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(o.t).logCursor).toBe(5);
    expect(st(o.t).logs[0].path).toBe("/v1/chat/completions");
    o.t.engine.routes["/v1/requests"] = () => ({ entries: [], next_cursor: 1 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(st(o.t).logCursor).toBe(0);
    expect(o.t.engine.hits.filter((h) => h.startsWith("/v1/requests")).at(-1)).toBe("/v1/requests?since=5&limit=100");
    o.b.dispose();
  });
});

describe("polls slower than their period", () => {
  // Each answer takes 1.2 s while the polls come every 200 ms: a poll must wait for its previous one.
  const SLOW_MS = 1200;
  const slowly = <T>(answer: () => T) => {
    let open = 0;
    let most = 0;
    const route = async () => {
      most = Math.max(most, ++open);
      await new Promise((ok) => setTimeout(ok, SLOW_MS));
      open--;
      return answer();
    };
    return { route, most: () => most };
  };

  it.each([
    ["/health", () => ready()],
    ["/v1/requests", () => ({ entries: [{ ts: "2026-01-01T10:00:01Z", path: "/v1/chat/completions" }], next_cursor: 1 })],
    ["/v1/cache/status", () => ({ num_pages: 4, page_size: 16 })],
  ] as [string, () => unknown][])("never has two %s requests in flight", async (path, answer) => {
    const t = boot({ models: [model("M", "running")], timings: { healthPeriodMs: 200, requestLogPeriodMs: 200, cachePeriodMs: 200 } });
    t.engine.routes["/v1/stats"] = () => stats(100, 10);
    const b = t.start();
    await b.ready;
    await settle();
    const slow = slowly(answer);
    t.engine.routes[path] = slow.route;
    await vi.advanceTimersByTimeAsync(3 * SLOW_MS);
    expect(t.engine.hits.filter((h) => h.startsWith(path)).length).toBeGreaterThanOrEqual(2);
    expect(slow.most()).toBe(1);
    b.dispose();
  });

  it("never has two hardware snapshots in flight, and shows the daemon's part unavailable once an answer leaves it out", async () => {
    const slow = slowly(() => ({ ...snapshot([24]), app: { ramBytes: 1, vramBytes: 2 } }));
    const t = boot({ apiOver: { hardwareSnapshot: slow.route }, timings: { hwPeriodMs: 200 } });
    const b = t.start();
    await b.ready;
    await vi.advanceTimersByTimeAsync(3 * SLOW_MS);
    expect(t.api.hardwareSnapshot.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(slow.most()).toBe(1);
    expect(st(t).hw?.app).toEqual({ ramBytes: 1, vramBytes: 2 });
    // The daemon too slow for the snapshot's bound: the answer has no part of its own.
    t.api.hardwareSnapshot.mockImplementation(async () => ({ ...snapshot([24]), app: null }));
    await vi.advanceTimersByTimeAsync(2 * SLOW_MS);
    expect(st(t).hw?.app).toBeNull();
    b.dispose();
  });

  it("lists a request-log entry once although later polls ask from the same cursor", async () => {
    const t = boot({ models: [model("M", "running")], timings: { healthPeriodMs: 200, requestLogPeriodMs: 200 } });
    t.engine.routes["/v1/stats"] = () => stats(100, 10);
    const b = t.start();
    await b.ready;
    await settle();
    // The engine answers from the cursor it was given: an overlapping poll would get the entry again.
    t.engine.routes["/v1/requests"] = slowly(() => ({ entries: [{ ts: "2026-01-01T10:00:01Z", path: "/v1/chat/completions" }], next_cursor: 1 })).route;
    await vi.advanceTimersByTimeAsync(SLOW_MS / 2);
    t.engine.routes["/v1/requests"] = slowly(() => ({ entries: [], next_cursor: 1 })).route;
    await vi.advanceTimersByTimeAsync(3 * SLOW_MS);
    expect(st(t).logs.map((l) => l.path)).toEqual(["/v1/chat/completions"]);
    expect(st(t).logCursor).toBe(1);
    b.dispose();
  });
});

describe("events", () => {
  it("drops the page's own polling lines, marks ready lines and raises one alert for an OOM crash", async () => {
    const t = boot({ models: [model("M", "running")] });
    const b = t.start();
    await b.ready;
    const log = (line: string) => t.ev.emit("engine-log", { stream: "stdout", line, kind: "line" });
    log('INFO: 127.0.0.1 - "GET /health HTTP/1.1" 200');
    log('INFO: 127.0.0.1 - "GET /v1/stats HTTP/1.1" 200');
    log('INFO: 127.0.0.1 - "POST /v1/chat/completions HTTP/1.1" 200');
    log("API server is ready to serve on 127.0.0.1:1919");
    expect(st(t).serverLogs.map((l) => l.text)).toEqual([
      'INFO: 127.0.0.1 - "POST /v1/chat/completions HTTP/1.1" 200',
      "API server is ready to serve on 127.0.0.1:1919",
    ]);
    expect(st(t).serverLogs[1].ready).toBe(true);
    log("torch.OutOfMemoryError: CUDA out of memory");
    expect(st(t).oomAlert).toBeNull();
    log("Process quillberg-worker-0 exited");
    expect(st(t).oomAlert).toMatchObject({ modelId: "M", detail: "torch.OutOfMemoryError: CUDA out of memory" });
    expect(st(t).oomAlert?.kind).toBeUndefined();
    const first = st(t).oomAlert;
    t.ev.emit("engine-exit", { code: 1 });
    expect(st(t).oomAlert).toBe(first);
    expect(st(t)).toMatchObject({ engineConn: "offline" });
    expect(st(t).models[0].status).toBe("stopped");
    b.dispose();
  });

  // An exit without a code is also how the back end ends an engine whose daemon stays unreachable.
  it.each<[{ code: number | null }, boolean, boolean, string | null]>([
    [{ code: null }, false, true, "engine exited with code unknown"],
    [{ code: null }, false, false, null],
    [{ code: 3 }, false, false, "engine exited with code 3"],
    [{ code: 0 }, true, true, null],
  ])("exit %j during stop %s, the daemon answering %s → alert %s", async (exit, stopping, daemonAnswers, detail) => {
    const t = boot({ models: [model("M", "running")] });
    const b = t.start();
    await b.ready;
    await settle();
    if (!daemonAnswers) t.api.accountingPending.mockRejectedValue(new Error("daemon-unreachable: http://127.0.0.1:19000 (refused)"));
    t.store.setState({ engineStopPending: stopping });
    t.ev.emit("engine-exit", exit);
    await settle();
    expect(st(t).oomAlert?.detail ?? null).toBe(detail);
    const gone = exit.code === null && !daemonAnswers;
    expect(st(t).daemonUnreachable).toBe(gone);
    expect(st(t).banner !== null).toBe(gone);
    expect(st(t).models[0].status).toBe("stopped");
    b.dispose();
  });

  it("an engine exit folds the receipt the daemon sealed for it, once, and acknowledges it", async () => {
    const t = boot({ models: [model("M", "running")] });
    const b = t.start();
    await b.ready;
    await settle();
    t.state.pending = [receipt("gone", 40, 7)];
    t.ev.emit("engine-exit", { code: 1 });
    await settle();
    t.ev.emit("engine-exit", { code: 1 });
    await settle();
    expect(st(t).usage.byModel.M).toEqual({ in: 40, out: 7 });
    expect(t.state.acked).toEqual(["gone"]);
    b.dispose();
  });

  it("an exit during a start keeps it loading and the loading model", async () => {
    const t = boot({ models: [model("Old", "running"), model("New", "loading")] });
    const b = t.start();
    await b.ready;
    t.store.setState({ restartPendingGen: 2, engineConn: "loading" });
    t.ev.emit("engine-exit", { code: 0 });
    expect(st(t)).toMatchObject({ engineConn: "loading", restartPendingGen: 2, oomAlert: null });
    expect(st(t).models.map((m) => m.status)).toEqual(["stopped", "loading"]);
    b.dispose();
  });

  it("daemon launch failures and lifecycle errors reach the banner and the error dialog", async () => {
    const t = boot();
    t.store.setState({ lang: "en" });
    const b = t.start();
    await b.ready;
    const url = "http://127.0.0.1:19000";
    const cases: [lang: "en" | "zh", pid: number, name: string | null, banner: string][] = [
      ["en", 42, "nginx", "Daemon port 19000 is in use by nginx (PID 42). Close that program, or change the daemon port in Settings and restart the app."],
      [
        "en",
        0,
        null,
        "The engine daemon failed to start (http://127.0.0.1:19000) — its port may be in use. Change the daemon port in Settings, then restart the app.",
      ],
      [
        "en",
        0,
        "another user's process (bob)",
        "Daemon port 19000 is in use by another user's process (bob), so this app sends it nothing. Change the daemon port in Settings › Service, then restart the app.",
      ],
      [
        "zh",
        0,
        "another user's process (bob)",
        "daemon 端口 19000 已被另一用户的进程（bob）占用，本应用不会向它发送任何请求。请在「设置 › 服务」中更改 daemon 端口，然后重启应用。",
      ],
    ];
    for (const [lang, pid, name, banner] of cases) {
      t.store.setState({ lang, banner: null, daemonUnreachable: false });
      t.ev.emit("daemon-launch-failed", { url, port: 19000, reason: "port-in-use", pid, name });
      expect(st(t).banner).toBe(banner);
      expect(st(t).daemonUnreachable).toBe(true);
    }
    t.ev.emit("engine-lifecycle-error", "final accounting could not be sealed");
    expect(st(t).errorModal).toEqual({ title: "Engine lifecycle error", message: "final accounting could not be sealed" });
    expect(t.log.error).toHaveBeenCalledWith("engine lifecycle transaction failed", "final accounting could not be sealed");
    b.dispose();
  });
});

describe("a daemon launch that failed before the page listened", () => {
  const failure = { url: "http://127.0.0.1:19000", port: 19000, reason: "port-in-use", pid: 0, name: "another user's process (bob)" };

  it("is asked for once the settings are in and shown at start, in the saved language", async () => {
    const t = boot({ apiOver: { daemonLaunchFailure: async () => failure } });
    // No engine answers either (an answering one would show the daemon's side is fine).
    t.engine.routes["/health"] = () => {
      throw new TypeError("fetch failed");
    };
    t.store.setState({
      hydrateSettings: async () => {
        t.store.setState({ lang: "en" });
        return {};
      },
    });
    const b = t.start();
    await b.ready;
    await settle();
    expect(t.api.daemonLaunchFailure).toHaveBeenCalledTimes(1);
    expect(st(t).banner).toBe(
      "Daemon port 19000 is in use by another user's process (bob), so this app sends it nothing. Change the daemon port in Settings › Service, then restart the app.",
    );
    expect(st(t).daemonUnreachable).toBe(true);
    b.dispose();
  });

  it("leaves the banner and the chip alone when the launch did not fail, and mock mode never asks", async () => {
    for (const mode of ["desktop", "mock"] as const) {
      const t = boot({ mode });
      const b = t.start();
      await b.ready;
      await settle();
      expect(t.api.daemonLaunchFailure).toHaveBeenCalledTimes(mode === "mock" ? 0 : 1);
      expect(st(t).banner).toBeNull();
      expect(st(t).daemonUnreachable).toBe(false);
      b.dispose();
    }
  });
});

describe("GPU-argument retry loop", () => {
  it("asks the version while it is unknown, then probes, and ends after three null probes", async () => {
    const t = boot({ apiOver: { engineVersion: async () => null, engineGpuArgSupported: async () => null } });
    t.engine.routes["/health"] = () => ready({ version: null });
    const b = t.start();
    await b.ready;
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.api.engineVersion).toHaveBeenCalledTimes(2);
    t.api.engineVersion.mockResolvedValue("0.1.2");
    await vi.advanceTimersByTimeAsync(3000);
    const afterVersion = t.api.engineGpuArgSupported.mock.calls.length; // setEngineVersion's own probe
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.api.engineGpuArgSupported.mock.calls.length - afterVersion).toBe(3);
    b.dispose();
  });
});
