// @vitest-environment node
import { describe, expect, it } from "vitest";
import { withDaemonPart } from "./backend";
import type { HardwareSnapshot } from "./types";

const gpu = { index: 0, uuid: "GPU-0", name: "g", vramUsedBytes: 1, vramTotalBytes: 2, utilPct: 0, tempC: null, powerW: null, computeCapability: null };
const base = {
  cpu: { name: "c", utilPct: 1, freqMhz: 1, tempC: null, cores: 1 },
  ram: { usedBytes: 1, totalBytes: 2 },
  driverVersion: null,
  cudaDriverVersion: null,
};

describe("the hardware snapshot's daemon part", () => {
  it.each([
    ["left out", {}, {}, null, null],
    ["null", { app: null }, { appVramBytes: null }, null, null],
    ["there", { app: { ramBytes: 5, vramBytes: 6 } }, { appVramBytes: 7 }, { ramBytes: 5, vramBytes: 6 }, 7],
  ])("%s: shown as it is, unavailable when absent", (_what, app, onGpu, wantApp, wantGpu) => {
    const hw = withDaemonPart({ ...base, ...app, gpus: [{ ...gpu, ...onGpu }] } as unknown as HardwareSnapshot);
    expect(hw.app).toEqual(wantApp);
    expect(hw.gpus[0].appVramBytes).toEqual(wantGpu);
  });
});
