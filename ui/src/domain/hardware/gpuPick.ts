// The GPU the page judges fit by and starts the engine on: the selected ones when all are present,
// else the first by index. Pure: a handful of GPUs is cheaper to filter than to cache.
import type { GpuInfo, HardwareSnapshot } from "../../api/types";

export const GPU_PICK_COUNT = 1;

/** The GPUs to use: the selected ones in selection order when all are present, else by index. */
export function pickGpus(hw: HardwareSnapshot | null, uuids: readonly string[] = [], count = GPU_PICK_COUNT): GpuInfo[] {
  if (!hw) return [];
  const usable = hw.gpus.filter((g) => g.vramTotalBytes > 0);
  const wanted = uuids.map((u) => usable.find((g) => g.uuid.toLowerCase() === u.toLowerCase()));
  if (uuids.length > 0 && wanted.every((g) => g !== undefined)) return (wanted as GpuInfo[]).slice(0, count);
  return [...usable].sort((a, b) => a.index - b.index).slice(0, count);
}

export const primaryGpu = (hw: HardwareSnapshot | null, uuids: readonly string[] = []): GpuInfo | null => pickGpus(hw, uuids)[0] ?? null;

export function selectedGpuMissing(hw: HardwareSnapshot | null, uuids: readonly string[]): boolean {
  if (uuids.length === 0 || !hw || hw.gpus.length === 0) return false;
  return uuids.some((u) => !hw.gpus.some((g) => g.uuid.toLowerCase() === u.toLowerCase()));
}

export function shortGpuName(name: string): string {
  const short = name.replace(/^(?:(?:nvidia|geforce|tesla|quadro)\s+)+/i, "").trim();
  return short === "" ? name : short;
}
