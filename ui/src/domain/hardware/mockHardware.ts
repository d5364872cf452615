// Simulated hardware of the browser preview, enabled by the address parameter `gpus`.
import type { GpuInfo, HardwareSnapshot } from "../../api/types";
import { GIB } from "../units";

const GPU_MODELS: { name: string; vramGb: number }[] = [
  { name: "NVIDIA GeForce RTX 4090", vramGb: 24 },
  { name: "NVIDIA GeForce RTX 3090", vramGb: 24 },
  { name: "NVIDIA GeForce RTX 4070 Ti SUPER", vramGb: 16 },
  { name: "NVIDIA RTX 6000 Ada Generation", vramGb: 48 },
];

export interface MockHwConfig {
  count: number;
  mixed: boolean;
}

/** Reads `gpus` and `mixed` from a query string; null when the simulation is off. */
export function parseMockHwParams(search: string): MockHwConfig | null {
  const params = new URLSearchParams(search);
  const raw = params.get("gpus");
  if (raw === null || raw.trim() === "") return null;
  const n = Number(raw);
  if (!Number.isFinite(n)) return null;
  const count = Math.min(64, Math.max(0, Math.floor(n)));
  const mixedParam = params.get("mixed");
  const mixed = mixedParam === null ? count <= 4 : mixedParam === "1";
  return { count, mixed };
}

const hex = (n: number, width: number) => n.toString(16).padStart(width, "0");

export function mockGpuUuid(i: number): string {
  return "GPU-" + hex((0xa1b2c3d4 + 4369 * i) >>> 0, 8) + "-0000-4000-8000-" + hex(i, 12);
}

/**
 * One snapshot at time `t` (seconds). `activeIndex` is the GPU the engine uses;
 * `running` is whether a model is running.
 */
export function mockHardwareSnapshot(cfg: MockHwConfig, t: number, activeIndex: number, running: boolean): HardwareSnapshot {
  const gpus: GpuInfo[] = [];
  let appVram = 0;
  for (let i = 0; i < cfg.count; i++) {
    const model = cfg.mixed ? GPU_MODELS[i % GPU_MODELS.length] : GPU_MODELS[0];
    const total = model.vramGb * GIB;
    const active = running && i === activeIndex;
    const base = active ? 0.62 : 0.05 + 0.03 * (i % 5);
    const share = Math.min(0.98, base + 0.02 * Math.sin(t / 3 + i));
    const used = Math.round(total * share);
    const appBytes = active ? Math.round(used / 2) : 0;
    if (active) appVram = appBytes;
    gpus.push({
      index: i,
      uuid: mockGpuUuid(i),
      name: model.name,
      vramUsedBytes: used,
      vramTotalBytes: total,
      utilPct: Math.round(active ? 60 + 25 * Math.sin(t / 2) : 3 + 3 * Math.sin(t + i)),
      tempC: active ? 71 : 38 + (i % 4),
      powerW: active ? 318 : 22 + i,
      appVramBytes: appBytes,
      computeCapability: { major: 8, minor: 9 },
    });
  }
  const ramTotal = 64 * GIB;
  return {
    cpu: {
      name: "AMD Ryzen 9 7950X 16-Core Processor",
      utilPct: 6 + 4 * Math.sin(t / 4),
      freqMhz: 4800,
      tempC: 52,
      cores: 32,
    },
    ram: { usedBytes: Math.round(ramTotal * (running ? 0.31 : 0.18)), totalBytes: ramTotal },
    gpus,
    app: running ? { ramBytes: Math.round(4.2 * GIB), vramBytes: appVram } : null,
    driverVersion: "580.88",
    cudaDriverVersion: 13000,
  };
}
