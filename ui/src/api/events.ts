// One subscription per back-end event; each resolves to its unsubscribe function.
import type { Unlisten } from "../bridge/ipc";
import { listenEvent } from "./client";
import type {
  AccountingReceipt,
  BenchProgress,
  ConvertProgressEvent,
  ConvertStalledEvent,
  DaemonLaunchFailedEvent,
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
const on =
  <T>(name: string): Sub<T> =>
  (handler) =>
    listenEvent<T>(name, handler);

export const onDownloadProgress = on<DownloadProgressEvent>("download-progress");
export const onDownloadDone = on<IdEvent>("download-done");
export const onDownloadError = on<IdMessageEvent>("download-error");
export const onConvertProgress = on<ConvertProgressEvent>("convert-progress");
export const onConvertDone = on<IdEvent>("convert-done");
export const onConvertError = on<IdMessageEvent>("convert-error");
export const onConvertStalled = on<ConvertStalledEvent>("convert-stalled");
export const onAppInstallExit = on<ToolEvent>("app-install-exit");
export const onAppRunExit = on<ToolEvent>("app-run-exit");
export const onBenchProgress = on<BenchProgress>("bench-progress");
export const onEngineLog = on<EngineLogEvent>("engine-log");
export const onEngineExit = on<EngineExitEvent>("engine-exit");
export const onAccountingReceipt = on<AccountingReceipt>("accounting-receipt");
export const onEngineLifecycleError = on<string>("engine-lifecycle-error");
export const onDaemonLaunchFailed = on<DaemonLaunchFailedEvent>("daemon-launch-failed");
export const onEngineInstallLog = on<TextEvent>("engine-install-log");
export const onEngineInstallDone = on<InstallDoneEvent>("engine-install-done");
export const onEngineInstallPty = on<TextEvent>("engine-install-pty");
