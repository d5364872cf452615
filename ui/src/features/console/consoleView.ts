// The Console's figures: gauges from the hardware snapshot (sample figures without one), the
// GPU the engine reports first, and the model card's state.
import type { HardwareSnapshot } from "../../api/types";
import type { AppState } from "../../store/appState";
import type { ModelEntry } from "../../store/types";

const GIB = 2 ** 30;

export interface Gauge {
  key: "vram" | "gpuUtil" | "ram" | "cpuUtil";
  pct: number;
  sub: string;
  unit?: string;
  appPct: number | null;
  appLabel?: string;
  detail?: string;
}

const gb = (b: number) => (b / GIB).toFixed(1);
const pctOf = (used: number, total: number) => (total > 0 ? (used / total) * 100 : 0);

/** The running model's uptime: the marker set right after loading reads as `justNow`; none yet is "0s". */
export const uptimeText = (uptime: string | undefined, justNow: string) => (uptime === "just-now" ? justNow : uptime || "0s");

/** Layout of the sidebar's hardware rows by GPU count. */
export const hwLayout = (n: number) => (n <= 1 ? "single" : n <= 4 ? "list" : n <= 8 ? "grid2" : "grid4");

/** The GPU the engine runs on: the first uuid of its statistics, else the chosen one, else #0. */
export function displayedGpuIndex(hw: HardwareSnapshot | null, stats: unknown, chosen: string[]): number {
  if (!hw || hw.gpus.length === 0) return 0;
  const uuid = (stats as { gpus?: { uuid?: string }[] } | null)?.gpus?.[0]?.uuid ?? chosen[0];
  const i = uuid ? hw.gpus.findIndex((g) => g.uuid === uuid) : -1;
  return i < 0 ? 0 : i;
}

export function gauges(s: Pick<AppState, "hw" | "engineStats" | "gpuUuids" | "models">): Gauge[] {
  const running = s.models.find((m) => m.status === "running");
  const hw = s.hw;
  if (!hw) {
    const vramUsed = running ? (running.vramGb ?? 0) + 1.9 : 1.2;
    return [
      { key: "vram", pct: pctOf(vramUsed, 24), sub: `${vramUsed.toFixed(1)} / 24.0 GiB`, appPct: null, detail: "CUDA 12.4" },
      { key: "gpuUtil", pct: running ? 72 : 3, sub: "72 °C · 320 W", appPct: null },
      { key: "ram", pct: pctOf(11.5, 64), sub: "11.5 / 64 GiB DDR5", appPct: null },
      { key: "cpuUtil", pct: running ? 23 : 6, sub: "16 CORES · 4.8 GHz · 56 °C", appPct: null },
    ];
  }
  const i = displayedGpuIndex(hw, s.engineStats, s.gpuUuids);
  const g = hw.gpus[i];
  const unit = hw.gpus.length > 1 ? `GPU ${g?.index ?? i}` : undefined;
  const statsVram = (s.engineStats as { vram_bytes?: number } | null)?.vram_bytes;
  const appVram = g ? (g.appVramBytes ?? hw.app?.vramBytes ?? statsVram ?? null) : null;
  const out: Gauge[] = [];
  if (g) {
    out.push({
      key: "vram",
      unit,
      pct: pctOf(g.vramUsedBytes, g.vramTotalBytes),
      sub: g.vramTotalBytes > 0 ? `${gb(g.vramUsedBytes)} / ${gb(g.vramTotalBytes)} GiB` : "—",
      appPct: appVram ? pctOf(appVram, g.vramTotalBytes) : null,
      detail: appVram ? `${gb(appVram)} GiB` : undefined,
    });
    const temp = g.tempC !== null ? `${Math.round(g.tempC)} °C` : "—";
    out.push({ key: "gpuUtil", unit, pct: g.utilPct, sub: g.powerW !== null ? `${temp} · ${Math.round(g.powerW)} W` : temp, appPct: null });
  }
  const app = hw.app?.ramBytes ?? null;
  out.push({
    key: "ram",
    pct: pctOf(hw.ram.usedBytes, hw.ram.totalBytes),
    sub: `${gb(hw.ram.usedBytes)} / ${gb(hw.ram.totalBytes)} GiB`,
    appPct: app ? pctOf(app, hw.ram.totalBytes) : null,
    detail: app ? `${gb(app)} GiB` : undefined,
  });
  const t = hw.cpu.tempC !== null ? ` · ${Math.round(hw.cpu.tempC)} °C` : "";
  out.push({ key: "cpuUtil", pct: hw.cpu.utilPct, sub: `${hw.cpu.cores} CORES · ${(hw.cpu.freqMhz / 1000).toFixed(1)} GHz${t}`, appPct: null });
  return out;
}

export type ModelCard =
  | { kind: "running"; model: ModelEntry }
  | { kind: "loading"; model: ModelEntry }
  | { kind: "stopped"; model: ModelEntry }
  | { kind: "none" };

export function modelCard(s: Pick<AppState, "models" | "lastActiveId">): ModelCard {
  const run = s.models.find((m) => m.status === "running" && m.type !== "EMBED");
  if (run) return { kind: "running", model: run };
  const load = s.models.find((m) => m.status === "loading");
  if (load) return { kind: "loading", model: load };
  const last = s.lastActiveId ? s.models.find((m) => m.id === s.lastActiveId && m.status === "stopped") : undefined;
  return last ? { kind: "stopped", model: last } : { kind: "none" };
}
