// The engine installer's start-up: once the settings are in (the wizard may be pending), whether
// the engine is shipped, missing (the dialog opens unless the wizard is up) or has a newer build.
import { atStartup } from "../../store/appState";

export const engineInstallStartup = atStartup("engineInstall", {
  settingsApplied: ({ deps: { api }, st, live }) => {
    api.engineInstallStatus().then(
      (raw) => {
        if (!live()) return;
        const r = (raw ?? {}) as { bundled?: boolean; needs_install?: boolean };
        st().setEngineBundled(r.bundled === true);
        if (r.bundled && !r.needs_install) {
          api.engineUpdateStatus().then(
            (u) => {
              const known = u as { known?: boolean; update_available?: boolean } | null;
              if (live() && known?.known && known.update_available) st().setEngineUpdateAvailable(true);
            },
            () => undefined,
          );
        }
        if (r.needs_install) {
          st().setEngineInstallNeeded(true);
          if (!st().onboardingOpen) st().openEngineInstall();
        }
      },
      () => undefined,
    );
  },
});
