import { describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, freshPageEachTest } from "../../../tests/fakes";
import type { AppStore } from "../../store/appState";
import { APP_SLICES, createAppStore } from "../../app/createAppStore";
import { engineInstallSlice, engineInstallSliceWith, type InstallTerminal } from "./engineInstallSlice";
import { failureKey, failureLine, formatElapsed, installerExitCode, logText, networkReason, terminalLine } from "./installText";
import { translate, type TextValues } from "../../i18n/translate";

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

/** A terminal that keeps what it was told, as text and as a list of operations. */
function fakeTerminal() {
  const ops: string[] = [];
  let text = "";
  const term: InstallTerminal = {
    write: (d) => {
      ops.push("write");
      text += d;
    },
    reset: () => {
      ops.push("reset");
      text = "";
    },
    clear: () => {
      ops.push("clear");
      text = "";
    },
    scrollToBottom: () => ops.push("scroll"),
    lines: () => text.split("\r\n"),
  };
  return { term, ops, text: () => text };
}

function rig(answers: Record<string, (args?: object) => unknown> = {}, opts: { windows?: boolean } = {}) {
  const bridge: FakeBridge = installFakeBridge({
    engine_install: () => null,
    engine_install_cancel: () => null,
    engine_version: () => "0.5.1",
    engine_gpu_arg_supported: () => true,
    ...answers,
  });
  let clock = 1_000_000;
  const copied: string[] = [];
  const slice = engineInstallSliceWith({
    now: () => clock,
    windows: opts.windows ?? false,
    copy: async (t) => {
      copied.push(t);
      return true;
    },
  });
  const store: AppStore = createAppStore(
    undefined,
    APP_SLICES.map((s) => (s === engineInstallSlice ? slice : s)),
  );
  store.setState({ lang: "en" });
  const t = fakeTerminal();
  store.getState().setEngineInstallTerminal(t.term);
  const off = store.getState().listenEngineInstall();
  return { store, bridge, t, copied, off, advance: (ms: number) => (clock += ms), now: () => clock };
}
const calls = (b: FakeBridge, cmd: string) => b.calls.filter((c) => c.cmd === cmd);

freshPageEachTest();

describe("texts", () => {
  it.each([
    [null, 5000, "—"],
    [1000, 1000, "—"],
    [1000, 1200, "1s"],
    [0, 42_000, "42s"],
    [0, 185_000, "3m 5s"],
    [0, 4_020_000, "1h 7m"],
  ])("elapsed from %s to %s is %s", (start, now, want) => expect(formatElapsed(start, now)).toBe(want));

  it("copies the buffer without trailing blanks or empty lines, ending in one line feed", () => {
    expect(logText(["a  ", "b\t", "", "c", "   ", ""])).toBe("a\nb\n\nc\n");
    expect(logText(["", ""])).toBe("\n");
  });

  it("turns the line ends of a log line into CR LF and adds one", () => {
    expect(terminalLine("one\ntwo\r\nthree")).toBe("one\r\ntwo\r\nthree\r\n");
  });
});

describe("install run", () => {
  it("keeps output that arrives before the terminal has loaded and writes it when it comes", async () => {
    const { store, bridge, t } = rig();
    store.getState().setEngineInstallTerminal(null);
    store.getState().openEngineInstall();
    await store.getState().startEngineInstall();
    bridge.emit("engine-install-log", "resolving");
    bridge.emit("engine-install-pty", "\x1b[32mok\x1b[0m\r\n");
    expect(t.text()).toBe("");
    store.getState().setEngineInstallTerminal(t.term);
    expect(t.text()).toBe("resolving\r\n\x1b[32mok\x1b[0m\r\n");
    bridge.emit("engine-install-log", "more");
    expect(t.text()).toBe("resolving\r\n\x1b[32mok\x1b[0m\r\nmore\r\n");
  });

  it("writes log lines and terminal chunks, then ends done with a forced engine re-probe", async () => {
    const { store, bridge, t } = rig();
    store.setState({ engineInstallNeeded: true, engineUpdateAvailable: true, banner: "engine failed" });
    store.getState().openEngineInstall();
    await store.getState().startEngineInstall();
    expect(store.getState()).toMatchObject({ engineInstalling: true, engineInstallView: { phase: "installing", hadOutput: false } });
    expect(calls(bridge, "engine_install")).toHaveLength(1);
    bridge.emit("engine-install-log", "Preparing\nstep");
    bridge.emit("engine-install-pty", "\x1b[32mok\x1b[0m\r50%\r100%");
    expect(t.text()).toBe("Preparing\r\nstep\r\n\x1b[32mok\x1b[0m\r50%\r100%");
    bridge.emit("engine-install-done", { success: true, message: "" });
    await flush();
    expect(store.getState()).toMatchObject({
      engineInstalling: false,
      engineInstallNeeded: false,
      engineUpdateAvailable: false,
      banner: null,
      engineInstallView: { phase: "done" },
    });
    expect(bridge.calls.filter((c) => c.cmd === "engine_gpu_arg_supported").at(-1)?.args).toEqual({ force: true });
    expect(store.getState().engineVersion).toBe("0.5.1");
    // Open dialog: no toast.
    expect(store.getState().toast).toBeNull();
  });

  it("fails with the installer's message, and Retry runs it again", async () => {
    const { store, bridge } = rig();
    await store.getState().startEngineInstall();
    bridge.emit("engine-install-done", { success: false, message: "exit code 1" });
    expect(store.getState().engineInstallView).toMatchObject({ phase: "failed", message: "exit code 1" });
    // Closed dialog: the end shows a toast.
    expect(store.getState().toast).toBe("Install failed. Retry, or check the log below.");
    await store.getState().startEngineInstall();
    expect(store.getState().engineInstallView).toMatchObject({ phase: "installing", message: null });
    expect(calls(bridge, "engine_install")).toHaveLength(2);
  });

  it("a network failure names the side that failed, as the proxy test does, not the release server", () => {
    const t = (id: string, values?: TextValues) => translate("en", id, values);
    const wrap = (inner: string) => `Could not find the engine to download: ${inner}`;
    const cases: [string | null, string][] = [
      [
        wrap("network-proxy-auth: the proxy refused the credentials: proxy 127.0.0.1:3128 refused the credentials (HTTP 401)"),
        "Install failed: proxy rejected the credentials. Check the network settings, then retry. Check the username and password.",
      ],
      [
        wrap("network-proxy: could not reach the proxy: proxy 127.0.0.1:3128: Connection refused"),
        "Install failed: cannot reach the proxy. Check the network settings, then retry.",
      ],
      [
        wrap("network-dns: could not look up the release server: Could not resolve host"),
        "Install failed: DNS lookup failed. Check the network settings, then retry.",
      ],
      [wrap("network-cert: the release server's certificate is not trusted: x"), expect.stringContaining("root certificate") as unknown as string],
      // An answer of the server itself, and other failures, keep the plain line.
      [wrap("could not reach the release server: HTTP status 503 for url (x)"), "Install failed. Retry, or check the log below."],
      ["the network-proxy: is down", "Install failed. Retry, or check the log below."],
      [null, "Install failed. Retry, or check the log below."],
    ];
    for (const [message, line] of cases) expect(failureLine(message, t), String(message)).toEqual(line);
    expect(networkReason(wrap("network-timeout: could not reach the release server: x"))).toBe("timeout");
  });

  it("code 3 (no Python with its venv module) says what to install, in the toast and the dialog's key", async () => {
    const cases: [string, string][] = [
      ["installer exited with code Some(3)", "engineInstall.failedNoPython"],
      ["installer exited with code Some(4)", "engineInstall.failed"],
      ["installer exited with code Some(30)", "engineInstall.failed"],
      ["installer exited with code None", "engineInstall.failed"],
      ["exit code 3", "engineInstall.failed"],
    ];
    for (const [message, key] of cases) expect(failureKey(message), message).toBe(key);
    expect(installerExitCode("installer exited with code Some(-2)")).toBe(-2);
    expect(failureKey(null)).toBe("engineInstall.failed");

    const { store, bridge } = rig();
    await store.getState().startEngineInstall();
    bridge.emit("engine-install-done", { success: false, message: "installer exited with code Some(3)" });
    expect(store.getState().engineInstallView).toMatchObject({ phase: "failed", message: "installer exited with code Some(3)" });
    expect(store.getState().toast).toMatch(/python3 and python3-venv/);
  });

  it("a failing start is a failure with its text", async () => {
    const { store } = rig({
      engine_install: () => {
        throw "install script missing";
      },
    });
    await store.getState().startEngineInstall();
    expect(store.getState()).toMatchObject({ engineInstalling: false, engineInstallView: { phase: "failed", message: "install script missing" } });
  });

  it("a cancel ends idle with a toast, not failed", async () => {
    const { store, bridge } = rig();
    store.getState().openEngineInstall();
    await store.getState().startEngineInstall();
    await store.getState().cancelEngineInstall();
    expect(calls(bridge, "engine_install_cancel")).toHaveLength(1);
    bridge.emit("engine-install-done", { success: false, message: "terminated" });
    expect(store.getState()).toMatchObject({ engineInstalling: false, engineInstallView: { phase: "idle", cancelRequested: false, message: null } });
    expect(store.getState().toast).toBe("Install cancelled");
  });

  it("stops a running engine with its final accounting before the installer starts", async () => {
    const order: string[] = [];
    const { store } = rig({
      engine_install: () => {
        order.push("install");
        return null;
      },
    });
    store.setState({ engineConn: "online" });
    const stop = vi.fn(async () => {
      order.push("stop");
      return { stopped: true, already: false, accounting: null };
    });
    store.setState({ stopEngineForLifecycle: stop });
    await store.getState().startEngineInstall();
    expect(order).toEqual(["stop", "install"]);

    const { store: s2, bridge: b2 } = rig();
    s2.setState({ engineConn: "online", stopEngineForLifecycle: async () => Promise.reject(new Error("engine stop timed out")) });
    await s2.getState().startEngineInstall();
    expect(s2.getState().engineInstallView).toMatchObject({ phase: "failed", message: "engine stop timed out" });
    expect(calls(b2, "engine_install")).toHaveLength(0);
  });

  it("says it is still downloading after 10 s of silence and ticks once a second", async () => {
    vi.useFakeTimers();
    const { store, bridge, advance } = rig();
    await store.getState().startEngineInstall();
    const v0 = store.getState().engineInstallView;
    advance(10_000);
    await vi.advanceTimersByTimeAsync(1000);
    const v = store.getState().engineInstallView;
    expect(v.now - v.lastOutputAt!).toBeGreaterThanOrEqual(10_000);
    expect(v.now).toBeGreaterThan(v0.now);
    bridge.emit("engine-install-log", { text: "more" });
    const after = store.getState().engineInstallView;
    expect(after.now - after.lastOutputAt!).toBe(0);
    bridge.emit("engine-install-done", { success: true, message: "" });
    const stopped = store.getState().engineInstallView.now;
    advance(5000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.getState().engineInstallView.now).toBe(stopped);
  });

  it("copies the log only after output, and says Copied for 1.5 s", async () => {
    vi.useFakeTimers();
    const { store, bridge, copied } = rig();
    await store.getState().startEngineInstall();
    await store.getState().copyEngineInstallLog();
    expect(copied).toEqual([]);
    bridge.emit("engine-install-log", "line one  ");
    bridge.emit("engine-install-log", "line two");
    await store.getState().copyEngineInstallLog();
    expect(copied).toEqual(["line one\nline two\n"]);
    expect(store.getState().engineInstallView.copied).toBe(true);
    await vi.advanceTimersByTimeAsync(1500);
    expect(store.getState().engineInstallView.copied).toBe(false);
  });
});

describe("dialog lifecycle", () => {
  it("reopening while installing keeps the output; otherwise it starts over", async () => {
    const { store, t } = rig();
    store.getState().openEngineInstall();
    await store.getState().startEngineInstall();
    store.getState().engineInstallLog({ text: "half way" });
    store.getState().closeEngineInstall();
    expect(store.getState()).toMatchObject({ engineInstallOpen: false, engineInstalling: true });
    t.ops.length = 0;
    store.getState().openEngineInstall();
    expect(t.ops).toEqual(["scroll"]);
    expect(t.text()).toContain("half way");
    store.getState().engineInstallDone({ success: false, message: "x" });
    store.getState().closeEngineInstall();
    store.getState().openEngineInstall();
    expect(t.text()).toBe("");
    expect(store.getState().engineInstallView).toMatchObject({ phase: "idle", hadOutput: false, message: null });
  });

  it("resets the terminal before the first pseudo-terminal chunk only on Windows", () => {
    for (const windows of [false, true]) {
      const { store, t } = rig({}, { windows });
      void store.getState().startEngineInstall();
      store.getState().engineInstallLog({ text: "plain" });
      store.getState().engineInstallPty({ text: "a" });
      store.getState().engineInstallPty({ text: "b" });
      expect(t.ops.filter((o) => o === "reset")).toHaveLength(windows ? 1 : 0);
      expect(t.text()).toBe(windows ? "ab" : "plain\r\nab");
    }
  });

  it("closing starts the tour only when it was never finished and the wizard is closed", () => {
    const { store } = rig();
    const startTour = vi.fn();
    store.setState({ startTour } as never);
    store.setState({ tourDoneVersion: "0.2.0", onboardingOpen: false });
    store.getState().closeEngineInstall();
    store.setState({ tourDoneVersion: null, onboardingOpen: true });
    store.getState().closeEngineInstall();
    expect(startTour).not.toHaveBeenCalled();
    store.setState({ onboardingOpen: false });
    store.getState().closeEngineInstall();
    expect(startTour).toHaveBeenCalledTimes(1);
  });

  it("stops listening when the dialog goes away", async () => {
    const { store, bridge, off, t } = rig();
    off();
    await flush();
    bridge.emit("engine-install-log", "late");
    expect(t.text()).toBe("");
    expect(store.getState().engineInstallView.hadOutput).toBe(false);
  });
});

describe("start-up", () => {
  it.each([
    [
      "missing engine opens the dialog",
      { bundled: true, needs_install: true },
      false,
      { engineBundled: true, engineInstallNeeded: true, engineInstallOpen: true },
    ],
    ["missing engine waits for the wizard", { bundled: true, needs_install: true }, true, { engineInstallNeeded: true, engineInstallOpen: false }],
    ["installed engine with a newer build", { bundled: true, needs_install: false }, false, { engineUpdateAvailable: true, engineInstallOpen: false }],
    ["no script shipped", { bundled: false, needs_install: false }, false, { engineBundled: false, engineUpdateAvailable: false }],
  ])("%s", async (_, status, wizard, want) => {
    const { store } = rig({
      engine_install_status: () => status,
      engine_update_status: () => ({ known: true, update_available: true, installed: "1", latest: "2" }),
      load_settings: () => JSON.stringify({ version: 2, lang: "en" }),
      save_settings: () => null,
    });
    if (wizard) store.setState({ onboardingOpen: true });
    await store.getState().start();
    await flush();
    expect(store.getState()).toMatchObject(want);
    store.getState().stop();
  });
});
