// Deleting a model: refused while the engine serves from its folder, confirmed in a dialog, then
// the folder removed and the list rescanned (the catalog shows the model as available again).
import { errorText } from "../../api/client";
import type { AppDeps, GetState, SetState } from "../../store/appState";
import type { OpsContext } from "./opsContext";

export interface DeleteActions {
  requestDelete(id: string): void;
  confirmDelete(): Promise<void>;
  cancelDelete(): void;
}

const ENGINE_ON: ReadonlySet<string> = new Set(["running", "loading"]);

export function createDeleteActions(set: SetState, get: GetState, deps: AppDeps, ops: OpsContext): DeleteActions {
  const { api } = deps;
  const { hasBackend, tr, model, patch } = ops;
  return {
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
}
