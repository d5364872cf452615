import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearModeGlobals, installFakeBridge } from "../../../tests/fakes";
import { createAppStore } from "../../app/createAppStore";
import { DRAG_DROP_EVENT, DRAG_ENTER_EVENT, DRAG_LEAVE_EVENT, DRAG_OVER_EVENT } from "../../bridge/constants";
import type { AppState } from "../../store/appState";

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

/** A started desktop store whose library actions are spies. */
async function started() {
  const bridge = installFakeBridge({
    load_settings: () => JSON.stringify({ version: 2, lang: "en" }),
    save_settings: () => null,
    scan_models: () => [],
    catalog_override: () => null,
    load_usage: () => null,
  });
  const store = createAppStore();
  const spies = {
    setDownloadProgress: vi.fn(),
    completeDownload: vi.fn(async () => undefined),
    failDownload: vi.fn(),
    setConvertProgress: vi.fn(),
    completeConvert: vi.fn(async () => undefined),
    failConvert: vi.fn(),
    markConvertStalled: vi.fn(),
    importDroppedDir: vi.fn(async () => undefined),
  };
  store.setState(spies as Partial<AppState>);
  await store.getState().start();
  await flush();
  return { bridge, store, spies };
}

beforeEach(() => {
  localStorage.clear();
  clearModeGlobals();
});
afterEach(() => clearModeGlobals());

describe("library operations' start-up", () => {
  it.each([
    ["download-progress", "setDownloadProgress", { id: "m", done: 1, total: 2 }],
    ["download-done", "completeDownload", { id: "m" }],
    ["download-error", "failDownload", { id: "m", message: "gone" }],
    ["convert-progress", "setConvertProgress", { id: "m", phase: "pack", done_bytes: 1, total_bytes: 2 }],
    ["convert-done", "completeConvert", { id: "m" }],
    ["convert-error", "failConvert", { id: "m", message: "bad" }],
    ["convert-stalled", "markConvertStalled", { id: "m", silent_secs: 60 }],
  ] as const)("%s reaches %s until the stop", async (event, action, payload) => {
    const { bridge, store, spies } = await started();
    const spy = spies[action];
    bridge.emit(event, payload);
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy).toHaveBeenCalledWith(payload);
    store.getState().stop();
    bridge.emit(event, payload);
    expect(spy).toHaveBeenCalledTimes(1);
    expect(bridge.handlers.get(event)?.size ?? 0).toBe(0);
  });

  it("follows a drag over the window and imports each dropped folder, until the stop", async () => {
    const { bridge, store, spies } = await started();
    const active = () => store.getState().dragImportActive;
    bridge.emit(DRAG_ENTER_EVENT, { paths: ["/a"] });
    expect(active()).toBe(true);
    bridge.emit(DRAG_LEAVE_EVENT, null);
    expect(active()).toBe(false);
    bridge.emit(DRAG_OVER_EVENT, { paths: ["/a"] });
    expect(active()).toBe(true);
    bridge.emit(DRAG_DROP_EVENT, { paths: ["/a", "/b"] });
    expect(active()).toBe(false);
    expect(spies.importDroppedDir.mock.calls).toEqual([["/a"], ["/b"]]);
    store.getState().stop();
    bridge.emit(DRAG_ENTER_EVENT, { paths: ["/c"] });
    expect(active()).toBe(false);
    expect(bridge.handlers.get(DRAG_DROP_EVENT)?.size ?? 0).toBe(0);
  });
});
