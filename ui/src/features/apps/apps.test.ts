import { describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, freshPageEachTest } from "../../../tests/fakes";
import type { AppStore } from "../../store/appState";
import { createAppStore } from "../../app/createAppStore";
import type { ModelEntry } from "../../domain/library/modelList";
import { APP_INSTALL_POLL_MAX } from "./appsSlice";
import { DEFAULT_TIMINGS } from "../../timings/timings";
import { translate } from "../../i18n/translate";
import { appEndpoints, commandHint, parseAppsStatus } from "./tools";

const running = (over: Partial<ModelEntry> = {}): ModelEntry =>
  ({
    id: "m",
    name: "Qwen 7B",
    type: "CHAT",
    quant: "Q4",
    params: "",
    size: 4,
    ctx: 0,
    status: "running",
    path: "/m",
    ...over,
  }) as ModelEntry;
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function rig(answers: Record<string, (args?: object) => unknown> = {}, models: ModelEntry[] = [running()]) {
  const bridge: FakeBridge = installFakeBridge({ save_settings: () => null, ...answers });
  const store: AppStore = createAppStore();
  store.setState({ models, lang: "en" });
  return { store, bridge };
}
const calls = (b: FakeBridge, cmd: string) => b.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

freshPageEachTest();

describe("tool list and texts", () => {
  it.each([
    [
      "a list",
      [{ id: "claude", installed: true }, { id: "x" }, { installed: true }, null],
      [
        { id: "claude", installed: true },
        { id: "x", installed: false },
      ],
    ],
    ["no list", { id: "claude" }, null],
  ])("parses apps_status: %s", (_, raw, want) => expect(parseAppsStatus(raw)).toEqual(want));

  it("builds the three endpoints and the command hint", () => {
    expect(appEndpoints("http://127.0.0.1:1919").map((e) => e.url)).toEqual([
      "http://127.0.0.1:1919/v1",
      "http://127.0.0.1:1919/v1/messages",
      "http://127.0.0.1:1919/v1/responses",
    ]);
    expect([commandHint("codex", true), commandHint("codex", null), commandHint("codex", false)]).toEqual([
      "qb launch codex",
      "qb launch codex",
      "qb launch codex --install-only",
    ]);
  });
});

describe("refresh", () => {
  it("keeps the previous lists when a call fails, each independently", async () => {
    const { store, bridge } = rig({ apps_status: () => [{ id: "claude", installed: true }], running_apps: () => ["dsh"] });
    await store.getState().refreshApps();
    expect(store.getState().appTools).toEqual([{ id: "claude", installed: true }]);
    expect(store.getState().runningApps).toEqual(["dsh"]);
    bridge.answers.apps_status = () => {
      throw "boom";
    };
    bridge.answers.running_apps = () => [];
    await store.getState().refreshApps();
    expect(store.getState().appTools).toEqual([{ id: "claude", installed: true }]);
    expect(store.getState().runningApps).toEqual([]);
  });

  it("shows the demo list in mock mode, openclaw missing and hermes unknown", async () => {
    const store = createAppStore();
    await store.getState().refreshApps();
    const tools = store.getState().appTools!;
    expect(tools.find((e) => e.id === "openclaw")?.installed).toBe(false);
    expect(tools.some((e) => e.id === "hermes")).toBe(false);
    expect(tools.filter((e) => e.installed).map((e) => e.id)).toEqual(["claude", "codex", "opencode", "dsh"]);
  });
});

describe("launch and stop", () => {
  it("needs a running chat model: an embedding model does not count", async () => {
    const { store, bridge } = rig({ launch_app: () => null }, [running({ type: "EMBED" })]);
    await store.getState().launchApp("claude");
    expect(calls(bridge, "launch_app")).toEqual([]);
    expect(store.getState().toast).toBe("Start a model first");
  });

  it("passes the engine address and the working directory, null once cleared", async () => {
    const { store, bridge } = rig({ launch_app: () => null });
    store.setState({ engineApplied: { ...store.getState().engineApplied, enginePort: 2020, serverHost: "127.0.0.1" } });
    store.getState().setAgentWorkDir("/work/proj");
    await store.getState().launchApp("claude");
    store.getState().setAgentWorkDir("   ");
    expect(store.getState().agentWorkDir).toBeNull();
    await store.getState().launchApp("codex");
    expect(calls(bridge, "launch_app")).toEqual([
      { tool: "claude", server: "http://127.0.0.1:2020", cwd: "/work/proj" },
      { tool: "codex", server: "http://127.0.0.1:2020", cwd: null },
    ]);
    // Ordinary tools are started and forgotten.
    expect(store.getState().runningApps).toEqual([]);
  });

  it("starts the server tool once while it runs, and rolls the mark back on failure", async () => {
    const { store, bridge } = rig({ launch_app: () => null });
    await store.getState().launchApp("dsh");
    await store.getState().launchApp("dsh");
    expect(calls(bridge, "launch_app")).toHaveLength(1);
    expect(store.getState().runningApps).toEqual(["dsh"]);
    store.getState().settleAppRun({ tool: "dsh" });
    expect(store.getState().runningApps).toEqual([]);

    bridge.answers.launch_app = () => {
      throw "no terminal emulator found";
    };
    await store.getState().launchApp("dsh");
    expect(store.getState().runningApps).toEqual([]);
    expect(store.getState().errorModal).toEqual({ title: "Apps", message: translate("en", "apps.noTerminal") });
  });

  it("stops once at a time, and keeps the tool running when the stop fails", async () => {
    let release: () => void = () => {};
    const { store, bridge } = rig({ stop_app: () => new Promise<null>((ok) => (release = () => ok(null))) });
    store.setState({ runningApps: ["dsh"] });
    const first = store.getState().stopApp("dsh");
    void store.getState().stopApp("dsh");
    expect(store.getState().stoppingApps).toEqual(["dsh"]);
    release();
    await first;
    expect(calls(bridge, "stop_app")).toHaveLength(1);
    expect(store.getState()).toMatchObject({ runningApps: [], stoppingApps: [] });

    store.setState({ runningApps: ["dsh"] });
    bridge.answers.stop_app = () => {
      throw "not running";
    };
    await store.getState().stopApp("dsh");
    expect(store.getState()).toMatchObject({ runningApps: ["dsh"], stoppingApps: [], errorModal: { title: "Apps", message: "not running" } });
  });

  it("does not launch or install without a back end, with the desktop-only texts", async () => {
    const store = createAppStore();
    store.setState({ models: [running()], lang: "en" });
    await store.getState().launchApp("claude");
    expect(store.getState().toast).toBe("Launching claude…");
    await store.getState().installApp("openclaw");
    expect(store.getState().toast).toBe("Install is desktop-only; in web mode run qb launch --install-only in a terminal");
    expect(store.getState().installingApps).toEqual([]);
  });
});

describe("a missing terminal", () => {
  const none = { en: translate("en", "apps.noTerminal"), zh: translate("zh", "apps.noTerminal") };
  it.each([
    ["the back end's words", "Failed to open a terminal: no terminal emulator found (x-terminal-emulator or xterm)", none],
    ["the words alone", "no terminal emulator found (x-terminal-emulator or xterm)", none],
    ["its kind leading the text", "no-terminal: Failed to open a terminal: no terminal emulator found (x-terminal-emulator or xterm)", none],
    ["its kind beside the text", { kind: "no-terminal", message: "Failed to open a terminal: whatever it says" }, none],
    [
      "a setting naming a missing program",
      "Failed to open a terminal: QUILLBERG_TERMINAL names no program: kitty",
      { en: translate("en", "apps.terminalNotFound", { name: "kitty" }), zh: translate("zh", "apps.terminalNotFound", { name: "kitty" }) },
    ],
    [
      "anything else",
      "Failed to open a terminal: /tmp/fifo: Permission denied",
      { en: "Failed to open a terminal: /tmp/fifo: Permission denied", zh: "Failed to open a terminal: /tmp/fifo: Permission denied" },
    ],
  ])("says %s in the page's language, on Install and on Launch", async (_what, err, want) => {
    for (const lang of ["en", "zh"] as const) {
      const { store } = rig({
        install_app: () => {
          throw err;
        },
        launch_app: () => {
          throw err;
        },
      });
      store.setState({ lang });
      await store.getState().installApp("openclaw");
      expect(store.getState().errorModal?.message).toBe(want[lang]);
      store.setState({ errorModal: null });
      await store.getState().launchApp("claude");
      expect(store.getState().errorModal?.message).toBe(want[lang]);
    }
    expect(none.zh).toContain("QUILLBERG_TERMINAL");
    expect(none.en).toContain("QUILLBERG_TERMINAL");
  });
});

describe("install", () => {
  it("polls every 2 s until the tool shows up, then toasts its id", async () => {
    vi.useFakeTimers();
    let installed = false;
    const { store, bridge } = rig({ install_app: () => null, apps_status: () => [{ id: "openclaw", installed }] });
    await store.getState().installApp("openclaw");
    expect(store.getState().toast).toBe("Installing openclaw — follow along in the terminal that opened");
    await store.getState().installApp("openclaw");
    expect(calls(bridge, "install_app")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.appInstallPollMs * 2);
    expect(calls(bridge, "apps_status")).toHaveLength(2);
    expect(store.getState().installingApps).toEqual(["openclaw"]);
    installed = true;
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.appInstallPollMs);
    expect(store.getState().installingApps).toEqual([]);
    expect(store.getState().toast).toBe("openclaw installed");
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.appInstallPollMs * 5);
    expect(calls(bridge, "apps_status")).toHaveLength(3);
  });

  it("gives up after the last poll and ignores failed polls on the way", async () => {
    vi.useFakeTimers();
    let n = 0;
    const { store, bridge } = rig({
      install_app: () => null,
      apps_status: () => {
        if (n++ % 2 === 0) throw "busy";
        return [{ id: "hermes", installed: false }];
      },
    });
    await store.getState().installApp("hermes");
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.appInstallPollMs * (APP_INSTALL_POLL_MAX + 3));
    expect(calls(bridge, "apps_status")).toHaveLength(APP_INSTALL_POLL_MAX);
    expect(store.getState().installingApps).toEqual([]);
  });

  it("settles on the exit event: no success toast when the tool is still missing", async () => {
    vi.useFakeTimers();
    const { store, bridge } = rig({ install_app: () => null, apps_status: () => [{ id: "hermes", installed: false }] });
    await store.getState().installApp("hermes");
    await store.getState().settleAppInstall({ tool: "hermes" });
    expect(store.getState().installingApps).toEqual([]);
    expect(store.getState().toast).toBe("Installing hermes — follow along in the terminal that opened");
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.appInstallPollMs * 3);
    expect(calls(bridge, "apps_status")).toHaveLength(1);
    // An exit for a tool not installing changes nothing.
    await store.getState().settleAppInstall({ tool: "codex" });
    expect(calls(bridge, "apps_status")).toHaveLength(1);
  });

  it("settles through the routed exit event and rolls back a failed start", async () => {
    const { store, bridge } = rig({ install_app: () => null, apps_status: () => [{ id: "hermes", installed: true }] });
    await store.getState().start();
    await store.getState().installApp("hermes");
    bridge.emit("app-install-exit", { tool: "hermes" });
    await flush();
    expect(store.getState().installingApps).toEqual([]);
    expect(store.getState().toast).toBe("hermes installed");
    store.getState().stop();

    bridge.answers.install_app = () => {
      throw "qb not found";
    };
    await store.getState().installApp("codex");
    expect(store.getState().installingApps).toEqual([]);
    expect(store.getState().errorModal).toEqual({ title: "Apps", message: "qb not found" });
  });
});
