// Filling and tidying the library: catalog downloads, the conversion queue and its gate, folder
// imports (chosen or dropped) and deletion. The Models page reaches these through the models
// slice's `runModelAction` and the import zone; the back end's download and conversion events
// land in the actions that apply them (`setDownloadProgress`, `completeConvert`, ...).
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
