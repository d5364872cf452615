// What runs once when the root mounts: the engine bridge, with the settings load as the first step
// of its start-up chain and the simulated hardware in mock mode.
import { BackendApi } from "../api/backend";
import * as Events from "../api/events";
import { runMode } from "../api/runMode";
import { setAutostart } from "../bridge/host";
import { onDragDrop } from "../bridge/ipc";
import { startEngineBridge, type EngineBridge } from "../features/engine/bridge";
import { mockHardwareSnapshot, mockGpuUuid, parseMockHwParams } from "./mockHardware";
import { flushSettingsSave, hydrateSettings } from "./settings";
import { useStore } from "./store";

function startMockHardware(): (() => void) | undefined {
  const cfg = parseMockHwParams(window.location.search);
  if (!cfg) return undefined;
  const tick = () => {
    const s = useStore.getState();
    const running = s.models.some((m) => m.status === "running");
    const selected = s.gpuUuids[0];
    let active = 0;
    if (selected) {
      for (let i = 0; i < cfg.count; i++) if (mockGpuUuid(i) === selected) active = i;
    }
    useStore.setState({ hw: mockHardwareSnapshot(cfg, Date.now() / 1000, active, running) });
  };
  tick();
  const timer = setInterval(tick, 1000);
  return () => clearInterval(timer);
}

async function loadSettings(): Promise<void> {
  const get = useStore.getState;
  const patch = await hydrateSettings(get);
  if (Object.keys(patch).length > 0) useStore.setState(patch);
  // The pending wizard must reach the disk before it is used.
  if (useStore.getState().onboardingOpen) void flushSettingsSave(get);
}

export function startBridge(): EngineBridge {
  return startEngineBridge({
    store: useStore,
    api: BackendApi,
    mode: runMode(),
    events: {
      onEngineLog: Events.onEngineLog,
      onEngineExit: Events.onEngineExit,
      onAccountingReceipt: Events.onAccountingReceipt,
      onEngineLifecycleError: Events.onEngineLifecycleError,
      onDaemonLaunchFailed: Events.onDaemonLaunchFailed,
      routed: [
        { subscribe: Events.onDownloadProgress as never, action: "setDownloadProgress" },
        { subscribe: Events.onDownloadDone as never, action: "completeDownload" },
        { subscribe: Events.onDownloadError as never, action: "failDownload" },
        { subscribe: Events.onConvertProgress as never, action: "setConvertProgress" },
        { subscribe: Events.onConvertDone as never, action: "completeConvert" },
        { subscribe: Events.onConvertError as never, action: "failConvert" },
        { subscribe: Events.onConvertStalled as never, action: "markConvertStalled" },
        { subscribe: Events.onAppInstallExit as never, action: "settleAppInstall" },
        { subscribe: Events.onAppRunExit as never, action: "settleAppRun" },
      ],
      onDragDrop,
    },
    hydrateSettings: loadSettings,
    enableAutostart: () => setAutostart(true),
    startMockHardware,
  });
}
