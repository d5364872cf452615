// The settings' start-up: the saved settings first (the engine's chain waits on them), the bench
// profile beside them, and launch at login once they are in.
import { atStartup, type StartupContext } from "../../store/appState";

async function loadSettings({ st, store, live }: StartupContext): Promise<void> {
  const { lang, ...patch } = await st().hydrateSettings();
  if (!live()) return;
  if (Object.keys(patch).length > 0) store.setState(patch);
  // The saved language, shown as a switch would be once the first frame is out.
  if (lang) st().showLang(lang);
  // The pending wizard must reach the disk before it is used.
  if (st().onboardingOpen) void st().flushSettingsSave();
}

export const settingsStartup = atStartup("settings", {
  beforePaint: (ctx) => {
    if (!ctx.hasBackend) return;
    const loaded = loadSettings(ctx);
    void Promise.resolve(ctx.st().loadBenchProfile()).catch(() => undefined);
    return loaded;
  },
  settingsApplied: ({ st, deps }) => {
    if (st().autostart) deps.host.setAutostart(true).catch(() => undefined);
  },
});
