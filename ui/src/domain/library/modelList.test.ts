import { describe, expect, it } from "vitest";
import { model, scannedModel } from "../../app/testing";
import type { ScannedModel } from "../../api/types";
import { adoptServedModel, dropStoppedOutsideFolder, mergeScannedModels, type ModelEntry, type ModelStatus } from "./modelList";

const entry = (id: string, status: ModelStatus, over: Partial<ModelEntry> = {}): ModelEntry =>
  model(id, status, { quant: "Q4", size: 1, ctx: 0, path: `/old/${id}`, ...over });

const scanned = (id: string, dir = "/new"): ScannedModel => scannedModel(id, { path: `${dir}/${id}` });

const view = (models: ModelEntry[]) => models.map((m) => [m.id, m.status, m.path, !!m.outsideFolder]);

describe("a rescan of another models folder", () => {
  it.each<[string, ModelEntry[], ScannedModel[], unknown[]]>([
    ["a stopped model of the old folder goes", [entry("a", "stopped")], [scanned("b")], [["b", "stopped", "/new/b", false]]],
    [
      "a running model stays, marked outside the folder",
      [entry("a", "running", { uptime: "3m" })],
      [scanned("b")],
      [
        ["a", "running", "/old/a", true],
        ["b", "stopped", "/new/b", false],
      ],
    ],
    ["a loading model stays too", [entry("a", "loading")], [], [["a", "loading", "/old/a", true]]],
    ["a download in progress stays as it was", [entry("d", "downloading", { path: undefined })], [], [["d", "downloading", undefined, false]]],
    [
      "a running model the new folder holds too is the new folder's entry, still running",
      [entry("a", "running")],
      [scanned("a")],
      [["a", "running", "/new/a", false]],
    ],
    ["one kept already is kept again as it is", [entry("a", "running", { outsideFolder: true })], [], [["a", "running", "/old/a", true]]],
    [
      "back in a folder that holds it, the entry is the folder's again",
      [entry("a", "running", { outsideFolder: true })],
      [scanned("a", "/old")],
      [["a", "running", "/old/a", false]],
    ],
  ])("%s", (_name, current, list, want) => {
    expect(view(mergeScannedModels(current, list, []))).toEqual(want);
  });

  it("keeps the running entry's live figures", () => {
    const [kept] = mergeScannedModels([entry("a", "running", { uptime: "3m", tps: 40 })], [], []);
    expect(kept).toMatchObject({ uptime: "3m", tps: 40 });
  });

  it("a model the folder still holds keeps what it learnt while listed and takes the rest from the scan", () => {
    const learnt = { tps: 40, reqs: 3, p95: 120, uptime: "3m", loadProgress: 50, convertError: "bad shard", publisher: "P" };
    const [merged] = mergeScannedModels([entry("a", "running", { ...learnt, dlSpeed: 9 })], [scanned("a", "/old")], []);
    expect(merged).toMatchObject({ ...learnt, status: "running", quant: "QBW", size: 1 });
    expect(merged).not.toHaveProperty("dlSpeed");
    const [plain] = mergeScannedModels([entry("a", "stopped")], [scanned("a", "/old")], []);
    for (const k of Object.keys(learnt)) expect(plain).not.toHaveProperty(k);
  });
});

describe("entries kept outside the folder once stopped", () => {
  it.each<[string, ModelEntry[], string[]]>([
    ["a stopped one goes", [entry("a", "stopped", { outsideFolder: true }), entry("b", "stopped")], ["b"]],
    ["a running or loading one stays", [entry("a", "running", { outsideFolder: true }), entry("b", "loading", { outsideFolder: true })], ["a", "b"]],
    ["an ordinary stopped entry stays", [entry("a", "stopped")], ["a"]],
  ])("%s", (_name, models, ids) => {
    expect(dropStoppedOutsideFolder(models).map((m) => m.id)).toEqual(ids);
  });

  it("answers the same list when nothing goes", () => {
    const models = [entry("a", "running", { outsideFolder: true })];
    expect(dropStoppedOutsideFolder(models)).toBe(models);
  });
});

describe("the model an engine already serves, found after a reload", () => {
  it.each<[string, ModelEntry[], { path?: string; id?: string }, "running" | "loading", unknown[]]>([
    [
      "its stopped entry by path",
      [entry("a", "stopped"), entry("b", "stopped")],
      { path: "/old/b" },
      "loading",
      [
        ["a", "stopped", "/old/a", false],
        ["b", "loading", "/old/b", false],
      ],
    ],
    ["its stopped entry by id, as the statistics name it", [entry("a", "stopped")], { id: "a" }, "running", [["a", "running", "/old/a", false]]],
    [
      "a folder without it: a new entry outside the folder, named after the path",
      [entry("b", "stopped", { path: "/new/b" })],
      { path: "/old/a.gguf" },
      "loading",
      [
        ["b", "stopped", "/new/b", false],
        ["a", "loading", "/old/a.gguf", true],
      ],
    ],
    ["the statistics alone: a new entry without a path", [], { id: "a" }, "running", [["a", "running", undefined, true]]],
    [
      "nothing when an entry already runs",
      [entry("a", "running"), entry("b", "stopped")],
      { path: "/old/b" },
      "loading",
      [
        ["a", "running", "/old/a", false],
        ["b", "stopped", "/old/b", false],
      ],
    ],
    [
      "no second entry of an id a download holds",
      [entry("a", "downloading", { path: undefined })],
      { path: "/old/a" },
      "loading",
      [["a", "downloading", undefined, false]],
    ],
  ])("%s", (_name, models, served, status, want) => {
    expect(view(adoptServedModel(models, served, status))).toEqual(want);
  });

  it("a running one shows as just started", () => {
    expect(adoptServedModel([], { id: "a" }, "running")[0]).toMatchObject({ uptime: "just-now" });
  });
});
