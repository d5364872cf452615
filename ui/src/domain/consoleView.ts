// The Console's figures and the sidebar's hardware panel: gauges from the hardware snapshot
// (sample figures without one), the GPU the engine reports first, and the model card's state.
import type { RunMode } from "../bridge/runMode";
import type { GpuInfo, HardwareSnapshot } from "../api/types";
import type { TextId, Translate } from "../i18n/translate";
import { numberFormat } from "../i18n/translate";
import type { AppState } from "../store/appState";
import type { ModelEntry } from "./library/modelList";
import { displayGpu } from "./library/fit";
import { shortGpuName } from "./hardware/gpuPick";
import { formatDuration } from "./library/format";
import { GIB } from "./units";

/** Joins the parts of a meta or hardware line. */
const SEP = "  ·  ";

export interface Gauge {
  key: "vram" | "gpuUtil" | "ram" | "cpuUtil";
  label: string;
  unit?: string;
  sub: string;
  pct: number;
  appPct: number | null;
  /** "{GiB} GiB · {pct}%" of the application's share, shown on hover. */
  detail?: string;
}

const gib1 = (bytes: number) => (bytes / GIB).toFixed(1);
const pctOf = (used: number, total: number) => (total > 0 ? (used / total) * 100 : 0);
const usedOfTotal = (used: number, total: number) => (total > 0 ? `${gib1(used)} / ${gib1(total)} GiB` : "—");
const appDetail = (bytes: number, total: number) => `${gib1(bytes)} GiB · ${Math.round(pctOf(bytes, total))}%`;

/**
 * The engine's uptime as a running model shows it: "42s", "3m 5s", "2h 14m" ("26h 3m" past a day).
 * Nothing for an answer without one, which leaves what the model showed.
 */
export function uptimeOf(seconds: number | undefined): string | undefined {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 1) return undefined;
  const s = Math.floor(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

/** The running model's uptime: the marker set right after loading reads as `justNow`; none yet is "0s". */
export const uptimeText = (uptime: string | undefined, justNow: string) => (uptime === "just-now" ? justNow : uptime || "0s");

export type HwLayout = "single" | "list" | "grid2" | "grid4";

/** Layout of the sidebar's hardware rows by GPU count. */
export const hwLayout = (n: number): HwLayout => (n <= 1 ? "single" : n <= 4 ? "list" : n <= 8 ? "grid2" : "grid4");

const engineVramOf = (stats: unknown): number | null => {
  const v = (stats as { vram_bytes?: unknown } | null)?.vram_bytes;
  return typeof v === "number" && Number.isFinite(v) ? v : null;
};

/**
 * The application's VRAM on a GPU: its own figure when the snapshot has one; for the displayed
 * GPU the application's total, else what the engine reports for itself; null when unknown.
 */
function appVramOn(hw: HardwareSnapshot, g: GpuInfo, displayed: boolean, engineVram: number | null): number | null {
  if (g.appVramBytes !== null && g.appVramBytes !== undefined) return g.appVramBytes;
  if (!displayed) return null;
  return hw.app?.vramBytes ?? engineVram;
}

/** The four gauges of a snapshot; `gpu` is the displayed GPU (none on a machine without one). */
export function gaugeList(hw: HardwareSnapshot, t: Translate, engineVram: number | null, gpu: GpuInfo | null): Gauge[] {
  const out: Gauge[] = [];
  const several = hw.gpus.length > 1;
  if (gpu) {
    const total = gpu.vramTotalBytes;
    const app = appVramOn(hw, gpu, true, engineVram);
    out.push({
      key: "vram",
      label: t("gauge.vram"),
      unit: several ? `GPU ${gpu.index}` : undefined,
      sub: usedOfTotal(gpu.vramUsedBytes, total),
      pct: pctOf(gpu.vramUsedBytes, total),
      appPct: app !== null ? pctOf(app, total) : null,
      detail: app !== null ? appDetail(app, total) : undefined,
    });
    const parts = [gpu.tempC !== null ? `${Math.round(gpu.tempC)} °C` : null, gpu.powerW !== null ? `${Math.round(gpu.powerW)} W` : null];
    out.push({
      key: "gpuUtil",
      label: t("gauge.gpuUtil"),
      unit: several ? `GPU ${gpu.index}` : "CUDA",
      sub: parts.filter((p) => p !== null).join(" · "),
      pct: gpu.utilPct,
      appPct: null,
    });
  }
  const ram = hw.app ? hw.app.ramBytes : null;
  out.push({
    key: "ram",
    label: t("gauge.ram"),
    unit: "RAM",
    sub: usedOfTotal(hw.ram.usedBytes, hw.ram.totalBytes),
    pct: pctOf(hw.ram.usedBytes, hw.ram.totalBytes),
    appPct: ram !== null ? pctOf(ram, hw.ram.totalBytes) : null,
    detail: ram !== null ? appDetail(ram, hw.ram.totalBytes) : undefined,
  });
  const cpu = [`${(hw.cpu.freqMhz / 1000).toFixed(1)} GHz`];
  if (hw.cpu.tempC !== null) cpu.push(`${Math.round(hw.cpu.tempC)} °C`);
  out.push({ key: "cpuUtil", label: t("gauge.cpuUtil"), unit: `${hw.cpu.cores} CORES`, sub: cpu.join(" · "), pct: hw.cpu.utilPct, appPct: null });
  return out;
}

// The preview's machine, shown while no snapshot is known.
const SAMPLE = { vramGb: 24, idleVramGb: 1.2, engineExtraGb: 1.9, ramGb: 64, idleRamGb: 11.5, runRamGb: 13.7, appRamGb: 4.2, cores: 16, gpu: "RTX 4090" };

/** The sample gauges; `running` is the running model, whose VRAM they include. */
export function sampleGauges(t: Translate, running: ModelEntry | undefined): Gauge[] {
  const modelVram = running?.vramGb && running.vramGb > 0 ? running.vramGb : null;
  const vramUsed = running ? (modelVram ?? 0) + SAMPLE.engineExtraGb : SAMPLE.idleVramGb;
  const ramUsed = running ? SAMPLE.runRamGb : SAMPLE.idleRamGb;
  const appRam = running ? SAMPLE.appRamGb : null;
  const share = (gb: number | null, total: number) => (gb !== null ? { appPct: pctOf(gb, total), detail: appDetail(gb * GIB, total * GIB) } : { appPct: null });
  return [
    {
      key: "vram",
      label: t("gauge.vram"),
      sub: `${vramUsed.toFixed(1)} / ${SAMPLE.vramGb.toFixed(1)} GiB`,
      pct: pctOf(vramUsed, SAMPLE.vramGb),
      ...share(modelVram, SAMPLE.vramGb),
    },
    { key: "gpuUtil", label: t("gauge.gpuUtil"), unit: "CUDA 12.4", sub: "72 °C · 320 W", pct: running ? 67 : 4, appPct: null },
    {
      key: "ram",
      label: t("gauge.ram"),
      unit: "DDR5",
      sub: `${ramUsed.toFixed(1)} / ${SAMPLE.ramGb.toFixed(1)} GiB`,
      pct: pctOf(ramUsed, SAMPLE.ramGb),
      ...share(appRam, SAMPLE.ramGb),
    },
    { key: "cpuUtil", label: t("gauge.cpuUtil"), unit: `${SAMPLE.cores} CORES`, sub: "4.8 GHz · 56 °C", pct: running ? 23 : 6, appPct: null },
  ];
}

/** The caption under the sidebar's hardware card. */
export function hardwareCaption(hw: HardwareSnapshot | null, t: Translate): string {
  if (!hw) return `${SAMPLE.gpu} · ${t("hw.cores", { n: SAMPLE.cores })}`;
  const cores = t("hw.cores", { n: hw.cpu.cores });
  const gpus = hw.gpus;
  if (gpus.length === 0) return cores;
  if (gpus.length === 1) return `${shortGpuName(gpus[0].name)} · ${cores}`;
  const first = shortGpuName(gpus[0].name);
  const same = gpus.every((g) => shortGpuName(g.name) === first);
  return `${same ? t("hw.gpusSame", { n: gpus.length, name: first }) : t("hw.gpus", { n: gpus.length })} · ${cores}`;
}

/** The line over the gauges: the displayed GPU ("#1 · name" among several), then the CPU. */
export function hardwareLine(hw: HardwareSnapshot | null, gpu: GpuInfo | null): string | null {
  if (!hw) return null;
  const parts: string[] = [];
  if (gpu) parts.push(hw.gpus.length > 1 ? `#${gpu.index} · ${gpu.name}` : gpu.name);
  parts.push(hw.cpu.name.trim() !== "" ? hw.cpu.name : `${hw.cpu.cores} cores`);
  return parts.join(SEP);
}

// ---- the sidebar's hardware panel ----

export interface GpuRow {
  key: string;
  index: number;
  name: string;
  short: string;
  active: boolean;
  /** "12.3/24 GiB". */
  value: string;
  usedPct: number;
  /** The application's share in percent; null when it cannot be told. */
  appPct: number | null;
  /** "12%", or "—" when the application's share cannot be told. */
  appLabel: string;
  load: string;
  temp: string | null;
}

export interface UsageSummary {
  value: string;
  usedPct: number;
  appPct: number | null;
  appLabel: string;
}

export interface HwPanel {
  gpuRows: GpuRow[];
  gpuLayout: HwLayout;
  gpuRowsMixed: boolean;
  sysVram: UsageSummary | null;
  sysRam: UsageSummary;
  hwCaption: string;
}

/** Used GiB with one decimal over the total, whole when within 0.05 of a whole number. */
export function panelValue(usedBytes: number, totalBytes: number): string {
  const total = totalBytes / GIB;
  const whole = Math.round(total);
  const totalText = Math.abs(total - whole) < 0.05 ? String(whole) : total.toFixed(1);
  return `${gib1(usedBytes)}/${totalText} GiB`;
}

const pctLabel = (p: number | null) => (p === null ? "—" : `${Math.round(p)}%`);

function summary(used: number, total: number, app: number | null): UsageSummary {
  const appPct = app !== null ? pctOf(app, total) : null;
  return { value: panelValue(used, total), usedPct: pctOf(used, total), appPct, appLabel: pctLabel(appPct) };
}

export function hardwarePanel(
  hw: HardwareSnapshot | null,
  t: Translate,
  engineVram: number | null,
  gpu: GpuInfo | null,
  running: ModelEntry | undefined,
): HwPanel {
  if (!hw) {
    const g = sampleGauges(t, running);
    const vramUsed = running ? (running.vramGb && running.vramGb > 0 ? running.vramGb : 0) + SAMPLE.engineExtraGb : SAMPLE.idleVramGb;
    const ramUsed = running ? SAMPLE.runRamGb : SAMPLE.idleRamGb;
    return {
      gpuRows: [],
      gpuLayout: "single",
      gpuRowsMixed: false,
      sysVram: { value: panelValue(vramUsed * GIB, SAMPLE.vramGb * GIB), usedPct: g[0].pct, appPct: g[0].appPct, appLabel: pctLabel(g[0].appPct) },
      sysRam: { value: panelValue(ramUsed * GIB, SAMPLE.ramGb * GIB), usedPct: g[2].pct, appPct: g[2].appPct, appLabel: pctLabel(g[2].appPct) },
      hwCaption: hardwareCaption(null, t),
    };
  }
  const gpuRows = hw.gpus.map((g): GpuRow => {
    const displayed = gpu !== null && g.uuid === gpu.uuid && g.index === gpu.index;
    const app = appVramOn(hw, g, displayed, engineVram);
    const appPct = app !== null ? pctOf(app, g.vramTotalBytes) : null;
    return {
      key: g.uuid ? g.uuid : `i:${g.index}`,
      index: g.index,
      name: g.name,
      short: shortGpuName(g.name),
      active: displayed,
      value: panelValue(g.vramUsedBytes, g.vramTotalBytes),
      usedPct: pctOf(g.vramUsedBytes, g.vramTotalBytes),
      appPct,
      appLabel: pctLabel(appPct),
      load: `${Math.round(g.utilPct)}%`,
      temp: g.tempC !== null ? `${Math.round(g.tempC)} °C` : null,
    };
  });
  const active = gpuRows.find((r) => r.active);
  const sysVram = gpu && active ? { value: active.value, usedPct: active.usedPct, appPct: active.appPct, appLabel: active.appLabel } : null;
  return {
    gpuRows,
    gpuLayout: hwLayout(gpuRows.length),
    gpuRowsMixed: new Set(gpuRows.map((r) => r.short)).size > 1,
    sysVram,
    sysRam: summary(hw.ram.usedBytes, hw.ram.totalBytes, hw.app ? hw.app.ramBytes : null),
    hwCaption: hardwareCaption(hw, t),
  };
}

// ---- the model card ----

export type ConsoleState = Pick<
  AppState,
  | "models"
  | "hw"
  | "engineStats"
  | "engineConn"
  | "loadPct"
  | "loadSample"
  | "enginePhase"
  | "lastActiveId"
  | "gpuUuids"
  | "engineGpuArgProbe"
  | "engineBackend"
  | "lang"
>;

/** The store fields the view model reads (a shallow-compared selection). */
export const selectConsoleState = (s: ConsoleState): ConsoleState => ({
  models: s.models,
  hw: s.hw,
  engineStats: s.engineStats,
  engineConn: s.engineConn,
  loadPct: s.loadPct,
  loadSample: s.loadSample,
  enginePhase: s.enginePhase,
  lastActiveId: s.lastActiveId,
  gpuUuids: s.gpuUuids,
  engineGpuArgProbe: s.engineGpuArgProbe,
  engineBackend: s.engineBackend,
  lang: s.lang,
});

export interface RunModel {
  model: ModelEntry;
  name: string;
  meta: string;
  uptime: string;
  tps: string;
  reqs: string;
  ttft: string;
}

export interface LoadingModel {
  model: ModelEntry;
  name: string;
  meta: string;
  pct: number;
  indeterminate: boolean;
  phase: string;
}

export interface StoppedModel {
  model: ModelEntry;
  name: string;
  meta: string;
}

export interface ConsoleView extends HwPanel {
  hasRunningModel: boolean;
  runModel: RunModel | null;
  loadingModel: LoadingModel | null;
  stoppedModel: StoppedModel | null;
  noneRunning: boolean;
  consoleSummary: string;
  gauges: Gauge[];
  hwLine: string | null;
  activeRun: ModelEntry | null;
}

const PHASES: Record<string, TextId> = {
  weights: "engine.phase.weights",
  expert_banks: "engine.phase.expert_banks",
  warmup: "engine.phase.warmup",
};

/** Quant, parameters and (with `ctx`) the context, empty parts dropped. */
export function modelMeta(m: ModelEntry, lang: string, ctx: boolean): string {
  const parts = [m.quant, m.params];
  if (ctx) parts.push(`ctx ${m.ctx > 0 ? numberFormat(lang).format(m.ctx) : "—"}`);
  return parts.filter((p) => p && p.trim() !== "").join(SEP);
}

/** Tokens per second with one decimal, "—" while unknown. */
export const tpsText = (tps: number | undefined) => (typeof tps === "number" && Number.isFinite(tps) ? tps.toFixed(1) : "—");

/** Time to first token; none measured yet (the statistics say 0) reads "—". */
export const ttftText = (ms: number | undefined) => (typeof ms === "number" && Number.isFinite(ms) && ms > 0 ? formatDuration(ms) : "—");

const runningModel = (s: Pick<ConsoleState, "models">) => s.models.find((m) => m.status === "running" && m.type !== "EMBED");

/** The sidebar's hardware panel alone, as `consoleViewModel` gives it. */
export function hardwarePanelOf(s: ConsoleState, t: Translate, mode: RunMode): HwPanel {
  return hardwarePanel(s.hw, t, engineVramOf(s.engineStats), s.hw ? displayGpu(s, mode) : null, runningModel(s));
}

export function consoleViewModel(s: ConsoleState, t: Translate, mode: RunMode): ConsoleView {
  const nf = numberFormat(s.lang);
  const run = runningModel(s);
  const load = run ? undefined : s.models.find((m) => m.status === "loading");
  const last = !run && !load && s.lastActiveId ? s.models.find((m) => m.id === s.lastActiveId && m.status === "stopped") : undefined;

  const runModel: RunModel | null = run
    ? {
        model: run,
        name: run.name,
        meta: modelMeta(run, s.lang, true),
        uptime: uptimeText(run.uptime, t("common.justNow")),
        tps: tpsText(run.tps),
        reqs: nf.format(run.reqs ?? 0),
        ttft: ttftText(run.ttft),
      }
    : null;
  let loadingModel: LoadingModel | null = null;
  if (load) {
    const pct = Math.round(Number.isFinite(s.loadPct) ? s.loadPct : 0);
    const phase = s.enginePhase ?? s.loadSample?.phase ?? null;
    loadingModel = {
      model: load,
      name: load.name,
      meta: modelMeta(load, s.lang, false),
      pct,
      indeterminate: s.loadSample === null || pct === 0,
      phase: t(phase !== null && PHASES[phase] ? PHASES[phase] : "engine.phase.other"),
    };
  }
  const stoppedModel: StoppedModel | null = last ? { model: last, name: last.name, meta: modelMeta(last, s.lang, true) } : null;

  let consoleSummary = t("console.summary.idle");
  if (runModel) consoleSummary = t("console.summary.running", { name: runModel.name, uptime: runModel.uptime, reqs: runModel.reqs });
  else if (loadingModel) consoleSummary = t("status.loadingPct", { pct: loadingModel.pct });

  const gpu = s.hw ? displayGpu(s, mode) : null;
  const engineVram = engineVramOf(s.engineStats);
  return {
    hasRunningModel: !!run,
    runModel,
    loadingModel,
    stoppedModel,
    noneRunning: !run && !load && !last,
    consoleSummary,
    gauges: s.hw ? gaugeList(s.hw, t, engineVram, gpu) : sampleGauges(t, run),
    hwLine: hardwareLine(s.hw, gpu),
    activeRun: run ?? null,
    ...hardwarePanel(s.hw, t, engineVram, gpu, run),
  };
}
