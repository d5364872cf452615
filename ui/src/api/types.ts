// Shapes the back end answers with, as far as the page reads them.

export interface FitEstimate {
  resident_gb: number;
  experts_gb: number;
  expert_layer_gb: number;
  kv_4k_gb: number;
}

export interface ParamCount {
  total_b: number;
  active_b: number;
}

export interface ScannedModel {
  id: string;
  name: string;
  path: string;
  format: "qbw" | "gguf" | "safetensors";
  arch: string | null;
  quant: string | null;
  ctx: number | null;
  sizeBytes: number;
  imported: boolean;
  fit: FitEstimate | null;
  moe: boolean | null;
  license: string | null;
  paramCount: ParamCount | null;
  convertible: boolean;
}

export interface GpuInfo {
  index: number;
  uuid: string;
  name: string;
  vramUsedBytes: number;
  vramTotalBytes: number;
  utilPct: number;
  tempC: number | null;
  powerW: number | null;
  appVramBytes: number | null;
  computeCapability: { major: number; minor: number } | null;
}

export interface HardwareSnapshot {
  cpu: { name: string; utilPct: number; freqMhz: number; tempC: number | null; cores: number };
  ram: { usedBytes: number; totalBytes: number };
  gpus: GpuInfo[];
  app: { ramBytes: number; vramBytes: number } | null;
  driverVersion: string | null;
  cudaDriverVersion: number | null;
}

export interface BenchRec {
  format: string;
  backend: string;
  ratio: number | null;
}

export interface BenchProfile {
  gpu: string;
  uuid: string | null;
  cpuStreamGbs: number;
  pcieH2dGbs: number;
  threshold: number;
  recs: BenchRec[];
}

export interface BenchProgress {
  done: number;
  total: number;
  label: string;
}

export interface EngineBackend {
  kind: "daemon" | "unconfigured" | string;
  daemonUrl: string | null;
  os: string;
}

export interface EngineStatus {
  running: boolean;
  pid?: number;
  modelPath?: string;
  uptimeS?: number;
}

export interface AccountingReceipt {
  receiptId: string;
  modelId: string | null;
  instanceId: string | null;
  promptTokensTotal: number | null;
  completionTokensTotal: number | null;
  uptimeS: number | null;
  createdAt?: unknown;
  drainComplete?: boolean;
  degraded?: boolean;
  bestEffort?: boolean;
  reason?: unknown;
}

export interface StopResult {
  stopped: boolean;
  already: boolean;
  accounting: AccountingReceipt | null;
}

export interface DirListing {
  path: string;
  parent: string | null;
  dirs: string[];
}

export interface DiskSpace {
  free: number;
  total: number;
}

/** A stored document that could not be read, and where its bytes were kept before any save. */
export interface UnreadableDocument {
  kind: "settings" | "usage" | "session";
  file: string;
  copy: string;
}

export interface TrayLabels {
  show: string;
  stopDaemon: string;
  quit: string;
  forceQuit: string;
}

export interface DownloadRequest {
  id: string;
  repo: string;
  revision?: string | null;
  files?: string[] | null;
  totalBytes: number;
}

// Event payloads.
export interface DownloadProgressEvent {
  id: string;
  done_bytes: number;
  total_bytes: number;
  resumed_bytes: number;
}
export interface IdEvent {
  id: string;
}
export interface IdMessageEvent {
  id: string;
  message: string;
}
export interface ConvertProgressEvent {
  id: string;
  phase: "dense" | "experts" | "finalize" | string;
  done_bytes: number;
  total_bytes: number;
}
export interface ConvertStalledEvent {
  id: string;
  silent_secs: number;
}
export interface ToolEvent {
  tool: string;
}
export interface EngineLogEvent {
  stream: string;
  line: string;
  kind: string;
}
export interface EngineExitEvent {
  code: number | null;
  pid?: number | null;
}
/** The tray's "Stop daemon & engine" began: the engine's exit and the daemon's end that follow were asked for. */
export interface DaemonStopRequestedEvent {
  by: string;
}
export interface DaemonLaunchFailedEvent {
  url: string;
  port: number;
  reason: "port-reserved" | "port-in-use" | "unknown" | string;
  pid: number | null;
  name: string | null;
}
/** The installer's output events carry a bare string; `{text}` is accepted too. */
export type TextEvent = string | { text: string };
export interface InstallDoneEvent {
  success: boolean;
  message: string;
}

/** One agent tool of `apps_status`. */
export interface AppStatus {
  id: string;
  installed: boolean;
}

/** One line of `proxy_detect`: a proxy setting found, and where. */
export interface ProxyDetectEntry {
  key: string;
  value: string;
  source: string;
  unsupported: boolean;
}

export interface ProxyDetect {
  entries: ProxyDetectEntry[];
  /** The proxy in force as shown, or null for none. */
  effective: string | null;
  pac: boolean;
}

/** One row of `proxy_test`. */
export interface ProbeResult {
  host: string;
  kind: "engine" | "models" | "update";
  ok: boolean;
  /** 0 when no response came. */
  status: number;
  ms: number;
  /** "ok", "http", or why it failed ("proxyAuth", "proxy", "cert", "dns", "timeout", "refused"). */
  reason: string;
}

export interface EngineInstallStatus {
  bundled: boolean;
  needs_install: boolean;
}

export interface EngineUpdateStatus {
  known: boolean;
  update_available: boolean;
  installed: string[];
  latest: string[];
}

/** The offer of `update_fetch`. */
export interface UpdateOffer {
  version: string;
  currentVersion: string;
  date: string | null;
  notes: string | null;
  installable: boolean;
}

/** Where the models folder in force came from: the environment overrides a chosen folder. */
export type ModelsDirSource = "env" | "settings" | "default";
export interface ModelsDirInfo {
  path: string;
  source: ModelsDirSource | null;
}

/** `models_dir_path` with its source; a bare path (an older back end) has no source. */
export function modelsDirOf(answer: unknown): ModelsDirInfo {
  if (typeof answer === "string") return { path: answer, source: null };
  const a = (answer ?? {}) as { path?: unknown; source?: unknown };
  const source = a.source === "env" || a.source === "settings" || a.source === "default" ? a.source : null;
  return { path: typeof a.path === "string" ? a.path : "", source };
}
