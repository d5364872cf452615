import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { clearModeGlobals, installFakeBridge } from "../../../tests/fakes";
import { createAppStore } from "../../app/createAppStore";

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

beforeEach(() => {
  localStorage.clear();
  clearModeGlobals();
});
afterEach(() => clearModeGlobals());

describe("the settings' start-up", () => {
  it.each([
    ["saved on", true, ["load_settings", "plugin:autostart|enable"]],
    ["saved off", false, ["load_settings"]],
  ])("launch at login %s: renewed only once the saved settings are in", async (_, autostart, want) => {
    const bridge = installFakeBridge({
      load_settings: () => JSON.stringify({ version: 2, lang: "en", autostart }),
      save_settings: () => null,
      "plugin:autostart|enable": () => null,
    });
    const store = createAppStore();
    await store.getState().start();
    await flush();
    expect(store.getState().autostart).toBe(autostart);
    expect(bridge.calls.map((c) => c.cmd).filter((cmd) => cmd === "load_settings" || cmd.startsWith("plugin:autostart"))).toEqual(want);
    store.getState().stop();
  });

  it("the first render's wait ends once the saved settings are in, and only then", async () => {
    let answer = (_text: string) => {};
    installFakeBridge({
      load_settings: () => new Promise<string>((r) => (answer = r)),
      save_settings: () => null,
    });
    const store = createAppStore();
    let done = false;
    void store
      .getState()
      .beforePaintDone()
      .then(() => (done = true));
    void store.getState().start();
    await flush();
    expect(done).toBe(false);
    answer(JSON.stringify({ version: 2, lang: "en" }));
    await flush();
    expect(done).toBe(true);
    expect(store.getState().lang).toBe("en");
    store.getState().stop();
  });
});
