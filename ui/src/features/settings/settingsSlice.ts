// The settings fields and the ordered save chain of desktop.json. The chain's state (the loaded
// document, the debounce timer, the last queued save) belongs to one store, never to the module.
import { errorText } from "../../api/client";
import { hasBackendIn } from "../../bridge/runMode";
import { defineSlice, type GetState, type SetState } from "../../store/appState";
import { settingsStartup } from "./startup";
import type { Timings } from "../../timings/timings";
import { QDS, parsePort, readKey, writeKey } from "../../store/browserStorage";
import type { EngineApplied } from "../../domain/engine/types";
import type { MoeMode, ProxyMode } from "../../domain/settingsDefaults";
import { isMultiGpu } from "../../domain/library/fit";
import { pickGpus } from "../../domain/hardware/gpuPick";
import { parseSettings, serializeSettings, type Doc, type SettingsPatch } from "./settingsDocument";
import { DEFAULT_CORS_ORIGINS, settingsDefaults } from "../../domain/settingsDefaults";
import type { BenchProfile, ModelsDirInfo, ScannedModel } from "../../api/types";

/** Engine and network settings. */
export interface EngineSettingsData {
  enginePort: number;
  daemonPort: number;
  serverHost: string;
  corsOrigins: string;
  extraArgs: string;
  concurrency: number;
  moeMode: MoeMode;
  cpuThreads: number;
  memoryRatio: number;
  gpuUuids: string[];
  hfEndpoint: string;
  hfToken: string;
  proxyMode: ProxyMode;
  proxyUrl: string;
  proxyUsername: string;
  proxyPassword: string;
  autostart: boolean;
  agentWorkDir: string | null;
  benchProfile: BenchProfile | null;
  benchRunning: boolean;
  benchProgress: { done: number; total: number; label: string } | null;
  benchError: string | null;
}

export interface SettingsActions {
  /** Takes the loaded document (kept for its unknown keys) and allows saving from now on. */
  armSettingsSave(loaded: Doc): void;
  /** Saves after a quiet spell of the debounce time; with no back end or before arming, nothing. */
  scheduleSettingsSave(): void;
  /** Saves now, after any save already queued. */
  flushSettingsSave(): Promise<void>;
  /** The start-up load; answers the patch to merge into the store. */
  hydrateSettings(): Promise<SettingsPatch>;

  setConcurrency(n: number): void;
  setCpuThreads(n: number): void;
  setMoeMode(mode: MoeMode): void;
  setMemoryRatio(ratio: number): void;
  setGpuUuids(list: readonly string[]): void;
  /** Ignored unless an integer 1024-65535. */
  setEnginePort(port: number): void;
  setDaemonPort(port: number): void;
  setHfEndpoint(url: string): void;
  setHfToken(token: string): void;
  setProxyMode(mode: ProxyMode): void;
  setProxyUrl(url: string): void;
  setProxyUsername(name: string): void;
  setProxyPassword(password: string): void;
  setServerHost(host: string): void;
  setCorsOrigins(origins: string): void;
  setExtraArgs(args: string): void;
  /** Applies the current engine settings: restarts the running model, else records them for the next start. */
  restartEngine(): void;
  restoreDefaults(): void;
  discardEngineChanges(): void;
  /** Flips launch at login; a refused change flips back silently. */
  toggleAutostart(): Promise<void>;
  /** Switches the models directory and rescans it. */
  applyModelsDir(path: string): Promise<void>;
  loadBenchProfile(): Promise<void>;
  /** The CPU/PCIe bandwidth bench; resolves when done or not possible. */
  runBench(extraArgs?: readonly string[]): Promise<void>;
}

const appliedFrom = (s: EngineSettingsData): EngineApplied => ({
  concurrency: s.concurrency,
  moeMode: s.moeMode,
  cpuThreads: s.cpuThreads,
  memoryRatio: s.memoryRatio,
  gpuUuids: [...s.gpuUuids],
  enginePort: s.enginePort,
  serverHost: s.serverHost,
  corsOrigins: s.corsOrigins,
  extraArgs: s.extraArgs,
});

declare module "../../store/appState" {
  interface AppState extends EngineSettingsData, SettingsActions {}
}

export const settingsSlice = defineSlice<EngineSettingsData & SettingsActions>((set, get, { runtime, api, events, host, timings }) => {
  const hasBackend = hasBackendIn(runtime.mode);
  const mock = runtime.mode === "mock";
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
      }, timings.settingsSaveDebounceMs);
    },
    flushSettingsSave,
    ...settingsActions(set, get, {
      hasBackend,
      mock,
      schedule: () => get().scheduleSettingsSave(),
      flush: () => flushSettingsSave(),
      api,
      onBenchProgress: events.onBenchProgress,
      setAutostart: (on) => host.changeAutostart(on),
      desktop: runtime.mode === "desktop",
      timings,
    }),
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
}, settingsStartup);

interface ActionDeps {
  hasBackend: boolean;
  mock: boolean;
  desktop: boolean;
  timings: Timings;
  schedule(): void;
  flush(): Promise<void>;
  api: {
    modelsDirPath(): Promise<string>;
    modelsDirInfo?(): Promise<ModelsDirInfo>;
    scanModels(): Promise<ScannedModel[]>;
    benchProfile(): Promise<EngineSettingsData["benchProfile"]>;
    benchBw(args: string[] | null): Promise<EngineSettingsData["benchProfile"]>;
  };
  onBenchProgress(handler: (p: { done: number; total: number; label: string }) => void): Promise<() => void>;
  /** Rejects when the login entry could not be changed. */
  setAutostart(on: boolean): Promise<void>;
}

type Actions = Omit<SettingsActions, "armSettingsSave" | "scheduleSettingsSave" | "flushSettingsSave" | "hydrateSettings">;

const validPort = (n: number) => Number.isInteger(n) && n >= 1024 && n <= 65535;

function settingsActions(set: SetState, get: GetState, d: ActionDeps): Actions {
  let restartTimer: ReturnType<typeof setInterval> | null = null;
  // In mock mode a few settings live in browser storage.
  const remember = (key: string, value: string) => {
    if (d.mock) writeKey(key, value);
  };
  const field =
    <K extends keyof EngineSettingsData>(key: K, storageKey?: string) =>
    (value: EngineSettingsData[K]) => {
      set({ [key]: value } as Partial<EngineSettingsData>);
      if (storageKey) remember(storageKey, String(value));
      d.schedule();
    };
  const rememberService = () => {
    const s = get();
    remember(QDS.enginePort, String(s.enginePort));
    remember(QDS.serverHost, s.serverHost);
    remember(QDS.corsOrigins, s.corsOrigins);
    remember(QDS.extraArgs, s.extraArgs);
  };

  return {
    setConcurrency: field("concurrency"),
    setCpuThreads: field("cpuThreads"),
    setMoeMode: field("moeMode"),
    setMemoryRatio: field("memoryRatio"),
    setGpuUuids: (list) => {
      set({ gpuUuids: [...list] });
      d.schedule();
    },
    setEnginePort: (port) => {
      if (!validPort(port)) return;
      field("enginePort", QDS.enginePort)(port);
    },
    setDaemonPort: (port) => {
      if (!validPort(port)) return;
      field("daemonPort")(port);
    },
    setHfEndpoint: field("hfEndpoint"),
    setHfToken: (token) => field("hfToken")(token.trim()),
    setProxyMode: field("proxyMode"),
    setProxyUrl: field("proxyUrl"),
    setProxyUsername: field("proxyUsername"),
    setProxyPassword: field("proxyPassword"),
    setServerHost: field("serverHost", QDS.serverHost),
    setCorsOrigins: field("corsOrigins", QDS.corsOrigins),
    setExtraArgs: field("extraArgs", QDS.extraArgs),

    restartEngine: () => {
      const s = get();
      if (s.engineRestartPct !== null) return;
      if (d.hasBackend) {
        const active = s.models.find((m) => m.status === "running" || m.status === "loading");
        // A restart of the running model applies the settings and records them itself.
        if (active) s.startLoading(active.id);
        else set({ engineApplied: appliedFrom(s) });
        return;
      }
      const began = Date.now();
      set({ engineRestartPct: 0 });
      if (restartTimer !== null) clearInterval(restartTimer);
      restartTimer = setInterval(() => {
        const pct = Math.min(100, Math.round(((Date.now() - began) / d.timings.restartSimTotalMs) * 100));
        if (pct < 100) {
          set({ engineRestartPct: pct });
          return;
        }
        if (restartTimer !== null) clearInterval(restartTimer);
        restartTimer = null;
        set({ engineRestartPct: null, engineApplied: appliedFrom(get()) });
      }, d.timings.restartSimStepMs);
    },
    restoreDefaults: () => {
      set({ ...settingsDefaults, gpuUuids: [] });
      rememberService();
      d.schedule();
    },
    discardEngineChanges: () => {
      const a = get().engineApplied;
      set({ ...a, gpuUuids: [...a.gpuUuids] });
      rememberService();
      d.schedule();
    },
    toggleAutostart: async () => {
      const on = !get().autostart;
      set({ autostart: on });
      remember(QDS.autostart, on ? "1" : "0");
      d.schedule();
      if (!d.desktop) return;
      try {
        await d.setAutostart(on);
      } catch {
        set({ autostart: !on });
        d.schedule();
      }
    },
    applyModelsDir: async (path) => {
      set({ modelsDirOverride: path === "" ? null : path });
      if (!d.hasBackend) return;
      await d.flush();
      try {
        const dir = d.api.modelsDirInfo ? await d.api.modelsDirInfo() : { path: await d.api.modelsDirPath(), source: null };
        set({ modelsDir: dir.path, modelsDirSource: dir.source });
      } catch {
        // the previous directory stays shown
      }
      try {
        const list = await d.api.scanModels();
        get().mergeScannedModels(list);
      } catch {
        // the previous list stays
      }
    },
    loadBenchProfile: async () => {
      if (!d.hasBackend) return;
      try {
        set({ benchProfile: await d.api.benchProfile() });
      } catch {
        // no profile yet, or none readable: nothing to show
      }
    },
    runBench: async (extraArgs = []) => {
      if (get().benchRunning || !d.hasBackend) return;
      let args = [...extraArgs];
      const s = get();
      if (isMultiGpu(s)) {
        const supported = s.engineGpuArgProbe ?? (await get().waitForGpuProbe());
        const uuid = pickGpus(get().hw, get().gpuUuids)[0]?.uuid;
        if (supported === true && uuid) args = ["--gpu", uuid, ...args];
      }
      set({ benchRunning: true, benchError: null, benchProgress: null });
      let unlisten: (() => void) | null = null;
      try {
        unlisten = await d.onBenchProgress((p) => set({ benchProgress: p }));
      } catch {
        // progress is only decoration
      }
      try {
        set({ benchProfile: await d.api.benchBw(args.length > 0 ? args : null) });
      } catch (err) {
        set({ benchError: errorText(err) });
      } finally {
        unlisten?.();
        set({ benchRunning: false, benchProgress: null });
      }
    },
  };
}
