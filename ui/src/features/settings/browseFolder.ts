// The folder chooser behind the Settings page's Browse button.
import type { AppStore } from "../../store/appState";

type Chooser = Partial<{ chooseFolder: (start: string | null, title?: string) => Promise<string | null> }>;

/** Asks the user for a folder, starting at `start`; null when cancelled or unavailable. */
export async function browseFolder(store: AppStore, start: string | null): Promise<string | null> {
  const choose = (store.getState() as unknown as Chooser).chooseFolder;
  if (!choose) return null;
  try {
    return await choose(start);
  } catch {
    return null;
  }
}
