// The folder chooser's state: which in-page picker is open, and the promise it answers.
import { translate } from "../../i18n/translate";
import { defineSlice } from "../../store/appState";
import { nativeChooseFolder } from "./chooseFolder";

export interface FolderPickerRequest {
  /** Grows with every opening, so the picker starts afresh each time. */
  id: number;
  start: string;
  title: string | null;
}

export interface FolderPickerSlice {
  folderPicker: FolderPickerRequest | null;
  /** The chosen folder, or null on cancel; see chooseFolder.ts for how screens call it. */
  chooseFolder(start?: string | null, title?: string): Promise<string | null>;
  /** Closes the in-page picker with its answer. */
  closeFolderPicker(path: string | null): void;
}

declare module "../../store/appState" {
  interface AppState extends FolderPickerSlice {}
}

export const folderPickerSlice = defineSlice<FolderPickerSlice>((set, get, deps) => {
  let pending: ((path: string | null) => void) | null = null;
  let nextId = 1;
  const settle = (path: string | null) => {
    const done = pending;
    pending = null;
    done?.(path);
  };
  return {
    folderPicker: null,
    chooseFolder: (start = null, title) => {
      if (deps.runtime.mode === "desktop") {
        return nativeChooseFolder(start ?? null, title ?? translate(get().lang, "dirPicker.title"));
      }
      settle(null);
      return new Promise<string | null>((resolve) => {
        pending = resolve;
        set({ folderPicker: { id: nextId++, start: start ?? "", title: title ?? null } });
      });
    },
    closeFolderPicker: (path) => {
      set({ folderPicker: null });
      settle(path);
    },
  };
});
