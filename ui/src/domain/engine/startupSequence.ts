// The bridge's start-up sequence: the model scan first (the Models list needs nothing else), then
// the settings, then the install state, usage ledger and pending receipts in order before the
// pollers start; the rest of the start-up data in parallel.
import type { BridgeContext } from "./bridgeContext";
import { GPU_RETRY_NULLS, GPU_RETRY_ROUNDS } from "./bridgeContext";
import type { EngineEventHandlers } from "./engineEvents";
import { isLocalDaemon } from "./engineAddress";
import type { EnginePollers } from "./pollers";

/** Runs the start-up; answers when its ordered chain has run. */
export function runStartup(ctx: BridgeContext, pollers: EnginePollers, handlers: EngineEventHandlers): Promise<void> {
  const { deps, store, st, api, events, mode, tm, log, accounting, live, endpointNow, ctxFor, every, after, sleep, track, t } = ctx;
  const { startTimers } = pollers;
  const { onEngineLog, onEngineExit, onReceipt, onLifecycleError, onDaemonLaunchFailed } = handlers;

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
          store.setState((s) => {
            const i = s.models.findIndex((m) => m.status === "stopped" && m.path === path);
            if (i < 0) return s;
            const models = [...s.models];
            models[i] = { ...models[i], status: "loading" };
            return { models };
          });
        },
        () => undefined,
      );
  if (mode !== "mock") void scanLibrary();
  void st().updateInit();

  if (mode === "mock") {
    startTimers();
    void st().hydrateSessions();
    const stopMockHw = deps.startMockHardware?.();
    if (stopMockHw) ctx.onDispose(stopMockHw);
    return Promise.resolve();
  }

  const settingsChain = async () => {
    await deps.hydrateSettings?.();
    if (!live()) return;
    api.engineInstallStatus().then(
      (raw) => {
        if (!live()) return;
        const r = (raw ?? {}) as { bundled?: boolean; needs_install?: boolean };
        st().setEngineBundled(r.bundled === true);
        if (r.bundled && !r.needs_install) {
          api.engineUpdateStatus().then(
            (u) => {
              const known = u as { known?: boolean; update_available?: boolean } | null;
              if (live() && known?.known && known.update_available) st().setEngineUpdateAvailable(true);
            },
            () => undefined,
          );
        }
        if (r.needs_install) {
          st().setEngineInstallNeeded(true);
          if (!st().onboardingOpen) st().openEngineInstall();
        }
      },
      () => undefined,
    );
    api.engineVersion().then(
      (v) => live() && st().setEngineVersion(v ?? null),
      () => undefined,
    );
    void gpuRetryLoop();
    if (st().autostart) deps.enableAutostart?.().catch(() => undefined);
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
    // Settings, ledger and sessions have all been read by then: the back end has kept a copy of
    // any of them it could not read, and the page says so once.
    const tellUnreadable = () => void (live() && st().loadUnreadableDocs());
    st().hydrateSessions().then(tellUnreadable, tellUnreadable);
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

  api.modelsDirInfo().then(
    (d) => {
      if (!live()) return;
      store.setState({ modelsDir: d.path, modelsDirSource: d.source });
    },
    () => undefined,
  );
  void Promise.resolve(st().loadBenchProfile()).catch(() => undefined);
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
  api.catalogOverride().then(
    (text) => {
      if (!live() || text === null || text === undefined) return;
      let doc: unknown;
      try {
        doc = JSON.parse(text);
      } catch {
        log.warn("models.json override: malformed JSON — keeping bundled catalog");
        return;
      }
      st().applyCatalogOverride(doc);
    },
    () => log.warn("models.json override: unreadable — keeping bundled catalog"),
  );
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
  for (const subscribe of events.forwarded ?? []) {
    track(
      subscribe((apply) => {
        if (live()) apply(st());
      }),
    );
  }
  if (mode === "desktop") {
    if (events.onDragDrop) {
      try {
        ctx.keep(
          events.onDragDrop((e) => {
            if (!live()) return;
            const setActive = (v: boolean) => st().setDragImportActive(v);
            if (e.type === "enter" || e.type === "over") setActive(true);
            else if (e.type === "leave") setActive(false);
            else {
              setActive(false);
              for (const p of e.paths) st().importDroppedDir(p);
            }
          }),
        );
      } catch {
        // no drag-and-drop in this host
      }
    }
    after(() => {
      void st().updateCheck(false);
      every(() => void st().updateCheck(false), tm.updatePeriodMs);
    }, tm.updateFirstMs);
  }

  return ready;
}
