import { describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, freshPageEachTest } from "../../../tests/fakes";
import { translate } from "../../i18n/translate";
import type { AppStore } from "../../store/appState";
import { createAppStore } from "../../app/createAppStore";
import { model as modelEntry, scannedModel } from "../../app/testing";
import type { ModelEntry } from "../../domain/library/modelList";
import type { ScannedModel } from "../../api/types";
import type { CatalogEntry } from "../../domain/library/catalog";
import { snapshot } from "../../domain/hardware/testHw";
import { conversionErrorLine, conversionLine } from "../../domain/library/conversionText";
import { DownloadSampler, smoothSpeed, windowRate } from "./downloadSpeed";
import { GIB } from "../../domain/units";

const t = (id: Parameters<typeof translate>[1], v?: Parameters<typeof translate>[2]) => translate("en", id, v);
// A model of the folder, named apart from its id so the texts show which one they use.
const model = (id: string, over: Partial<ModelEntry> = {}): ModelEntry =>
  modelEntry(id, "stopped", { name: `Model ${id}`, quant: "Q4", ctx: 0, path: `/models/${id}`, format: "qbw", moe: false, ...over });
const entry = (id: string, over: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id,
  name: `Cat ${id}`,
  type: "CHAT",
  quant: "Q4",
  params: "7B",
  size: 4,
  ctx: 8192,
  publisher: "pub",
  format: "qbw",
  download: { repo: `org/${id}`, revision: "main", files: null },
  arch: { moe: false } as CatalogEntry["arch"],
  ...over,
});
const scanned = (id: string, over: Partial<ScannedModel> = {}): ScannedModel => scannedModel(id, { sizeBytes: 4 * GIB, moe: false, ...over });
const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

function rig(answers: Record<string, (args?: object) => unknown> = {}, models: ModelEntry[] = [], catalog: CatalogEntry[] = []) {
  const bridge: FakeBridge = installFakeBridge({
    scan_models: () => [],
    models_dir_free_bytes: () => 500 * GIB,
    download_model: () => null,
    download_cancel: () => null,
    convert_model: () => null,
    convert_cancel: () => null,
    ...answers,
  });
  const store: AppStore = createAppStore();
  store.setState({ models, catalog, hw: snapshot([24], 64, 8), lang: "en", engineBackend: null });
  return { store, bridge };
}
const st = (store: AppStore, id: string) => store.getState().models.find((m) => m.id === id);
const calls = (b: FakeBridge, cmd: string) => b.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

freshPageEachTest();

describe("download speed", () => {
  it("smooths and measures the window only over a long enough span of growing bytes", () => {
    expect([smoothSpeed(undefined, 5), smoothSpeed(0, 5), smoothSpeed(8, 0), smoothSpeed(8, 4)]).toEqual([5, 5, 0, 7]);
    expect(windowRate([{ t: 0, bytes: 0 }])).toBe(0);
    expect(
      windowRate([
        { t: 0, bytes: 0 },
        { t: 200, bytes: 100 },
      ]),
    ).toBe(0);
    expect(
      windowRate([
        { t: 0, bytes: 100 },
        { t: 1000, bytes: 100 },
      ]),
    ).toBe(0);
    expect(
      windowRate([
        { t: 0, bytes: 0 },
        { t: 500, bytes: 50 },
        { t: 2000, bytes: 400 },
      ]),
    ).toBe(200);
  });

  it("shows events of every 100 ms about once per 900 ms, and always the final one", () => {
    const s = new DownloadSampler();
    const shown: number[] = [];
    for (let i = 0; i <= 25; i++) {
      const u = s.record("a", i * 100, i * 4, 100);
      if (u) shown.push(i * 100);
    }
    expect(shown).toEqual([0, 900, 1800, 2500]);
    expect(s.record("a", 2550, 100, 0)).toBeNull();
  });

  it("never counts resumed bytes as speed, while the percentage starts at the resumed share", () => {
    const s = new DownloadSampler();
    const first = s.record("a", 0, 30 * GIB, 60 * GIB, 30 * GIB)!;
    expect(first).toMatchObject({ progress: 50, rate: 0 });
    const later = s.record("a", 1000, 30 * GIB + 1000, 60 * GIB, 30 * GIB)!;
    expect(later.rate).toBe(1000);
    // Samples older than the window go; the last two stay when the window empties.
    const gap = s.record("a", 20_000, 30 * GIB + 3000, 60 * GIB, 30 * GIB)!;
    expect(gap.rate).toBeCloseTo(2000 / 19, 5);
  });
});

describe("requestDownload and the download life cycle", () => {
  it("downloads a fitting model at once with the catalog's source", async () => {
    const { store, bridge } = rig({}, [], [entry("x")]);
    await store.getState().requestDownload("x");
    expect(store.getState().confirm).toBeNull();
    expect(st(store, "x")).toMatchObject({ status: "downloading", progress: 0 });
    await flush();
    expect(calls(bridge, "download_model")).toEqual([{ id: "x", repo: "org/x", revision: "main", files: null, totalBytes: 4 * GIB }]);
  });

  it.each([
    [
      "tier ram with a short disk: note, then disk warning, then the danger question",
      3 * GIB,
      { moe: true },
      40,
      `${t("download.confirm.ram")} ${t("download.confirm.disk", { need: "40.0", free: "3.0" })} ${t("download.confirm.ask")}`,
      t("download.confirm.ok"),
      "danger",
    ],
    [
      "tier ram, free space unknown (0): the note and the plain question",
      0,
      { moe: true },
      40,
      `${t("download.confirm.ram")} ${t("download.confirm.askPlain")}`,
      t("common.download"),
      "primary",
    ],
    ["dense over VRAM", 0, { moe: false }, 40, `${t("download.confirm.overVram")} ${t("download.confirm.ask")}`, t("download.confirm.ok"), "danger"],
  ])("%s", async (_name, free, arch, size, body, label, variant) => {
    const { store } = rig({ models_dir_free_bytes: () => free }, [], [entry("x", { size, arch: arch as CatalogEntry["arch"] })]);
    await store.getState().requestDownload("x");
    expect(store.getState().confirm).toMatchObject({ body, confirmLabel: label, confirmVariant: variant });
    expect(st(store, "x")).toBeUndefined();
    store.getState().confirm!.onConfirm();
    expect(st(store, "x")?.status).toBe("downloading");
  });

  it("joins the Chinese message without blanks and goes on when the free-space call fails", async () => {
    const { store } = rig(
      {
        models_dir_free_bytes: () => {
          throw "statvfs failed";
        },
      },
      [],
      [entry("x", { size: 40, arch: { moe: true } as CatalogEntry["arch"] })],
    );
    store.setState({ lang: "zh" });
    await store.getState().requestDownload("x");
    expect(store.getState().confirm?.body).toBe(translate("zh", "download.confirm.ram") + translate("zh", "download.confirm.askPlain"));
  });

  it("a rejected download_model opens the error dialog; Retry-able, and a later event changes nothing", async () => {
    const { store } = rig(
      {
        download_model: () => {
          throw "a download of this repository is already running";
        },
      },
      [],
      [entry("x")],
    );
    store.getState().downloadCatalog("x");
    await flush();
    expect(store.getState().downloadError).toEqual({ id: "x", name: "Cat x", message: "a download of this repository is already running" });
    expect(st(store, "x")).toMatchObject({ status: "available" });
    expect(st(store, "x")?.progress).toBeUndefined();
    store.getState().setDownloadProgress({ id: "x", done_bytes: 1, total_bytes: 2, resumed_bytes: 0 });
    expect(st(store, "x")?.progress).toBeUndefined();
  });

  it("fails without a download source", async () => {
    const { store, bridge } = rig({}, [model("m", { status: "available" })]);
    store.getState().downloadCatalog("m");
    expect(store.getState().downloadError?.message).toBe("no download source");
    expect(calls(bridge, "download_model")).toEqual([]);
  });

  it("progress events from the bridge update the card; done rescans into a stopped model", async () => {
    vi.useFakeTimers({ now: 0 });
    const { store, bridge } = rig({ scan_models: () => [scanned("x")] }, [], [entry("x")]);
    store.getState().downloadCatalog("x");
    store.getState().setDownloadProgress({ id: "x", done_bytes: GIB, total_bytes: 4 * GIB, resumed_bytes: 0 });
    vi.setSystemTime(1000);
    store.getState().setDownloadProgress({ id: "x", done_bytes: 2 * GIB, total_bytes: 4 * GIB, resumed_bytes: 0 });
    expect(st(store, "x")).toMatchObject({ progress: 50, dlBytes: 2 * GIB, dlTotal: 4 * GIB, dlSpeed: GIB });
    await store.getState().completeDownload({ id: "x" });
    expect(st(store, "x")).toMatchObject({ status: "stopped", path: "/models/x" });
    expect(calls(bridge, "scan_models").length).toBe(1);
  });

  it("a failed rescan after done still stops the model", async () => {
    const { store } = rig(
      {
        scan_models: () => {
          throw "io";
        },
      },
      [model("x", { status: "downloading", progress: 80 })],
    );
    await store.getState().completeDownload("x");
    expect(st(store, "x")).toMatchObject({ status: "stopped" });
    expect(st(store, "x")?.progress).toBeUndefined();
  });

  it("cancel asks first, and shows the model available even when download_cancel fails", async () => {
    const { store, bridge } = rig(
      {
        download_cancel: () => {
          throw "no such download";
        },
      },
      [model("x", { status: "downloading", progress: 40, dlBytes: 5, dlTotal: 10, dlSpeed: 3 })],
    );
    store.getState().runModelAction("x", "cancelDownload");
    expect(store.getState().confirm).toMatchObject({ title: t("download.cancelConfirm.title"), confirmLabel: t("download.cancelConfirm.confirm") });
    expect(st(store, "x")?.status).toBe("downloading");
    store.getState().confirm!.onConfirm();
    await flush();
    expect(calls(bridge, "download_cancel")).toEqual([{ id: "x" }]);
    const m = st(store, "x")!;
    expect([m.status, m.progress, m.dlBytes, m.dlTotal, m.dlSpeed]).toEqual(["available", undefined, undefined, undefined, undefined]);
  });

  it("after a reload follows a running download from its events; a download it saw end stays ended", async () => {
    const { store } = rig({ scan_models: () => [scanned("x"), scanned("disk")] }, [model("disk", { status: "stopped" })], [entry("x"), entry("y")]);
    const progress = (id: string, done: number, total = 4 * GIB) =>
      store.getState().setDownloadProgress({ id, done_bytes: done, total_bytes: total, resumed_bytes: 0 });
    // A catalog model the page shows as available: its progress makes it downloading.
    progress("x", GIB);
    expect(st(store, "x")).toMatchObject({ status: "downloading", progress: 25, dlBytes: GIB, size: 4 });
    await store.getState().completeDownload("x");
    expect(st(store, "x")?.status).toBe("stopped");
    // Events of a download the page cancelled, of one that ended, or without a total, do nothing.
    store.getState().downloadCatalog("y");
    store.getState().cancelDownload("y");
    progress("y", GIB);
    expect(st(store, "y")?.status).toBe("available");
    progress("x", GIB);
    progress("disk", GIB);
    expect([st(store, "x")?.status, st(store, "disk")?.status]).toEqual(["stopped", "stopped"]);
    progress("z", 0, 0);
    expect(st(store, "z")).toBeUndefined();
    // A new start of a cancelled id follows its events again.
    store.getState().downloadCatalog("y");
    progress("y", 2 * GIB);
    expect(st(store, "y")).toMatchObject({ status: "downloading", progress: 50 });
  });

  it("a Download the back end answers with 'already in progress' for this id keeps following it", async () => {
    const { store } = rig(
      {
        download_model: () => {
          throw "a download for x is already in progress";
        },
      },
      [],
      [entry("x"), entry("other")],
    );
    store.getState().downloadCatalog("x");
    await flush();
    expect(store.getState().downloadError).toBeNull();
    expect(st(store, "x")?.status).toBe("downloading");
    // The same text naming another id is a real refusal.
    store.getState().downloadCatalog("other");
    await flush();
    expect(store.getState().downloadError).toMatchObject({ id: "other", message: "a download for x is already in progress" });
  });

  it("resuming a paused model keeps its progress", () => {
    const { store } = rig({}, [model("x", { status: "paused", progress: 37 })], [entry("x")]);
    store.getState().runModelAction("x", "resumeDownload");
    expect(st(store, "x")).toMatchObject({ status: "downloading", progress: 37 });
  });
});

describe("conversion", () => {
  const raw = (id: string, over: Partial<ModelEntry> = {}) => model(id, { format: "safetensors", convertible: true, ...over });

  it("queues while a model runs and starts when the engine goes idle", async () => {
    const { store, bridge } = rig({}, [model("run", { status: "running" }), raw("r")]);
    store.getState().runModelAction("r", "convert");
    expect(st(store, "r")?.status).toBe("convertQueued");
    store.setState((s) => ({ models: s.models.map((m) => (m.id === "run" ? { ...m, status: "stopped" as const } : m)) }));
    expect(st(store, "r")).toMatchObject({ status: "converting", progress: 0, convertIndeterminate: true });
    await flush();
    expect(calls(bridge, "convert_model")).toEqual([{ id: "r" }]);
  });

  it("serves the convert-then-start target first and starts it when done, then the other queued model", async () => {
    const { store } = rig({ scan_models: () => ["run", "q1", "q2", "tgt"].map((id) => scanned(id)) }, [
      model("run", { status: "running" }),
      raw("q1"),
      raw("q2"),
      raw("tgt"),
    ]);
    const starts: string[] = [];
    const realStart = store.getState().startLoading;
    store.setState({
      startLoading: (id: string, ...rest: [boolean?, boolean?]) => {
        starts.push(id);
        realStart(id, ...rest);
      },
    } as never);
    store.getState().convertModel("q1");
    store.getState().convertModel("q2");
    store.setState({ pendingConvertGate: { modelId: "tgt", needGb: 10 } });
    store.getState().convertGateConvertThenStart();
    expect(store.getState().pendingConvertGate).toBeNull();
    expect(["q1", "q2", "tgt"].map((id) => st(store, id)?.status)).toEqual(["convertQueued", "convertQueued", "convertQueued"]);
    store.setState((s) => ({ models: s.models.map((m) => (m.id === "run" ? { ...m, status: "stopped" as const } : m)) }));
    expect(st(store, "tgt")?.status).toBe("converting");
    // The start is stubbed; the queue must not take q1 before it is asked.
    store.setState({
      startLoading: (id: string) => {
        starts.push(id);
        expect(st(store, "q1")?.status).toBe("convertQueued");
      },
    } as never);
    await store.getState().completeConvert({ id: "tgt" });
    expect(starts).toEqual(["tgt"]);
    // The stub started nothing, so the engine side is idle and the queue goes on at once.
    expect(st(store, "q1")?.status).toBe("converting");
    expect(st(store, "q2")?.status).toBe("convertQueued");
  });

  it("places reports on bands, throttles within a phase and clears a stall", () => {
    vi.useFakeTimers({ now: 0 });
    const { store } = rig({}, [raw("r", { fit: { resident_gb: 2, experts_gb: 16.9, expert_layer_gb: 0.5, kv_4k_gb: 0.1 } as ModelEntry["fit"] })]);
    store.getState().convertModel("r");
    const prog = (phase: string, done: number, total: number) => store.getState().setConvertProgress({ id: "r", phase, done_bytes: done, total_bytes: total });
    prog("dense", GIB, 4 * GIB);
    expect(st(store, "r")).toMatchObject({ progress: 5, convertPhase: "dense", convertIndeterminate: false });
    vi.setSystemTime(50);
    prog("dense", 4 * GIB, 4 * GIB);
    expect(st(store, "r")?.progress).toBe(5);
    prog("experts", 8.45 * GIB, 0);
    expect(st(store, "r")).toMatchObject({ progress: 58, convertTotal: 16.9 * GIB });
    expect(conversionLine(st(store, "r")!, t)).toBe("Packing experts · 8.45 / 16.9 GiB");
    store.getState().markConvertStalled({ id: "r", silent_secs: 1290 });
    expect(conversionLine(st(store, "r")!, t)).toBe(`Packing experts · ${t("convert.stalled", { min: 22 })}`);
    vi.setSystemTime(300);
    prog("finalize", 0, 0);
    const m = st(store, "r")!;
    expect([m.progress, m.convertIndeterminate, m.convertDone, m.convertStalledSecs]).toEqual([96, true, undefined, undefined]);
    expect(conversionLine(m, t)).toBe("Finalizing");
  });

  it("a failure goes to the dialog and the inline line; cancel calls convert_cancel", async () => {
    const { store, bridge } = rig(
      {
        convert_cancel: () => {
          throw "gone";
        },
      },
      [raw("r"), raw("s")],
    );
    store.getState().convertModel("r");
    store.getState().failConvert({ id: "r", message: "Traceback\n  ValueError: unsupported arch\n      ^^^^^\n   ~~~ \n" });
    expect(store.getState().convertError).toMatchObject({ id: "r", name: "Model r" });
    expect(st(store, "r")?.status).toBe("stopped");
    expect(conversionErrorLine(st(store, "r")!, t)).toBe("Last conversion failed: ValueError: unsupported arch");
    store.getState().convertModel("s");
    store.getState().cancelConvert("s");
    await flush();
    expect(calls(bridge, "convert_cancel")).toEqual([{ id: "s" }]);
    expect(st(store, "s")?.status).toBe("stopped");
  });

  it("a rejected convert_model while converting is shown as a failure", async () => {
    const { store } = rig(
      {
        convert_model: () => {
          throw "architecture cannot be converted";
        },
      },
      [raw("r")],
    );
    store.getState().convertModel("r");
    await flush();
    expect(store.getState().convertError?.message).toBe("architecture cannot be converted");
  });

  it("Don't show again suppresses the gate, saves and launches at once", () => {
    const { store } = rig({}, [raw("r")]);
    const starts: unknown[][] = [];
    const save = vi.fn();
    store.setState({
      pendingConvertGate: { modelId: "r", needGb: 10 },
      scheduleSettingsSave: save,
      startLoading: (...a: unknown[]) => starts.push(a),
    } as never);
    store.getState().convertGateSuppress();
    expect(store.getState()).toMatchObject({ convertGateSuppressed: true, pendingConvertGate: null });
    expect(save).toHaveBeenCalled();
    expect(starts).toEqual([["r", false, true]]);
  });
});

describe("import and deletion", () => {
  it("imports a chosen folder, rescans and toasts; a cancelled chooser does nothing", async () => {
    const { store, bridge } = rig({ import_model: () => "llama", scan_models: () => [scanned("llama", { imported: true })] });
    store.setState({ chooseFolder: async () => null });
    await store.getState().chooseAndImport();
    expect(calls(bridge, "import_model")).toEqual([]);
    store.setState({ chooseFolder: async () => "/data/llama" });
    await store.getState().chooseAndImport();
    expect(calls(bridge, "import_model")).toEqual([{ sourceDir: "/data/llama", name: null }]);
    expect(st(store, "llama")).toMatchObject({ imported: true });
    expect(store.getState()).toMatchObject({ importing: false, toast: "Imported llama" });
  });

  it("shows an import error verbatim and clears importing", async () => {
    const { store } = rig({
      import_model: () => {
        throw "not a loadable checkpoint";
      },
    });
    await store.getState().importDroppedDir("/tmp/x");
    expect(store.getState().errorModal).toEqual({ title: t("library.import"), message: "Import failed: not a loadable checkpoint" });
    expect(store.getState().importing).toBe(false);
  });

  it("deletes after confirmation: closes the drawer, drops the cache profile even when delete fails, rescans", async () => {
    const { store, bridge } = rig(
      {
        delete_model: () => {
          throw "permission denied";
        },
        scan_models: () => [scanned("a")],
      },
      [model("a"), model("b")],
    );
    const prof = { kvSize: 1, moeExperts: 1, swaTokens: 1, mambaSlots: 1 };
    store.setState({ detailId: "b", cacheProfiles: { a: prof, b: prof } });
    store.getState().runModelAction("b", "requestDelete");
    expect(store.getState().pendingDeleteId).toBe("b");
    await store.getState().confirmDelete();
    expect(store.getState()).toMatchObject({ pendingDeleteId: null, detailId: null, cacheProfiles: { a: prof } });
    expect(store.getState().errorModal?.message).toBe("Delete failed: permission denied");
    expect(calls(bridge, "delete_model")).toEqual([{ id: "b" }]);
    expect(store.getState().models.map((m) => m.id)).toEqual(["a"]);
  });

  it("refuses to delete the model the engine runs or loads", () => {
    const { store, bridge } = rig({}, [model("a", { status: "running" }), model("b", { status: "loading" })]);
    for (const id of ["a", "b"]) {
      store.getState().requestDelete(id);
      expect(store.getState().pendingDeleteId).toBeNull();
      expect(store.getState().errorModal?.message).toBe(t("delete.failed", { msg: t("delete.running") }));
    }
    expect(calls(bridge, "delete_model")).toEqual([]);
  });

  it("a catalog model that is not on disk opens no dialog; drag state changes only when different", () => {
    const { store } = rig({}, [], [entry("x")]);
    store.getState().requestDelete("x");
    expect(store.getState().pendingDeleteId).toBeNull();
    const seen: boolean[] = [];
    store.subscribe((s, p) => s.dragImportActive !== p.dragImportActive && seen.push(s.dragImportActive));
    store.getState().setDragImportActive(true);
    store.getState().setDragImportActive(true);
    store.getState().setDragImportActive(false);
    expect(seen).toEqual([true, false]);
  });
});
