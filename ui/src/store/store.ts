// The one global store of the page.
import { create } from "zustand";
import { hasBackend, runMode } from "../api/runMode";
import { isLang, pickSystemLanguage } from "../i18n/translate";
import { parsePort, parseUiScale, QDS, readKey, writeKey } from "./browserStorage";
import { demoChat, demoLogs, demoModels, demoServerLogs, demoUsage } from "./mockData";
import { DEFAULT_CORS_ORIGINS, scheduleSettingsSave, settingsDefaults } from "./settings";
import { BackendApi } from "../api/backend";
import { createEngineSlice } from "../features/engine/engineSlice";
import { emptyLedger } from "../features/engine/ledger";
import type { CacheProfile, ModelEntry, UiData, UiStore } from "./types";

export const TOAST_MS = 2200;

export { emptyLedger };
export const defaultCacheProfile = (): CacheProfile => ({
  kvSize: 8192,
  moeExperts: 32,
  swaTokens: 2048,
  mambaSlots: 16,
});

/** The initial data: browser-storage values where valid, demo lists in mock mode. */
export function initialData(): UiData {
  const mock = runMode() === "mock";
  const storedMode = readKey(QDS.mode);
  const storedLang = readKey(QDS.lang);
  const enginePort = parsePort(readKey(QDS.enginePort)) ?? settingsDefaults.enginePort;
  const serverHost = readKey(QDS.serverHost) ?? settingsDefaults.serverHost;
  const corsOrigins = readKey(QDS.corsOrigins) ?? DEFAULT_CORS_ORIGINS;
  const extraArgs = readKey(QDS.extraArgs) ?? "";
  const autostartKey = readKey(QDS.autostart);
  return {
    mode: storedMode === "dark" || storedMode === "light" ? storedMode : "dark",
    lang: isLang(storedLang) ? storedLang : pickSystemLanguage(),
    uiScale: parseUiScale(readKey(QDS.uiScale)),
    section: "library",
    sidebarUser: null,
    openMenuId: null,
    toast: null,
    banner: null,
    errorModal: null,
    confirm: null,

    filter: "all",
    query: "",
    expandedGroups: {},
    detailId: null,
    models: mock ? demoModels() : [],
    catalog: [],
    modelsDir: "",
    modelsDirOverride: null,
    lastActiveId: readKey(QDS.lastModel),
    pendingDeleteId: null,
    pendingLoad: null,
    pendingConvertGate: null,
    convertGateSuppressed: false,
    downloadError: null,
    convertError: null,
    oomAlert: null,
    dragImportActive: false,
    importing: false,

    engineConn: "offline",
    enginePhase: null,
    engineMaintenance: null,
    loadSample: null,
    loadPct: 0,
    engineStats: null,
    enginePid: null,
    engineBackend: null,
    engineVersion: null,
    engineGpuArgProbe: null,
    engineApplied: {
      concurrency: settingsDefaults.concurrency,
      moeMode: settingsDefaults.moeMode,
      cpuThreads: settingsDefaults.cpuThreads,
      memoryRatio: settingsDefaults.memoryRatio,
      gpuUuids: [],
      enginePort,
      serverHost,
      corsOrigins,
      extraArgs,
    },
    restartGen: 0,
    restartPendingGen: null,
    engineStopPending: false,
    engineRestartPct: null,
    hw: null,
    serverLogs: mock ? demoServerLogs() : [],
    logs: mock ? demoLogs() : [],
    logTab: "api",
    logCursor: 0,
    cacheGeometry: null,
    chatCtxUsed: 0,

    usage: mock ? demoUsage() : emptyLedger(),

    enginePort,
    daemonPort: settingsDefaults.daemonPort,
    serverHost,
    corsOrigins,
    extraArgs,
    concurrency: settingsDefaults.concurrency,
    moeMode: settingsDefaults.moeMode,
    cpuThreads: settingsDefaults.cpuThreads,
    memoryRatio: settingsDefaults.memoryRatio,
    gpuUuids: [],
    hfEndpoint: "",
    hfToken: "",
    proxyMode: settingsDefaults.proxyMode,
    proxyUrl: "",
    proxyUsername: "",
    proxyPassword: "",
    autostart: autostartKey === "1",
    agentWorkDir: null,
    benchProfile: null,
    benchRunning: false,
    benchProgress: null,
    benchError: null,

    cacheApplied: defaultCacheProfile(),
    cacheDraft: defaultCacheProfile(),
    cachePreset: null,
    cacheApplying: false,
    cacheError: null,
    cacheProfiles: {},
    cacheRestoreFor: null,

    temp: 0.7,
    topP: 0.95,
    topK: 0,
    maxTok: 32768,
    stream: true,
    stopSeqs: "",
    systemPrompt: "",
    thinkGear: null,
    input: "",
    chatMsgs: mock ? demoChat() : [],
    chatStreaming: false,
    chatAnyStreaming: false,
    sessions: [],
    activeSessionId: null,
    lastSessionId: null,
    sessionsOpen: true,
    paramsOpen: false,

    runningApps: [],
    stoppingApps: [],
    installingApps: [],

    engineInstallOpen: false,
    engineInstallNeeded: false,
    engineInstalling: false,
    engineBundled: false,
    engineUpdateAvailable: false,
    updateChannel: null,
    releaseChannel: "stable",
    updatePhase: "idle",
    updateInfo: null,
    updateProgress: { downloaded: 0, total: null },
    updateError: null,
    updateIgnoredVersion: null,
    updateSeenVersion: null,
    updateBannerOpen: false,
    updateLastChecked: null,

    onboardingOpen: false,
    tourStop: null,
    tourPrevSidebar: null,
    tourPrevLibrary: null,
    tourForceOpen: null,
    tourNavLit: true,
    tourDoneVersion: null,
  };
}

// The toast's one hide timer lives beside the store: no component renders it.
let toastTimer: ReturnType<typeof setTimeout> | null = null;

export const useStore = create<UiStore>()((set, get) => ({
  ...initialData(),

  setMode: (mode) => {
    set({ mode });
    if (hasBackend()) scheduleSettingsSave(get);
    else writeKey(QDS.mode, mode);
  },
  setLang: (lang) => {
    set({ lang });
    if (hasBackend()) scheduleSettingsSave(get);
    else writeKey(QDS.lang, lang);
  },
  setUiScale: (uiScale) => {
    set({ uiScale });
    writeKey(QDS.uiScale, String(uiScale));
  },
  setSection: (section) => set({ section, openMenuId: null }),
  toggleSidebar: () =>
    set((s) => ({ sidebarUser: s.sidebarUser === "collapsed" ? "expanded" : "collapsed" })),
  closeMenus: () => set((s) => (s.openMenuId === null ? s : { openMenuId: null })),
  showToast: (text) => {
    if (toastTimer !== null) clearTimeout(toastTimer);
    set({ toast: text });
    toastTimer = setTimeout(() => {
      toastTimer = null;
      set({ toast: null });
    }, TOAST_MS);
  },
  showError: (title, message) => set({ errorModal: { title, message } }),
  dismissError: () => set({ errorModal: null }),
  showBanner: (text) => set({ banner: text }),
  dismissBanner: () => set({ banner: null }),
  requestConfirm: (request) => set({ confirm: request }),
  dismissConfirm: () => set({ confirm: null }),

  ...createEngineSlice({ api: BackendApi, hasBackend, httpMode: () => runMode() === "http" })(set, get),

  // The conversion queue supplies the real step; until then nothing is ever queued.
  maybeDequeueConvert: () => {},
}));

const BUSY: ReadonlySet<string> = new Set(["running", "loading", "converting"]);
const isBusy = (models: ModelEntry[]) => models.some((m) => BUSY.has(m.status));

/** Store reactions installed once: the conversion queue and the cache-profile restore. */
export function installStoreSubscriptions(store: typeof useStore = useStore): () => void {
  return store.subscribe((state, prev) => {
    if (state.models === prev.models) return;
    if (isBusy(prev.models) && !isBusy(state.models)) state.maybeDequeueConvert();
    const wasLoading = new Set(prev.models.filter((m) => m.status === "loading").map((m) => m.id));
    const nowRunning = state.models.find((m) => m.status === "running" && wasLoading.has(m.id));
    if (nowRunning && store.getState().cacheRestoreFor !== nowRunning.id) {
      store.setState({ cacheRestoreFor: nowRunning.id });
    }
  });
}

installStoreSubscriptions();
