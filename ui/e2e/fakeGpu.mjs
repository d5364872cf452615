// The stand-in NVIDIA management library (tools/nvml-sim) for the host under test: put on the
// host's library path, it reports the driver and GPUs a scenario file names. Without it the host
// sees no GPU at all, which the page answers with its driver banner.
import { existsSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const HOST_BIN = process.env.QB_HTTP_HOST_BIN;
/** Where the build puts the fake library: beside the host unless named outright. */
export const FAKE_NVML_DIR = process.env.QB_FAKE_NVML_DIR ?? (HOST_BIN ? join(dirname(HOST_BIN), "fake-nvml") : "");
export const fakeGpuSkip = existsSync(join(FAKE_NVML_DIR, "libnvidia-ml.so.1"))
  ? false
  : `the fake NVIDIA library is not built (looked in ${FAKE_NVML_DIR || "nowhere: QB_HTTP_HOST_BIN is not set"})`;

const GIB = 2 ** 30;
/** One GPU of the scenario: a 24 GiB card of compute capability `cc`. */
export const fakeGpu = (name, cc, uuid = "GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1") => ({
  uuid,
  name,
  memory: { used: 1.2 * GIB, total: 24 * GIB },
  util: 3,
  temp: 41,
  power: 32500,
  cc,
});
/** A machine the engine runs on: a CUDA 13 driver and an Ada card. */
export const GOOD_GPU = { driver: "580.65.06", cuda: 13000, devices: [fakeGpu("NVIDIA GeForce RTX 4090", [8, 9])] };

/** Host environment entries that load the fake library with `scenario`, written into `dir`. */
export function fakeGpuEnv(scenario, dir) {
  if (fakeGpuSkip) return {};
  const file = join(dir, "fake-nvml-scenario.json");
  writeFileSync(file, JSON.stringify(scenario));
  const path = process.env.LD_LIBRARY_PATH;
  return { LD_LIBRARY_PATH: path ? `${FAKE_NVML_DIR}:${path}` : FAKE_NVML_DIR, FAKE_NVML_SCENARIO: file };
}
