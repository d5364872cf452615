// The folder chooser every screen uses: the native folder dialog in the desktop run mode, else the
// in-page FolderPicker listing the host's folders through `read_dir`.
//
// How to call it:
//   - from a slice action:     `const dir = await get().chooseFolder(start, title)`
//   - from a component:        `const dir = await useStoreApi().getState().chooseFolder(start, title)`
//   - from anywhere else:      `import { chooseFolder } from "../folder-picker/chooseFolder"` and
//                              `await chooseFolder(start, title)`; it goes to the page's store
//                              (the last one made, which is the app's one outside tests).
// `start` is the folder to open at (null or "" opens the home folder); `title` names the dialog
// (default "Select a folder"). The answer is the chosen absolute path, or null when the user
// cancelled or the dialog failed. Only one in-page picker is open at a time: a second call
// answers null to the first.
import { errorText } from "../../api/client";
import { dialogOpen } from "../../bridge/ipc";
import type { AppStore, StoreReaction } from "../../store/appState";

let bound: AppStore | null = null;

/** Installed by the folder-picker slice on each store, so `chooseFolder` below reaches it. */
export const bindFolderChooser: StoreReaction = (store) => {
  bound = store;
  return () => {
    if (bound === store) bound = null;
  };
};

export function chooseFolder(start: string | null, title?: string): Promise<string | null> {
  return bound ? bound.getState().chooseFolder(start, title) : Promise.resolve(null);
}

/** The desktop's native dialog: directories only, one choice, opened at `start`. */
export async function nativeChooseFolder(start: string | null, title: string): Promise<string | null> {
  try {
    const picked = await dialogOpen({
      directory: true,
      multiple: false,
      title,
      ...(start ? { defaultPath: start } : {}),
    });
    if (typeof picked === "string") return picked || null;
    if (Array.isArray(picked)) return typeof picked[0] === "string" && picked[0] ? picked[0] : null;
    return null;
  } catch (err) {
    console.warn("folder dialog failed", errorText(err));
    return null;
  }
}
