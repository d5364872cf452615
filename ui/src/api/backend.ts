// One method per back-end command; each returns the client's promise unchanged.
import { modelsDirOf } from "./types";
import type { QbChannel } from "../bridge/ipc";
import type { Client } from "./client";
import type {
  AccountingReceipt,
  AppStatus,
  BenchProfile,
  DaemonLaunchFailedEvent,
  DirListing,
  DiskSpace,
  DownloadRequest,
  EngineBackend,
  EngineInstallStatus,
  EngineStatus,
  EngineUpdateStatus,
  HardwareSnapshot,
  ModelsDirInfo,
  ProbeResult,
  ProxyDetect,
  ScannedModel,
  StopResult,
  TrayLabels,
  UnreadableDocument,
  UpdateOffer,
} from "./types";

/**
 * The snapshot with the daemon's part (the engine's own memory) null where the answer leaves it
 * out: a daemon too slow for the snapshot's bound is unavailable, not the last figure shown.
 */
export function withDaemonPart(hw: HardwareSnapshot): HardwareSnapshot {
  if (hw === null || typeof hw !== "object") return hw;
  const gpus = Array.isArray(hw.gpus) ? hw.gpus.map((g) => ({ ...g, appVramBytes: g.appVramBytes ?? null })) : hw.gpus;
  return { ...hw, app: hw.app ?? null, gpus };
}

/** The command methods over one client. */
export function createBackendApi(client: Client) {
  const call = <T>(name: string, args?: object) => client.invoke<T>(name, args);
  const isDesktop = () => client.mode === "desktop";
  return {
    // With arguments (keys exactly as the back end reads them).
    pathDiskSpace: (path: string) => call<DiskSpace>("path_disk_space", { path }),
    probeReachability: (urls: string[], timeoutMs: number) => call<number[]>("probe_reachability", { urls, timeoutMs: Math.round(timeoutMs) }),
    openPath: (path: string) => call<null>("open_path", { path }),
    setTrayLabels: (labels: TrayLabels): Promise<null> => (isDesktop() ? call<null>("set_tray_labels", { labels }) : Promise.resolve(null)),
    importModel: (sourceDir: string, name: string | null = null) => call<string>("import_model", { sourceDir, name }),
    deleteModel: (id: string) => call<null>("delete_model", { id }),
    saveSettings: (json: string) => call<null>("save_settings", { json }),
    sessionRead: (name: string) => call<string | null>("session_read", { name }),
    sessionWrite: (name: string, json: string) => call<null>("session_write", { name, json }),
    sessionDelete: (name: string) => call<null>("session_delete", { name }),
    saveUsage: (json: string) => call<null>("save_usage", { json }),
    engineStart: (modelPath: string, port: number, extraArgs: string[] = []) => call<number>("engine_start", { modelPath, port, extraArgs }),
    engineStop: (force = false) => call<StopResult>("engine_stop", force ? { force: true } : {}),
    accountingAck: (receiptId: string) => call<null>("accounting_ack", { receiptId }),
    saveTextFile: (path: string, contents: string) => call<null>("save_text_file", { path, contents }),
    readDir: (path: string) => call<DirListing>("read_dir", { path }),
    engineGpuArgSupported: (force = false) => call<boolean | null>("engine_gpu_arg_supported", { force }),
    launchApp: (tool: string, server: string, cwd: string | null = null) => call<null>("launch_app", { tool, server, cwd }),
    stopApp: (tool: string) => call<null>("stop_app", { tool }),
    installApp: (tool: string) => call<null>("install_app", { tool }),
    downloadModel: (req: DownloadRequest) =>
      call<null>("download_model", {
        id: req.id,
        repo: req.repo,
        revision: req.revision ?? null,
        files: req.files ?? null,
        // The dispatcher reads an unsigned integer here.
        totalBytes: Math.round(req.totalBytes),
      }),
    downloadCancel: (id: string) => call<null>("download_cancel", { id }),
    convertModel: (id: string) => call<null>("convert_model", { id }),
    convertCancel: (id: string) => call<null>("convert_cancel", { id }),
    warmupIsWarmed: (id: string) => call<boolean>("warmup_is_warmed", { id }),
    warmupMark: (id: string) => call<null>("warmup_mark", { id }),
    benchBw: (args: string[] | null = null) => call<BenchProfile>("bench_bw", { args }),
    updateFetch: (channel: string) => call<UpdateOffer | null>("update_fetch", { channel }),
    // onEvent: a per-call channel receiving the download's started/progress/finished messages.
    updateInstall: (onEvent: QbChannel) => call<null>("update_install", { onEvent }),

    // Without arguments.
    hardwareSnapshot: () => call<HardwareSnapshot>("hardware_snapshot").then(withDaemonPart),
    scanModels: () => call<ScannedModel[]>("scan_models"),
    catalogOverride: () => call<string | null>("catalog_override"),
    modelsDirPath: () => call<string>("models_dir_path"),
    modelsDirInfo: () => call<ModelsDirInfo | string>("models_dir_path", { withSource: true }).then(modelsDirOf),
    modelsDirFreeBytes: () => call<number>("models_dir_free_bytes"),
    loadSettings: () => call<string | null>("load_settings"),
    loadUsage: () => call<string | null>("load_usage"),
    // The stored documents found unreadable since the last call, each with its kept copy.
    unreadableDocuments: () => call<UnreadableDocument[]>("unreadable_documents"),
    qbPresent: () => call<boolean>("qb_present"),
    accountingPending: () => call<{ receipts: AccountingReceipt[] }>("accounting_pending"),
    engineStatus: () => call<EngineStatus>("engine_status"),
    engineBackend: () => call<EngineBackend>("engine_backend"),
    // The last daemon launch's failure (null when none): the start-up launch may report before the page listens.
    daemonLaunchFailure: () => call<DaemonLaunchFailedEvent | null>("daemon_launch_failure"),
    engineVersion: () => call<string | null>("engine_version"),
    benchProfile: () => call<BenchProfile | null>("bench_profile"),
    proxyDetect: () => call<ProxyDetect>("proxy_detect"),
    proxyTest: () => call<ProbeResult[]>("proxy_test"),
    engineInstall: () => call<null>("engine_install"),
    engineInstallCancel: () => call<null>("engine_install_cancel"),
    engineInstallStatus: () => call<EngineInstallStatus>("engine_install_status"),
    engineUpdateStatus: () => call<EngineUpdateStatus>("engine_update_status"),
    appsStatus: () => call<AppStatus[]>("apps_status"),
    runningApps: () => call<string[]>("running_apps"),
    updateChannel: () => call<string>("update_channel"),
    // Never answered: the application restarts.
    updateRelaunch: () => call<null>("update_relaunch"),
  };
}

export type BackendApi = ReturnType<typeof createBackendApi>;
