// The settings fields and the ordered save chain of desktop.json. The chain's state (the loaded
// document, the debounce timer, the last queued save) belongs to one store, never to the module.
import { errorText } from "../../api/client";
import { hasBackendIn } from "../../api/runMode";
import { defineSlice } from "../../store/appState";
import { QDS, parsePort, readKey } from "../../store/browserStorage";
import type { EngineSettingsData } from "../../store/types";
import {
  DEFAULT_CORS_ORIGINS,
  SETTINGS_SAVE_DEBOUNCE_MS,
  parseSettings,
  serializeSettings,
  settingsDefaults,
  type Doc,
  type SettingsPatch,
} from "./settingsDocument";

export interface SettingsActions {
  /** Takes the loaded document (kept for its unknown keys) and allows saving from now on. */
  armSettingsSave(loaded: Doc): void;
  /** Saves after a quiet spell of the debounce time; with no back end or before arming, nothing. */
  scheduleSettingsSave(): void;
  /** Saves now, after any save already queued. */
  flushSettingsSave(): Promise<void>;
  /** The start-up load; answers the patch to merge into the store. */
  hydrateSettings(): Promise<SettingsPatch>;
}

declare module "../../store/appState" {
  interface AppState extends EngineSettingsData, SettingsActions {}
}

export const settingsSlice = defineSlice<EngineSettingsData & SettingsActions>((_set, get, { runtime, api }) => {
  const hasBackend = hasBackendIn(runtime.mode);
  let loadedDoc: Doc | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let chain: Promise<void> = Promise.resolve();

  const queueSave = (): Promise<void> => {
    const run = chain.then(async () => {
      // Built at its turn, so it carries the state of that moment.
      const text = serializeSettings(loadedDoc ?? {}, get());
      try {
        await api.saveSettings(text);
      } catch (err) {
        console.error("settings: persist failed", errorText(err));
      }
    });
    chain = run;
    return run;
  };

  const armSettingsSave = (loaded: Doc) => {
    loadedDoc = loaded;
  };
  const flushSettingsSave = (): Promise<void> => {
    if (!hasBackend || loadedDoc === null) return Promise.resolve();
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    return queueSave();
  };

  const d = settingsDefaults;
  return {
    enginePort: parsePort(readKey(QDS.enginePort)) ?? d.enginePort,
    daemonPort: d.daemonPort,
    serverHost: readKey(QDS.serverHost) ?? d.serverHost,
    corsOrigins: readKey(QDS.corsOrigins) ?? DEFAULT_CORS_ORIGINS,
    extraArgs: readKey(QDS.extraArgs) ?? "",
    concurrency: d.concurrency,
    moeMode: d.moeMode,
    cpuThreads: d.cpuThreads,
    memoryRatio: d.memoryRatio,
    gpuUuids: [],
    hfEndpoint: "",
    hfToken: "",
    proxyMode: d.proxyMode,
    proxyUrl: "",
    proxyUsername: "",
    proxyPassword: "",
    autostart: readKey(QDS.autostart) === "1",
    agentWorkDir: null,
    benchProfile: null,
    benchRunning: false,
    benchProgress: null,
    benchError: null,

    armSettingsSave,
    scheduleSettingsSave: () => {
      if (!hasBackend || loadedDoc === null) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void queueSave();
      }, SETTINGS_SAVE_DEBOUNCE_MS);
    },
    flushSettingsSave,
    hydrateSettings: async () => {
      if (!hasBackend) return {};
      let text: string | null;
      try {
        text = await api.loadSettings();
      } catch (err) {
        console.error("settings: load failed — using defaults", errorText(err));
        armSettingsSave({});
        return {};
      }
      if (text === null || text === undefined) {
        armSettingsSave({});
        void flushSettingsSave();
        return { onboardingOpen: true };
      }
      try {
        const { patch, raw } = parseSettings(text);
        armSettingsSave(raw);
        return patch;
      } catch {
        console.error("settings: malformed desktop.json — using defaults");
        armSettingsSave({});
        return {};
      }
    },
  };
});
