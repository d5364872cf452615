// The Models page's slice: its list, catalog, filters and drawer, and the start and stop of a
// model (one engine serves one model; a start supersedes any older start by its generation).
import { errorText } from "../../api/client";
import { hasBackendIn } from "../../bridge/runMode";
import { translate } from "../../i18n/translate";
import { defineSlice, type AppState, type StoreReaction } from "../../store/appState";
import { modelsStartup } from "./startup";
import { QDS, readKey, writeKey } from "../../store/browserStorage";
import { demoModels } from "../../domain/mockData";
import type { ModelEntry } from "../../domain/library/modelList";
import type { ModelsDirSource, ScannedModel } from "../../api/types";
import { builtInCatalog, mergeCatalog, parseCatalogDocument, type CatalogEntry } from "../../domain/library/catalog";
import { daemonGoneWith, engineSideOps, isStopAccountingError, type ModelEngineOps } from "./engineOps";
import { isDenseModel, isMultiGpu } from "../../domain/library/fit";
import { pickGpus } from "../../domain/hardware/gpuPick";
import { daemonPortText, parseDaemonUnreachable } from "../../domain/engine/engineArgs";
import type { ModelAction } from "./libraryViewModel";
import { dropStoppedOutsideFolder, mergeScannedModels as mergeScanned, needsConversion, stoppedEntry } from "../../domain/library/modelList";
import { GIB } from "../../domain/units";

/** The models screen. */
export interface LibraryData {
  filter: string;
  query: string;
  expandedGroups: Record<string, boolean>;
  detailId: string | null;
  models: ModelEntry[];
  catalog: CatalogEntry[];
  modelsDir: string;
  modelsDirOverride: string | null;
  /** Where `modelsDir` came from ("env": the environment overrides the chosen folder); null when not told. */
  modelsDirSource: ModelsDirSource | null;
  lastActiveId: string | null;
  pendingDeleteId: string | null;
  pendingLoad: { modelId: string; needGb: number; freeGb: number; dense: boolean } | null;
  pendingConvertGate: { modelId: string; needGb: number } | null;
  convertGateSuppressed: boolean;
  downloadError: { id: string; name: string; message: string } | null;
  convertError: { id: string; name: string; message: string } | null;
  oomAlert: { kind?: "engine"; modelId: string; modelName: string; detail: string } | null;
  dragImportActive: boolean;
  importing: boolean;
}

export interface ModelsActions {
  setFilter(filter: string): void;
  setQuery(query: string): void;
  setGroupExpanded(key: string, expanded: boolean): void;
  openDetail(id: string): void;
  closeDetail(): void;
  setCatalog(catalog: CatalogEntry[]): void;
  /** `scan_models` merged into the list. */
  refreshModels(): Promise<void>;
  /** The parsed models.json override (read once by the engine bridge), merged into the built-in list. */
  applyCatalogOverride(doc: unknown): void;
  /** A `scan_models` answer merged into the list. */
  mergeScannedModels(list: ScannedModel[]): void;
  toggleRun(id: string): void;
  startLoading(id: string, skipRamCheck?: boolean, skipConvertGate?: boolean): void;
  stopModel(id: string, force?: boolean): Promise<void>;
  cancelLoading(id: string): void;
  confirmPendingLoad(): void;
  cancelPendingLoad(): void;
  dismissOom(): void;
  runModelAction(id: string, action: ModelAction | "retryConvert" | "requestDelete"): void;
  modelEngine: ModelEngineOps;
  setModelEngine(ops: ModelEngineOps): void;
}

export interface ModelsSliceState extends LibraryData, ModelsActions {
  catalog: CatalogEntry[];
}

declare module "../../store/appState" {
  interface AppState extends ModelsSliceState {}
}

const BUSY: ReadonlySet<string> = new Set(["running", "loading", "converting"]);
const isBusy = (models: ModelEntry[]) => models.some((m) => BUSY.has(m.status));

/** The conversion queue's turn and the cache-profile restore follow the model list. */
const followModels: StoreReaction = (store) =>
  store.subscribe((state, prev) => {
    if (state.models === prev.models) return;
    // An entry kept from another folder goes once its engine no longer serves it, whichever way it stopped.
    const kept = dropStoppedOutsideFolder(state.models);
    if (kept !== state.models) store.setState({ models: kept });
    if (isBusy(prev.models) && !isBusy(state.models)) state.maybeDequeueConvert();
    const wasLoading = new Set(prev.models.filter((m) => m.status === "loading").map((m) => m.id));
    const nowRunning = state.models.find((m) => m.status === "running" && wasLoading.has(m.id));
    if (nowRunning && store.getState().cacheRestoreFor !== nowRunning.id) {
      store.setState({ cacheRestoreFor: nowRunning.id });
    }
  });

const patchModel = (models: ModelEntry[], id: string, fn: (m: ModelEntry) => ModelEntry) => models.map((m) => (m.id === id ? fn(m) : m));

export const modelsSlice = defineSlice<ModelsSliceState>(
  (set, get, deps) => {
    const { runtime, api } = deps;
    const mock = runtime.mode === "mock";
    const hasBackend = hasBackendIn(runtime.mode);
    const builtIn = builtInCatalog();
    // The model that ran when an unfinished start began, and the connection state of then.
    let restore: { model: ModelEntry | null; conn: AppState["engineConn"] } | null = null;
    let mockLoad: { id: string; timer: ReturnType<typeof setInterval> } | null = null;

    const tr = (id: Parameters<typeof translate>[1], values?: Parameters<typeof translate>[2]) => translate(get().lang, id, values);

    const endMockLoad = () => {
      if (mockLoad) clearInterval(mockLoad.timer);
      mockLoad = null;
    };

    const mockStart = (id: string) => {
      endMockLoad();
      const began = Date.now();
      set((s) => ({
        loadPct: 0,
        loadSample: null,
        models: s.models.map((m) =>
          m.id === id ? { ...m, status: "loading" as const } : m.status === "running" || m.status === "loading" ? stoppedEntry(m) : m,
        ),
      }));
      const timer = setInterval(() => {
        const el = Date.now() - began;
        const cur = get().models.find((m) => m.id === id);
        if (!cur || cur.status !== "loading") return endMockLoad();
        if (el >= deps.timings.mockLoadMs) {
          endMockLoad();
          set((s) => ({ loadPct: 100, loadSample: null, models: patchModel(s.models, id, (m) => ({ ...m, status: "running", uptime: "just-now" })) }));
          return;
        }
        let loadSample: AppState["loadSample"] = null;
        if (el >= 7000) loadSample = { phase: "warmup", doneBytes: 0, totalBytes: 0 };
        else if (el >= 4600) loadSample = { phase: "expert_banks", doneBytes: el - 4600, totalBytes: 2400 };
        else if (el >= 3600) loadSample = { phase: "weights", doneBytes: el - 3600, totalBytes: 1000 };
        else if (el >= 1600) loadSample = { phase: "other", doneBytes: 0, totalBytes: 0 };
        set({ loadPct: (el / deps.timings.mockLoadMs) * 100, loadSample });
      }, deps.timings.mockLoadTickMs);
      mockLoad = { id, timer };
    };

    const isLoading = (id: string) => get().models.find((m) => m.id === id)?.status === "loading";

    const portBanner = (err: unknown): string | null => {
      const text = errorText(err);
      const port = String(get().enginePort);
      const reserved = text.indexOf("port-reserved:");
      if (reserved >= 0) return tr("engine.portReserved", { port: text.slice(reserved + "port-reserved:".length).trim() || port });
      // The daemon's own request refused ("daemon-unreachable: <url> (<why>)"): its port, not
      // the engine's, is the one taken.
      // What follows the bracket (a relaunch's own failure) is no part of the owner.
      const daemon = parseDaemonUnreachable(text);
      if (daemon) {
        const d = daemon.portInUse;
        return d && daemonPortText(tr, { port: d.port || String(get().daemonPort), pid: d.pid, name: d.name, url: daemon.url });
      }
      const p = get().modelEngine.parsePortInUse(err);
      if (!p) return null;
      if (p.pid === "0" || p.name === "unknown") return tr("engine.portInUseUnknown", { port: p.port || port });
      return tr("engine.portInUse", { port: p.port || port, name: p.name, pid: p.pid });
    };

    const benchStale = (): boolean => {
      const s = get();
      const prof = s.benchProfile;
      if (!prof) return true;
      const gpu = pickGpus(s.hw, s.gpuUuids)[0];
      if (!gpu) return false;
      if (prof.uuid && gpu.uuid) return prof.uuid.toLowerCase() !== gpu.uuid.toLowerCase();
      if (prof.gpu && gpu.name) return prof.gpu !== gpu.name;
      return false;
    };

    const runStart = async (target: ModelEntry, g: number) => {
      const ops = () => get().modelEngine;
      const latest = () => get().restartGen === g;
      const endIfCancelled = (): boolean => {
        if (isLoading(target.id)) return false;
        if (latest()) restore = null;
        if (get().restartPendingGen === g) set({ restartPendingGen: null });
        return true;
      };
      const point = restore;
      let stopped = false;
      try {
        try {
          await ops().stopEngineForLifecycle(false);
        } catch (err) {
          // A dead daemon took its engine along: nothing to stop, and the start launches it again.
          if (!(await daemonGoneWith(err, ops()))) throw err;
        }
        stopped = true;
        if (endIfCancelled()) return;
        if (get().hw === null) await ops().waitForHw();
        if (isMultiGpu(get()) && get().engineGpuArgProbe === null) await ops().waitForGpuProbe();
        const entry = get().catalog.find((e) => e.id === target.id);
        const dense = isDenseModel({ size: target.size, fit: target.fit, moe: target.moe, arch: entry?.arch });
        if (!dense && get().moeMode === "auto" && benchStale()) {
          ops().pushServerLog("cmd", "INFO", "detecting CPU/PCIe bandwidth to pick the MoE backend (qb bench bw)…");
          await ops().runBench();
          if (endIfCancelled()) return;
        }
        const s = get();
        const gpuList =
          isMultiGpu(s) && s.engineGpuArgProbe === true
            ? pickGpus(s.hw, s.gpuUuids)
                .map((x) => x.uuid)
                .slice(0, 1)
            : [];
        const args = ops().buildEngineArgs({
          moe: !dense,
          moeMode: s.moeMode,
          concurrency: s.concurrency,
          memoryRatio: s.memoryRatio,
          cpuThreads: s.cpuThreads,
          host: s.serverHost,
          corsOrigins: s.corsOrigins,
          gpuUuids: gpuList,
          extraArgs: s.extraArgs,
        });
        const path = target.path ?? "";
        const port = s.enginePort;
        ops().pushServerLog("cmd", "INFO", `qb serve --model ${path} --port ${port} ${args.join(" ")}`.replace(/\s+/g, " ").trimEnd(), true);
        let gaveUp = false;
        const cancelled = () => {
          if (!latest() || !isLoading(target.id)) gaveUp = true;
          return gaveUp;
        };
        let pid: number | undefined;
        try {
          pid = await ops().retryEngineStart(() => api.engineStart(path, port, args), {
            hadEngine: !!point?.model,
            cancelled,
            onWait: () => ops().pushServerLog("app", "INFO", `waiting for the previous engine to release port ${port}`),
          });
        } catch (err) {
          if (cancelled()) {
            endIfCancelled();
            return;
          }
          throw err;
        }
        if (pid === undefined) {
          // The start gave up because a newer start or a cancel overtook it.
          endIfCancelled();
          return;
        }
        if (latest()) restore = null;
        set((st) => ({
          enginePid: pid,
          engineApplied: {
            concurrency: s.concurrency,
            moeMode: s.moeMode,
            cpuThreads: s.cpuThreads,
            memoryRatio: s.memoryRatio,
            gpuUuids: gpuList.length > 0 ? gpuList : [],
            enginePort: port,
            serverHost: s.serverHost,
            corsOrigins: s.corsOrigins,
            extraArgs: s.extraArgs,
          },
          banner: null,
          daemonUnreachable: false,
          restartPendingGen: st.restartPendingGen === g ? null : st.restartPendingGen,
        }));
        // A cancel while the start was on its way may have found no engine to stop yet: stop
        // the one just started rather than leave it running behind a stopped card.
        if (latest() && !isLoading(target.id)) void get().stopModel(target.id);
      } catch (err) {
        if (!latest()) return;
        console.warn("engine start failed", errorText(err));
        restore = null;
        const engineStopped = stopped || (isStopAccountingError(err) && err.engineStopped);
        if (!stopped && isStopAccountingError(err) && !err.engineStopped) {
          get().showError(tr("engineStop.failedTitle"), tr("engineStop.switchBlocked", { msg: err.message }));
        }
        const banner = stopped ? portBanner(err) : null;
        if (banner) get().showBanner(banner);
        set((st) => {
          let models = st.models;
          if (!engineStopped && point?.model) {
            const prev = point.model;
            models = models.map((m) => (m.id === prev.id ? prev : m.status === "loading" ? stoppedEntry(m) : m));
            // One kept from another folder left the list when the start stopped it: it runs still.
            if (!models.some((m) => m.id === prev.id)) models = [...models, prev];
          }
          models = patchModel(models, target.id, stoppedEntry);
          return {
            models,
            engineConn: engineStopped ? "offline" : (point?.conn ?? "offline"),
            restartPendingGen: st.restartPendingGen === g ? null : st.restartPendingGen,
          };
        });
      }
    };

    const actions: ModelsActions = {
      setFilter: (filter) => set({ filter }),
      setQuery: (query) => set({ query }),
      setGroupExpanded: (key, expanded) => set((s) => (s.expandedGroups[key] === expanded ? s : { expandedGroups: { ...s.expandedGroups, [key]: expanded } })),
      openDetail: (id) => set({ detailId: id }),
      closeDetail: () => set({ detailId: null }),
      setCatalog: (catalog) => set({ catalog }),

      refreshModels: async () => {
        if (!hasBackend) return;
        try {
          get().mergeScannedModels(await api.scanModels());
        } catch (err) {
          console.warn("scan_models failed", errorText(err));
        }
      },
      mergeScannedModels: (list) => set((s) => ({ models: mergeScanned(s.models, list, s.catalog) })),
      applyCatalogOverride: (doc) => {
        const entries = parseCatalogDocument(doc);
        if (entries.length > 0) get().setCatalog(mergeCatalog(builtIn, entries));
      },

      toggleRun: (id) => {
        const m = get().models.find((x) => x.id === id);
        if (!m) return;
        if (m.status === "running") void get().stopModel(id);
        else if (m.status === "loading") get().cancelLoading(id);
        else if (m.status === "stopped") get().startLoading(id);
      },

      startLoading: (id, skipRamCheck = false, skipConvertGate = false) => {
        const s = get();
        const m = s.models.find((x) => x.id === id);
        if (!m) return;
        if (!skipConvertGate && hasBackend && needsConversion(m) && !s.convertGateSuppressed) {
          set({ pendingConvertGate: { modelId: id, needGb: Math.ceil(m.size) } });
          return;
        }
        if (!skipRamCheck) {
          const engineBusy = s.models.some((x) => x.status === "running" || x.status === "loading");
          const engineRamGb = engineBusy && s.hw?.app ? s.hw.app.ramBytes / GIB : 0;
          const entry = s.catalog.find((e) => e.id === id);
          const dense = isDenseModel({ size: m.size, fit: m.fit, moe: m.moe, arch: entry?.arch });
          const experts = dense ? 0 : (m.fit?.experts_gb ?? entry?.fit?.experts_gb);
          const pre = s.modelEngine.checkRamPreflight(m.size, s.hw, engineRamGb, experts);
          if (!pre.ok) {
            set({ pendingLoad: { modelId: id, needGb: pre.needGb, freeGb: pre.freeGb, dense: experts === 0 } });
            return;
          }
        }
        set({ lastActiveId: id });
        if (hasBackend) get().scheduleSettingsSave();
        else writeKey(QDS.lastModel, id);
        if (mock) {
          mockStart(id);
          return;
        }
        if (!m.path) return;
        api
          .warmupIsWarmed(id)
          .then((warm) => {
            if (warm === false && isLoading(id)) get().showToast(tr("engine.firstLoadSlow"));
          })
          .catch(() => {});
        if (get().restartPendingGen === null) {
          const cur = get().models.find((x) => x.status === "running" || x.status === "loading") ?? null;
          restore = { model: cur, conn: get().engineConn };
        }
        const g = get().restartGen + 1;
        set((st) => ({
          engineConn: "loading",
          restartGen: g,
          restartPendingGen: g,
          loadSample: null,
          loadPct: 0,
          models: st.models.map((x) => {
            if (x.id === id) {
              const { loadProgress: _l, ...rest } = x;
              return { ...rest, status: "loading" as const };
            }
            return x.status === "running" || x.status === "loading" ? stoppedEntry(x) : x;
          }),
        }));
        void runStart(
          get().models.find((x) => x.id === id)!,
          g,
        );
      },

      stopModel: async (id, force = false) => {
        if (mock) {
          set((s) => ({ models: patchModel(s.models, id, stoppedEntry) }));
          return;
        }
        set({ engineStopPending: true });
        try {
          await get().modelEngine.stopEngineForLifecycle(force);
        } catch (err) {
          console.error("engine stop accounting transaction failed", errorText(err));
          if (await daemonGoneWith(err, get().modelEngine)) {
            set({ engineStopPending: false });
            get().markDaemonGone();
            return;
          }
          if (!force && isStopAccountingError(err) && !err.engineStopped) {
            set({ engineStopPending: false });
            get().requestConfirm({
              title: tr("engineStop.forceTitle"),
              body: tr("engineStop.forceBody", { msg: err.message }),
              confirmLabel: tr("engineStop.forceConfirm"),
              dismissLabel: tr("engineStop.keepRunning"),
              onConfirm: () => void get().stopModel(id, true),
            });
            return;
          }
          get().showError(tr("engineStop.failedTitle"), errorText(err));
          if (!(isStopAccountingError(err) && err.engineStopped)) {
            set({ engineStopPending: false });
            return;
          }
        }
        set((s) => ({
          engineConn: "offline",
          restartPendingGen: null,
          engineStats: null,
          engineStopPending: false,
          models: patchModel(s.models, id, stoppedEntry),
        }));
      },

      cancelLoading: (id) => {
        if (mock) {
          endMockLoad();
          set((s) => ({ models: patchModel(s.models, id, stoppedEntry) }));
          return;
        }
        void get().stopModel(id);
      },
      confirmPendingLoad: () => {
        const p = get().pendingLoad;
        set({ pendingLoad: null });
        if (p) get().startLoading(p.modelId, true, true);
      },
      cancelPendingLoad: () => set({ pendingLoad: null }),
      dismissOom: () => set({ oomAlert: null }),

      // A card's button, to the action of the screen that owns it.
      runModelAction: (id, action) => {
        const s = get();
        switch (action) {
          case "toggleRun":
            return s.toggleRun(id);
          case "cancelLoading":
            return s.cancelLoading(id);
          case "download":
            return void s.requestDownload(id);
          case "resumeDownload":
            return s.resumeDownload(id);
          case "cancelDownload":
            return s.askCancelDownload(id);
          case "convert":
          case "retryConvert":
            return s.convertModel(id);
          case "cancelConvert":
            return s.cancelConvert(id);
          case "leaveQueue":
            return s.cancelConvertQueue(id);
          case "requestDelete":
            return s.requestDelete(id);
        }
      },
      modelEngine: engineSideOps(get, runtime.mode, () => (typeof location === "undefined" ? null : location.origin), deps.timings),
      setModelEngine: (modelEngine) => set({ modelEngine }),
    };

    return {
      filter: "all",
      query: "",
      expandedGroups: {},
      detailId: null,
      models: mock ? demoModels() : [],
      catalog: builtIn,
      modelsDir: "",
      modelsDirOverride: null,
      modelsDirSource: null,
      lastActiveId: readKey(QDS.lastModel),
      pendingDeleteId: null,
      pendingLoad: null,
      pendingConvertGate: null,
      convertGateSuppressed: false,
      downloadError: null,
      convertError: null,
      oomAlert: null,
      dragImportActive: false,
      importing: false,
      ...actions,
    };
  },
  [followModels, ...modelsStartup],
);
