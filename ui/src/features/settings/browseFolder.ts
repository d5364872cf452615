// The folder chooser behind the Settings page's Browse button.
import type { AppStore } from "../../store/appState";

/** Asks the user for a folder, starting at `start`; null when cancelled or unavailable. */
export async function browseFolder(store: AppStore, start: string | null): Promise<string | null> {
  try {
    return await store.getState().chooseFolder(start);
  } catch {
    return null;
  }
}
