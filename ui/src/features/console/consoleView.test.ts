// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { HardwareSnapshot } from "../../api/types";
import { translate, type TextId, type TextValues } from "../../i18n/translate";
import { model } from "../../app/testing";
import {
  consoleViewModel,
  gaugeList,
  hardwareCaption,
  hardwareLine,
  hardwarePanel,
  hwLayout,
  panelValue,
  sampleGauges,
  ttftText,
  tpsText,
  uptimeOf,
  uptimeText,
  type ConsoleState,
} from "../../domain/consoleView";
import { arcDash, gaugeColor } from "./widgets";
import { GIB } from "../../domain/units";

const en = (id: TextId, v?: TextValues) => translate("en", id, v);
const zh = (id: TextId, v?: TextValues) => translate("zh", id, v);

const gpu = (i: number, over = {}) => ({
  index: i,
  uuid: `GPU-${i}`,
  name: "NVIDIA GeForce RTX 4090",
  vramUsedBytes: 6 * GIB,
  vramTotalBytes: 24 * GIB,
  utilPct: 40,
  tempC: 56,
  powerW: 300.4,
  appVramBytes: null as number | null,
  computeCapability: null,
  ...over,
});
const hw = (gpus: ReturnType<typeof gpu>[], app: HardwareSnapshot["app"] = null, cpu = {}): HardwareSnapshot => ({
  cpu: { name: "AMD Ryzen 9", utilPct: 10, freqMhz: 4800, tempC: 55.6, cores: 16, ...cpu },
  ram: { usedBytes: 16 * GIB, totalBytes: 64 * GIB },
  gpus,
  app,
  driverVersion: null,
  cudaDriverVersion: null,
});
const state = (over: Partial<ConsoleState> = {}): ConsoleState => ({
  models: [],
  hw: null,
  engineStats: null,
  engineConn: "online",
  loadPct: 0,
  loadSample: null,
  enginePhase: null,
  lastActiveId: null,
  gpuUuids: [],
  engineGpuArgProbe: true,
  engineBackend: null,
  lang: "en",
  ...over,
});
const vmOf = (over: Partial<ConsoleState> = {}, t = en) => consoleViewModel(state(over), t, "http");

describe("console arithmetic", () => {
  it.each([
    [96, "var(--danger)"],
    [95, "var(--danger)"],
    [85, "var(--warn)"],
    [84.9, "var(--accent)"],
  ])("gauge at %s%% is %s", (p, c) => expect(gaugeColor(p)).toBe(c));
  it.each([
    [0, "single"],
    [1, "single"],
    [2, "list"],
    [4, "list"],
    [5, "grid2"],
    [8, "grid2"],
    [9, "grid4"],
    [64, "grid4"],
  ])("%i GPUs lay out as %s", (n, l) => expect(hwLayout(n)).toBe(l));
  it.each([
    ["just-now", "刚刚"],
    [undefined, "0s"],
    ["", "0s"],
    ["2h 14m", "2h 14m"],
  ])("uptime %s reads %s", (u, want) => expect(uptimeText(u, "刚刚")).toBe(want));
  it.each([
    [undefined, undefined],
    [0, undefined],
    [Number.NaN, undefined],
    [0.4, undefined],
    [1, "1s"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [93_780, "26h 3m"],
  ])("an engine up %s s reads %s", (secs, want) => expect(uptimeOf(secs)).toBe(want));
  it.each([
    [6 * GIB, 24 * GIB, "6.0/24 GiB"],
    [1.25 * GIB, 23.97 * GIB, "1.3/24 GiB"],
    [0, 15.9 * GIB, "0.0/15.9 GiB"],
    [3 * GIB, 7.94 * GIB, "3.0/7.9 GiB"],
  ])("panel value of %d of %d bytes is %s", (used, total, want) => expect(panelValue(used, total)).toBe(want));
  it.each([
    [undefined, "—"],
    [0, "—"],
    [Number.NaN, "—"],
    [250.4, "250 ms"],
    [1234, "1.2s"],
  ])("TTFT %s reads %s", (ms, want) => expect(ttftText(ms)).toBe(want));
  it.each([
    [undefined, "—"],
    [0, "0.0"],
    [12.345, "12.3"],
  ])("tokens/s %s reads %s", (v, want) => expect(tpsText(v)).toBe(want));
  it("draws the ring from a dash of the circle, clamped", () => {
    const c = 2 * Math.PI * 48;
    expect(arcDash(50)).toBe(`${c / 2} ${c}`);
    expect(arcDash(140)).toBe(`${c} ${c}`);
    expect(arcDash(Number.NaN)).toBe(`0 ${c}`);
  });
});

describe("gauges", () => {
  it("follow the GPU the engine reports first, with its index as unit", () => {
    const h = hw([gpu(0), gpu(1, { appVramBytes: 3 * GIB })], { ramBytes: 4 * GIB, vramBytes: 2 * GIB });
    const vm = vmOf({ hw: h, engineStats: { gpus: [{ uuid: "GPU-1" }] } });
    expect(vm.gauges[0]).toMatchObject({
      key: "vram",
      label: "GPU VRAM",
      unit: "GPU 1",
      sub: "6.0 / 24.0 GiB",
      pct: 25,
      appPct: 12.5,
      detail: "3.0 GiB · 13%",
    });
    expect(vm.gauges[1]).toMatchObject({ key: "gpuUtil", unit: "GPU 1", sub: "56 °C · 300 W", pct: 40, appPct: null });
    expect(vm.hwLine).toBe("#1 · NVIDIA GeForce RTX 4090  ·  AMD Ryzen 9");
    // Not online: the statistics no longer pick the GPU.
    expect(vmOf({ hw: h, engineConn: "loading", engineStats: { gpus: [{ uuid: "GPU-1" }] } }).gauges[0].unit).toBe("GPU 0");
  });

  it("take the application's VRAM from the GPU, then the snapshot, then the engine", () => {
    const one = (g: ReturnType<typeof gpu>, app: HardwareSnapshot["app"], stats: unknown) =>
      gaugeList(hw([g], app), en, (stats as { vram_bytes?: number } | null)?.vram_bytes ?? null, g)[0];
    expect(one(gpu(0, { appVramBytes: 6 * GIB }), { ramBytes: 0, vramBytes: 2 * GIB }, { vram_bytes: GIB }).appPct).toBe(25);
    expect(one(gpu(0), { ramBytes: 0, vramBytes: 2 * GIB }, { vram_bytes: GIB }).detail).toBe("2.0 GiB · 8%");
    expect(one(gpu(0), null, { vram_bytes: 1.2 * GIB }).detail).toBe("1.2 GiB · 5%");
    expect(one(gpu(0), null, null)).toMatchObject({ appPct: null, detail: undefined });
  });

  it("read one GPU, memory and CPU with their units and sub lines", () => {
    const g = gpu(0, { tempC: null });
    const [vram, util, ram, cpu] = gaugeList(hw([g], { ramBytes: 4 * GIB, vramBytes: 0 }), en, null, g);
    expect(vram.unit).toBeUndefined();
    expect(util).toMatchObject({ unit: "CUDA", sub: "300 W" });
    expect(ram).toMatchObject({ label: "Memory", unit: "RAM", sub: "16.0 / 64.0 GiB", pct: 25, appPct: 6.25, detail: "4.0 GiB · 6%" });
    expect(cpu).toMatchObject({ label: "CPU util", unit: "16 CORES", sub: "4.8 GHz · 56 °C", pct: 10 });
    const bare = gpu(0, { tempC: null, powerW: null, vramTotalBytes: 0 });
    const [v0, u0, r0, c0] = gaugeList(hw([bare], null, { tempC: null }), en, GIB, bare);
    expect(v0).toMatchObject({ sub: "—", pct: 0 });
    expect(u0.sub).toBe("");
    expect(r0.appPct).toBeNull();
    expect(c0.sub).toBe("4.8 GHz");
  });

  it("without a GPU show memory and CPU only", () => {
    expect(gaugeList(hw([]), en, null, null).map((g) => g.key)).toEqual(["ram", "cpuUtil"]);
    expect(hardwareLine(hw([], null, { name: " " }), null)).toBe("16 cores");
  });

  it.each([
    ["idle", undefined, ["1.2 / 24.0 GiB", "72 °C · 320 W", "11.5 / 64.0 GiB", "4.8 GHz · 56 °C"], [5, 4, 18, 6], [null, null, null, null]],
    [
      "running",
      model("m", "running", { vramGb: 17.5 }),
      ["19.4 / 24.0 GiB", "72 °C · 320 W", "13.7 / 64.0 GiB", "4.8 GHz · 56 °C"],
      [81, 67, 21, 23],
      [73, null, 7, null],
    ],
  ])("use the sample figures without a snapshot (%s)", (_name, running, subs, pcts, apps) => {
    const g = sampleGauges(en, running);
    expect(g.map((x) => x.sub)).toEqual(subs);
    expect(g.map((x) => Math.round(x.pct))).toEqual(pcts);
    expect(g.map((x) => (x.appPct === null ? null : Math.round(x.appPct)))).toEqual(apps);
    expect(g.map((x) => x.unit)).toEqual([undefined, "CUDA 12.4", "DDR5", "16 CORES"]);
  });
});

describe("hardware panel", () => {
  it.each([
    ["no snapshot", null, en, "RTX 4090 · 16 cores"],
    ["no GPU", hw([]), en, "16 cores"],
    ["one GPU", hw([gpu(0)]), en, "RTX 4090 · 16 cores"],
    ["two alike", hw([gpu(0), gpu(1)]), en, "2× RTX 4090 · 16 cores"],
    ["two different", hw([gpu(0), gpu(1, { name: "NVIDIA GeForce RTX 3090" })]), en, "2 GPUs · 16 cores"],
    ["two different in Chinese", hw([gpu(0), gpu(1, { name: "NVIDIA GeForce RTX 3090" })]), zh, "2 张 GPU · 16 核"],
  ])("caption with %s", (_n, h, t, want) => expect(hardwareCaption(h, t)).toBe(want));

  it("rows each GPU; only the displayed one borrows the engine's figure", () => {
    const h = hw([gpu(0, { uuid: "" }), gpu(1, { name: "NVIDIA GeForce RTX 3090", tempC: null, utilPct: 3.4 })]);
    const p = hardwarePanel(h, en, 3 * GIB, h.gpus[1], undefined);
    expect(p.gpuLayout).toBe("list");
    expect(p.gpuRowsMixed).toBe(true);
    expect(p.gpuRows.map((r) => [r.key, r.short, r.active, r.appLabel, r.load, r.temp])).toEqual([
      ["i:0", "RTX 4090", false, "—", "40%", "56 °C"],
      ["GPU-1", "RTX 3090", true, "13%", "3%", null],
    ]);
    expect(p.sysVram).toEqual({ value: "6.0/24 GiB", usedPct: 25, appPct: 12.5, appLabel: "13%" });
    expect(p.sysRam).toMatchObject({ value: "16.0/64 GiB", usedPct: 25, appPct: null, appLabel: "—" });
  });

  it("has no VRAM row without a GPU, and sample rows without a snapshot", () => {
    expect(hardwarePanel(hw([]), en, null, null, undefined)).toMatchObject({ gpuRows: [], gpuLayout: "single", sysVram: null });
    const sample = hardwarePanel(null, en, null, null, model("m", "running", { vramGb: 17.5 }));
    expect(sample.sysVram?.value).toBe("19.4/24 GiB");
    expect(sample.sysRam).toMatchObject({ value: "13.7/64 GiB", appLabel: "7%" });
    expect(hardwarePanel(null, en, null, null, undefined).sysRam.appLabel).toBe("—");
  });
});

describe("console view model", () => {
  const big = { quant: "NVFP4", params: "35B-A3B", ctx: 262144 };

  it("describes the running model", () => {
    const vm = vmOf({
      models: [model("a", "stopped"), model("Qwen", "running", { ...big, uptime: "2h 14m", reqs: 12345, tps: 41.27, ttft: 1234 })],
      lastActiveId: "a",
    });
    expect(vm).toMatchObject({ hasRunningModel: true, loadingModel: null, stoppedModel: null, noneRunning: false });
    expect(vm.runModel).toMatchObject({ name: "Qwen", meta: "NVFP4  ·  35B-A3B  ·  ctx 262,144", uptime: "2h 14m", tps: "41.3", reqs: "12,345", ttft: "1.2s" });
    expect(vm.consoleSummary).toBe("Qwen · up 2h 14m · 12,345 requests total");
    expect(vm.activeRun?.id).toBe("Qwen");
    const fresh = vmOf({ models: [model("m", "running", { params: "", ctx: 0, uptime: "just-now" })] });
    expect(fresh.runModel).toMatchObject({ meta: "NVFP4  ·  ctx —", uptime: "just now", tps: "—", reqs: "0", ttft: "—" });
  });

  it.each([
    ["before a sample", null, null, 0, 0, true, "Loading", "Loading · 0%"],
    ["loading weights", "weights", { phase: "weights", doneBytes: 1, totalBytes: 2 }, 41.6, 42, false, "Loading weights", "Loading · 42%"],
    ["loading experts", "expert_banks", { phase: "expert_banks", doneBytes: 1, totalBytes: 2 }, 70, 70, false, "Loading experts", "Loading · 70%"],
    ["warming up, from the sample", null, { phase: "warmup", doneBytes: 0, totalBytes: 0 }, 95, 95, false, "Warming up", "Loading · 95%"],
    ["another phase", "mystery", { phase: "mystery", doneBytes: 0, totalBytes: 0 }, 0, 0, true, "Loading", "Loading · 0%"],
  ])("describes a load %s", (_n, phase, sample, pct, shown, indeterminate, label, summary) => {
    const vm = vmOf({ models: [model("m", "loading", big)], enginePhase: phase, loadSample: sample, loadPct: pct });
    expect(vm.loadingModel).toMatchObject({ name: "m", meta: "NVFP4  ·  35B-A3B", pct: shown, indeterminate, phase: label });
    expect(vm.consoleSummary).toBe(summary);
  });

  it("falls back to the last stopped model, then to none", () => {
    const stopped = vmOf({ models: [model("a", "stopped", big)], lastActiveId: "a" });
    expect(stopped.stoppedModel).toMatchObject({ name: "a", meta: "NVFP4  ·  35B-A3B  ·  ctx 262,144" });
    expect(stopped.consoleSummary).toBe("Backend online · no model loaded");
    expect(vmOf({ models: [model("a", "stopped")], lastActiveId: null })).toMatchObject({ stoppedModel: null, noneRunning: true });
    // An embedding model serving does not count as the running chat model.
    expect(vmOf({ models: [model("e", "running", { type: "EMBED" })] }).noneRunning).toBe(true);
    expect(vmOf({ models: [model("a", "loading")] }, zh).consoleSummary).toBe("加载中 · 0%");
  });
});
