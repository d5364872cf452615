import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, freshPageEachTest } from "../../../tests/fakes";
import { createAppStore } from "../../app/createAppStore";
import * as settingsDocument from "./settingsDocument";
import { DEFAULT_CORS_ORIGINS } from "../../domain/settingsDefaults";

// The save chain belongs to each store; these wrappers keep the old call shapes of the tests.
async function fresh() {
  const useStore = createAppStore();
  const s = () => useStore.getState();
  return {
    ...settingsDocument,
    useStore,
    armSettingsSave: (doc: Record<string, unknown>) => s().armSettingsSave(doc),
    scheduleSettingsSave: (_get?: unknown) => s().scheduleSettingsSave(),
    flushSettingsSave: (_get?: unknown) => s().flushSettingsSave(),
    hydrateSettings: (_get?: unknown) => s().hydrateSettings(),
  };
}

freshPageEachTest();

describe("parseSettings", () => {
  it.each([
    ["version 1 ignores daemon_port 1900", { version: 1, daemon_port: 1900 }, {}, ["daemonPort"]],
    ["no version ignores daemon_port 1900", { daemon_port: 1900 }, {}, ["daemonPort"]],
    ["version 2 keeps daemon_port 1900", { version: 2, daemon_port: 1900 }, { daemonPort: 1900 }, []],
    ["a port as text is accepted", { enginePort: "8080" }, { enginePort: 8080 }, []],
    ["out-of-range and fractional ports are refused", { enginePort: 80, daemon_port: 19000.5 }, {}, ["enginePort", "daemonPort"]],
    ["memoryRatio 0.96 is refused", { memoryRatio: 0.96 }, {}, ["memoryRatio"]],
    ["memoryRatio bounds are inclusive", { memoryRatio: 0.5 }, { memoryRatio: 0.5 }, []],
    ["one bad gpu uuid refuses the array", { gpuUuids: ["GPU-a1b2c3d4-0000", 7] }, {}, ["gpuUuids"]],
    ["gpu uuids match without regard to case", { gpuUuids: ["gpu-A1B2C3D4-0000"] }, { gpuUuids: ["gpu-A1B2C3D4-0000"] }, []],
    [
      "enum values are checked",
      { moeMode: "turbo", proxy_mode: "custom", theme: "light", lang: "fr" },
      { proxyMode: "custom", mode: "light" },
      ["moeMode", "lang"],
    ],
    ["ids take strings and explicit null only", { lastActiveId: null, lastSessionId: 5 }, { lastActiveId: null }, ["lastSessionId"]],
    ["empty dirs give null", { models_dir: "", agentWorkDir: 3 }, { modelsDirOverride: null, agentWorkDir: null }, []],
    [
      "flags need exactly true",
      { convertGateSuppressed: 1, setupWizardPending: true, autostart: "true" },
      { onboardingOpen: true },
      ["convertGateSuppressed", "autostart"],
    ],
  ])("%s", (_name, doc, want, absent) => {
    return fresh().then(({ parseSettings }) => {
      const { patch } = parseSettings(JSON.stringify(doc));
      expect(patch).toMatchObject(want);
      for (const k of absent) expect(patch).not.toHaveProperty(k);
    });
  });

  it("keeps only cache profiles with four positive finite numbers", async () => {
    const { parseSettings } = await fresh();
    const { patch } = parseSettings(
      JSON.stringify({
        cacheProfiles: {
          a: { kvSize: 4096, moeExperts: 8, swaTokens: 1024, mambaSlots: 4, extra: 1 },
          b: { kvSize: 4096, moeExperts: 8, swaTokens: 0, mambaSlots: 4 },
          c: "x",
        },
      }),
    );
    expect(patch.cacheProfiles).toEqual({ a: { kvSize: 4096, moeExperts: 8, swaTokens: 1024, mambaSlots: 4 } });
    expect(parseSettings('{"cacheProfiles":[1]}').patch.cacheProfiles).toEqual({});
  });

  it("fills engineApplied from the loaded values and defaults", async () => {
    const { parseSettings } = await fresh();
    const { patch } = parseSettings('{"concurrency":8,"enginePort":2000}');
    expect(patch.engineApplied).toEqual({
      concurrency: 8,
      moeMode: "auto",
      cpuThreads: 0,
      memoryRatio: 0.85,
      gpuUuids: [],
      enginePort: 2000,
      serverHost: "127.0.0.1",
      corsOrigins: DEFAULT_CORS_ORIGINS,
      extraArgs: "",
    });
  });

  it("treats JSON that is not an object as empty and throws on non-JSON", async () => {
    const { parseSettings } = await fresh();
    expect(parseSettings("[1,2]").raw).toEqual({});
    expect(parseSettings("null").raw).toEqual({});
    expect(() => parseSettings("{oops")).toThrow();
  });
});

describe("serializeSettings", () => {
  it("keeps unknown and back-end keys in place, writes known keys by their conditions", async () => {
    const { parseSettings, serializeSettings, useStore } = await fresh();
    const loaded = `{
  "daemon_url": "http://10.1.2.3:19000",
  "enginePort": "8080",
  "proxy_mode": "custom",
  "daemon_token": "tok",
  "releaseChannel": "beta",
  "myKey": {"a": 1},
  "lang": "en"
}`;
    const { patch, raw } = parseSettings(loaded);
    useStore.setState(patch);
    useStore.setState({ proxyMode: "system", releaseChannel: "stable", activeSessionId: "s1", hfToken: "secret" });
    const out = serializeSettings(raw, useStore.getState());
    expect(out).toBe(`{
  "daemon_url": "http://10.1.2.3:19000",
  "enginePort": 8080,
  "daemon_token": "tok",
  "myKey": {
    "a": 1
  },
  "lang": "en",
  "version": 2,
  "daemon_port": 19000,
  "serverHost": "127.0.0.1",
  "corsOrigins": "quillberg://localhost,http://localhost:1420",
  "extraArgs": "",
  "concurrency": 4,
  "moeMode": "auto",
  "cpuThreads": 0,
  "memoryRatio": 0.85,
  "hf_token": "secret",
  "theme": "dark",
  "lastActiveId": null,
  "lastSessionId": "s1"
}`);
  });

  it("writes a fresh document in table order with the optional keys when set", async () => {
    const { serializeSettings, useStore } = await fresh();
    useStore.setState({
      gpuUuids: ["GPU-a1b2c3d4-0000-4000-8000-000000000000"],
      autostart: true,
      onboardingOpen: true,
      convertGateSuppressed: true,
      modelsDirOverride: "/data/models",
      cacheProfiles: { m: { kvSize: 1, moeExperts: 2, swaTokens: 3, mambaSlots: 4 } },
      lang: "zh",
    });
    const doc = JSON.parse(serializeSettings({}, useStore.getState()));
    expect(Object.keys(doc)).toEqual([
      "version",
      "enginePort",
      "daemon_port",
      "serverHost",
      "corsOrigins",
      "extraArgs",
      "concurrency",
      "moeMode",
      "cpuThreads",
      "memoryRatio",
      "gpuUuids",
      "autostart",
      "lang",
      "theme",
      "lastActiveId",
      "lastSessionId",
      "models_dir",
      "convertGateSuppressed",
      "setupWizardPending",
      "cacheProfiles",
    ]);
    expect(doc.setupWizardPending).toBe(true);
  });

  it("writes every setting when each is away from its default, and reads each back", async () => {
    const { parseSettings, serializeSettings, useStore } = await fresh();
    const every: settingsDocument.SettingsPatch = {
      enginePort: 2001,
      daemonPort: 19001,
      serverHost: "0.0.0.0",
      corsOrigins: "http://a",
      extraArgs: "--x 1",
      concurrency: 2,
      moeMode: "cpu",
      cpuThreads: 6,
      memoryRatio: 0.7,
      gpuUuids: ["GPU-a1b2c3d4-0000"],
      hfEndpoint: "https://mirror",
      hfToken: "hf_t",
      proxyMode: "custom",
      proxyUrl: "http://proxy:3128",
      proxyUsername: "u",
      proxyPassword: "p",
      autostart: true,
      lang: "zh",
      mode: "light",
      lastActiveId: "m1",
      modelsDirOverride: "/data/models",
      agentWorkDir: "/work",
      updateIgnoredVersion: "1.2.3",
      releaseChannel: "beta",
      tourDoneVersion: "0.9.0",
      convertGateSuppressed: true,
      onboardingOpen: true,
      cacheProfiles: { m: { kvSize: 1, moeExperts: 2, swaTokens: 3, mambaSlots: 4 } },
    };
    useStore.setState({ ...every, activeSessionId: "s1" });
    const text = serializeSettings({}, useStore.getState());
    expect(text).toBe(`{
  "version": 2,
  "enginePort": 2001,
  "daemon_port": 19001,
  "serverHost": "0.0.0.0",
  "corsOrigins": "http://a",
  "extraArgs": "--x 1",
  "concurrency": 2,
  "moeMode": "cpu",
  "cpuThreads": 6,
  "memoryRatio": 0.7,
  "gpuUuids": [
    "GPU-a1b2c3d4-0000"
  ],
  "hf_endpoint": "https://mirror",
  "hf_token": "hf_t",
  "proxy_mode": "custom",
  "proxy_url": "http://proxy:3128",
  "proxy_username": "u",
  "proxy_password": "p",
  "autostart": true,
  "lang": "zh",
  "theme": "light",
  "lastActiveId": "m1",
  "lastSessionId": "s1",
  "models_dir": "/data/models",
  "agentWorkDir": "/work",
  "updateIgnoredVersion": "1.2.3",
  "releaseChannel": "beta",
  "tourDoneVersion": "0.9.0",
  "convertGateSuppressed": true,
  "setupWizardPending": true,
  "cacheProfiles": {
    "m": {
      "kvSize": 1,
      "moeExperts": 2,
      "swaTokens": 3,
      "mambaSlots": 4
    }
  }
}`);
    // The last session is saved from the open one and read back as the last one.
    expect(parseSettings(text).patch).toMatchObject({ ...every, lastSessionId: "s1" });
  });
});

describe("save chain", () => {
  let fake: FakeBridge;
  let saved: string[];
  let fail: boolean;
  let release: (() => void) | null;
  let gate: boolean;

  beforeEach(() => {
    saved = [];
    fail = false;
    gate = false;
    release = null;
    fake = installFakeBridge({
      load_settings: () => null,
      save_settings: (args) => {
        const json = (args as { json: string }).json;
        if (gate) {
          return new Promise<null>((resolve) => {
            release = () => {
              saved.push(json);
              resolve(null);
            };
          });
        }
        saved.push(json);
        if (fail) throw "failed to write desktop.json: disk full";
        return null;
      },
    });
  });

  it("does nothing before it is armed; changes made before are in the first save", async () => {
    vi.useFakeTimers();
    const { scheduleSettingsSave, armSettingsSave, useStore } = await fresh();
    useStore.getState().setMode("light");
    vi.advanceTimersByTime(1000);
    expect(saved).toEqual([]);
    armSettingsSave({});
    scheduleSettingsSave(useStore.getState);
    await vi.advanceTimersByTimeAsync(500);
    expect(saved).toHaveLength(1);
    expect(JSON.parse(saved[0]).theme).toBe("light");
  });

  it("turns ten changes within 500 ms into one save of the latest state", async () => {
    vi.useFakeTimers();
    const { armSettingsSave, useStore } = await fresh();
    armSettingsSave({ keep: 1 });
    for (let i = 0; i < 10; i++) {
      if (i > 0) vi.advanceTimersByTime(40);
      useStore.getState().setLang(i % 2 ? "en" : "zh");
    }
    await vi.advanceTimersByTimeAsync(499);
    expect(saved).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved).toHaveLength(1);
    expect(JSON.parse(saved[0])).toMatchObject({ keep: 1, lang: "en" });
  });

  it("runs saves strictly one after another, each built at its turn", async () => {
    const { armSettingsSave, flushSettingsSave, useStore } = await fresh();
    armSettingsSave({});
    gate = true;
    useStore.setState({ enginePort: 2001 });
    const first = flushSettingsSave(useStore.getState);
    await Promise.resolve();
    useStore.setState({ enginePort: 2002 });
    const second = flushSettingsSave(useStore.getState);
    useStore.setState({ enginePort: 2003 });
    await vi.waitFor(() => expect(release).not.toBeNull(), { timeout: 10_000 });
    const calls = () => fake.calls.filter((c) => c.cmd === "save_settings").length;
    expect(calls()).toBe(1);
    gate = false;
    release!();
    await first;
    await second;
    expect(calls()).toBe(2);
    expect(saved.map((s) => JSON.parse(s).enginePort)).toEqual([2001, 2003]);
  });

  it("logs a failed save without the document and goes on with the next", async () => {
    const { armSettingsSave, flushSettingsSave, useStore } = await fresh();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    armSettingsSave({});
    useStore.setState({ hfToken: "hf_secret" });
    fail = true;
    await flushSettingsSave(useStore.getState);
    fail = false;
    await flushSettingsSave(useStore.getState);
    expect(saved).toHaveLength(2);
    expect(err).toHaveBeenCalledWith("settings: persist failed", "failed to write desktop.json: disk full");
    expect(JSON.stringify(err.mock.calls)).not.toContain("hf_secret");
  });
});

describe("hydrateSettings", () => {
  const cases: [string, () => unknown, object, number, string | null][] = [
    ["no document", () => null, { onboardingOpen: true }, 1, null],
    [
      "a load failure",
      () => {
        throw "failed to read x: denied";
      },
      {},
      0,
      "settings: load failed — using defaults",
    ],
    ["malformed text", () => "{nope", {}, 0, "settings: malformed desktop.json — using defaults"],
    ["a JSON array", () => "[1]", { modelsDirOverride: null }, 0, null],
  ];
  it.each(cases)("with %s", async (_n, load, want, immediateSaves, logged) => {
    const saves: string[] = [];
    installFakeBridge({ load_settings: load, save_settings: (a) => (saves.push((a as { json: string }).json), null) });
    const { hydrateSettings, scheduleSettingsSave, useStore } = await fresh();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const patch = await hydrateSettings(useStore.getState);
    expect(patch).toMatchObject(want);
    await vi.waitFor(() => expect(saves).toHaveLength(immediateSaves), { timeout: 10_000 });
    if (logged) expect(err.mock.calls[0][0]).toBe(logged);
    else expect(err).not.toHaveBeenCalled();
    if (immediateSaves) expect(JSON.parse(saves[0])).toMatchObject({ version: 2, enginePort: 1919, daemon_port: 19000 });
    // Saving is armed in every outcome.
    vi.useFakeTimers();
    scheduleSettingsSave(useStore.getState);
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toHaveLength(immediateSaves + 1);
  });

  it("answers an empty patch in mock mode and never saves", async () => {
    const { hydrateSettings, flushSettingsSave, useStore } = await fresh();
    await expect(hydrateSettings(useStore.getState)).resolves.toEqual({});
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    await flushSettingsSave(useStore.getState);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
