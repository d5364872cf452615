import { describe, expect, it } from "vitest";
import type { HardwareSnapshot } from "../../api/types";
import { model } from "../engine/testing";
import { displayedGpuIndex, gauges, hwLayout, modelCard, uptimeText } from "./consoleView";
import { gaugeColor } from "./widgets";

const GIB = 2 ** 30;
const gpu = (i: number, over = {}) => ({
  index: i, uuid: `GPU-${i}`, name: "RTX", vramUsedBytes: 6 * GIB, vramTotalBytes: 24 * GIB, utilPct: 40,
  tempC: 55.6, powerW: 300.4, appVramBytes: null, computeCapability: null, ...over,
});
const hw = (gpus: ReturnType<typeof gpu>[], app: HardwareSnapshot["app"] = null): HardwareSnapshot => ({
  cpu: { name: "cpu", utilPct: 10, freqMhz: 4800, tempC: 50.2, cores: 16 },
  ram: { usedBytes: 16 * GIB, totalBytes: 64 * GIB },
  gpus, app, driverVersion: null, cudaDriverVersion: null,
});

describe("console figures", () => {
  it.each([[96, "var(--danger)"], [95, "var(--danger)"], [85, "var(--warn)"], [84.9, "var(--accent)"]])("gauge at %s%% is %s", (p, c) =>
    expect(gaugeColor(p)).toBe(c),
  );
  it.each([[0, "single"], [1, "single"], [4, "list"], [8, "grid2"], [9, "grid4"]])("%i GPUs lay out as %s", (n, l) => expect(hwLayout(n)).toBe(l));

  it.each([["just-now", "刚刚"], [undefined, "0s"], ["", "0s"], ["2h 14m", "2h 14m"]])("uptime %s reads %s", (u, want) =>
    expect(uptimeText(u, "刚刚")).toBe(want),
  );

  it("follows the engine's first GPU and takes its application share in order", () => {
    const h = hw([gpu(0), gpu(1, { appVramBytes: 3 * GIB })], { ramBytes: 4 * GIB, vramBytes: 2 * GIB });
    expect(displayedGpuIndex(h, { gpus: [{ uuid: "GPU-1" }] }, [])).toBe(1);
    expect(displayedGpuIndex(h, null, ["GPU-1"])).toBe(1);
    expect(displayedGpuIndex(h, { gpus: [{ uuid: "gone" }] }, [])).toBe(0);
    const g = gauges({ hw: h, engineStats: { gpus: [{ uuid: "GPU-1" }] }, gpuUuids: [], models: [] });
    expect(g[0]).toMatchObject({ key: "vram", unit: "GPU 1", pct: 25, appPct: 12.5 });
    expect(g[1].sub).toBe("56 °C · 300 W");
    // GPU 0 has no own share: the application's, then the engine's figure.
    expect(gauges({ hw: h, engineStats: null, gpuUuids: [], models: [] })[0].appPct).toBeCloseTo((2 / 24) * 100);
    const bare = hw([gpu(0, { vramTotalBytes: 0 })]);
    expect(gauges({ hw: bare, engineStats: { vram_bytes: GIB }, gpuUuids: [], models: [] })[0]).toMatchObject({ pct: 0, sub: "—", unit: undefined });
  });

  it("uses sample figures without a hardware snapshot", () => {
    const g = gauges({ hw: null, engineStats: null, gpuUuids: [], models: [] });
    expect(g.map((x) => x.sub)).toEqual(["1.2 / 24.0 GiB", "72 °C · 320 W", "11.5 / 64 GiB DDR5", "16 CORES · 4.8 GHz · 56 °C"]);
  });

  it("picks the running, loading, last stopped or no model card", () => {
    expect(modelCard({ models: [model("a", "stopped"), model("b", "running")], lastActiveId: "a" }).kind).toBe("running");
    expect(modelCard({ models: [model("a", "loading")], lastActiveId: null }).kind).toBe("loading");
    expect(modelCard({ models: [model("a", "stopped")], lastActiveId: "a" }).kind).toBe("stopped");
    expect(modelCard({ models: [model("a", "stopped")], lastActiveId: null }).kind).toBe("none");
  });
});
