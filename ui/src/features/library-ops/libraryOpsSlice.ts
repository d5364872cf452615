// Filling and tidying the library: catalog downloads, the conversion queue and its gate, folder
// imports (chosen or dropped) and deletion. The Models page reaches these through the models
// slice's `runModelAction` and the import zone; the back end's download and conversion events
// land in the actions that apply them (`setDownloadProgress`, `completeConvert`, ...).
import { errorText } from "../../api/client";
import { hasBackendIn } from "../../bridge/runMode";
import { translate } from "../../i18n/translate";
import { defineSlice } from "../../store/appState";
import type { ModelEntry } from "../../domain/library/modelList";
import { effectiveGpuUuids, fitHardware, fitTier, isDenseModel } from "../../domain/library/fit";
import { sizeGib } from "../../domain/library/modelList";
import { DownloadSampler, smoothSpeed } from "./downloadSpeed";
import { convertBand } from "../../domain/library/conversionText";

const GIB = 2 ** 30;
export const DISK_MARGIN = 1.05;

type IdArg = string | { id: string };
const idOf = (a: IdArg) => (typeof a === "string" ? a : a.id);

export interface LibraryOpsActions {
  /** Starts the next queued conversion once the engine is idle. */
  maybeDequeueConvert(): void;
  requestDownload(id: string): Promise<void>;
  downloadCatalog(id: string): void;
  resumeDownload(id: string): void;
  setDownloadProgress(
    p: IdArg | { id: string; done_bytes: number; total_bytes: number; resumed_bytes?: number },
    done?: number,
    total?: number,
    resumed?: number,
  ): void;
  completeDownload(id: IdArg): Promise<void>;
  failDownload(id: IdArg | { id: string; message: string }, message?: string): void;
  askCancelDownload(id: string): void;
  cancelDownload(id: string): void;
  dismissDownloadError(): void;

  convertModel(id: string): void;
  setConvertProgress(p: IdArg | { id: string; phase: string; done_bytes: number; total_bytes: number }, phase?: string, done?: number, total?: number): void;
  markConvertStalled(p: IdArg | { id: string; silent_secs: number }, secs?: number): void;
  completeConvert(id: IdArg): Promise<void>;
  failConvert(id: IdArg | { id: string; message: string }, message?: string): void;
  cancelConvert(id: string): void;
  cancelConvertQueue(id: string): void;
  dismissConvertError(): void;
  convertGateConvertThenStart(): void;
  convertGateStartAnyway(): void;
  convertGateSuppress(): void;
  cancelConvertGate(): void;

  importModelDir(path: string): Promise<string>;
  importDroppedDir(path: string): Promise<void>;
  chooseAndImport(): Promise<void>;
  setDragImportActive(v: boolean): void;
  requestDelete(id: string): void;
  confirmDelete(): Promise<void>;
  cancelDelete(): void;
}

declare module "../../store/appState" {
  interface AppState extends LibraryOpsActions {}
}

const BUSY: ReadonlySet<string> = new Set(["running", "loading", "converting"]);
const ENGINE_ON: ReadonlySet<string> = new Set(["running", "loading"]);

function clearDownload(m: ModelEntry, status: ModelEntry["status"]): ModelEntry {
  const { progress: _p, dlBytes: _b, dlTotal: _t, dlSpeed: _s, ...rest } = m;
  return { ...rest, status };
}

/** The back end's answer to a second download of an id it is already fetching. */
export const isAlreadyDownloading = (message: string, id: string): boolean => message.includes(`a download for ${id} is already in progress`);

function clearConvert(m: ModelEntry): ModelEntry {
  const { progress: _p, convertPhase: _ph, convertDone: _d, convertTotal: _t, convertIndeterminate: _i, convertStalledSecs: _s, ...rest } = m;
  return { ...rest, status: "stopped" };
}

export const libraryOpsSlice = defineSlice<LibraryOpsActions>((set, get, deps) => {
  const { runtime, api } = deps;
  const mock = runtime.mode === "mock";
  const hasBackend = hasBackendIn(runtime.mode);
  const now = () => Date.now();
  const tr = (id: Parameters<typeof translate>[1], values?: Parameters<typeof translate>[2]) => translate(get().lang, id, values);
  const model = (id: string) => get().models.find((m) => m.id === id);
  const patch = (id: string, fn: (m: ModelEntry) => ModelEntry) => set((st) => ({ models: st.models.map((m) => (m.id === id ? fn(m) : m)) }));

  const timings = deps.timings;
  const samples = new DownloadSampler(timings);
  // Downloads this page saw end (cancelled, failed, done): a progress event still on its way
  // for one of them is late, not a download to follow. A page that never saw a download start
  // (reloaded while it ran) follows it from its progress events.
  const ended = new Set<string>();
  const mockTimers = new Map<string, ReturnType<typeof setInterval>>();
  const endMock = (id: string) => {
    const t = mockTimers.get(id);
    if (t) clearInterval(t);
    mockTimers.delete(id);
  };
  // The model to start once its conversion ends, and per model the time of the last report shown.
  let convertThenStart: string | null = null;
  const shownAt = new Map<string, { phase: string; t: number }>();
  let holdQueue = false;
  const clearTarget = (id: string) => {
    if (convertThenStart === id) convertThenStart = null;
  };

  const rescan = async (): Promise<boolean> => {
    try {
      get().mergeScannedModels(await api.scanModels());
      return true;
    } catch (err) {
      console.warn("scan_models failed", errorText(err));
      return false;
    }
  };

  const mockDownload = (id: string) => {
    endMock(id);
    const began = now();
    const startPct = model(id)?.progress ?? 0;
    const timer = setInterval(() => {
      const m = model(id);
      if (!m || m.status !== "downloading") return endMock(id);
      const frac = Math.min(1, (now() - began) / timings.mockDownloadMs);
      if (frac >= 1) {
        endMock(id);
        patch(id, (x) => clearDownload(x, "stopped"));
        return;
      }
      const total = m.size * GIB;
      const pct = startPct + (100 - startPct) * frac;
      patch(id, (x) => ({
        ...x,
        progress: Math.round(pct),
        dlBytes: (total * pct) / 100,
        dlTotal: total,
        dlSpeed: (total * (100 - startPct)) / 100 / (timings.mockDownloadMs / 1000),
      }));
    }, timings.mockDownloadTickMs);
    mockTimers.set(id, timer);
  };

  /**
   * Shows the model as downloading: an available or paused one in the list (a paused one keeps
   * its progress), else its catalog entry added to the list. False when neither applies.
   */
  const markDownloading = (id: string): boolean => {
    const cur = model(id);
    if (cur) {
      if (cur.status !== "available" && cur.status !== "paused") return false;
      const keep = cur.status === "paused" ? (cur.progress ?? 0) : 0;
      patch(id, (m) => {
        const { dlSpeed: _s, ...rest } = m;
        return { ...rest, status: "downloading", progress: keep };
      });
      return true;
    }
    const entry = get().catalog.find((e) => e.id === id);
    if (!entry) return false;
    const added: ModelEntry = {
      id: entry.id,
      name: entry.name,
      type: entry.type,
      quant: entry.quant,
      params: entry.params,
      size: sizeGib(entry.size),
      ctx: entry.ctx,
      publisher: entry.publisher,
      format: entry.format,
      fit: entry.fit,
      moe: entry.arch ? entry.arch.moe : undefined,
      license: entry.license,
      status: "downloading",
      progress: 0,
    };
    set((st) => ({ models: [...st.models, added] }));
    return true;
  };

  const actions: LibraryOpsActions = {
    // ---- downloads ----
    requestDownload: async (id) => {
      const s = get();
      const entry = s.catalog.find((e) => e.id === id);
      const m = entry ?? model(id);
      if (!m) return;
      const cur = model(id);
      const tier = fitTier({ size: m.size, fit: m.fit, moe: cur?.moe, arch: entry?.arch }, fitHardware(s), effectiveGpuUuids(s, runtime.mode));
      const notes: string[] = [];
      const warnings: string[] = [];
      if (tier.tier === "over") {
        if (tier.reason === "ram") warnings.push(tr("download.confirm.over"));
        else {
          const dense = isDenseModel({ size: m.size, fit: m.fit, moe: cur?.moe, arch: entry?.arch });
          warnings.push(tr(dense ? "download.confirm.overVram" : "download.confirm.overVramMoe"));
        }
      } else if (tier.tier === "ram") notes.push(tr("download.confirm.ram"));
      if (hasBackend && m.size > 0) {
        const need = Math.round(m.size * GIB);
        try {
          const free = await api.modelsDirFreeBytes();
          if (free > 0 && free < need * DISK_MARGIN) {
            warnings.push(tr("download.confirm.disk", { need: (need / GIB).toFixed(1), free: (free / GIB).toFixed(1) }));
          }
        } catch {
          // an unknown free space never blocks a download
        }
      }
      if (notes.length === 0 && warnings.length === 0) return get().downloadCatalog(id);
      const sep = get().lang === "zh" ? "" : " ";
      const warn = warnings.length > 0;
      get().requestConfirm({
        title: tr("download.confirm.title", { name: m.name }),
        body: [...notes, ...warnings, tr(warn ? "download.confirm.ask" : "download.confirm.askPlain")].join(sep),
        confirmLabel: tr(warn ? "download.confirm.ok" : "common.download"),
        confirmVariant: warn ? "danger" : "primary",
        dismissLabel: tr("common.cancel"),
        onConfirm: () => get().downloadCatalog(id),
      });
    },

    downloadCatalog: (id) => {
      const cur = model(id);
      if (cur?.status === "downloading") return;
      samples.reset(id);
      const entry = get().catalog.find((e) => e.id === id);
      if (!markDownloading(id)) return;
      ended.delete(id);
      if (mock) return mockDownload(id);
      if (!hasBackend) return;
      if (!entry?.download?.repo) return get().failDownload(id, "no download source");
      api
        .downloadModel({
          id,
          repo: entry.download.repo,
          revision: entry.download.revision || null,
          files: entry.download.files ?? null,
          totalBytes: Math.round(entry.size * GIB),
        })
        .catch((err) => {
          const msg = errorText(err);
          // Already running for this id (started before a reload): its events follow.
          if (isAlreadyDownloading(msg, id)) return;
          if (model(id)?.status === "downloading") get().failDownload(id, msg);
        });
    },
    resumeDownload: (id) => get().downloadCatalog(id),

    setDownloadProgress: (p, done, total, resumed) => {
      const id = idOf(p as IdArg);
      let d = done ?? 0;
      let tot = total ?? 0;
      let res = resumed ?? 0;
      if (typeof p !== "string" && "done_bytes" in p) {
        d = p.done_bytes;
        tot = p.total_bytes;
        res = p.resumed_bytes ?? 0;
      }
      const status = model(id)?.status;
      if (status !== "downloading") {
        // Progress of a download this page did not start and did not see end: follow it.
        if (!hasBackend || ended.has(id) || tot <= 0 || (status !== undefined && status !== "available")) return;
        if (!markDownloading(id)) return;
      }
      const u = samples.record(id, now(), d, tot, res);
      if (!u) return;
      patch(id, (m) =>
        m.status !== "downloading" ? m : { ...m, progress: u.progress, dlBytes: u.dlBytes, dlTotal: u.dlTotal, dlSpeed: smoothSpeed(m.dlSpeed, u.rate) },
      );
    },

    completeDownload: async (a) => {
      const id = idOf(a);
      samples.reset(id);
      ended.add(id);
      const ok = await rescan();
      if (!ok && model(id)?.status === "downloading") patch(id, (m) => clearDownload(m, "stopped"));
    },

    failDownload: (a, message) => {
      const id = idOf(a);
      const msg = message ?? (typeof a === "string" ? "" : "message" in a ? a.message : "");
      samples.reset(id);
      ended.add(id);
      const m = model(id);
      if (!m || m.status !== "downloading") return;
      endMock(id);
      set({ downloadError: { id, name: m.name, message: msg } });
      patch(id, (x) => clearDownload(x, "available"));
    },

    askCancelDownload: (id) => {
      const m = model(id);
      if (!m) return;
      get().requestConfirm({
        title: tr("download.cancelConfirm.title"),
        body: tr("download.cancelConfirm.body", { name: m.name }),
        confirmLabel: tr("download.cancelConfirm.confirm"),
        confirmVariant: "danger",
        dismissLabel: tr("download.cancelConfirm.keep"),
        onConfirm: () => get().cancelDownload(id),
      });
    },

    cancelDownload: (id) => {
      if (hasBackend) api.downloadCancel(id).catch(() => undefined);
      endMock(id);
      samples.reset(id);
      ended.add(id);
      const m = model(id);
      if (m && (m.status === "downloading" || m.status === "paused")) patch(id, (x) => clearDownload(x, "available"));
    },

    dismissDownloadError: () => set({ downloadError: null }),

    // ---- conversion ----
    convertModel: (id) => {
      const m = model(id);
      if (!m || m.status === "converting" || m.status === "convertQueued") return;
      if (get().models.some((x) => BUSY.has(x.status))) {
        if (m.status === "stopped") {
          patch(id, (x) => {
            const { convertError: _e, ...rest } = x;
            return { ...rest, status: "convertQueued" };
          });
        }
        return;
      }
      shownAt.delete(id);
      patch(id, (x) => {
        const { convertError: _e, ...rest } = clearConvert(x);
        return { ...rest, status: "converting", progress: 0, convertIndeterminate: true };
      });
      if (!hasBackend) return;
      api.convertModel(id).catch((err) => {
        if (model(id)?.status === "converting") get().failConvert(id, errorText(err));
      });
    },

    setConvertProgress: (p, phase, done, total) => {
      const id = idOf(p as IdArg);
      let ph = phase ?? "";
      let d = done ?? 0;
      let tot = total ?? 0;
      if (typeof p !== "string" && "phase" in p) {
        ph = p.phase;
        d = p.done_bytes;
        tot = p.total_bytes;
      }
      const m = model(id);
      if (!m || m.status !== "converting") return;
      const t = now();
      const last = shownAt.get(id);
      if (last && last.phase === ph && t - last.t < timings.convertThrottleMs) return;
      shownAt.set(id, { phase: ph, t });
      const band = convertBand(m, ph, d, tot);
      patch(id, (x) => {
        const { convertDone: _d, convertTotal: _t, convertStalledSecs: _s, ...rest } = x;
        return { ...rest, ...band };
      });
    },

    markConvertStalled: (p, secs) => {
      const id = idOf(p as IdArg);
      const s = secs ?? (typeof p !== "string" && "silent_secs" in p ? p.silent_secs : 0);
      if (model(id)?.status === "converting") patch(id, (x) => ({ ...x, convertStalledSecs: s }));
    },

    completeConvert: async (a) => {
      const id = idOf(a);
      shownAt.delete(id);
      const startAfter = convertThenStart === id;
      // The model waiting to launch goes before the queue: hold the queue until its start began.
      if (startAfter) holdQueue = true;
      try {
        await rescan();
        if (model(id)?.status === "converting") {
          patch(id, (x) => {
            const { convertError: _e, ...rest } = clearConvert(x);
            return rest;
          });
        }
        if (startAfter) {
          convertThenStart = null;
          get().startLoading(id);
        }
      } finally {
        holdQueue = false;
      }
      get().maybeDequeueConvert();
    },

    failConvert: (a, message) => {
      const id = idOf(a);
      const msg = message ?? (typeof a === "string" ? "" : "message" in a ? a.message : "");
      const m = model(id);
      if (!m || m.status !== "converting") return;
      shownAt.delete(id);
      clearTarget(id);
      set({ convertError: { id, name: m.name, message: msg } });
      patch(id, (x) => ({ ...clearConvert(x), convertError: msg }));
    },

    cancelConvert: (id) => {
      if (hasBackend) api.convertCancel(id).catch(() => undefined);
      shownAt.delete(id);
      clearTarget(id);
      if (model(id)?.status === "converting") patch(id, clearConvert);
    },

    cancelConvertQueue: (id) => {
      clearTarget(id);
      if (model(id)?.status === "convertQueued") patch(id, (x) => ({ ...x, status: "stopped" }));
    },

    maybeDequeueConvert: () => {
      const models = get().models;
      if (holdQueue) return;
      if (models.some((x) => BUSY.has(x.status))) return;
      const queued = models.filter((x) => x.status === "convertQueued");
      const next = queued.find((x) => x.id === convertThenStart) ?? queued[0];
      if (!next) return;
      patch(next.id, (x) => ({ ...x, status: "stopped" }));
      get().convertModel(next.id);
    },

    dismissConvertError: () => set({ convertError: null }),

    convertGateConvertThenStart: () => {
      const g = get().pendingConvertGate;
      set({ pendingConvertGate: null });
      if (!g) return;
      convertThenStart = g.modelId;
      get().convertModel(g.modelId);
    },
    convertGateStartAnyway: () => {
      const g = get().pendingConvertGate;
      set({ pendingConvertGate: null });
      if (g) get().startLoading(g.modelId, false, true);
    },
    convertGateSuppress: () => {
      set({ convertGateSuppressed: true });
      if (hasBackend) get().scheduleSettingsSave();
      get().convertGateStartAnyway();
    },
    cancelConvertGate: () => set({ pendingConvertGate: null }),

    // ---- import and deletion ----
    importModelDir: async (path) => {
      set({ importing: true });
      try {
        const id = await api.importModel(path, null);
        get().mergeScannedModels(await api.scanModels());
        get().showToast(tr("library.importSuccess", { name: id }));
        return id;
      } finally {
        set({ importing: false });
      }
    },
    importDroppedDir: async (path) => {
      try {
        await get().importModelDir(path);
      } catch (err) {
        get().showError(tr("library.import"), tr("library.importFailed", { msg: errorText(err) }));
      }
    },
    chooseAndImport: async () => {
      let path: string | null;
      try {
        path = await get().chooseFolder(null);
      } catch (err) {
        console.warn("folder chooser failed", errorText(err));
        return;
      }
      if (path) await get().importDroppedDir(path);
    },
    setDragImportActive: (v) => {
      if (get().dragImportActive !== v) set({ dragImportActive: v });
    },

    requestDelete: (id) => {
      const m = model(id);
      if (!m) return;
      // The engine serves from the model's folder: removing it underneath would lose the engine.
      if (ENGINE_ON.has(m.status)) {
        get().showError(tr("delete.title"), tr("delete.failed", { msg: tr("delete.running") }));
        return;
      }
      set({ pendingDeleteId: id });
    },
    cancelDelete: () => set({ pendingDeleteId: null }),
    confirmDelete: async () => {
      const id = get().pendingDeleteId;
      if (!id) return;
      const cacheProfiles = { ...get().cacheProfiles };
      delete cacheProfiles[id];
      set((st) => ({ pendingDeleteId: null, detailId: st.detailId === id ? null : st.detailId, cacheProfiles }));
      const m = model(id);
      if (m && ENGINE_ON.has(m.status)) {
        get().showError(tr("delete.title"), tr("delete.failed", { msg: tr("delete.running") }));
        return;
      }
      if (!hasBackend) {
        if (m) {
          patch(id, (x) => ({
            id: x.id,
            name: x.name,
            type: x.type,
            quant: x.quant,
            params: x.params,
            size: x.size,
            ctx: x.ctx,
            publisher: x.publisher,
            status: "available",
          }));
        }
        return;
      }
      get().scheduleSettingsSave();
      try {
        await api.deleteModel(id);
      } catch (err) {
        get().showError(tr("delete.title"), tr("delete.failed", { msg: errorText(err) }));
      }
      try {
        const list = await api.scanModels();
        // The deleted model leaves the list; the catalog shows it as available again.
        set((st) => ({ models: st.models.filter((x) => x.id !== id || list.some((l) => l.id === id)) }));
        get().mergeScannedModels(list);
      } catch {
        // the list is refreshed at the next scan
      }
    },
  };
  return actions;
});
