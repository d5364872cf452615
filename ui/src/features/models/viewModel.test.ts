// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ScannedModel } from "../../api/types";
import { scannedModel } from "../../app/testing";
import { translate } from "../../i18n/translate";
import { demoModels } from "../../domain/mockData";
import type { ModelEntry } from "../../domain/library/modelList";
import { builtInCatalog } from "../../domain/library/catalog";
import { detailViewModel } from "./detailViewModel";
import { formatDuration, formatEta, formatRate, gibFigure, paramCountLabel } from "../../domain/library/format";
import { groupModelStacks, libraryViewModel, metaLine, type LibraryState } from "./libraryViewModel";
import { catalogOnlyModels, mergeScannedModels, resetRunningModels, scannedToModel } from "../../domain/library/modelList";
import { snapshot } from "../../domain/hardware/testHw";
import { GIB } from "../../domain/units";

const t = (id: Parameters<typeof translate>[1], v?: Parameters<typeof translate>[2]) => translate("en", id, v);

const state = (over: Partial<LibraryState> = {}): LibraryState => ({
  models: [],
  catalog: builtInCatalog(),
  filter: "all",
  query: "",
  expandedGroups: {},
  loadPct: 0,
  lang: "en",
  hw: null,
  engineBackend: null,
  gpuUuids: [],
  engineGpuArgProbe: null,
  ...over,
});

const scanned = (over: Partial<ScannedModel> = {}): ScannedModel => scannedModel("m", { ctx: 4096, sizeBytes: 10 * GIB, ...over });

describe("formatters", () => {
  it.each([
    [-5, "0 ms"],
    [142, "142 ms"],
    [999.4, "999 ms"],
    [1000, "1.0s"],
    [9949, "9.9s"],
    [12500, "13s"],
    [42_000, "42s"],
    [184_000, "3m 4s"],
    [7_205_000, "2h 0m 5s"],
    [3_600_000, "1h 0m 0s"],
    [NaN, "0 ms"],
  ])("formatDuration(%s) = %s", (ms, want) => expect(formatDuration(ms)).toBe(want));

  it.each([
    [100, 0, "—"],
    [100, null, "—"],
    [42, 1, "42s"],
    [185, 1, "3m 5s"],
    [7620, 1, "2h 7m"],
    [59.6, 1, "1m 0s"],
  ])("formatEta(%s, %s) = %s", (rem, speed, want) => expect(formatEta(rem, speed)).toBe(want));

  it.each([
    [0, "—"],
    [512, "512 B/s"],
    [1023.9, "1024 B/s"],
    [1536, "1.5 KiB/s"],
    [150 * 1024, "150 KiB/s"],
    [5.25 * 2 ** 20, "5.3 MiB/s"],
    [2 * GIB, "2.0 GiB/s"],
    [4096 * GIB, "4096 GiB/s"],
  ])("formatRate(%s) = %s", (r, want) => expect(formatRate(r)).toBe(want));

  it.each([
    [35.1, 3.0, "35B-A3B"],
    [0.5, 0.1, "0.5B-A0.1B"],
    [7, 7, "7B"],
    [7, 6.99, "7B"],
    [8, 0, "8B"],
    [0, 3, ""],
    [null, null, ""],
    [120.4, 5.1, "120B-A5B"],
  ])("paramCountLabel(%s, %s) = %j", (a, b, want) => expect(paramCountLabel(a, b)).toBe(want));

  it("writes GiB pairs with two decimals below 10 GiB", () => {
    expect([gibFigure(9.994), gibFigure(10), gibFigure(0.5)]).toEqual(["9.99", "10.0", "0.50"]);
  });
});

describe("model list", () => {
  it("converts a scanned model", () => {
    const m = scannedToModel(
      scanned({
        id: "x",
        name: "org/X-7B-fp8",
        quant: "fp8",
        format: "safetensors",
        sizeBytes: 1.26 * GIB,
        paramCount: { total_b: 7.2, active_b: 7.2 },
        moe: false,
        license: "MIT",
        convertible: true,
      }),
    );
    expect(m).toMatchObject({
      id: "x",
      name: "X-7B FP8",
      quant: "fp8",
      params: "7B",
      size: 1.3,
      status: "stopped",
      format: "safetensors",
      moe: false,
      license: "MIT",
      convertible: true,
    });
    expect(scannedToModel(scanned({ format: "gguf" })).quant).toBe("GGUF");
  });

  it("merges a rescan: live state kept, vanished dropped unless off disk, new appended", () => {
    const current: ModelEntry[] = [
      { id: "run", name: "run", type: "CHAT", quant: "Q", params: "7B", size: 1, ctx: 0, status: "running", tps: 50, uptime: "1m", publisher: "P" },
      { id: "dl", name: "dl", type: "CHAT", quant: "Q", params: "", size: 1, ctx: 0, status: "downloading", progress: 100 },
      { id: "gone", name: "gone", type: "CHAT", quant: "Q", params: "", size: 1, ctx: 0, status: "stopped" },
      { id: "pending", name: "pending", type: "CHAT", quant: "Q", params: "", size: 1, ctx: 0, status: "downloading", progress: 10 },
      { id: "Qwen3.6-27B-NVFP4", name: "old", type: "CHAT", quant: "Q", params: "", size: 1, ctx: 0, status: "available" },
    ];
    const out = mergeScannedModels(
      current,
      [
        scanned({ id: "dl" }),
        scanned({ id: "new", name: "New" }),
        scanned({ id: "run", paramCount: { total_b: 9, active_b: 9 } }),
        scanned({ id: "Qwen3.6-27B-NVFP4", name: "q" }),
      ],
      builtInCatalog(),
    );
    expect(out.map((m) => [m.id, m.status])).toEqual([
      ["run", "running"],
      ["dl", "stopped"],
      ["pending", "downloading"],
      ["Qwen3.6-27B-NVFP4", "stopped"],
      ["new", "stopped"],
    ]);
    expect(out[0]).toMatchObject({ tps: 50, uptime: "1m", publisher: "P", params: "7B", path: "/models/m" });
    expect(out[1].progress).toBeUndefined();
    // The catalog's name and params win over the scan's.
    expect(out[3]).toMatchObject({ name: "Qwen3.6-27B NVFP4", params: "27B" });
  });

  it("resets running models, keeping loading ones on request", () => {
    const ms: ModelEntry[] = [
      { id: "a", name: "a", type: "CHAT", quant: "", params: "", size: 1, ctx: 0, status: "running", uptime: "2m", loadProgress: 1 },
      { id: "b", name: "b", type: "CHAT", quant: "", params: "", size: 1, ctx: 0, status: "loading" },
    ];
    expect(resetRunningModels(ms).map((m) => m.status)).toEqual(["stopped", "stopped"]);
    expect(resetRunningModels(ms, true).map((m) => m.status)).toEqual(["stopped", "loading"]);
    expect(resetRunningModels(ms)[0]).not.toHaveProperty("uptime");
  });
});

describe("libraryViewModel", () => {
  it("counts the demo library", () => {
    const vm = libraryViewModel(state({ models: demoModels() }), t, "mock");
    expect(vm.tabs.map((x) => x.count)).toEqual([22, 3, 1]);
    expect(vm.summary).toBe("3 local models · 1 running · 1 downloading · 314.6 GiB used");
    expect(vm.recs.length).toBe(3);
  });

  it("counts an empty models directory with the built-in catalog", () => {
    const vm = libraryViewModel(state(), t, "http");
    expect(vm.tabs.map((x) => x.count)).toEqual([17, 0, 0]);
    expect(vm.summary).toBe("0 local models · 0 running · 0 downloading · 0.0 GiB used");
  });

  it("says one local model in the singular", () => {
    const one: ModelEntry = { id: "m", name: "m", type: "CHAT", quant: "Q4", params: "", size: 2, ctx: 0, status: "running" };
    expect(libraryViewModel(state({ models: [one] }), t, "http").summary).toBe("1 local model · 1 running · 0 downloading · 2.0 GiB used");
  });

  it("filters by tab and search, and hides recommendations while searching", () => {
    const models = demoModels();
    const rows = (s: LibraryState) => libraryViewModel(s, t, "mock").stacks.flatMap((st) => st.rows.map((r) => r.model.id));
    expect(rows(state({ models, filter: "downloaded", query: " QWEN " }))).toEqual(["qwen36"]);
    expect(rows(state({ models, filter: "downloading" }))).toEqual(["glm47"]);
    const searching = libraryViewModel(state({ models, query: "gemma" }), t, "mock");
    expect(searching.recs).toEqual([]);
    expect(searching.empty).toBe(false);
    const none = libraryViewModel(state({ models, query: "zzz" }), t, "mock");
    expect([none.stacks.length, none.empty]).toEqual([0, true]);
    expect(libraryViewModel(state({ models, filter: "downloaded" }), t, "mock").recs).toEqual([]);
  });

  it("gives no recommendation on a machine without a GPU", () => {
    expect(libraryViewModel(state({ hw: snapshot([]) }), t, "mock").recs).toEqual([]);
  });

  it("presents rows by status with their actions and chips", () => {
    const base = { type: "CHAT", quant: "NVFP4", params: "7B", size: 4, ctx: 262144 };
    const models: ModelEntry[] = [
      { id: "a", name: "A", ...base, status: "stopped", format: "safetensors", convertible: true, convertError: "boom" },
      { id: "b", name: "B", ...base, status: "stopped", format: "safetensors", convertible: false, imported: true, moe: true },
      { id: "c", name: "C", ...base, status: "stopped", format: "qbw" },
      { id: "d", name: "D", ...base, status: "paused", progress: 30, dlBytes: 3 * GIB, dlTotal: 12 * GIB, dlSpeed: 2 ** 20 },
      { id: "e", name: "E", ...base, status: "loading" },
      { id: "f", name: "F", ...base, status: "converting", progress: 10, convertIndeterminate: true },
      { id: "g", name: "G", ...base, status: "running", tps: 12.34 },
    ];
    const vm = libraryViewModel(state({ models, catalog: [], loadPct: 41.6 }), t, "http");
    const row = (id: string) => vm.stacks.flatMap((s) => s.rows).find((r) => r.model.id === id)!;
    expect([row("a").label, row("a").tone, row("a").primary?.action, row("a").secondary?.label]).toEqual([
      "Needs conversion",
      "warn",
      "toggleRun",
      "Retry convert",
    ]);
    expect(row("a").errorLine).toBe("Last conversion failed: boom");
    expect(row("a").chips.map((c) => [c.label, c.tip])).toEqual([
      ["CHAT", undefined],
      ["RAW", "Raw safetensors weights — converting to QBW makes loads much faster"],
    ]);
    expect(row("b").chips.map((c) => c.label)).toEqual(["CHAT", "Imported", "RAW", "MoE"]);
    expect([row("b").label, row("b").secondary]).toEqual(["Downloaded", null]);
    expect(row("c").chips.map((c) => c.label)).toEqual(["CHAT", "QBW"]);
    expect(row("d").progress).toMatchObject({ left: "3.00 / 12.0 GiB · ETA 2h 33m", right: "1.0 MiB/s", pct: 30 });
    expect([row("d").primary?.label, row("d").secondary?.label]).toEqual(["Resume", "Cancel"]);
    expect([row("e").label, row("e").primary?.busy]).toEqual(["Loading · 42%", true]);
    expect(row("f").progress).toMatchObject({ indeterminate: true, right: "" });
    expect([row("g").tps, row("g").primary?.variant]).toEqual(["12.3", "secondary"]);
    expect(row("g").meta).toBe("NVFP4  ·  7B  ·  4 GiB  ·  ctx 262,144");
  });

  it("shows catalog models with their fit tier and hint", () => {
    const vm = libraryViewModel(state({ hw: snapshot([16]) }), t, "mock");
    const row = vm.stacks.flatMap((s) => s.rows).find((r) => r.model.id === "Qwen3.6-35B-A3B-NVFP4")!;
    expect([row.label, row.tone, row.primary?.label]).toEqual(["Fits in RAM", "success", "Download"]);
    expect(row.hint).toContain("17 GiB spills to system RAM");
    expect(row.chips.map((c) => c.label)).toEqual(["CHAT", "MoE"]);
  });

  it("writes the meta line without empty parts", () => {
    expect(metaLine({ quant: "Q8_0", params: "", size: 0, ctx: 0 }, "en")).toBe("Q8_0");
  });

  it.each([
    [0.015625366009771824, 0],
    [0.05, 0.1],
    [21.94, 21.9],
    [284, 284],
  ])("a models.json entry of %f GiB is listed as %f GiB", (size, shown) => {
    const [m] = catalogOnlyModels([], [{ ...builtInCatalog()[0], size }]);
    expect(m.size).toBe(shown);
  });
});

describe("stacks", () => {
  const row = (m: Partial<ModelEntry> & { id: string }) =>
    libraryViewModel(
      state({ models: [{ name: m.id, type: "CHAT", quant: "", params: "", size: 1, ctx: 0, status: "stopped", ...m } as ModelEntry], catalog: [] }),
      t,
      "mock",
    ).stacks[0].rows[0];

  it("groups the catalog's quantisations into stacks", () => {
    const vm = libraryViewModel(state(), t, "mock");
    const sizes = Object.fromEntries(vm.stacks.map((s) => [s.key, s.rows.length]));
    expect(sizes).toMatchObject({ "qwen3.6-35b-a3b": 3, "gemma-4-26b-a4b": 2, "qwen3.6-27b": 1 });
    const q = vm.stacks.find((s) => s.key === "qwen3.6-35b-a3b")!;
    expect(q.expanded).toBe(false);
    // Top: the best fit tier (vram), then the others by ascending size.
    expect(q.rows.map((r) => r.model.id)).toEqual(["Qwen3.6-35B-A3B-NVFP4", "Qwen3.6-35B-A3B-FP8", "Qwen3.6-35B-A3B"]);
  });

  it("tops a stack with the converted one, then fit tier, then size", () => {
    const rows = [
      row({ id: "X-7B-bf16", size: 14, format: "safetensors" }),
      row({ id: "X-7B-qbw", size: 4, format: "qbw" }),
      row({ id: "X-7B-fp8", size: 30, format: "safetensors" }),
      row({ id: "X-7B-awq", size: 3, format: "safetensors", convertError: "x" }),
    ];
    const [stack] = groupModelStacks(rows, {}, snapshot([16]), []);
    expect(stack.rows.map((r) => r.model.id)).toEqual(["X-7B-qbw", "X-7B-awq", "X-7B-bf16", "X-7B-fp8"]);
    const noQbw = groupModelStacks(
      rows.filter((r) => r.model.id !== "X-7B-qbw"),
      {},
      snapshot([16]),
      [],
    );
    // Without a conversion error first, then the larger of equal tier.
    expect(noQbw[0].rows[0].model.id).toBe("X-7B-bf16");
  });

  it("opens a stack with two active rows once, and a stored choice wins", () => {
    const rows = [row({ id: "Y-fp8", status: "running" }), row({ id: "Y-bf16", status: "converting" }), row({ id: "Y-nvfp4" })];
    const [auto] = groupModelStacks(rows, {}, null, []);
    expect([auto.expanded, auto.autoExpand, auto.active, auto.rows[0].model.id]).toEqual([true, true, 2, "Y-fp8"]);
    const [collapsed] = groupModelStacks(rows, { y: false }, null, []);
    expect([collapsed.expanded, collapsed.autoExpand]).toEqual([false, false]);
    const [one] = groupModelStacks([rows[2]], { "y-nvfp4": false }, null, []);
    expect(one.expanded).toBe(true);
  });
});

describe("detailViewModel", () => {
  const s = (over: Partial<LibraryState> = {}, detailId: string | null = null) => ({ ...state({ models: demoModels(), ...over }), detailId });

  it("gives nothing without a known id", () => {
    expect(detailViewModel(s(), t, "mock")).toBeNull();
    expect(detailViewModel(s({}, "nope"), t, "mock")).toBeNull();
  });

  it("shows a catalog-only model with its tier, repository and Download", () => {
    const vm = detailViewModel(s({}, "GLM-5.2-NVFP4"), t, "mock")!;
    expect([vm.statusLabel, vm.tone, vm.action.label, vm.path, vm.repo, vm.license, vm.publisher]).toEqual([
      "Insufficient RAM",
      "danger",
      "Download",
      null,
      "nvidia/GLM-5.2-NVFP4",
      "MIT",
      "Zhipu AI 智谱",
    ]);
    expect(vm.ctx).toBe("1,048,576 tokens");
  });

  it.each([
    ["not known", 0, "—"],
    ["missing", undefined, "—"],
    ["known", 32768, "32,768 tokens"],
  ])("shows a context window that is %s (%s) as %s", (_name, ctx, want) => {
    const models = demoModels().map((m) => (m.id === "qwen36" ? { ...m, ctx: ctx as number } : m));
    expect(detailViewModel(s({ models }, "qwen36"), t, "mock")!.ctx).toBe(want);
  });

  it("shows metrics of the running demo model and the family publisher", () => {
    const vm = detailViewModel(s({}, "qwen36"), t, "mock")!;
    expect(vm.metrics).toEqual({ tps: "78.2", reqs: "1,284", p95: "142 ms", uptime: "2h 14m", vram: "17.5 GiB" });
    expect([vm.publisher, vm.license, vm.action.label]).toEqual(["Alibaba Qwen", "—", "Stop"]);
  });

  it.each([
    [{ status: "stopped", format: "safetensors", convertible: true, convertError: "x" }, "Retry convert", "retryConvert"],
    [{ status: "stopped", format: "safetensors", convertible: true }, "Start", "toggleRun"],
    [{ status: "convertQueued" }, "Cancel queue", "leaveQueue"],
    [{ status: "loading" }, "Loading", "cancelLoading"],
    [{ status: "paused" }, "Resume", "resumeDownload"],
    [{ status: "running", p95: 12500, uptime: "just-now" }, "Stop", "toggleRun"],
  ] as const)("%j → %s", (over, label, action) => {
    const models = [{ ...demoModels()[1], ...over } as ModelEntry];
    const vm = detailViewModel(s({ models }, "gemma4"), t, "mock")!;
    expect([vm.action.label, vm.action.action]).toEqual([label, action]);
    if (over.status === "running") expect([vm.metrics.p95, vm.metrics.uptime]).toEqual(["13s", "just now"]);
  });
});
