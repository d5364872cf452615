// Folder imports, chosen in the folder picker or dropped on the page: the folder is imported,
// the list rescanned, and the outcome told in a toast or an error.
import { errorText } from "../../api/client";
import type { AppDeps, GetState, SetState } from "../../store/appState";
import type { OpsContext } from "./opsContext";

export interface ImportActions {
  importModelDir(path: string): Promise<string>;
  importDroppedDir(path: string): Promise<void>;
  chooseAndImport(): Promise<void>;
  setDragImportActive(v: boolean): void;
}

export function createImportActions(set: SetState, get: GetState, deps: AppDeps, ops: OpsContext): ImportActions {
  const { api } = deps;
  const { tr } = ops;
  return {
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
  };
}
