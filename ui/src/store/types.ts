// Shapes held in the store.
import type {
  BenchProfile,
  EngineBackend,
  FitEstimate,
  HardwareSnapshot,
} from "../api/types";
import type { Lang } from "../i18n/translate";
import type { CatalogEntry } from "../domain/library/catalog";

export type ThemeMode = "dark" | "light";
export type Section = "library" | "running" | "chat" | "apps" | "logs" | "settings";
export type EngineConn = "offline" | "loading" | "online";
export type MoeMode = "auto" | "hybrid" | "offload" | "cpu";
export type ProxyMode = "off" | "system" | "custom";
export type ReleaseChannel = "stable" | "beta";
export type UpdatePhase =
  | "idle"
  | "checking"
  | "uptodate"
  | "available"
  | "downloading"
  | "ready"
  | "error";

export type ModelStatus =
  | "running"
  | "loading"
  | "converting"
  | "convertQueued"
  | "downloading"
  | "paused"
  | "stopped"
  | "available";

export interface ModelEntry {
  id: string;
  name: string;
  type: "CHAT" | string;
  quant: string;
  params: string;
  size: number;
  ctx: number;
  status: ModelStatus;
  path?: string;
  imported?: boolean;
  format?: "qbw" | "gguf" | "safetensors";
  convertible?: boolean;
  fit?: FitEstimate | null;
  moe?: boolean | null;
  license?: string | null;
  publisher?: string;
  tps?: number;
  reqs?: number;
  p95?: number;
  ttft?: number;
  vramGb?: number;
  uptime?: string;
  progress?: number;
  loadProgress?: number;
  dlBytes?: number;
  dlTotal?: number;
  dlSpeed?: number;
  convertPhase?: string;
  convertDone?: number;
  convertTotal?: number;
  convertIndeterminate?: boolean;
  convertStalledSecs?: number;
  convertError?: string;
}

export interface CacheProfile {
  kvSize: number;
  moeExperts: number;
  swaTokens: number;
  mambaSlots: number;
}

export interface UsageCursor {
  modelId: string;
  instanceId: string | null;
  in: number;
  out: number;
  uptimeS: number;
}

export interface UsageLedger {
  byModel: Record<string, { in: number; out: number }>;
  cursor: UsageCursor | null;
  appliedReceiptIds: string[];
}

export interface ChatMessage {
  id: number;
  role: "user" | "asst";
  label?: string;
  content: string;
  model?: string;
  at: number;
  thinkGear?: string;
  reasoning?: string;
  truncated?: "maxtok" | "kv" | "ctxfull" | "promptkv" | "promptfull";
  thinkMs?: number;
  stats?: string;
  interrupted?: boolean;
}

export interface ServerLogLine {
  time: string;
  src: string;
  level: "DEBUG" | "INFO" | "WARN" | "ERROR" | "ACCESS" | string;
  text: string;
  kind?: string;
  ready?: true;
  start?: true;
  count?: number;
  dropped?: number;
}

export interface ApiLogRow {
  time: string;
  status: number;
  method: string;
  path: string;
  model: string;
  dur: string;
  detail: string;
  ts?: string;
  promptTokens?: number;
  completionTokens?: number;
  stream?: boolean;
  error?: string;
}

export interface SessionIndexEntry {
  id: string;
  title: string;
  [key: string]: unknown;
}

export interface EngineApplied {
  concurrency: number;
  moeMode: MoeMode;
  cpuThreads: number;
  memoryRatio: number;
  gpuUuids: string[];
  enginePort: number;
  serverHost: string;
  corsOrigins: string;
  extraArgs: string;
}

export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel: string;
  confirmVariant?: string;
  dismissLabel?: string;
  onConfirm: () => void;
}

export interface UpdateInfo {
  version: string;
  date?: string | null;
  notes?: string;
  installable?: boolean;
  [key: string]: unknown;
}

/** The shell: theme, language, zoom, navigation and its overlays. */
export interface ShellData {
  mode: ThemeMode;
  lang: Lang;
  uiScale: number;
  section: Section | string;
  sidebarUser: null | "expanded" | "collapsed";
  openMenuId: string | null;
  toast: string | null;
  banner: string | null;
  errorModal: { title: string; message: string } | null;
  confirm: ConfirmRequest | null;
}

/** The models screen. */
export interface LibraryData {
  filter: string;
  query: string;
  expandedGroups: Record<string, boolean>;
  detailId: string | null;
  models: ModelEntry[];
  catalog: CatalogEntry[];
  modelsDir: string;
  modelsDirOverride: string | null;
  lastActiveId: string | null;
  pendingDeleteId: string | null;
  pendingLoad: { modelId: string; needGb: number; freeGb: number; dense: boolean } | null;
  pendingConvertGate: { modelId: string; needGb: number } | null;
  convertGateSuppressed: boolean;
  downloadError: { id: string; name: string; message: string } | null;
  convertError: { id: string; name: string; message: string } | null;
  oomAlert: { kind?: "engine"; modelId: string; modelName: string; detail: string } | null;
  dragImportActive: boolean;
  importing: boolean;
}

/** The engine, hardware and logs screens. */
export interface EngineData {
  engineConn: EngineConn;
  enginePhase: string | null;
  engineMaintenance: string | null;
  loadSample: { phase: string; doneBytes: number; totalBytes: number } | null;
  loadPct: number;
  engineStats: unknown | null;
  enginePid: number | null;
  engineBackend: EngineBackend | null;
  engineVersion: string | null;
  engineGpuArgProbe: boolean | null;
  engineApplied: EngineApplied;
  restartGen: number;
  restartPendingGen: number | null;
  engineStopPending: boolean;
  engineRestartPct: number | null;
  hw: HardwareSnapshot | null;
  serverLogs: ServerLogLine[];
  logs: ApiLogRow[];
  logTab: "api" | "server";
  logCursor: number;
  cacheGeometry: unknown | null;
  chatCtxUsed: number;
}

/** Token usage. */
export interface UsageData {
  usage: UsageLedger;
}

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

/** Cache configuration. */
export interface CacheData {
  cacheApplied: CacheProfile;
  cacheDraft: CacheProfile;
  cachePreset: string | null;
  cacheApplying: boolean;
  cacheError: { kind: string; estGb: number; message?: string } | null;
  cacheProfiles: Record<string, CacheProfile>;
  cacheRestoreFor: string | null;
}

/** The chat screen. */
export interface ChatData {
  temp: number;
  topP: number;
  topK: number;
  maxTok: number;
  stream: boolean;
  stopSeqs: string;
  systemPrompt: string;
  thinkGear: string | null;
  input: string;
  chatMsgs: ChatMessage[];
  chatStreaming: boolean;
  chatAnyStreaming: boolean;
  sessions: SessionIndexEntry[];
  activeSessionId: string | null;
  lastSessionId: string | null;
  sessionsOpen: boolean;
  paramsOpen: boolean;
}

/** The apps screen (appTools is absent until the first refresh). */
export interface AppsData {
  appTools?: { id: string; installed: boolean }[];
  runningApps: string[];
  stoppingApps: string[];
  installingApps: string[];
}

/** Engine installation and application update. */
export interface UpdateData {
  engineInstallOpen: boolean;
  engineInstallNeeded: boolean;
  engineInstalling: boolean;
  engineBundled: boolean;
  engineUpdateAvailable: boolean;
  updateChannel: string | null;
  releaseChannel: ReleaseChannel;
  updatePhase: UpdatePhase;
  updateInfo: UpdateInfo | null;
  updateProgress: { downloaded: number; total: number | null };
  updateError: string | null;
  updateIgnoredVersion: string | null;
  updateSeenVersion: string | null;
  updateBannerOpen: boolean;
  updateLastChecked: number | null;
}

/** Onboarding and the tour. */
export interface OnboardingData {
  onboardingOpen: boolean;
  tourStop: number | null;
  tourPrevSidebar: null | "expanded" | "collapsed";
  tourPrevLibrary: { filter: string; query: string } | null;
  tourForceOpen: string | null;
  tourNavLit: boolean;
  tourDoneVersion: string | null;
}

export type UiData = ShellData &
  LibraryData &
  EngineData &
  UsageData &
  EngineSettingsData &
  CacheData &
  ChatData &
  AppsData &
  UpdateData &
  OnboardingData;

export interface ShellActions {
  setMode(mode: ThemeMode): void;
  setLang(lang: Lang): void;
  setUiScale(scale: number): void;
  setSection(key: Section | string): void;
  toggleSidebar(): void;
  closeMenus(): void;
  showToast(text: string): void;
  showError(title: string, message: string): void;
  dismissError(): void;
  showBanner(text: string): void;
  dismissBanner(): void;
  requestConfirm(request: ConfirmRequest): void;
  dismissConfirm(): void;
}

export interface ConversionHooks {
  /** Starts the next queued conversion once the engine is idle. */
  maybeDequeueConvert(): void;
}
