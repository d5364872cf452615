// The engine slice of the store: actions that record engine, hardware and log data, the GPU
// argument probe, and the accounting-safe stop. Everything mutable lives in the runtime made
// for one store, never in this module.
import type { AccountingReceipt, EngineBackend, HardwareSnapshot, StopResult } from "../../api/types";
import { hasBackendIn } from "../../bridge/runMode";
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";
import { defineSlice, type AppState, type GetState, type SetState, type StoreReaction } from "../../store/appState";
import { QDS, parsePort, readKey } from "../../store/browserStorage";
import { demoLogs, demoServerLogs, demoUsage } from "../../domain/mockData";
import type { CacheProfile } from "../../domain/engine/types";
import type { ServerLogLine } from "../../domain/engine/serverLog";
import type { UsageLedger } from "../../domain/engine/ledger";
import { settingsDefaults } from "../../domain/settingsDefaults";
import { createUsageAccounting, type AccountingApi, type UsageAccounting } from "../../domain/engine/accounting";
import { samplingDefaultsFor } from "../../domain/library/catalog";
import { fetchStats, type Fetcher, type RequestRecord, type StatsAnswer } from "../../domain/engine/engineApi";
import { engineBaseUrl } from "../../domain/engine/engineAddress";
import { formatDuration } from "../../domain/library/format";
import { uptimeOf } from "../../domain/consoleView";
import { emptyLedger, foldUsageSample, sampleFromStats } from "../../domain/engine/ledger";
import { denseShare, loadStep } from "../../domain/engine/loadProgress";
import { appendServerLog, clockTime } from "../../domain/engine/serverLog";
import { resetRunningModels, type ModelEntry } from "../../domain/library/modelList";
import { sameData } from "../../domain/sameData";
import { translate } from "../../i18n/translate";
import type { ApiLogRow, EngineApplied } from "../../domain/engine/types";
import { GIB } from "../../domain/units";

export type EngineConn = "offline" | "loading" | "online";

/** The engine, hardware and logs screens. */
export interface EngineData {
  engineConn: EngineConn;
  enginePhase: string | null;
  engineMaintenance: string | null;
  loadSample: { phase: string; doneBytes: number; totalBytes: number } | null;
  loadPct: number;
  engineStats: StatsAnswer | null;
  enginePid: number | null;
  engineBackend: EngineBackend | null;
  engineVersion: string | null;
  engineGpuArgProbe: boolean | null;
  engineApplied: EngineApplied;
  restartGen: number;
  restartPendingGen: number | null;
  engineStopPending: boolean;
  /** The daemon stayed unreachable past the health poll's grace; cleared by the next start or answer. */
  daemonUnreachable: boolean;
  /** The tray's "Stop daemon & engine" began: the daemon's end that follows is no fault. Cleared by the next start. */
  daemonStopAsked: boolean;
  engineRestartPct: number | null;
  hw: HardwareSnapshot | null;
  serverLogs: ServerLogLine[];
  logs: ApiLogRow[];
  logTab: "api" | "server";
  logCursor: number;
  cacheGeometry: unknown | null;
  chatCtxUsed: number;
}

/** Token usage. */
export interface UsageData {
  usage: UsageLedger;
}

export const API_LOG_CAP = 500;
export const HW_WAIT_TRIES = 25;

export interface EngineApi extends AccountingApi {
  engineGpuArgSupported(force?: boolean): Promise<boolean | null>;
}

export interface EngineRuntimeDeps {
  api: EngineApi;
  hasBackend: () => boolean;
  httpMode: () => boolean;
  fetcher?: Fetcher;
  now?: () => number;
  /** Waits and timeouts (default: the product's). */
  timings?: Timings;
  /** How a cache geometry updates a profile (the cache feature supplies the full rule). */
  adoptGeometry?: (geometry: Record<string, unknown>, profile: CacheProfile) => CacheProfile;
}

/** Per-store state no component renders. */
export interface EngineRuntime {
  deps: EngineRuntimeDeps;
  accounting: UsageAccounting;
  probe: { inFlight: Promise<boolean | null> | null; gen: number };
  lastLoadTick: number | null;
  lastSamplingId: string | null;
  endpoint(applied: { enginePort: number; serverHost: string }): string;
  /** Holds the engine bridge running on this store, so a newer one replaces it. */
  bridgeSlot: Record<string, unknown>;
}

export function createEngineRuntime(deps: EngineRuntimeDeps): EngineRuntime {
  const fetcher = deps.fetcher;
  return {
    deps,
    accounting: createUsageAccounting({
      api: deps.api,
      hasBackend: deps.hasBackend,
      fetchStats: (endpoint, o) => fetchStats(endpoint, { ...o, fetcher }),
      timings: deps.timings,
    }),
    probe: { inFlight: null, gen: 0 },
    lastLoadTick: null,
    lastSamplingId: null,
    bridgeSlot: {},
    endpoint: (a) => engineBaseUrl(a.enginePort, a.serverHost, deps.httpMode()),
  };
}

export interface EngineActions {
  engineRuntime: EngineRuntime;
  setEngineConn(value: AppState["engineConn"]): void;
  setEnginePhase(value: string | null): void;
  setHw(snapshot: HardwareSnapshot | null): void;
  setOomAlert(alert: AppState["oomAlert"]): void;
  setEngineBackend(record: EngineBackend | null): void;
  pushServerLog(line: ServerLogLine): void;
  appendApiLogs(entries: RequestRecord[], cursor: number): void;
  tickLoadPct(): void;
  setEngineStats(stats: StatsAnswer): void;
  setCacheGeometry(geometry: Record<string, unknown>): void;
  setEngineVersion(version: string | null, force?: boolean): void;
  probeGpuArgSupport(force?: boolean): Promise<boolean | null>;
  waitForGpuProbe(): Promise<boolean | null>;
  waitForHw(): Promise<HardwareSnapshot | null>;
  stopEngineForLifecycle(force?: boolean): Promise<StopResult>;
  /** The accounting context of the running engine's address. */
  usageContext(): { endpoint: string; getUsage: () => UsageLedger; setUsage: (l: UsageLedger) => void };
  commitReceipt(receipt: AccountingReceipt): Promise<void>;
  /**
   * The daemon stopped answering and its engine with it: the engine is shown stopped and
   * unreachable (no phase, no statistics, no running or loading model) under a banner, unless
   * the user asked for the daemon's end from the tray.
   */
  markDaemonGone(): void;
}

type Set = SetState;
type Get = GetState;

export function apiLogRow(r: RequestRecord): AppState["logs"][number] {
  const ts = typeof r.ts === "string" ? r.ts : "";
  const hasTok = r.prompt_tokens !== undefined || r.completion_tokens !== undefined;
  let detail = "—";
  if (r.error) detail = r.error;
  else if (hasTok) detail = `↑${r.prompt_tokens ?? 0} ↓${r.completion_tokens ?? 0} tok`;
  else if (r.stream) detail = "stream";
  return {
    time: ts.length >= 19 ? ts.slice(11, 19) : ts,
    status: r.status ?? 0,
    method: r.method ?? "",
    path: r.path ?? "",
    model: r.model ?? "—",
    dur: formatDuration(r.duration_ms ?? 0),
    detail,
    ts,
    promptTokens: r.prompt_tokens,
    completionTokens: r.completion_tokens,
    stream: r.stream,
    error: r.error,
  };
}

export const createEngineSlice =
  (deps: EngineRuntimeDeps) =>
  (set: Set, get: Get): EngineActions => {
    const rt = createEngineRuntime(deps);
    const now = deps.now ?? Date.now;
    const t = deps.timings ?? DEFAULT_TIMINGS;
    const usageContext = () => ({
      endpoint: rt.endpoint(get().engineApplied),
      getUsage: () => get().usage,
      setUsage: (usage: UsageLedger) => set({ usage }),
    });

    const probeGpuArgSupport = (force = false): Promise<boolean | null> => {
      if (rt.probe.inFlight && !force) return rt.probe.inFlight;
      const gen = ++rt.probe.gen;
      const p = deps.api.engineGpuArgSupported(force).then(
        (v) => {
          if (rt.probe.gen === gen) set({ engineGpuArgProbe: v });
          return v;
        },
        () => null,
      );
      rt.probe.inFlight = p;
      const forget = () => {
        if (rt.probe.inFlight === p) rt.probe.inFlight = null;
      };
      p.then(forget, forget);
      return p;
    };

    return {
      engineRuntime: rt,
      setEngineConn: (engineConn) => set({ engineConn }),
      setEnginePhase: (enginePhase) => set({ enginePhase }),
      // A snapshot equal to the last one is no change: nothing that shows it draws again.
      setHw: (hw) => {
        if (!sameData(get().hw, hw)) set({ hw });
      },
      setOomAlert: (oomAlert) => set({ oomAlert }),
      setEngineBackend: (engineBackend) => set({ engineBackend }),
      pushServerLog: (line) => set((s) => ({ serverLogs: appendServerLog(s.serverLogs, line) })),

      appendApiLogs: (entries, cursor) =>
        set((s) =>
          entries.length === 0
            ? s.logCursor === cursor
              ? s
              : { logCursor: cursor }
            : { logCursor: cursor, logs: [...entries.map(apiLogRow).reverse(), ...s.logs].slice(0, API_LOG_CAP) },
        ),

      tickLoadPct: () => {
        const s = get();
        const loading = s.models.find((m) => m.status === "loading");
        if (!loading) {
          rt.lastLoadTick = null;
          if (s.loadPct !== 0 || s.loadSample !== null) set({ loadPct: 0, loadSample: null });
          return;
        }
        const t = now();
        const elapsed = rt.lastLoadTick === null ? 0 : t - rt.lastLoadTick;
        rt.lastLoadTick = t;
        const v = Math.round(loadStep(s.loadPct, s.loadSample, elapsed, denseShare(loading)) * 10) / 10;
        if (v !== s.loadPct) set({ loadPct: v });
      },

      setEngineStats: (stats) => {
        let scheduleSave = false;
        set((s) => {
          const patch: Partial<AppState> = {};
          const req = stats.requests ?? {};
          const live = {
            tps: stats.throughput?.decode_tps,
            reqs: req.completed,
            p95: req.p95_ms,
            ttft: req.ttft_mean_ms ?? 0,
            vramGb: typeof stats.vram_bytes === "number" ? stats.vram_bytes / GIB : undefined,
          };
          // The engine's own uptime replaces the "just now" of the load's end, and grows with it.
          const uptime = uptimeOf(stats.uptime_s);
          // A running row whose figures are as they were stays the same row, so the list is not drawn again.
          const same = (m: ModelEntry) =>
            (Object.keys(live) as (keyof typeof live)[]).every((k) => Object.is(m[k], live[k])) && (uptime === undefined || m.uptime === uptime);
          let changed = false;
          const models = s.models.map((m): ModelEntry => {
            if (m.status !== "running" || m.type === "EMBED" || same(m)) return m;
            changed = true;
            return { ...m, ...live, ...(uptime !== undefined ? { uptime } : {}) };
          });
          if (changed) patch.models = models;
          const used = stats.kv?.used_pages ?? 0;
          if (used > 0) patch.chatCtxUsed = used * (stats.kv?.page_size ?? 0);
          const id = stats.model?.id;
          if (id && id !== rt.lastSamplingId && s.chatMsgs.length === 0) {
            rt.lastSamplingId = id;
            const d = samplingDefaultsFor(s.catalog, id, stats.model?.sampling);
            if (typeof d.temperature === "number") patch.temp = d.temperature;
            if (typeof d.top_p === "number") patch.topP = d.top_p;
            patch.topK = typeof d.top_k === "number" && d.top_k > 0 ? Math.min(100, d.top_k) : 0;
          }
          const usage = foldUsageSample(s.usage, sampleFromStats(stats));
          if (usage !== s.usage) {
            patch.usage = usage;
            scheduleSave = true;
          }
          if (!sameData(s.engineStats, stats)) patch.engineStats = stats;
          return patch;
        });
        if (scheduleSave) rt.accounting.scheduleUsageSave(usageContext());
      },

      setCacheGeometry: (geometry) => {
        const adopt = deps.adoptGeometry ?? get().adoptCacheGeometry;
        set((s) => {
          const same = JSON.stringify(s.cacheApplied) === JSON.stringify(s.cacheDraft);
          const applied = adopt(geometry, s.cacheApplied);
          return same
            ? { cacheGeometry: geometry, cacheApplied: applied, cacheDraft: adopt(geometry, s.cacheDraft), cachePreset: null }
            : { cacheGeometry: geometry, cacheApplied: applied };
        });
        get().maybeRestoreCacheProfile();
      },

      setEngineVersion: (version, force = false) => {
        const changed = version !== get().engineVersion;
        if (changed) set({ engineVersion: version, engineGpuArgProbe: null });
        if (version !== null && (changed || force) && deps.hasBackend()) void probeGpuArgSupport(force);
      },

      probeGpuArgSupport,

      waitForGpuProbe: () => {
        const p = rt.probe.inFlight ?? probeGpuArgSupport();
        let timer: ReturnType<typeof setTimeout> | undefined;
        const limit = new Promise<null>((ok) => {
          timer = setTimeout(() => ok(null), t.gpuProbeWaitMs);
        });
        return Promise.race([p, limit]).finally(() => clearTimeout(timer));
      },

      waitForHw: async () => {
        for (let i = 0; i < HW_WAIT_TRIES; i++) {
          const hw = get().hw;
          if (hw) return hw;
          await new Promise((ok) => setTimeout(ok, t.hwWaitStepMs));
        }
        return get().hw;
      },

      stopEngineForLifecycle: (force = false) => {
        if (!deps.hasBackend()) return Promise.resolve({ stopped: true, already: false, accounting: null });
        return rt.accounting.stopEngineWithAccounting(usageContext(), force);
      },

      usageContext,
      commitReceipt: (receipt) => rt.accounting.commitAccountingReceipt(usageContext(), receipt),

      markDaemonGone: () => {
        const first = !get().daemonUnreachable;
        const asked = get().daemonStopAsked;
        set((s) => ({
          daemonUnreachable: true,
          engineConn: "offline",
          enginePhase: null,
          engineMaintenance: null,
          engineStats: null,
          restartPendingGen: null,
          models: resetRunningModels(s.models),
        }));
        if (!first) return;
        if (asked) {
          get().pushServerLog({ time: clockTime(), src: "app", level: "INFO", text: "engine daemon stopped from the tray" });
          return;
        }
        get().pushServerLog({ time: clockTime(), src: "app", level: "ERROR", text: "engine daemon stopped answering" });
        get().showBanner(translate(get().lang, "engineErr.daemonGone"));
      },
    };
  };

declare module "../../store/appState" {
  interface AppState extends EngineData, UsageData, EngineActions {}
}

/** The engine's fields as a store starts; mock mode shows the demo logs and usage. */
export function initialEngineData(mock: boolean): EngineData & UsageData {
  const d = settingsDefaults;
  return {
    engineConn: "offline",
    enginePhase: null,
    engineMaintenance: null,
    loadSample: null,
    loadPct: 0,
    engineStats: null,
    enginePid: null,
    engineBackend: null,
    engineVersion: null,
    engineGpuArgProbe: null,
    // What the running engine was started with; browser storage seeds it like the settings.
    engineApplied: {
      concurrency: d.concurrency,
      moeMode: d.moeMode,
      cpuThreads: d.cpuThreads,
      memoryRatio: d.memoryRatio,
      gpuUuids: [],
      enginePort: parsePort(readKey(QDS.enginePort)) ?? d.enginePort,
      serverHost: readKey(QDS.serverHost) ?? d.serverHost,
      corsOrigins: readKey(QDS.corsOrigins) ?? d.corsOrigins,
      extraArgs: readKey(QDS.extraArgs) ?? "",
    },
    restartGen: 0,
    restartPendingGen: null,
    engineStopPending: false,
    daemonUnreachable: false,
    daemonStopAsked: false,
    engineRestartPct: null,
    hw: null,
    serverLogs: mock ? demoServerLogs() : [],
    logs: mock ? demoLogs() : [],
    logTab: "api",
    logCursor: 0,
    cacheGeometry: null,
    chatCtxUsed: 0,
    usage: mock ? demoUsage() : emptyLedger(),
  };
}

/** A start begun after the tray's stop is the user's again: a later end of the daemon is a fault. */
export const forgetTrayStopOnStart: StoreReaction = (store) =>
  store.subscribe((s, prev) => {
    if (s.daemonStopAsked && s.restartPendingGen !== null && prev.restartPendingGen === null) store.setState({ daemonStopAsked: false });
  });

/** The engine slice over the app's services; tests may replace the api, fetcher or clock. */
export const engineSliceWith = (over: Partial<EngineRuntimeDeps> = {}) =>
  defineSlice<EngineData & UsageData & EngineActions>(
    (set, get, { runtime, api, timings }) => ({
      ...initialEngineData(runtime.mode === "mock"),
      ...createEngineSlice({
        api,
        hasBackend: () => hasBackendIn(runtime.mode),
        httpMode: () => runtime.mode === "http",
        timings,
        ...over,
      })(set, get),
    }),
    [forgetTrayStopOnStart],
  );

export const engineSlice = engineSliceWith();
