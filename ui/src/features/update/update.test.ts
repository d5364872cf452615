import { describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, freshPageEachTest } from "../../../tests/fakes";
import type { AppStore } from "../../store/appState";
import { createAppStore } from "../../app/createAppStore";
import { downloadCounter, reduceUpdateInfo } from "../../domain/update/updateApi";
import { progressStep } from "./updateSlice";
import { downloadFigures, lastCheckedText, packageManaged } from "../../domain/update/updateView";

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const offer = (version: string) => ({ version, currentVersion: "0.2.0-beta.18", date: "2026-12-01", notes: "Fixes", installable: true });

type Channel = { onmessage: (m: unknown) => void };

function rig(answers: Record<string, (args?: object) => unknown> = {}) {
  const bridge: FakeBridge = installFakeBridge({ update_channel: () => "deb", save_settings: () => null, ...answers });
  const store: AppStore = createAppStore();
  store.setState({ lang: "en" });
  return { store, bridge };
}
const calls = (b: FakeBridge, cmd: string) => b.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

freshPageEachTest();

describe("update answers and figures", () => {
  it.each([
    ["an offer", offer("0.3.0"), { version: "0.3.0", date: "2026-12-01", notes: "Fixes", installable: true }],
    ["missing notes and date", { version: "0.3.0", installable: false }, { version: "0.3.0", date: null, notes: "", installable: false }],
    ["no update", null, null],
    ["no version", { notes: "x" }, null],
  ])("reduces %s", (_, raw, want) => expect(reduceUpdateInfo(raw)).toEqual(want));

  it("counts download messages, with and without a size", () => {
    const seen: [number, number | null][] = [];
    const on = downloadCounter((d, t) => seen.push([d, t]));
    on({ event: "started", data: { contentLength: 100 } });
    on({ event: "progress", data: { chunkLength: 30 } });
    on({ event: "progress", data: { chunkLength: 70 } });
    on({ event: "finished" });
    expect(seen).toEqual([
      [0, 100],
      [30, 100],
      [100, 100],
      [100, 100],
    ]);
    const noSize: [number, number | null][] = [];
    const on2 = downloadCounter((d, t) => noSize.push([d, t]));
    on2({ event: "started", data: {} });
    on2({ event: "progress", data: { chunkLength: 10 } });
    on2({ event: "finished" });
    expect(noSize).toEqual([
      [0, null],
      [10, null],
      [10, null],
    ]);
  });

  it.each([
    [
      { downloaded: 0, total: null },
      { sizes: "0.0 MB", pct: 0 },
    ],
    [
      { downloaded: 3 * 2 ** 20, total: 10 * 2 ** 20 },
      { sizes: "3.0 / 10.0 MB", pct: 30 },
    ],
    [
      { downloaded: 11 * 2 ** 20, total: 10 * 2 ** 20 },
      { sizes: "11.0 / 10.0 MB", pct: 100 },
    ],
  ])("shows download figures %#", (p, want) => expect(downloadFigures(p)).toEqual(want));

  it("says just now under a minute, else the hour and minute", () => {
    const at = new Date(2026, 0, 2, 9, 5).getTime();
    expect(lastCheckedText(at, at + 59_000, "just now")).toBe("just now");
    expect(lastCheckedText(at, at + 60_000, "just now")).toBe("09:05");
  });

  it.each([
    ["rpm", true, true],
    ["pkg", true, true],
    ["pacman", false, true],
    ["pacman", true, false],
    ["deb", true, false],
    ["dev", true, false],
  ])("%s with installable %s is package-managed: %s", (kind, installable, want) => expect(packageManaged(kind, { version: "1", installable })).toBe(want));
});

describe("install kind", () => {
  it.each([
    ["desktop", () => "rpm", "rpm"],
    [
      "desktop, failing",
      () => {
        throw "no";
      },
      "dev",
    ],
  ])("%s", async (_, answer, want) => {
    const { store } = rig({ update_channel: answer });
    await store.getState().updateInit();
    expect(store.getState().updateChannel).toBe(want);
  });

  it("is dev in mock mode and unknown in http mode", async () => {
    const mock = createAppStore();
    await mock.getState().updateInit();
    expect(mock.getState().updateChannel).toBe("dev");
    (window as unknown as Record<string, unknown>).__QB_SERVE__ = true;
    const http = createAppStore();
    await http.getState().updateInit();
    expect(http.getState().updateChannel).toBeNull();
  });
});

describe("checks and the banner", () => {
  it("opens the banner once per version; Later and the next automatic check leave it closed", async () => {
    const { store, bridge } = rig({ update_fetch: () => offer("0.3.0") });
    await store.getState().updateCheck(false);
    expect(store.getState()).toMatchObject({ updatePhase: "available", updateBannerOpen: true, updateSeenVersion: "0.3.0" });
    expect(calls(bridge, "update_fetch")).toEqual([{ channel: "stable" }]);
    store.getState().updateLater();
    await store.getState().updateCheck(false);
    expect(store.getState()).toMatchObject({ updatePhase: "available", updateBannerOpen: false });
    bridge.answers.update_fetch = () => offer("0.3.1");
    await store.getState().updateCheck(false);
    expect(store.getState().updateBannerOpen).toBe(true);
  });

  it("never opens it for a dismissed version, which is saved, while the card still offers it", async () => {
    const { store, bridge } = rig({ update_fetch: () => offer("0.3.0") });
    store.getState().armSettingsSave({});
    await store.getState().updateCheck(false);
    store.getState().updateBannerDismiss();
    await store.getState().flushSettingsSave();
    const saved = JSON.parse(String((calls(bridge, "save_settings").at(-1) as { json: string }).json));
    expect(saved.updateIgnoredVersion).toBe("0.3.0");
    // A later run knows only the ignored version.
    const next = rig({ update_fetch: () => offer("0.3.0") }).store;
    next.setState({ updateIgnoredVersion: "0.3.0" });
    await next.getState().updateCheck(false);
    expect(next.getState()).toMatchObject({ updatePhase: "available", updateBannerOpen: false, updateInfo: { version: "0.3.0" } });
  });

  it("a manual check shows the result in the card, never the banner", async () => {
    const { store, bridge } = rig({ update_fetch: () => null });
    await store.getState().updateCheck(true);
    expect(store.getState().updatePhase).toBe("uptodate");
    expect(store.getState().updateLastChecked).not.toBeNull();
    bridge.answers.update_fetch = () => offer("0.3.0");
    await store.getState().updateCheck(true);
    expect(store.getState()).toMatchObject({ updatePhase: "available", updateBannerOpen: false, updateSeenVersion: "0.3.0" });
    // Seen by hand: the automatic check does not open the banner for it either.
    await store.getState().updateCheck(false);
    expect(store.getState().updateBannerOpen).toBe(false);
  });

  it("reports manual failures and keeps quiet about automatic ones", async () => {
    const { store } = rig({
      update_fetch: () => {
        throw "manifest unreachable";
      },
    });
    await store.getState().updateCheck(false);
    expect(store.getState()).toMatchObject({ updatePhase: "idle", updateError: null });
    await store.getState().updateCheck(true);
    expect(store.getState()).toMatchObject({ updatePhase: "error", updateError: "manifest unreachable" });
  });

  it("does nothing while checking, downloading or ready", async () => {
    const { store, bridge } = rig({ update_fetch: () => offer("0.3.0") });
    for (const phase of ["checking", "downloading", "ready"] as const) {
      store.setState({ updatePhase: phase });
      await store.getState().updateCheck(true);
      expect(store.getState().updatePhase).toBe(phase);
    }
    expect(calls(bridge, "update_fetch")).toEqual([]);
  });

  it("switching to beta clears what was known and checks the beta channel at once", async () => {
    const { store, bridge } = rig({ update_fetch: () => null });
    store.setState({
      updatePhase: "available",
      updateInfo: { version: "0.3.0" },
      updateIgnoredVersion: "0.3.0",
      updateSeenVersion: "0.3.0",
      updateBannerOpen: true,
    });
    store.getState().setReleaseChannel("beta");
    expect(store.getState()).toMatchObject({ releaseChannel: "beta", updateIgnoredVersion: null, updateSeenVersion: null, updateBannerOpen: false });
    await flush();
    expect(calls(bridge, "update_fetch")).toEqual([{ channel: "beta" }]);
    expect(store.getState().updatePhase).toBe("uptodate");
    store.getState().setReleaseChannel("beta");
    expect(calls(bridge, "update_fetch")).toHaveLength(1);
  });

  it("drops an answer for the channel the user just left", async () => {
    let answer: (v: unknown) => void = () => {};
    const { store } = rig({ update_fetch: (a) => ((a as { channel: string }).channel === "stable" ? new Promise((ok) => (answer = ok)) : null) });
    const stale = store.getState().updateCheck(false);
    store.getState().setReleaseChannel("beta");
    await flush();
    answer(offer("0.3.0"));
    await stale;
    expect(store.getState()).toMatchObject({ updatePhase: "uptodate", updateInfo: null, updateBannerOpen: false });
  });

  it("opens Settings from the banner", () => {
    const { store } = rig();
    store.setState({ updateBannerOpen: true, openMenuId: "x" });
    store.getState().updateBannerView();
    expect(store.getState()).toMatchObject({ updateBannerOpen: false, section: "settings", openMenuId: null });
  });
});

describe("download and restart", () => {
  it("throttles progress to 512 KiB blocks without a size, then restarts", async () => {
    let channel: Channel | null = null;
    let finish: () => void = () => {};
    const { store, bridge } = rig({
      update_fetch: () => offer("0.3.0"),
      update_install: (a) => {
        channel = (a as { onEvent: Channel }).onEvent;
        return new Promise<null>((ok) => (finish = () => ok(null)));
      },
      update_relaunch: () => null,
    });
    await store.getState().updateCheck(true);
    const seen: number[] = [];
    store.subscribe((s, prev) => s.updateProgress !== prev.updateProgress && seen.push(s.updateProgress.downloaded));
    const done = store.getState().updateDownload();
    expect(store.getState()).toMatchObject({ updatePhase: "downloading", updateBannerOpen: false });
    channel!.onmessage({ event: "started", data: {} });
    for (let i = 0; i < 16; i++) channel!.onmessage({ event: "progress", data: { chunkLength: 128 * 1024 } });
    channel!.onmessage({ event: "finished" });
    finish();
    await done;
    // The reset to zero, then one step per whole block.
    expect(seen).toEqual([0, 512 * 1024, 1024 * 1024, 1536 * 1024, 2048 * 1024]);
    expect(store.getState().updatePhase).toBe("ready");
    await store.getState().updateRestart();
    expect(calls(bridge, "update_relaunch")).toHaveLength(1);
  });

  it("moves by whole percent with a size, and shows failures in the card", async () => {
    expect([progressStep(0, 1000), progressStep(9, 1000), progressStep(10, 1000), progressStep(524287, null), progressStep(524288, null)]).toEqual([
      "p0",
      "p0",
      "p1",
      "b0",
      "b1",
    ]);
    const { store } = rig({
      update_fetch: () => offer("0.3.0"),
      update_install: () => {
        throw "signature check failed";
      },
      update_relaunch: () => {
        throw "relaunch refused";
      },
    });
    await store.getState().updateDownload();
    expect(store.getState().updatePhase).toBe("idle");
    await store.getState().updateCheck(true);
    await store.getState().updateDownload();
    expect(store.getState()).toMatchObject({ updatePhase: "error", updateError: "signature check failed" });
    await store.getState().updateRestart();
    expect(store.getState().updateError).toBe("relaunch refused");
  });
});

describe("start-up", () => {
  it("learns the kind first and checks 5 s after start, then every 30 minutes", async () => {
    vi.useFakeTimers();
    const { store, bridge } = rig({ update_fetch: () => offer("0.3.0") });
    void store.getState().start();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(calls(bridge, "update_channel")).toHaveLength(1);
    expect(calls(bridge, "update_fetch")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(calls(bridge, "update_fetch")).toHaveLength(1);
    expect(store.getState().updateBannerOpen).toBe(true);
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(calls(bridge, "update_fetch")).toHaveLength(2);
    store.getState().stop();
  });
  it("never has two background checks in flight when one outlasts the period", async () => {
    vi.useFakeTimers();
    // The hub answers the first check after three periods.
    let answer = () => {};
    const { store, bridge } = rig({ update_fetch: () => new Promise((ok) => (answer = () => ok(offer("0.3.0")))) });
    void store.getState().start();
    await vi.advanceTimersByTimeAsync(5_000 + 3 * 30 * 60_000);
    expect(calls(bridge, "update_fetch")).toHaveLength(1);
    answer();
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(calls(bridge, "update_fetch")).toHaveLength(2);
    store.getState().stop();
  });
});
