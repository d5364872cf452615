// Hardware snapshots for the tests.
import type { HardwareSnapshot } from "../../api/types";
import { GIB } from "../units";

export function snapshot(gpusGb: number[], ramGb = 64, usedRamGb = 0, uuids?: string[]): HardwareSnapshot {
  return {
    cpu: { name: "cpu", utilPct: 0, freqMhz: 0, tempC: null, cores: 8 },
    ram: { usedBytes: usedRamGb * GIB, totalBytes: ramGb * GIB },
    gpus: gpusGb.map((gb, i) => ({
      index: i,
      uuid: uuids?.[i] ?? `GPU-${i}`,
      name: `NVIDIA GeForce RTX ${4090 - i * 10}`,
      vramUsedBytes: 0,
      vramTotalBytes: gb * GIB,
      utilPct: 0,
      tempC: null,
      powerW: null,
      appVramBytes: null,
      computeCapability: null,
    })),
    app: null,
    driverVersion: "580",
    cudaDriverVersion: 13000,
  };
}
