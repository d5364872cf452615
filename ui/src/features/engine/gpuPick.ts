// Interim copy: the shared fit module replaces this GPU pick.
// The GPU an engine start and the fit use, and the short GPU name shown beside it.
import type { GpuInfo, HardwareSnapshot } from "../../api/types";

interface PickMemo {
  hw: HardwareSnapshot;
  uuids: string[];
  count: number;
  result: GpuInfo[];
}

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

/**
 * Picks the GPUs for a uuid selection. The snapshot is replaced every second and the pick runs for
 * every row on each render, so the last answer is kept while its inputs are unchanged.
 */
export function createGpuPicker() {
  let memo: PickMemo | null = null;
  return (hw: HardwareSnapshot | null | undefined, uuids: string[], count = 1): GpuInfo[] => {
    if (!hw) return [];
    if (memo && memo.hw === hw && memo.count === count && sameList(memo.uuids, uuids)) return memo.result;
    const usable = hw.gpus.filter((g) => g.vramTotalBytes > 0);
    let result: GpuInfo[];
    const wanted = uuids.map((u) => usable.find((g) => g.uuid.toLowerCase() === u.toLowerCase()));
    if (uuids.length > 0 && wanted.every((g) => g !== undefined)) {
      result = (wanted as GpuInfo[]).slice(0, count);
    } else {
      result = [...usable].sort((a, b) => a.index - b.index).slice(0, count);
    }
    memo = { hw, uuids: [...uuids], count, result };
    return result;
  };
}

/** An unmemoised pick (one-off callers). */
export const pickGpus = (hw: HardwareSnapshot | null | undefined, uuids: string[], count = 1): GpuInfo[] =>
  createGpuPicker()(hw, uuids, count);

export const primaryGpu = (hw: HardwareSnapshot | null | undefined, uuids: string[]): GpuInfo | null =>
  pickGpus(hw, uuids)[0] ?? null;

const VENDOR_WORDS = /^(?:(?:nvidia|geforce|tesla|quadro)\s+)+/i;

export function shortGpuName(name: string): string {
  const short = name.replace(VENDOR_WORDS, "").trim();
  return short === "" ? name : short;
}
