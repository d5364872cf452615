// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import type { HardwareSnapshot } from "../../api/types";
import {
  buildEngineArgs,
  checkDriverGate,
  checkRamPreflight,
  driverGateMessage,
  isOomLine,
  parseDaemonUnreachable,
  parsePortInUse,
  retryEngineStart,
} from "./engineArgs";
import { engineBaseUrl, isLocalDaemon } from "./engineAddress";
import { pickGpus, shortGpuName } from "../hardware/gpuPick";
import { translate, type TextValues } from "../../i18n/translate";
import type { AppState } from "../../store/appState";
import { driverProblem } from "./driverProblem";

const base = {
  moeMode: "auto",
  concurrency: 4,
  memoryRatio: 0.85,
  cpuThreads: 8,
  host: " 127.0.0.1 ",
  corsOrigins: "quillberg://localhost",
  gpuUuids: [] as string[],
  extraArgs: "",
};

describe("buildEngineArgs", () => {
  it("orders the flags and drops the MoE ones for a dense model", () => {
    expect(buildEngineArgs({ ...base, moe: true, gpuUuids: ["GPU-a", "GPU-b"] })).toEqual([
      "--moe-backend",
      "auto",
      "--max-running-requests",
      "4",
      "--memory-ratio",
      "0.85",
      "--moe-cpu-threads",
      "8",
      "--host",
      "127.0.0.1",
      "--cors-origins",
      "quillberg://localhost",
      "--gpu",
      "GPU-a,GPU-b",
    ]);
    const dense = buildEngineArgs({ ...base, moe: false });
    expect(dense).not.toContain("--moe-backend");
    expect(dense).not.toContain("--moe-cpu-threads");
  });

  it("splits the extra arguments by line and white space, after everything else", () => {
    const args = buildEngineArgs({ ...base, moe: false, host: "", corsOrigins: "", extraArgs: "  --foo 1\n\n--bar   x  y" });
    expect(args).toEqual(["--max-running-requests", "4", "--memory-ratio", "0.85", "--foo", "1", "--bar", "x", "y"]);
  });

  it("adds the page origin in http mode and keeps duplicates of the extra arguments", () => {
    const args = buildEngineArgs({ ...base, corsOrigins: " a ", pageOrigin: "http://127.0.0.1:5000", extraArgs: "--host 0.0.0.0" });
    expect(args.slice(args.indexOf("--cors-origins"), args.indexOf("--cors-origins") + 2)).toEqual(["--cors-origins", "a,http://127.0.0.1:5000"]);
    expect(args.filter((a) => a === "--host")).toHaveLength(2);
  });
});

describe("addresses", () => {
  it.each([
    [" LocalHost ", "http://127.0.0.1:1919"],
    ["", "http://127.0.0.1:1919"],
    ["0.0.0.0", "http://127.0.0.1:1919"],
    ["192.168.1.5", "http://192.168.1.5:1919"],
  ])("engineBaseUrl(1919, %j) = %s", (host, want) => {
    expect(engineBaseUrl(1919, host, false)).toBe(want);
  });

  it("uses the page's own host in http mode", () => {
    expect(engineBaseUrl(1919, "10.0.0.1", true, { protocol: "http:", hostname: "box" })).toBe("http://box:1919");
  });

  it.each([
    [null, true],
    [{ kind: "unconfigured", daemonUrl: null, os: "linux" }, true],
    [{ kind: "daemon", daemonUrl: "http://localhost:19000", os: "linux" }, true],
    [{ kind: "daemon", daemonUrl: "http://10.1.2.3:19000", os: "linux" }, false],
    [{ kind: "daemon", daemonUrl: "http://[::1]:19000", os: "linux" }, false],
    [{ kind: "daemon", daemonUrl: "not a url", os: "linux" }, true],
  ])("isLocalDaemon(%j) = %s", (b, want) => {
    expect(isLocalDaemon(b)).toBe(want);
  });
});

describe("small rules", () => {
  it.each(["CUDA out of memory. Tried", "torch.OutOfMemoryError", "Cannot allocate memory", "std::bad_alloc", "OUT OF MEMORY"])(
    "%s is an out-of-memory line",
    (l) => expect(isOomLine(l)).toBe(true),
  );

  const FOREIGN = "daemon-unreachable: http://127.0.0.1:19000 (port-in-use:19000:0:another user's process (bob))";
  it.each([
    ["engine start failed: port-in-use:1919:4242:qb serve", { port: "1919", pid: "4242", name: "qb serve" }],
    ["port-in-use:1919", { port: "1919", pid: "0", name: "unknown" }],
    ["port-in-use:1919:77", { port: "1919", pid: "0", name: "unknown" }],
    ["port-reserved:1919", null],
    [FOREIGN, { port: "19000", pid: "0", name: "another user's process (bob)" }],
    // What follows the tag's own bracket is not the owner's.
    [`${FOREIGN}; relaunch failed: port 19000 is held by another user's process (bob)`, { port: "19000", pid: "0", name: "another user's process (bob)" }],
    ["daemon-unreachable: http://x (port-in-use:19000:321:python3); relaunch failed: exited (status 1)", { port: "19000", pid: "321", name: "python3" }],
  ])("reads the port-in-use tag of %j", (text, want) => {
    expect(parsePortInUse(new Error(text))).toEqual(want);
  });

  it.each([
    [`${FOREIGN}; relaunch failed: (x)`, { url: "http://127.0.0.1:19000", portInUse: { port: "19000", pid: "0", name: "another user's process (bob)" } }],
    ["daemon-unreachable: http://x (the daemon did not answer within 5 s); relaunch failed: port-in-use:1:2:y", { url: "http://x", portInUse: null }],
    ["engine start failed: daemon-unreachable: http://x (refused)", null],
  ])("reads the unreachable daemon of %j", (text, want) => {
    expect(parseDaemonUnreachable(text)).toEqual(want);
  });

  const hw = (freeGib: number, gpus: HardwareSnapshot["gpus"] = [], cuda: number | null = 13000): HardwareSnapshot => ({
    cpu: { name: "cpu", utilPct: 0, freqMhz: 0, tempC: null, cores: 8 },
    ram: { totalBytes: 64 * 2 ** 30, usedBytes: (64 - freeGib) * 2 ** 30 },
    gpus,
    app: null,
    driverVersion: "550.1",
    cudaDriverVersion: cuda,
  });
  const gpu = (index: number, uuid: string, major: number, total = 24 * 2 ** 30) => ({
    index,
    uuid,
    name: "NVIDIA GeForce RTX 2080",
    vramUsedBytes: 0,
    vramTotalBytes: total,
    utilPct: 0,
    tempC: null,
    powerW: null,
    appVramBytes: null,
    computeCapability: { major, minor: 5 },
  });

  it("RAM preflight: the experts count, and a running engine's RAM is freed by the switch", () => {
    expect(checkRamPreflight(30, hw(10), 0, 12)).toMatchObject({ ok: false, needGb: 14, freeGb: 10 });
    expect(checkRamPreflight(30, hw(10), 6, 12).ok).toBe(true);
    expect(checkRamPreflight(30, hw(10), 0)).toMatchObject({ ok: false, needGb: 32 });
    expect(checkRamPreflight(30, null, 0).ok).toBe(true);
  });

  it("driver gate: no GPU, old driver, old architecture of the picked GPU", () => {
    const t = (id: string, v?: TextValues) => `${id}${v ? JSON.stringify(v) : ""}`;
    expect(checkDriverGate(null, true, [])).toEqual({ ok: true });
    expect(checkDriverGate(hw(10), false, [])).toEqual({ ok: true });
    expect(checkDriverGate(hw(10), true, [])).toEqual({ ok: false, reason: "noDriver" });
    const old = checkDriverGate(hw(10, [gpu(0, "GPU-a", 9)], 12080), true, []);
    expect(driverGateMessage(old, t)).toBe('settings.hw.driverTooOld{"driver":"550.1"}');
    const gates = checkDriverGate(hw(10, [gpu(0, "GPU-a", 9), gpu(1, "GPU-b", 7)]), true, ["gpu-B"]);
    expect(driverGateMessage(gates, t)).toBe('settings.hw.archTooOld{"name":"RTX 2080","capability":"7.5"}');
    expect(checkDriverGate(hw(10, [gpu(0, "GPU-a", 9), gpu(1, "GPU-b", 7)]), true, []).ok).toBe(true);
  });

  describe("the banner's driver problem for the store's state", () => {
    const two = [gpu(0, "GPU-a", 9), gpu(1, "GPU-b", 7)];
    const local = { kind: "local" } as AppState["engineBackend"];
    const remote = { kind: "daemon", daemonUrl: "http://10.0.0.5:19000" } as AppState["engineBackend"];
    it.each<[string, Partial<AppState>, string | null]>([
      ["no snapshot yet", { hw: null }, null],
      ["no GPU", { hw: hw(10) }, "No NVIDIA GPU or driver detected. Quillberg needs an NVIDIA GPU (Ampere / RTX 30 series or newer)"],
      ["no GPU, Chinese", { hw: hw(10), lang: "zh" }, translate("zh", "settings.hw.noDriver")],
      ["no GPU on a remote daemon's machine", { hw: hw(10), engineBackend: remote }, null],
      ["CUDA 12.4", { hw: hw(10, [gpu(0, "GPU-a", 9)], 12040) }, "Graphics driver too old (550.1). Quillberg needs CUDA 13 — update to 580 or newer"],
      [
        "CUDA 12.4, no version text",
        { hw: { ...hw(10, [gpu(0, "GPU-a", 9)], 12040), driverVersion: null } },
        "Graphics driver too old. Quillberg needs CUDA 13 — update to 580 or newer",
      ],
      ["CUDA 13", { hw: hw(10, [gpu(0, "GPU-a", 9)], 13000) }, null],
      [
        "the picked GPU is a Turing card",
        { hw: hw(10, two), gpuUuids: ["GPU-b"] },
        "RTX 2080 (compute 7.5) is not supported. Quillberg needs Ampere / RTX 30 series or newer",
      ],
      ["the engine takes no --gpu, so runs on the first GPU", { hw: hw(10, two), gpuUuids: ["GPU-b"], engineGpuArgProbe: false }, null],
    ])("%s", (_case, over, text) => {
      const state = { lang: "en", hw: null, engineBackend: local, gpuUuids: [], engineGpuArgProbe: null, ...over } as AppState;
      expect(driverProblem("desktop")(state)).toBe(text);
    });
  });

  it("GPU pick: uuids in their order when all match, else lowest index; zero-VRAM GPUs ignored", () => {
    const snap = hw(10, [gpu(2, "GPU-c", 9), gpu(0, "GPU-a", 9, 0), gpu(1, "GPU-b", 9)]);
    expect(pickGpus(snap, ["gpu-c"]).map((g) => g.uuid)).toEqual(["GPU-c"]);
    expect(pickGpus(snap, ["GPU-c", "GPU-x"]).map((g) => g.uuid)).toEqual(["GPU-b"]);
    expect(pickGpus(snap, []).map((g) => g.uuid)).toEqual(["GPU-b"]);
    expect(shortGpuName("NVIDIA GeForce RTX 4090")).toBe("RTX 4090");
    expect(shortGpuName("NVIDIA")).toBe("NVIDIA");
  });
});

describe("retryEngineStart", () => {
  const busy = () => Promise.reject(new Error("port-in-use:1919:77:qb serve"));

  it("waits for the previous engine to free the port, telling the caller once", async () => {
    vi.useFakeTimers();
    const start = vi
      .fn(busy)
      .mockImplementationOnce(busy)
      .mockImplementationOnce(busy)
      .mockResolvedValueOnce(4242 as never);
    const onWait = vi.fn();
    const run = retryEngineStart(start as () => Promise<number>, { hadEngine: true, cancelled: () => false, onWait });
    await vi.advanceTimersByTimeAsync(2000);
    await expect(run).resolves.toBe(4242);
    expect(start).toHaveBeenCalledTimes(3);
    expect(onWait).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it("rethrows at once without a previous engine, for another owner, and after the deadline", async () => {
    await expect(retryEngineStart(busy, { hadEngine: false, cancelled: () => false })).rejects.toThrow("port-in-use");
    const other = () => Promise.reject(new Error("port-in-use:1919:77:nginx"));
    await expect(retryEngineStart(other, { hadEngine: true, cancelled: () => false })).rejects.toThrow("nginx");
    let clock = 0;
    const run = retryEngineStart(busy, {
      hadEngine: true,
      cancelled: () => false,
      now: () => clock,
      sleep: async () => {
        clock += 60_000;
      },
    });
    await expect(run).rejects.toThrow("port-in-use");
    expect(clock).toBe(120_000);
  });

  it("gives up quietly when cancelled during the wait", async () => {
    const run = retryEngineStart(busy, { hadEngine: true, cancelled: () => true, sleep: async () => {} });
    await expect(run).resolves.toBeUndefined();
  });
});
