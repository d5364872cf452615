// The engine's start-up chain, which sets the pace of the page's start: the model scan first (the
// Models list needs nothing else), then every feature's "beforePaint" steps (the settings load
// among them); once the settings are in, the "settingsApplied" steps, the engine's version, the
// usage ledger and the pending receipts in order before the pollers start, then "engineReady"
// and "documentsRead"; the rest of the engine's start-up data in parallel. The phases are the
// store's start-up contract (store/appState.ts).
import type { StartupLife, StartupPhase } from "../../store/appState";
import type { BridgeContext } from "./bridgeContext";
import { GPU_RETRY_NULLS, GPU_RETRY_ROUNDS } from "./bridgeContext";
import type { EngineEventHandlers } from "./engineEvents";
import { isLocalDaemon } from "./engineAddress";
import { adoptServedModel } from "../library/modelList";
import type { EnginePollers } from "./pollers";

/** Runs the start-up; answers when its ordered chain has run. */
export function runStartup(ctx: BridgeContext, pollers: EnginePollers, handlers: EngineEventHandlers): Promise<void> {
  const { deps, store, st, api, events, mode, tm, log, accounting, live, endpointNow, ctxFor, every, after, sleep, track, t } = ctx;
  const { startTimers } = pollers;
  const { onEngineLog, onEngineExit, onReceipt, onLifecycleError, onDaemonLaunchFailed, onDaemonStopRequested } = handlers;

  const life: StartupLife = { live, every, after, track, keep: ctx.keep, warn: (text) => log.warn(text) };
  const phase = (name: StartupPhase) => deps.phases?.(name, life) ?? Promise.resolve();
  // Sessions are read once the chain has run; the last phase follows them however they ended.
  const documents = () => {
    const last = () => void (live() && phase("documentsRead").catch(() => undefined));
    phase("engineReady").then(last, last);
  };

  // The Models list waits on the scan alone: asked first, so no other start-up command's answer
  // stands before it in the bridge or on the page's thread.
  const scanLibrary = () =>
    api
      .scanModels()
      .then((list) => {
        if (!live()) return;
        st().mergeScannedModels(list);
        return api.engineStatus();
      })
      .then(
        (status) => {
          if (!live() || !status?.running || !status.modelPath) return;
          const path = status.modelPath;
          // Also when the folder no longer holds it: the entry then stays until the engine stops.
          store.setState((s) => {
            const models = adoptServedModel(s.models, { path }, "loading");
            return models === s.models ? s : { models };
          });
        },
        () => undefined,
      );
  if (mode !== "mock") void scanLibrary();
  const firstSteps = phase("beforePaint");

  if (mode === "mock") {
    firstSteps.catch(() => undefined);
    startTimers();
    documents();
    const stopMockHw = deps.startMockHardware?.();
    if (stopMockHw) ctx.onDispose(stopMockHw);
    return Promise.resolve();
  }

  const settingsChain = async () => {
    // The runner logs a failed step by its name; the chain goes on whatever the phase answered.
    await firstSteps.catch(() => undefined);
    if (!live()) return;
    phase("settingsApplied").catch(() => undefined);
    // The start-up launch of the daemon may have failed before the page subscribed: the back end
    // keeps its outcome. Asked once the language is known, after the subscription.
    api.daemonLaunchFailure().then(
      (ev) => ev && onDaemonLaunchFailed(ev),
      () => undefined,
    );
    api.engineVersion().then(
      (v) => live() && st().setEngineVersion(v ?? null),
      () => undefined,
    );
    void gpuRetryLoop();
    const ledger = await accounting.loadUsageLedger();
    if (!live()) return;
    store.setState({ usage: ledger });
    try {
      await accounting.replayPendingReceipts(ctxFor(endpointNow()));
    } catch {
      log.warn("usage: pending accounting replay failed");
    }
    if (!live()) return;
    startTimers();
    documents();
  };

  async function gpuRetryLoop(): Promise<void> {
    let nulls = 0;
    for (let round = 0; round < GPU_RETRY_ROUNDS; round++) {
      await sleep(tm.gpuRetryWaitMs);
      if (!live()) return;
      const s = st();
      if (s.engineGpuArgProbe !== null || !isLocalDaemon(s.engineBackend)) return;
      if (s.engineVersion === null) {
        try {
          const v = await api.engineVersion();
          if (live()) st().setEngineVersion(v ?? null);
        } catch {
          // asked again next round
        }
        continue;
      }
      const v = await st().probeGpuArgSupport();
      if (!live()) return;
      if (v === null && ++nulls >= GPU_RETRY_NULLS) return;
    }
  }

  const ready = settingsChain();

  api.engineBackend().then(
    (b) => {
      if (!live()) return;
      st().setEngineBackend(b);
      if (b?.kind === "local") {
        api.qbPresent().then(
          (present) => live() && present === false && st().showBanner(t("engineErr.qbMissing")),
          () => undefined,
        );
      }
    },
    () => undefined,
  );
  track(events.onDaemonLaunchFailed(onDaemonLaunchFailed));
  const hwPoll = () =>
    api.hardwareSnapshot().then(
      (hw) => live() && st().setHw(hw),
      () => undefined,
    );
  void hwPoll();
  every(() => void hwPoll(), tm.hwPeriodMs);
  track(events.onEngineLog(onEngineLog));
  track(events.onEngineExit(onEngineExit));
  track(events.onAccountingReceipt(onReceipt));
  track(events.onEngineLifecycleError(onLifecycleError));
  track(events.onDaemonStopRequested(onDaemonStopRequested));

  return ready;
}
