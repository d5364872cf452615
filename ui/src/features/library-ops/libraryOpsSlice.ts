// Filling and tidying the library: catalog downloads, the conversion queue and its gate, folder
// imports (chosen or dropped) and deletion. The Models page's buttons reach these through its
// action hooks; the engine bridge routes the back end's events to the actions of the same name.
import { defineSlice } from "../../store/appState";
import { libraryOpsStartup } from "./startup";
import { createOpsContext } from "./opsContext";
import { createDownloadActions, type DownloadActions } from "./downloadActions";
import { createConvertActions, type ConvertActions } from "./convertActions";
import { createImportActions, type ImportActions } from "./importActions";
import { createDeleteActions, type DeleteActions } from "./deleteActions";

export { DISK_MARGIN, isAlreadyDownloading } from "./downloadActions";

export interface LibraryOpsActions extends DownloadActions, ConvertActions, ImportActions, DeleteActions {}

declare module "../../store/appState" {
  interface AppState extends LibraryOpsActions {}
}

export const libraryOpsSlice = defineSlice<LibraryOpsActions>((set, get, deps) => {
  const ops = createOpsContext(set, get, deps);
  return {
    ...createDownloadActions(set, get, deps, ops),
    ...createConvertActions(set, get, deps, ops),
    ...createImportActions(set, get, deps, ops),
    ...createDeleteActions(set, get, deps, ops),
  };
}, libraryOpsStartup);
