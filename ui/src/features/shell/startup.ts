// The shell's own start-up step.
import { atStartup } from "../../store/appState";

/**
 * Settings, ledger and sessions have all been read by the last phase: the back end has kept a
 * copy of any of them it could not read, and the page says so once.
 */
export const shellStartup = atStartup("shell", {
  documentsRead: ({ hasBackend, st }) => {
    if (hasBackend) return st().loadUnreadableDocs();
  },
});
