// The state of the screens still to be built, one slice per screen. A screen's issue moves its
// slice into its own features/<screen>/ folder beside its components; until then the fields and
// their starting values live here so the shell and the settings document can use them.
import { defineSlice, type StoreReaction } from "./appState";
import { QDS, readKey } from "./browserStorage";
import { demoChat, demoModels } from "./mockData";
import type {
  AppsData,
  ChatData,
  ConversionHooks,
  LibraryData,
  ModelEntry,
  OnboardingData,
  UpdateData,
} from "./types";

declare module "./appState" {
  interface AppState extends LibraryData, ConversionHooks, ChatData, AppsData, UpdateData, OnboardingData {}
}

const BUSY: ReadonlySet<string> = new Set(["running", "loading", "converting"]);
const isBusy = (models: ModelEntry[]) => models.some((m) => BUSY.has(m.status));

/** The conversion queue's turn and the cache-profile restore follow the model list. */
const followModels: StoreReaction = (store) =>
  store.subscribe((state, prev) => {
    if (state.models === prev.models) return;
    if (isBusy(prev.models) && !isBusy(state.models)) state.maybeDequeueConvert();
    const wasLoading = new Set(prev.models.filter((m) => m.status === "loading").map((m) => m.id));
    const nowRunning = state.models.find((m) => m.status === "running" && wasLoading.has(m.id));
    if (nowRunning && store.getState().cacheRestoreFor !== nowRunning.id) {
      store.setState({ cacheRestoreFor: nowRunning.id });
    }
  });

export const librarySlice = defineSlice<LibraryData & ConversionHooks>(
  (_set, _get, { runtime }) => ({
    filter: "all",
    query: "",
    expandedGroups: {},
    detailId: null,
    models: runtime.mode === "mock" ? demoModels() : [],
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
    // The conversion queue supplies the real step; until then nothing is ever queued.
    maybeDequeueConvert: () => {},
  }),
  [followModels],
);

export const chatSlice = defineSlice<ChatData>((_set, _get, { runtime }) => ({
  temp: 0.7,
  topP: 0.95,
  topK: 0,
  maxTok: 32768,
  stream: true,
  stopSeqs: "",
  systemPrompt: "",
  thinkGear: null,
  input: "",
  chatMsgs: runtime.mode === "mock" ? demoChat() : [],
  chatStreaming: false,
  chatAnyStreaming: false,
  sessions: [],
  activeSessionId: null,
  lastSessionId: null,
  sessionsOpen: true,
  paramsOpen: false,
}));

export const appsSlice = defineSlice<AppsData>(() => ({
  runningApps: [],
  stoppingApps: [],
  installingApps: [],
}));

export const updateSlice = defineSlice<UpdateData>(() => ({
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
}));

export const onboardingSlice = defineSlice<OnboardingData>(() => ({
  onboardingOpen: false,
  tourStop: null,
  tourPrevSidebar: null,
  tourPrevLibrary: null,
  tourForceOpen: null,
  tourNavLit: true,
  tourDoneVersion: null,
}));

export const SCREEN_SLICES = [librarySlice, chatSlice, appsSlice, updateSlice, onboardingSlice];
