// The engine bridge: the page's one long-lived driver. It loads the start-up data in order, runs
// the pollers that follow the engine, keeps the connection state, and turns back-end events into
// store changes. A newer bridge tears the older one down.
import type {
  AccountingReceipt,
  DaemonLaunchFailedEvent,
  EngineBackend,
  EngineExitEvent,
  EngineLogEvent,
  EngineStatus,
  HardwareSnapshot,
  ScannedModel,
} from "../../api/types";
import type { RunMode } from "../../bridge/runMode";
import type { DragDropEvent, Unlisten } from "../../bridge/ipc";
import { translate } from "../../i18n/translate";
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";
import type { AppState, AppStore } from "../../store/appState";
import type { ModelEntry } from "../library/modelList";
import { fetchCacheGeometry, fetchHealth, fetchRequests, getJson, type Fetcher, type StatsAnswer } from "./engineApi";
import { isOomLine } from "./engineArgs";
import { isLocalDaemon } from "./engineAddress";
import { LiveAccountingGate, StatsPoller, type EngineTarget } from "./livePolling";
import { loadFraction } from "./loadProgress";
import { clockTime, READY_MARKER, serverLogLevel } from "./serverLog";

export const GPU_RETRY_ROUNDS = 20;
export const GPU_RETRY_NULLS = 3;

export const BRIDGE_SLOT = "__qbBridge";

/** The back-end commands the bridge sends (a subset of the command client). */
export interface BridgeApi {
  engineInstallStatus(): Promise<unknown>;
  engineUpdateStatus(): Promise<unknown>;
  engineVersion(): Promise<string | null>;
  loadUsage(): Promise<string | null>;
  modelsDirPath(): Promise<string>;
  engineBackend(): Promise<EngineBackend>;
  qbPresent(): Promise<boolean>;
  catalogOverride(): Promise<string | null>;
  hardwareSnapshot(): Promise<HardwareSnapshot>;
  scanModels(): Promise<ScannedModel[]>;
  engineStatus(): Promise<EngineStatus>;
  warmupMark(id: string): Promise<unknown>;
}

type Sub<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

export interface BridgeEvents {
  onEngineLog: Sub<EngineLogEvent>;
  onEngineExit: Sub<EngineExitEvent>;
  onAccountingReceipt: Sub<AccountingReceipt>;
  onEngineLifecycleError: Sub<string>;
  onDaemonLaunchFailed: Sub<DaemonLaunchFailedEvent>;
  /** Other features' events, each routed to the store action of the same name when it exists. */
  routed?: { subscribe: Sub<unknown>; action: string }[];
  onDragDrop?: (handler: (e: DragDropEvent) => void) => Unlisten;
}

export interface BridgeDeps {
  store: AppStore;
  api: BridgeApi;
  events: BridgeEvents;
  mode: RunMode;
  fetcher?: Fetcher;
  /** Loads and applies the settings document (and writes it at once on a first run). */
  hydrateSettings?: () => Promise<void>;
  enableAutostart?: () => Promise<void>;
  /** Mock mode's simulated hardware; answers its stop function. */
  startMockHardware?: () => (() => void) | void;
  slot?: Record<string, unknown>;
  /** Poll periods and waits (default: the product's). */
  timings?: Timings;
  log?: { warn(t: string): void; error(t: string, e?: unknown): void };
}

export interface EngineBridge {
  dispose(): void;
  /** Resolves when the start-up sequence's ordered chain has run (tests). */
  ready: Promise<void>;
  healthPoll(): Promise<void>;
}

/** Store actions other features own; the bridge calls them when they are there. */
type Hooks = Partial<{
  updateInit: () => void;
  hydrateSessions: () => Promise<void> | void;
  setEngineBundled: (v: boolean) => void;
  setEngineInstallNeeded: (v: boolean) => void;
  setEngineUpdateAvailable: (v: boolean) => void;
  openEngineInstall: () => void;
  setModelsDir: (p: string) => void;
  loadBenchProfile: () => Promise<void> | void;
  applyCatalogOverride: (doc: unknown) => void;
  mergeScannedModels: (list: ScannedModel[]) => void;
  importDroppedDir: (path: string) => void;
  setDragImportActive: (v: boolean) => void;
  updateCheck: (manual: boolean) => void;
}>;

const POLLING_ACCESS = ['"GET /v1 HTTP', '"GET /health', '"GET /v1/stats', '"GET /v1/requests', '"GET /v1/cache/status'];
const ERROR_WORDS = /error|errno|exception|traceback|failed/i;
const GIB = 2 ** 30;

/** A scanned model as a library entry, for a store without the models feature's merge. */
export function entryFromScan(m: ScannedModel): ModelEntry {
  return {
    id: m.id,
    name: m.name,
    type: "CHAT",
    quant: m.quant ?? m.format.toUpperCase(),
    params: "",
    size: m.sizeBytes / GIB,
    ctx: m.ctx ?? 0,
    status: "stopped",
    path: m.path,
    imported: m.imported,
    format: m.format,
    convertible: m.convertible,
    fit: m.fit,
    moe: m.moe,
    license: m.license,
  };
}

export function startEngineBridge(deps: BridgeDeps): EngineBridge {
  const { store, api, events, mode } = deps;
  const log = deps.log ?? { warn: (t: string) => console.warn(t), error: (t: string, e?: unknown) => console.error(t, e) };
  const slot = deps.slot ?? (globalThis as unknown as Record<string, unknown>);
  const st = () => store.getState();
  const hooks = () => st() as unknown as Hooks;
  const rt = st().engineRuntime;
  const accounting = rt.accounting;
  const fetcher = deps.fetcher;
  const tm = deps.timings ?? DEFAULT_TIMINGS;

  // Replace the older bridge before anything of ours runs.
  const older = slot[BRIDGE_SLOT] as EngineBridge | undefined;
  older?.dispose();

  const intervals: ReturnType<typeof setInterval>[] = [];
  const timeouts: ReturnType<typeof setTimeout>[] = [];
  const unsubs: Unlisten[] = [];
  let disposed = false;
  let stopMockHw: (() => void) | void;

  const poller = new StatsPoller({
    timeoutMs: tm.engineGetTimeoutMs,
    onStats: (a) => onStats(a),
    fetcher: (endpoint, o) => getJson<StatsAnswer>(`${endpoint}/v1/stats`, { ...o, fetcher }),
  });
  const gate = new LiveAccountingGate({
    legacyRefreshMs: tm.legacyRefreshMs,
    fence: () => poller.setEngine(null),
    replayPending: (t: EngineTarget) => accounting.replayPendingReceipts(ctxFor(t.endpoint)),
    activate: (t: EngineTarget) => poller.setEngine(t),
  });
  const unregisterFence = accounting.registerStatsFence(() => gate.invalidate());

  // Per-bridge log memory.
  let lastOomLine: string | null = null;
  let lastErrorLine: string | null = null;
  let workerEnded = false;
  let outage = false;
  let lastReapKey: string | null = null;

  const bridge: EngineBridge = {
    dispose() {
      if (disposed) return;
      disposed = true;
      intervals.forEach(clearInterval);
      timeouts.forEach(clearTimeout);
      poller.dispose();
      unregisterFence();
      for (const un of unsubs.splice(0)) {
        try {
          un();
        } catch {
          // a dead subscription has nothing left to end
        }
      }
      if (stopMockHw) stopMockHw();
      if (slot[BRIDGE_SLOT] === bridge) delete slot[BRIDGE_SLOT];
    },
    ready: Promise.resolve(),
    healthPoll: () => healthPoll(),
  };
  slot[BRIDGE_SLOT] = bridge;
  const live = () => !disposed && slot[BRIDGE_SLOT] === bridge;

  const endpointNow = () => rt.endpoint(st().engineApplied);
  function ctxFor(endpoint: string) {
    return { endpoint, getUsage: () => st().usage, setUsage: (usage: AppState["usage"]) => store.setState({ usage }) };
  }
  const every = (fn: () => void, ms: number) => intervals.push(setInterval(fn, ms));
  const after = (fn: () => void, ms: number) => timeouts.push(setTimeout(fn, ms));
  const sleep = (ms: number) => new Promise<void>((ok) => after(ok, ms));
  const track = (p: Promise<Unlisten> | undefined) => {
    p?.then(
      (un) => {
        if (live()) unsubs.push(un);
        else un();
      },
      () => undefined,
    );
  };
  const t = (id: string, values?: Record<string, string | number>) => translate(st().lang, id, values);
  const activeModel = () => st().models.find((m) => m.status === "running" || m.status === "loading");

  // ---- pollers -------------------------------------------------------------------------------

  async function healthPoll(): Promise<void> {
    if (!live()) return;
    const endpoint = endpointNow();
    const gen = gate.version();
    let h: Awaited<ReturnType<typeof fetchHealth>>;
    try {
      h = await fetchHealth(endpoint, { fetcher, timeoutMs: tm.engineGetTimeoutMs });
    } catch {
      if (!live() || endpointNow() !== endpoint) return;
      if (st().engineConn === "online") outage = true;
      gate.invalidate();
      const s = st();
      const settled = s.engineConn === "offline" && s.enginePhase === null && s.engineMaintenance === null && s.engineStats === null;
      if (s.engineConn !== "loading" && !settled) {
        store.setState({ engineConn: "offline", enginePhase: null, engineMaintenance: null, engineStats: null });
      }
      if (outage) {
        try {
          await accounting.replayPendingReceipts(ctxFor(endpoint));
          if (live()) outage = false;
        } catch {
          log.warn("usage: offline accounting replay failed");
        }
      }
      return;
    }
    if (!live() || endpointNow() !== endpoint) return;
    h = h ?? {};

    if (h.status === "loading") {
      gate.invalidate();
      const phase = h.phase || "other";
      const pct = loadFraction(h);
      store.setState((s) => ({
        engineConn: "loading",
        enginePhase: phase,
        engineMaintenance: null,
        loadSample: {
          phase,
          doneBytes: Number(h.progress?.done_bytes ?? 0),
          totalBytes: Number(h.progress?.total_bytes ?? 0),
        },
        models: s.models.some((m) => m.status === "loading")
          ? s.models.map((m) => (m.status === "loading" ? { ...m, loadProgress: pct ?? undefined } : m))
          : s.models,
      }));
      return;
    }

    if (h.status === "error") {
      if (st().restartPendingGen !== null) return;
      gate.invalidate();
      const message = h.message || "engine error";
      st().pushServerLog({ time: clockTime(), src: "health", level: "ERROR", text: message });
      const wasOffline = st().engineConn === "offline";
      const active = activeModel();
      store.setState((s) => ({
        engineConn: "offline",
        enginePhase: null,
        engineMaintenance: null,
        engineStats: null,
        models: s.models.map((m) =>
          m.status === "running" || m.status === "loading"
            ? { ...m, status: "stopped", loadProgress: undefined, uptime: undefined }
            : m,
        ),
      }));
      if (!wasOffline && active && !st().oomAlert) {
        st().setOomAlert({ kind: "engine", modelId: active.id, modelName: active.name, detail: message });
      }
      const key = `${h.instance_id ?? ""}:${st().enginePid ?? ""}`;
      if (key !== ":" && key !== lastReapKey) {
        lastReapKey = key;
        void reapDeadEngine();
      }
      return;
    }

    if (st().restartPendingGen !== null) return;

    if (h.maintenance === "stopping") {
      gate.invalidate();
      store.setState({ engineMaintenance: "stopping", engineStats: null });
      return;
    }

    try {
      const ok = await gate.activate({ endpoint, instanceId: h.instance_id ?? null }, gen);
      if (!ok || !live()) return;
    } catch {
      log.warn("usage: live accounting replay failed");
      return;
    }
    outage = false;
    if (endpointNow() !== endpoint) {
      gate.invalidate();
      return;
    }
    const wasOnline = st().engineConn === "online";
    const loadingIds = st()
      .models.filter((m) => m.status === "loading")
      .map((m) => m.id);
    store.setState((s) => ({
      engineConn: "online",
      enginePhase: null,
      engineMaintenance: h.maintenance ?? null,
      restartPendingGen: null,
      models:
        loadingIds.length > 0
          ? s.models.map((m) =>
              m.status === "loading" ? { ...m, status: "running", uptime: "just-now", loadProgress: undefined } : m,
            )
          : s.models,
    }));
    for (const id of loadingIds) api.warmupMark(id).catch(() => undefined);
    if (h.version) st().setEngineVersion(h.version);
    if (!wasOnline) {
      void statsTick();
      void cacheTick();
    }
  }

  /** Only the local backend kind reaps a dead engine; this back end never reports it. */
  async function reapDeadEngine(): Promise<void> {
    if (st().engineBackend?.kind !== "local") return;
    store.setState({ engineStopPending: true });
    try {
      await st().stopEngineForLifecycle();
    } catch (err) {
      log.error("engine reap after backend death failed", err);
    } finally {
      store.setState({ engineStopPending: false });
    }
  }

  function onStats(answer: StatsAnswer): void {
    if (!live()) return;
    st().setEngineStats(answer);
    const s = st();
    if (s.models.some((m) => m.status === "running" || m.status === "loading")) return;
    const id = answer.model?.id;
    if (!id) return;
    const found = s.models.find((m) => m.status === "stopped" && (m.id === id || m.name === id));
    if (!found) return;
    store.setState((x) => ({
      models: x.models.map((m) => (m === found ? { ...m, status: "running", uptime: "just-now" } : m)),
      lastActiveId: found.id,
    }));
  }

  function statsTick(): Promise<void> {
    if (!live() || st().engineConn !== "online") return Promise.resolve();
    return poller.poll();
  }

  async function requestLogTick(): Promise<void> {
    if (!live() || st().engineConn !== "online") return;
    const since = st().logCursor;
    try {
      const r = await fetchRequests(endpointNow(), since, { fetcher, timeoutMs: tm.engineGetTimeoutMs });
      if (!live()) return;
      const next = typeof r?.next_cursor === "number" ? r.next_cursor : since;
      if (next < st().logCursor) {
        store.setState({ logCursor: 0 });
        return;
      }
      const entries = Array.isArray(r?.entries) ? r.entries : [];
      if (entries.length === 0) store.setState({ logCursor: next });
      else st().appendApiLogs(entries, next);
    } catch {
      // tried again at the next tick
    }
  }

  async function cacheTick(): Promise<void> {
    if (!live() || st().engineConn !== "online") return;
    try {
      const g = await fetchCacheGeometry(endpointNow(), { fetcher, timeoutMs: tm.engineGetTimeoutMs });
      if (live() && g) st().setCacheGeometry(g);
    } catch {
      // tried again at the next tick
    }
  }

  function startTimers(): void {
    void healthPoll();
    every(() => void healthPoll(), tm.healthPeriodMs);
    every(() => st().tickLoadPct(), tm.loadTickMs);
    every(() => void statsTick(), tm.statsPeriodMs);
    every(() => void requestLogTick(), tm.requestLogPeriodMs);
    every(() => void cacheTick(), tm.cachePeriodMs);
  }

  // ---- event handlers -------------------------------------------------------------------------

  function onEngineLog(ev: EngineLogEvent): void {
    if (!live() || !ev || typeof ev.line !== "string") return;
    const line = ev.line;
    if (POLLING_ACCESS.some((p) => line.includes(p))) return;
    const level = serverLogLevel(line);
    if (isOomLine(line)) lastOomLine = line;
    if (level === "ERROR" || ERROR_WORDS.test(line)) lastErrorLine = line;
    if (line.startsWith("Process quillberg-")) workerEnded = true;
    if (workerEnded && lastOomLine !== null) {
      const active = activeModel();
      if (active && !st().oomAlert) st().setOomAlert({ modelId: active.id, modelName: active.name, detail: lastOomLine });
      lastOomLine = null;
      workerEnded = false;
    }
    st().pushServerLog({
      time: clockTime(),
      src: ev.stream,
      level,
      text: line,
      kind: ev.kind,
      ...(line.includes(READY_MARKER) ? { ready: true as const } : {}),
    });
  }

  function onEngineExit(ev: EngineExitEvent): void {
    if (!live()) return;
    const s = st();
    const starting = s.restartPendingGen !== null;
    const active = activeModel();
    store.setState((x) => ({
      ...(starting ? { engineConn: "loading" as const } : { engineConn: "offline" as const, engineStats: null, restartPendingGen: null }),
      models: x.models.map((m) =>
        m.status === "running" || (m.status === "loading" && !starting)
          ? { ...m, status: "stopped", loadProgress: undefined, uptime: undefined }
          : m,
      ),
    }));
    if (!starting && !s.engineStopPending && !st().oomAlert && active) {
      if (lastOomLine !== null) {
        st().setOomAlert({ modelId: active.id, modelName: active.name, detail: lastOomLine });
      } else {
        const code = ev && typeof ev.code === "number" ? String(ev.code) : "unknown";
        st().setOomAlert({
          kind: "engine",
          modelId: active.id,
          modelName: active.name,
          detail: lastErrorLine ?? `engine exited with code ${code}`,
        });
      }
    }
    lastOomLine = null;
    lastErrorLine = null;
    workerEnded = false;
    // The daemon seals an exited run's receipt before it reports the exit, while the health poll's
    // replay may have run before the seal: fold it now (the page's own stop folds its reply itself).
    if (!s.engineStopPending) {
      accounting.replayPendingReceipts(ctxFor(endpointNow())).catch(() => {
        log.warn("usage: offline accounting replay failed");
      });
    }
  }

  function onReceipt(receipt: AccountingReceipt): void {
    if (!live()) return;
    accounting.fenceLiveStats();
    accounting.commitAccountingReceipt(ctxFor(endpointNow()), receipt).catch(() => {
      log.warn("usage: live accounting receipt commit failed");
    });
  }

  function onLifecycleError(message: string): void {
    if (!live()) return;
    log.error("engine lifecycle transaction failed", message);
    st().showError("Engine lifecycle error", String(message));
  }

  function onDaemonLaunchFailed(ev: DaemonLaunchFailedEvent): void {
    if (!live() || !ev) return;
    let text: string;
    if (ev.reason === "port-reserved") text = t("engineErr.daemonPortReserved", { port: ev.port });
    else if (ev.reason === "port-in-use" && ev.pid !== null && ev.pid !== 0) {
      text = t("engineErr.daemonPortInUse", { port: ev.port, name: ev.name ?? "", pid: ev.pid });
    } else text = t("engineErr.daemonLaunchFailed", { url: ev.url });
    st().showBanner(text);
  }

  // ---- start-up -------------------------------------------------------------------------------

  hooks().updateInit?.();

  if (mode === "mock") {
    startTimers();
    void hooks().hydrateSessions?.();
    stopMockHw = deps.startMockHardware?.();
    return bridge;
  }

  const settingsChain = async () => {
    await deps.hydrateSettings?.();
    if (!live()) return;
    api.engineInstallStatus().then(
      (raw) => {
        if (!live()) return;
        const r = (raw ?? {}) as { bundled?: boolean; needs_install?: boolean };
        hooks().setEngineBundled?.(r.bundled === true);
        if (r.bundled && !r.needs_install) {
          api.engineUpdateStatus().then(
            (u) => {
              const known = u as { known?: boolean; update_available?: boolean } | null;
              if (live() && known?.known && known.update_available) hooks().setEngineUpdateAvailable?.(true);
            },
            () => undefined,
          );
        }
        if (r.needs_install) {
          hooks().setEngineInstallNeeded?.(true);
          if (!st().onboardingOpen) hooks().openEngineInstall?.();
        }
      },
      () => undefined,
    );
    api.engineVersion().then(
      (v) => live() && st().setEngineVersion(v ?? null),
      () => undefined,
    );
    void gpuRetryLoop();
    if (st().autostart) deps.enableAutostart?.().catch(() => undefined);
    const ledger = await accounting.loadUsageLedger();
    if (!live()) return;
    store.setState({ usage: ledger });
    try {
      await accounting.replayPendingReceipts(ctxFor(endpointNow()));
    } catch {
      log.warn("usage: pending accounting replay failed");
    }
    if (!live()) return;
    startTimers();
    void hooks().hydrateSessions?.();
  };

  async function gpuRetryLoop(): Promise<void> {
    let nulls = 0;
    for (let round = 0; round < GPU_RETRY_ROUNDS; round++) {
      await sleep(tm.gpuRetryWaitMs);
      if (!live()) return;
      const s = st();
      if (s.engineGpuArgProbe !== null || !isLocalDaemon(s.engineBackend)) return;
      if (s.engineVersion === null) {
        try {
          const v = await api.engineVersion();
          if (live()) st().setEngineVersion(v ?? null);
        } catch {
          // asked again next round
        }
        continue;
      }
      const v = await st().probeGpuArgSupport();
      if (!live()) return;
      if (v === null && ++nulls >= GPU_RETRY_NULLS) return;
    }
  }

  bridge.ready = settingsChain();

  api.modelsDirPath().then(
    (p) => {
      if (!live()) return;
      const set = hooks().setModelsDir;
      if (set) set(p);
      else store.setState({ modelsDir: p });
    },
    () => undefined,
  );
  void Promise.resolve(hooks().loadBenchProfile?.()).catch(() => undefined);
  api.engineBackend().then(
    (b) => {
      if (!live()) return;
      st().setEngineBackend(b);
      if (b?.kind === "local") {
        api.qbPresent().then(
          (present) => live() && present === false && st().showBanner(t("engineErr.qbMissing")),
          () => undefined,
        );
      }
    },
    () => undefined,
  );
  track(events.onDaemonLaunchFailed(onDaemonLaunchFailed));
  api.catalogOverride().then(
    (text) => {
      if (!live() || text === null || text === undefined) return;
      let doc: unknown;
      try {
        doc = JSON.parse(text);
      } catch {
        log.warn("models.json override: malformed JSON — keeping bundled catalog");
        return;
      }
      hooks().applyCatalogOverride?.(doc);
    },
    () => log.warn("models.json override: unreadable — keeping bundled catalog"),
  );
  const hwPoll = () =>
    api.hardwareSnapshot().then(
      (hw) => live() && st().setHw(hw),
      () => undefined,
    );
  void hwPoll();
  every(() => void hwPoll(), tm.hwPeriodMs);
  api
    .scanModels()
    .then((list) => {
      if (!live()) return;
      const merge = hooks().mergeScannedModels;
      if (merge) merge(list);
      else {
        const known = new Set(st().models.map((m) => m.id));
        const added = list.filter((m) => !known.has(m.id)).map(entryFromScan);
        if (added.length > 0) store.setState((s) => ({ models: [...s.models, ...added] }));
      }
      return api.engineStatus();
    })
    .then(
      (status) => {
        if (!live() || !status?.running || !status.modelPath) return;
        const path = status.modelPath;
        store.setState((s) => {
          const i = s.models.findIndex((m) => m.status === "stopped" && m.path === path);
          if (i < 0) return s;
          const models = [...s.models];
          models[i] = { ...models[i], status: "loading" };
          return { models };
        });
      },
      () => undefined,
    );
  track(events.onEngineLog(onEngineLog));
  track(events.onEngineExit(onEngineExit));
  track(events.onAccountingReceipt(onReceipt));
  track(events.onEngineLifecycleError(onLifecycleError));
  for (const r of events.routed ?? []) {
    track(
      r.subscribe((payload) => {
        if (!live()) return;
        const fn = (st() as unknown as Record<string, unknown>)[r.action];
        if (typeof fn === "function") (fn as (p: unknown) => void)(payload);
      }),
    );
  }
  if (mode === "desktop") {
    if (events.onDragDrop) {
      try {
        unsubs.push(
          events.onDragDrop((e) => {
            if (!live()) return;
            const setActive = (v: boolean) =>
              hooks().setDragImportActive ? hooks().setDragImportActive!(v) : store.setState({ dragImportActive: v });
            if (e.type === "enter" || e.type === "over") setActive(true);
            else if (e.type === "leave") setActive(false);
            else {
              setActive(false);
              for (const p of e.paths) hooks().importDroppedDir?.(p);
            }
          }),
        );
      } catch {
        // no drag-and-drop in this host
      }
    }
    after(() => {
      hooks().updateCheck?.(false);
      every(() => hooks().updateCheck?.(false), tm.updatePeriodMs);
    }, tm.updateFirstMs);
  }

  return bridge;
}
