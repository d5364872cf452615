// What the library's action files share within one store: the model lookup and its patch, the
// rescan after the folder changed, the page's language and the run mode.
import { errorText } from "../../api/client";
import { hasBackendIn } from "../../bridge/runMode";
import type { ModelEntry } from "../../domain/library/modelList";
import { translate } from "../../i18n/translate";
import type { AppDeps, GetState, SetState } from "../../store/appState";

/** A model's id, or the payload of a back-end event that carries it. */
export type IdArg = string | { id: string };
export const idOf = (a: IdArg) => (typeof a === "string" ? a : a.id);

export interface OpsContext {
  readonly mock: boolean;
  readonly hasBackend: boolean;
  now(): number;
  tr(id: Parameters<typeof translate>[1], values?: Parameters<typeof translate>[2]): string;
  model(id: string): ModelEntry | undefined;
  patch(id: string, fn: (m: ModelEntry) => ModelEntry): void;
  /** Merges a fresh scan of the models folder; false (and the list kept) when the scan failed. */
  rescan(): Promise<boolean>;
}

export function createOpsContext(set: SetState, get: GetState, deps: AppDeps): OpsContext {
  const { runtime, api } = deps;
  return {
    mock: runtime.mode === "mock",
    hasBackend: hasBackendIn(runtime.mode),
    now: () => Date.now(),
    tr: (id, values) => translate(get().lang, id, values),
    model: (id) => get().models.find((m) => m.id === id),
    patch: (id, fn) => set((st) => ({ models: st.models.map((m) => (m.id === id ? fn(m) : m)) })),
    rescan: async () => {
      try {
        get().mergeScannedModels(await api.scanModels());
        return true;
      } catch (err) {
        console.warn("scan_models failed", errorText(err));
        return false;
      }
    },
  };
}
