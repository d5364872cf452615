// What runs once when the root mounts: settings load with a back end, simulated hardware in mock.
import { hasBackend, runMode } from "../api/runMode";
import { setAutostart } from "../bridge/host";
import { mockHardwareSnapshot, mockGpuUuid, parseMockHwParams } from "./mockHardware";
import { flushSettingsSave, hydrateSettings } from "./settings";
import { useStore } from "./store";

let mockHwTimer: ReturnType<typeof setInterval> | null = null;

function startMockHardware(): void {
  const cfg = parseMockHwParams(window.location.search);
  if (!cfg) return;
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
  mockHwTimer = setInterval(tick, 1000);
}

export async function startBridge(): Promise<void> {
  if (!hasBackend()) {
    if (runMode() === "mock" && mockHwTimer === null) startMockHardware();
    return;
  }
  const get = useStore.getState;
  const patch = await hydrateSettings(get);
  if (Object.keys(patch).length > 0) useStore.setState(patch);
  // The pending wizard must reach the disk before it is used.
  if (useStore.getState().onboardingOpen) void flushSettingsSave(get);
  if (patch.autostart === true) void setAutostart(true);
}
