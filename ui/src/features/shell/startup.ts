// What runs once when the app starts: the engine bridge, whose chain runs every feature's
// start-up reactions at their phases, and, in mock mode, the simulated hardware. Answers the
// function that stops it. The shell's own start-up step is here too.
import type { AppDeps, AppStore } from "../../store/appState";
import { atStartup } from "../../store/appState";
import { startupPhases } from "../../store/startup";
import { mockGpuUuid, mockHardwareSnapshot, parseMockHwParams } from "../../domain/hardware/mockHardware";
import { startEngineBridge } from "../../domain/engine/bridge";

/**
 * Settings, ledger and sessions have all been read by the last phase: the back end has kept a
 * copy of any of them it could not read, and the page says so once.
 */
export const shellStartup = atStartup("shell", {
  documentsRead: ({ hasBackend, st }) => {
    if (hasBackend) return st().loadUnreadableDocs();
  },
});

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

/**
 * Starts the engine bridge: its ordered start-up chain runs the features' start-up at their
 * phases (the settings load first), then the pollers run. Mock mode gets the simulated hardware.
 * Answers once the chain has run, with the function that stops the bridge; `beforePaint` is
 * handed the "beforePaint" phase's answers (the saved settings) as soon as that phase has begun.
 */
export async function startApp(
  store: AppStore,
  deps: AppDeps,
  live: () => boolean,
  beforePaint: (answered: Promise<void>) => void = () => undefined,
): Promise<() => void> {
  const { runtime } = deps;
  const run = startupPhases(store, deps);
  const ev = deps.events;
  const bridge = startEngineBridge({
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
    mode: runtime.mode,
    // A stopped store ends its start-up even while the bridge still runs its first chain.
    phases: (phase, life) => {
      const answered = run(phase, { ...life, live: () => live() && life.live() });
      if (phase === "beforePaint") beforePaint(answered);
      return answered;
    },
    startMockHardware: () => startMockHardware(store, runtime.search, deps.timings.mockHwTickMs) ?? undefined,
    timings: deps.timings,
  });
  const stop = () => bridge.dispose();
  await bridge.ready;
  return stop;
}
