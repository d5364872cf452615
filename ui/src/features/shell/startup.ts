// What runs once when the app starts: the settings load with a back end, simulated hardware in
// mock mode. Answers the function that stops what it started.
import { hasBackendIn } from "../../api/runMode";
import type { AppDeps, AppStore } from "../../store/appState";
import { mockGpuUuid, mockHardwareSnapshot, parseMockHwParams } from "../../store/mockHardware";

export const MOCK_HW_TICK_MS = 1000;

function startMockHardware(store: AppStore, search: string): (() => void) | null {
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
  const timer = setInterval(tick, MOCK_HW_TICK_MS);
  return () => clearInterval(timer);
}

export async function startApp(store: AppStore, deps: AppDeps, live: () => boolean): Promise<() => void> {
  const { runtime, host } = deps;
  if (!hasBackendIn(runtime.mode)) {
    const stop = runtime.mode === "mock" ? startMockHardware(store, runtime.search) : null;
    return stop ?? (() => {});
  }
  // The catalog override first, so the scan takes the catalog's names.
  void store
    .getState()
    .loadCatalogOverride()
    .then(() => (live() ? store.getState().refreshModels() : undefined));
  const patch = await store.getState().hydrateSettings();
  if (!live()) return () => {};
  if (Object.keys(patch).length > 0) store.setState(patch);
  // The pending wizard must reach the disk before it is used.
  if (store.getState().onboardingOpen) void store.getState().flushSettingsSave();
  if (patch.autostart === true) void host.setAutostart(true);
  return () => {};
}
