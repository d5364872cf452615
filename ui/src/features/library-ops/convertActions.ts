// The conversion queue: a conversion asked for while the engine or another conversion is busy
// waits in the queue; its progress (shown at most once per throttle period and phase), stall,
// end, failure and cancel; and the gate that offers to convert a model before starting it, whose
// model goes before the rest of the queue once its conversion ends.
import { errorText } from "../../api/client";
import { convertBand } from "../../domain/library/conversionText";
import type { ModelEntry } from "../../domain/library/modelList";
import type { AppDeps, GetState, SetState } from "../../store/appState";
import { idOf, type IdArg, type OpsContext } from "./opsContext";

export interface ConvertActions {
  /** Starts the next queued conversion once the engine is idle. */
  maybeDequeueConvert(): void;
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
}

const BUSY: ReadonlySet<string> = new Set(["running", "loading", "converting"]);

function clearConvert(m: ModelEntry): ModelEntry {
  const { progress: _p, convertPhase: _ph, convertDone: _d, convertTotal: _t, convertIndeterminate: _i, convertStalledSecs: _s, ...rest } = m;
  return { ...rest, status: "stopped" };
}

export function createConvertActions(set: SetState, get: GetState, deps: AppDeps, ops: OpsContext): ConvertActions {
  const { api, timings } = deps;
  const { hasBackend, now, model, patch } = ops;
  // The model to start once its conversion ends, and per model the time of the last report shown.
  let convertThenStart: string | null = null;
  const shownAt = new Map<string, { phase: string; t: number }>();
  let holdQueue = false;
  const clearTarget = (id: string) => {
    if (convertThenStart === id) convertThenStart = null;
  };

  return {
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
        await ops.rescan();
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
  };
}
