// The engine's events turned into store changes: its log lines (and the OOM and error lines they
// carry), its exit, usage receipts, lifecycle errors and a daemon that failed to launch.
import type { AccountingReceipt, DaemonLaunchFailedEvent, EngineExitEvent, EngineLogEvent } from "../../api/types";
import { errorText } from "../../api/client";
import type { BridgeContext } from "./bridgeContext";
import { daemonPortText, isOomLine } from "./engineArgs";
import { clockTime, READY_MARKER, serverLogLevel } from "./serverLog";

const POLLING_ACCESS = ['"GET /v1 HTTP', '"GET /health', '"GET /v1/stats', '"GET /v1/requests', '"GET /v1/cache/status'];
const ERROR_WORDS = /error|errno|exception|traceback|failed/i;

export interface EngineEventHandlers {
  onEngineLog(ev: EngineLogEvent): void;
  onEngineExit(ev: EngineExitEvent): void;
  onReceipt(receipt: AccountingReceipt): void;
  onLifecycleError(message: string): void;
  onDaemonLaunchFailed(ev: DaemonLaunchFailedEvent): void;
  onDaemonStopRequested(): void;
}

export function createEventHandlers(ctx: BridgeContext): EngineEventHandlers {
  const { store, st, api, log, accounting, live, endpointNow, ctxFor, t, activeModel } = ctx;
  // What the log said lately, for the alert an exit raises.
  let lastOomLine: string | null = null;
  let lastErrorLine: string | null = null;
  let workerEnded = false;

  function onEngineLog(ev: EngineLogEvent): void {
    if (!live() || !ev || typeof ev.line !== "string") return;
    const line = ev.line;
    if (POLLING_ACCESS.some((p) => line.includes(p))) return;
    const level = serverLogLevel(line);
    if (isOomLine(line)) lastOomLine = line;
    if (level === "ERROR" || ERROR_WORDS.test(line)) lastErrorLine = line;
    if (line.startsWith("Process quillberg-")) workerEnded = true;
    if (workerEnded && lastOomLine !== null) {
      const active = activeModel();
      if (active && !st().oomAlert) st().setOomAlert({ modelId: active.id, modelName: active.name, detail: lastOomLine });
      lastOomLine = null;
      workerEnded = false;
    }
    st().pushServerLog({
      time: clockTime(),
      src: ev.stream,
      level,
      text: line,
      kind: ev.kind,
      ...(line.includes(READY_MARKER) ? { ready: true as const } : {}),
    });
  }

  function onEngineExit(ev: EngineExitEvent): void {
    if (!live()) return;
    const s = st();
    const starting = s.restartPendingGen !== null;
    const active = activeModel();
    store.setState((x) => ({
      ...(starting ? { engineConn: "loading" as const } : { engineConn: "offline" as const, engineStats: null, restartPendingGen: null }),
      models: x.models.map((m) =>
        m.status === "running" || (m.status === "loading" && !starting) ? { ...m, status: "stopped", loadProgress: undefined, uptime: undefined } : m,
      ),
    }));
    // An exit the user asked for (the page's stop, the tray's) raises no alert.
    if (!starting && !s.engineStopPending && !s.daemonStopAsked && !st().oomAlert && active) {
      if (lastOomLine !== null) {
        st().setOomAlert({ modelId: active.id, modelName: active.name, detail: lastOomLine });
      } else {
        const code = ev && typeof ev.code === "number" ? String(ev.code) : null;
        const detail = lastErrorLine ?? `engine exited with code ${code ?? "unknown"}`;
        const alert = () => st().setOomAlert({ kind: "engine", modelId: active.id, modelName: active.name, detail });
        // An exit without a code may be the back end giving up on a daemon that stays
        // unreachable: that is the daemon's death, shown as such, not an engine crash.
        if (code === null) void daemonGoneOr(alert);
        else alert();
      }
    }
    lastOomLine = null;
    lastErrorLine = null;
    workerEnded = false;
    // The daemon seals an exited run's receipt before it reports the exit, while the health poll's
    // replay may have run before the seal: fold it now (the page's own stop folds its reply itself).
    if (!s.engineStopPending) {
      accounting.replayPendingReceipts(ctxFor(endpointNow())).catch(() => {
        log.warn("usage: offline accounting replay failed");
      });
    }
  }

  async function daemonGoneOr(otherwise: () => void): Promise<void> {
    if (ctx.mode === "mock") return otherwise();
    let gone = false;
    try {
      await api.accountingPending();
    } catch (err) {
      gone = errorText(err).startsWith("daemon-unreachable:");
    }
    // A start begun meanwhile launches the daemon again and owns the rows.
    if (!live() || st().restartPendingGen !== null) return;
    if (gone) st().markDaemonGone();
    else if (!st().oomAlert) otherwise();
  }

  function onReceipt(receipt: AccountingReceipt): void {
    if (!live()) return;
    accounting.fenceLiveStats();
    accounting.commitAccountingReceipt(ctxFor(endpointNow()), receipt).catch(() => {
      log.warn("usage: live accounting receipt commit failed");
    });
  }

  function onLifecycleError(message: string): void {
    if (!live()) return;
    // A stop from the tray that failed leaves the daemon as it was: its end would be a fault again.
    if (st().daemonStopAsked) store.setState({ daemonStopAsked: false });
    log.error("engine lifecycle transaction failed", message);
    st().showError("Engine lifecycle error", String(message));
  }

  function onDaemonLaunchFailed(ev: DaemonLaunchFailedEvent): void {
    if (!live() || !ev) return;
    let text: string;
    if (ev.reason === "port-reserved") text = t("engineErr.daemonPortReserved", { port: ev.port });
    else if (ev.reason === "port-in-use") text = daemonPortText(t, ev);
    else text = t("engineErr.daemonLaunchFailed", { url: ev.url });
    st().showBanner(text);
    // No daemon of ours answers there: the title bar's chip says so rather than "up".
    if (!st().daemonUnreachable) store.setState({ daemonUnreachable: true });
  }

  /** The tray's stop began: the daemon's end that follows is shown as a stop, not as a fault. */
  function onDaemonStopRequested(): void {
    if (!live()) return;
    store.setState({ daemonStopAsked: true });
  }

  return { onEngineLog, onEngineExit, onReceipt, onLifecycleError, onDaemonLaunchFailed, onDaemonStopRequested };
}
