// The companion tools' start-up: their installers' and runs' exits settle the screen's state.
import { atStartup } from "../../store/appState";

export const appsStartup = atStartup("apps", {
  beforePaint: ({ hasBackend, deps: { events }, follow }) => {
    if (!hasBackend) return;
    follow(events.onAppInstallExit, (s, p) => void s.settleAppInstall(p));
    follow(events.onAppRunExit, (s, p) => void s.settleAppRun(p));
  },
});
