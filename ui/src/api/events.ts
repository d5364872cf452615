// One subscription per back-end event; each resolves to its unsubscribe function.
import type { Unlisten } from "../bridge/ipc";
import type { Client } from "./client";
import type {
  AccountingReceipt,
  BenchProgress,
  ConvertProgressEvent,
  ConvertStalledEvent,
  DaemonLaunchFailedEvent,
  DaemonStopRequestedEvent,
  DownloadProgressEvent,
  EngineExitEvent,
  EngineLogEvent,
  IdEvent,
  IdMessageEvent,
  InstallDoneEvent,
  TextEvent,
  ToolEvent,
} from "./types";

type Sub<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

/** The typed event subscriptions over one client. */
export function createBackendEvents(client: Client) {
  const on =
    <T>(name: string): Sub<T> =>
    (handler) =>
      client.listen<T>(name, handler);
  return {
    onDownloadProgress: on<DownloadProgressEvent>("download-progress"),
    onDownloadDone: on<IdEvent>("download-done"),
    onDownloadError: on<IdMessageEvent>("download-error"),
    onConvertProgress: on<ConvertProgressEvent>("convert-progress"),
    onConvertDone: on<IdEvent>("convert-done"),
    onConvertError: on<IdMessageEvent>("convert-error"),
    onConvertStalled: on<ConvertStalledEvent>("convert-stalled"),
    onAppInstallExit: on<ToolEvent>("app-install-exit"),
    onAppRunExit: on<ToolEvent>("app-run-exit"),
    onBenchProgress: on<BenchProgress>("bench-progress"),
    onEngineLog: on<EngineLogEvent>("engine-log"),
    onEngineExit: on<EngineExitEvent>("engine-exit"),
    onAccountingReceipt: on<AccountingReceipt>("accounting-receipt"),
    onEngineLifecycleError: on<string>("engine-lifecycle-error"),
    onDaemonLaunchFailed: on<DaemonLaunchFailedEvent>("daemon-launch-failed"),
    onDaemonStopRequested: on<DaemonStopRequestedEvent>("daemon-stop-requested"),
    onEngineInstallLog: on<TextEvent>("engine-install-log"),
    onEngineInstallDone: on<InstallDoneEvent>("engine-install-done"),
    onEngineInstallPty: on<TextEvent>("engine-install-pty"),
  };
}

export type BackendEvents = ReturnType<typeof createBackendEvents>;
