// The page's start-up: the phase clock, which runs every feature's start-up steps at their phases
// (store/appState.ts) around the engine's own steps, and the subscriptions to the back end's
// engine events. The model scan goes out first, then the "beforePaint" steps (the saved settings
// among them); the first render waits for both. Once the settings are in: "settingsApplied",
// the engine's chain (its version, the usage ledger, the pending receipts, then its pollers),
// "engineReady" and "documentsRead". The hardware poll runs from the start.
import type { AppDeps, AppStore, StartupLife, StartupPhase } from "../store/appState";
import { startupPhases, type PhaseRunner } from "../store/startup";
import { createEngineBridge, type BridgeDeps, type EngineBridge } from "../domain/engine/bridge";
import { mockGpuUuid, mockHardwareSnapshot, parseMockHwParams } from "../domain/hardware/mockHardware";

export interface PageStartupDeps extends BridgeDeps {
  /** Runs the features' start-up steps of a phase, with the start-up's life. */
  phases?: PhaseRunner;
  /** Mock mode's simulated hardware; answers its stop function. */
  startMockHardware?: () => (() => void) | void;
  /** Handed, at once, what the first render waits for: the "beforePaint" answers and the scan's models. */
  firstFrame?: (ready: Promise<void>) => void;
}

/** Starts the page: the engine bridge and the phases around it. The bridge's `ready` answers once the chain has run. */
export function startPage(deps: PageStartupDeps): EngineBridge {
  const { ctx, bridge, pollers, handlers, startup } = createEngineBridge(deps);
  const { live, mode, events, track, log } = ctx;
  const life: StartupLife = { live, every: ctx.every, after: ctx.after, track, keep: ctx.keep, warn: (text) => log.warn(text) };
  const phase = (name: StartupPhase) => deps.phases?.(name, life) ?? Promise.resolve();
  // Sessions are read once the chain has run; the last phase follows them however they ended.
  const documents = () => {
    const last = () => void (live() && phase("documentsRead").catch(() => undefined));
    phase("engineReady").then(last, last);
  };

  // The Models list waits on the scan alone: asked first, so no other start-up command's answer
  // stands before it in the bridge or on the page's thread.
  const scanned = mode === "mock" ? Promise.resolve() : startup.scanLibrary();
  const firstSteps = phase("beforePaint");
  // A first render on the settings alone would draw an empty list that fills once the scan's
  // merge, queued behind it on the page's thread, runs.
  deps.firstFrame?.(Promise.all([firstSteps.catch(() => undefined), scanned]).then(() => undefined));

  if (mode === "mock") {
    firstSteps.catch(() => undefined);
    pollers.startTimers();
    documents();
    const stopMockHw = deps.startMockHardware?.();
    if (stopMockHw) ctx.onDispose(stopMockHw);
    bridge.ready = Promise.resolve();
    return bridge;
  }

  const chain = async () => {
    // The runner logs a failed step by its name; the chain goes on whatever the phase answered.
    await firstSteps.catch(() => undefined);
    if (!live()) return;
    phase("settingsApplied").catch(() => undefined);
    await startup.afterSettings();
    if (!live()) return;
    documents();
  };
  bridge.ready = chain();

  startup.probeBackend();
  track(events.onDaemonLaunchFailed(handlers.onDaemonLaunchFailed));
  track(events.onEngineLog(handlers.onEngineLog));
  track(events.onEngineExit(handlers.onEngineExit));
  track(events.onAccountingReceipt(handlers.onReceipt));
  track(events.onEngineLifecycleError(handlers.onLifecycleError));
  track(events.onDaemonStopRequested(handlers.onDaemonStopRequested));
  pollers.startHardwarePoll();
  return bridge;
}

function startMockHardware(store: AppStore, search: string, tickMs: number): (() => void) | null {
  const cfg = parseMockHwParams(search);
  if (!cfg) return null;
  const tick = () => {
    const s = store.getState();
    const running = s.models.some((m) => m.status === "running");
    const selected = s.gpuUuids[0];
    let active = 0;
    if (selected) {
      for (let i = 0; i < cfg.count; i++) if (mockGpuUuid(i) === selected) active = i;
    }
    store.setState({ hw: mockHardwareSnapshot(cfg, Date.now() / 1000, active, running) });
  };
  tick();
  const timer = setInterval(tick, tickMs);
  return () => clearInterval(timer);
}

/** The store's start and stop, which main.tsx and the shell call. */
export interface PageLifecycle {
  /** Runs the start-up once per store; later calls answer the same promise. */
  start(): Promise<void>;
  /**
   * Settles once what the first frame shows is in: the "beforePaint" answers (the saved settings,
   * so the saved language) and the model scan's models. Never before start.
   */
  beforePaintDone(): Promise<void>;
  /** Stops what start began (timers, subscriptions, the toast's timer); the store stays usable. */
  stop(): void;
}

declare module "../store/appState" {
  interface AppState extends PageLifecycle {}
}

/** The start and stop of one store's page; createAppStore puts them in the store. */
export function pageLifecycle(store: AppStore, deps: AppDeps): PageLifecycle {
  let started: Promise<void> | null = null;
  let firstFrameIn = () => {};
  const firstFrame = new Promise<void>((resolve) => (firstFrameIn = resolve));
  let live = true;
  let stopStarted: () => void = () => {};

  const begin = async (): Promise<() => void> => {
    const run = startupPhases(store, deps);
    const ev = deps.events;
    const bridge = startPage({
      store,
      api: deps.api,
      events: {
        onEngineLog: ev.onEngineLog,
        onEngineExit: ev.onEngineExit,
        onAccountingReceipt: ev.onAccountingReceipt,
        onEngineLifecycleError: ev.onEngineLifecycleError,
        onDaemonLaunchFailed: ev.onDaemonLaunchFailed,
        onDaemonStopRequested: ev.onDaemonStopRequested,
      },
      mode: deps.runtime.mode,
      // A stopped store ends its start-up even while the bridge still runs its first chain.
      phases: (phase, life) => run(phase, { ...life, live: () => live && life.live() }),
      firstFrame: (ready) => void ready.then(firstFrameIn, firstFrameIn),
      startMockHardware: () => startMockHardware(store, deps.runtime.search, deps.timings.mockHwTickMs) ?? undefined,
      timings: deps.timings,
    });
    const stop = () => bridge.dispose();
    await bridge.ready;
    return stop;
  };

  return {
    start: () => {
      if (!started) {
        live = true;
        started = begin().then((stop) => {
          if (live) stopStarted = stop;
          else stop();
        });
      }
      return started;
    },
    beforePaintDone: () => firstFrame,
    stop: () => {
      live = false;
      stopStarted();
      stopStarted = () => {};
      store.getState().clearToast();
    },
  };
}
