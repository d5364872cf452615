// The engine's own start-up steps, which the page's start-up (app/startup.ts) runs at their
// places in its phases: the model scan, asked first; what follows the saved settings (the
// daemon's launch outcome, the engine's version, the GPU-argument probe, the usage ledger and
// the pending receipts before the pollers start); and which back end the engine runs on.
import type { BridgeContext } from "./bridgeContext";
import { GPU_RETRY_NULLS, GPU_RETRY_ROUNDS } from "./bridgeContext";
import type { EngineEventHandlers } from "./engineEvents";
import { isLocalDaemon } from "./engineAddress";
import { adoptServedModel } from "../library/modelList";
import type { EnginePollers } from "./pollers";

export interface EngineStartup {
  /**
   * Asks for the model scan; answers once its models are in the store (or it failed), so the
   * first render can wait for them. The engine's status follows, and marks the model it serves.
   */
  scanLibrary(): Promise<void>;
  /** What waits for the saved settings; answers once the pollers run. */
  afterSettings(): Promise<void>;
  /** Which back end the engine runs on, and whether its tool is installed. */
  probeBackend(): void;
}

export function createEngineStartup(ctx: BridgeContext, pollers: EnginePollers, handlers: EngineEventHandlers): EngineStartup {
  const { store, st, api, tm, log, accounting, live, endpointNow, ctxFor, sleep, t } = ctx;

  function scanLibrary(): Promise<void> {
    const merged = api.scanModels().then((list) => {
      if (live()) st().mergeScannedModels(list);
    });
    merged
      .then(() => (live() ? api.engineStatus() : undefined))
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
    return merged.catch(() => undefined);
  }

  async function afterSettings(): Promise<void> {
    // The start-up launch of the daemon may have failed before the page subscribed: the back end
    // keeps its outcome. Asked once the language is known, after the subscription.
    api.daemonLaunchFailure().then(
      (ev) => ev && handlers.onDaemonLaunchFailed(ev),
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
    pollers.startTimers();
  }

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

  function probeBackend(): void {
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
  }

  return { scanLibrary, afterSettings, probeBackend };
}
