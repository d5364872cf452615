// What runs once when the app starts: the engine bridge (whose start-up chain begins with the
// settings load) and, in mock mode, the simulated hardware. Answers the function that stops it.
import { hasBackendIn } from "../../bridge/runMode";
import { onDragDrop } from "../../bridge/ipc";
import type { AppDeps, AppStore } from "../../store/appState";
import { mockGpuUuid, mockHardwareSnapshot, parseMockHwParams } from "../../domain/hardware/mockHardware";
import { forward, startEngineBridge, type BridgeEvents } from "../../domain/engine/bridge";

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

/** The back end's events the engine bridge follows, and those it forwards to other screens' actions. */
function bridgeEvents(deps: AppDeps): BridgeEvents {
  const ev = deps.events;
  return {
    onEngineLog: ev.onEngineLog,
    onEngineExit: ev.onEngineExit,
    onAccountingReceipt: ev.onAccountingReceipt,
    onEngineLifecycleError: ev.onEngineLifecycleError,
    onDaemonLaunchFailed: ev.onDaemonLaunchFailed,
    forwarded: [
      forward(ev.onDownloadProgress, (s, p) => s.setDownloadProgress(p)),
      forward(ev.onDownloadDone, (s, p) => void s.completeDownload(p)),
      forward(ev.onDownloadError, (s, p) => s.failDownload(p)),
      forward(ev.onConvertProgress, (s, p) => s.setConvertProgress(p)),
      forward(ev.onConvertDone, (s, p) => void s.completeConvert(p)),
      forward(ev.onConvertError, (s, p) => s.failConvert(p)),
      forward(ev.onConvertStalled, (s, p) => s.markConvertStalled(p)),
      forward(ev.onAppInstallExit, (s, p) => void s.settleAppInstall(p)),
      forward(ev.onAppRunExit, (s, p) => void s.settleAppRun(p)),
    ],
    onDragDrop,
  };
}

/**
 * Starts the engine bridge: its ordered start-up chain begins with the settings load, then the
 * pollers run. Mock mode gets the simulated hardware. Answers once the chain has run, with the
 * function that stops the bridge.
 */
export async function startApp(store: AppStore, deps: AppDeps, live: () => boolean): Promise<() => void> {
  const { runtime, host } = deps;
  const loadSettings = async () => {
    const { lang, ...patch } = await store.getState().hydrateSettings();
    if (!live()) return;
    if (Object.keys(patch).length > 0) store.setState(patch);
    // The saved language, shown as a switch would be once the first frame is out.
    if (lang) store.getState().showLang(lang);
    // The pending wizard must reach the disk before it is used.
    if (store.getState().onboardingOpen) void store.getState().flushSettingsSave();
  };
  const bridge = startEngineBridge({
    store,
    api: deps.api,
    events: bridgeEvents(deps),
    mode: runtime.mode,
    hydrateSettings: hasBackendIn(runtime.mode) ? loadSettings : undefined,
    enableAutostart: () => host.setAutostart(true),
    startMockHardware: () => startMockHardware(store, runtime.search, deps.timings.mockHwTickMs) ?? undefined,
    timings: deps.timings,
  });
  const stop = () => bridge.dispose();
  await bridge.ready;
  return stop;
}
