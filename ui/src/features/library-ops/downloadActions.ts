// Catalog downloads: the confirmation when the model will not fit or the disk is short, the
// start (a simulated one in the mock profile), the progress and its speed, the end, failure and
// cancel. A download started before a reload is followed from its progress events.
import { errorText } from "../../api/client";
import { effectiveGpuUuids, fitHardware, fitTier, isDenseModel } from "../../domain/library/fit";
import { sizeGib, type ModelEntry } from "../../domain/library/modelList";
import type { AppDeps, GetState, SetState } from "../../store/appState";
import { DownloadSampler, smoothSpeed } from "./downloadSpeed";
import { idOf, type IdArg, type OpsContext } from "./opsContext";
import { GIB } from "../../domain/units";

export const DISK_MARGIN = 1.05;

export interface DownloadActions {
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
}

function clearDownload(m: ModelEntry, status: ModelEntry["status"]): ModelEntry {
  const { progress: _p, dlBytes: _b, dlTotal: _t, dlSpeed: _s, ...rest } = m;
  return { ...rest, status };
}

/** The back end's answer to a second download of an id it is already fetching. */
export const isAlreadyDownloading = (message: string, id: string): boolean => message.includes(`a download for ${id} is already in progress`);

export function createDownloadActions(set: SetState, get: GetState, deps: AppDeps, ops: OpsContext): DownloadActions {
  const { runtime, api, timings } = deps;
  const { mock, hasBackend, now, tr, model, patch } = ops;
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

  return {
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
      const ok = await ops.rescan();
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
  };
}
