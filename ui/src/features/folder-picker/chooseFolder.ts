// The folder chooser every screen uses: the native folder dialog in the desktop run mode, else the
// in-page FolderPicker listing the host's folders through `read_dir`.
//
// Screens call it through the store: `await get().chooseFolder(start, title)` in a slice,
// `await useStoreApi().getState().chooseFolder(start, title)` in a component.
// `start` is the folder to open at (null or "" opens the home folder); `title` names the dialog
// (default "Select a folder"). The answer is the chosen absolute path, or null when the user
// cancelled or the dialog failed. Only one in-page picker is open at a time: a second call
// answers null to the first.
import { errorText } from "../../api/client";
import { dialogOpen } from "../../bridge/ipc";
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
