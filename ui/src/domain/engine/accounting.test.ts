// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountingReceipt, StopResult } from "../../api/types";
import type { UsageLedger } from "./ledger";
import { createUsageAccounting, EngineStopAccountingError, isMissingAccounting, type AccountingApi } from "./accounting";
import { DEFAULT_TIMINGS } from "../../timings/timings";
import type { StatsAnswer } from "./engineApi";
import { emptyLedger, parseUsage, serializeUsage } from "./ledger";

const receipt = (id: string, p: number | null, c: number | null, instanceId = "A"): AccountingReceipt => ({
  receiptId: id,
  modelId: "M",
  instanceId,
  promptTokensTotal: p,
  completionTokensTotal: c,
  uptimeS: 50,
});
const stats = (p: number, c: number, instance = "A"): StatsAnswer => ({
  model: { id: "M" },
  instance_id: instance,
  uptime_s: 40,
  requests: { prompt_tokens_total: p, completion_tokens_total: c },
});

/** A back end that keeps usage.json and the daemon's pending receipts in memory. */
function fakeBackend(file: string | null = null) {
  const state = {
    file,
    pending: [] as AccountingReceipt[],
    acked: [] as string[],
    saves: 0,
    loadFails: 0,
    saveFails: 0,
    pendingError: null as string | null,
    stop: (): Promise<StopResult> => Promise.resolve({ stopped: true, already: false, accounting: null }),
  };
  const api: AccountingApi = {
    loadUsage: vi.fn(async () => {
      if (state.loadFails > 0) {
        state.loadFails--;
        throw new Error("failed to read usage.json: permission denied");
      }
      return state.file;
    }),
    saveUsage: vi.fn(async (json: string) => {
      if (state.saveFails > 0) {
        state.saveFails--;
        throw new Error("disk full");
      }
      state.saves++;
      state.file = json;
    }),
    accountingPending: vi.fn(async () => {
      if (state.pendingError) throw new Error(state.pendingError);
      return { receipts: state.pending.filter((r) => !state.acked.includes(r.receiptId)) };
    }),
    accountingAck: vi.fn(async (id: string) => {
      state.acked.push(id);
      return null;
    }),
    engineStop: vi.fn(() => state.stop()),
  };
  return { state, api };
}

function setup(file: string | null = null, statsAnswer: () => Promise<StatsAnswer> = () => Promise.reject(new Error("down"))) {
  const b = fakeBackend(file);
  const log = { warn: vi.fn(), error: vi.fn() };
  const acc = createUsageAccounting({ api: b.api, hasBackend: () => true, fetchStats: statsAnswer, log });
  let usage: UsageLedger = emptyLedger();
  const ctx = { endpoint: "http://127.0.0.1:1919", getUsage: () => usage, setUsage: (l: UsageLedger) => (usage = l) };
  const load = async () => {
    usage = await acc.loadUsageLedger();
  };
  return { ...b, log, acc, ctx, load, usage: () => usage, stored: () => (b.state.file ? parseUsage(b.state.file) : null) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("ledger persistence", () => {
  it("debounces saves by 15 s without resetting, and flushes at once", async () => {
    const t = setup();
    await t.load();
    t.ctx.setUsage({ ...emptyLedger(), byModel: { M: { in: 1, out: 1 } } });
    t.acc.scheduleUsageSave(t.ctx);
    await vi.advanceTimersByTimeAsync(10_000);
    t.acc.scheduleUsageSave(t.ctx);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.usageSaveDebounceMs - 10_000);
    expect(t.state.saves).toBe(1);
    t.acc.scheduleUsageSave(t.ctx);
    await t.acc.flushUsageSave(t.ctx);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.usageSaveDebounceMs);
    expect(t.state.saves).toBe(2);
  });

  it("refuses to flush before the ledger was loaded", async () => {
    const t = setup();
    await expect(t.acc.flushUsageSave(t.ctx)).rejects.toThrow("usage persistence is not hydrated");
    t.acc.scheduleUsageSave(t.ctx);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.usageSaveDebounceMs);
    expect(t.state.saves).toBe(0);
  });

  it("never writes an empty ledger over a file it could not read; merges once the read works", async () => {
    const stored = serializeUsage({ byModel: { Old: { in: 500, out: 50 } }, cursor: null, appliedReceiptIds: ["old"] });
    const t = setup(stored);
    t.state.loadFails = 2;
    await t.load();
    expect(t.log.warn).toHaveBeenCalledWith("usage: load failed — starting fresh");
    t.ctx.setUsage({ ...t.usage(), byModel: { M: { in: 10, out: 1 } } });
    // The retry before the write fails too: the file stays as it was.
    await expect(t.acc.flushUsageSave(t.ctx)).rejects.toThrow("usage persistence is not hydrated");
    expect(t.state.file).toBe(stored);
    await t.acc.flushUsageSave(t.ctx);
    expect(t.stored()).toEqual({ byModel: { Old: { in: 500, out: 50 }, M: { in: 10, out: 1 } }, cursor: null, appliedReceiptIds: ["old"] });
    expect(t.usage().byModel.Old).toEqual({ in: 500, out: 50 });
  });

  it("a debounced save that fails only warns", async () => {
    const t = setup();
    await t.load();
    t.state.saveFails = 1;
    t.acc.scheduleUsageSave(t.ctx);
    await vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.usageSaveDebounceMs);
    expect(t.log.warn).toHaveBeenCalledWith("usage: persist failed");
  });
});

describe("replay and commit", () => {
  it("folds pending receipts, saves, then acknowledges; a second replay counts nothing", async () => {
    const t = setup();
    await t.load();
    t.state.pending = [receipt("r1", 100, 10), receipt("r2", 20, 5, "B")];
    await t.acc.replayPendingReceipts(t.ctx);
    expect(t.stored()?.byModel.M).toEqual({ in: 120, out: 15 });
    expect(t.state.acked).toEqual(["r1", "r2"]);
    expect((t.api.saveUsage as ReturnType<typeof vi.fn>).mock.invocationCallOrder[0]).toBeLessThan(
      (t.api.accountingAck as ReturnType<typeof vi.fn>).mock.invocationCallOrder[0],
    );
    t.state.acked = [];
    await t.acc.replayPendingReceipts(t.ctx);
    expect(t.stored()?.byModel.M).toEqual({ in: 120, out: 15 });
  });

  it("does not acknowledge a receipt it could not apply, nor one whose save failed", async () => {
    const t = setup();
    await t.load();
    t.state.pending = [{ ...receipt("bad", 1, 1), promptTokensTotal: 1.5 }];
    await t.acc.replayPendingReceipts(t.ctx);
    expect(t.state.acked).toEqual([]);
    expect(t.log.error).toHaveBeenCalledWith("usage: invalid accounting receipt retained without ACK");
    t.state.pending = [receipt("r1", 100, 10)];
    t.state.saveFails = 1;
    await expect(t.acc.replayPendingReceipts(t.ctx)).rejects.toThrow("disk full");
    expect(t.state.acked).toEqual([]);
  });

  it.each([
    ["Command accounting_pending not found", true],
    ["daemon 404: not found", true],
    ["unknown ipc command accounting_pending", true],
    ["Unknown command", true],
    ["daemon-unreachable: http://127.0.0.1:19000 (refused)", false],
  ])("accounting_pending failing with %j is ignored: %s", async (text, ignored) => {
    expect(isMissingAccounting(new Error(text))).toBe(ignored);
    const t = setup();
    await t.load();
    t.state.pendingError = text;
    const run = t.acc.replayPendingReceipts(t.ctx);
    if (ignored) await expect(run).resolves.toBeUndefined();
    else await expect(run).rejects.toThrow(text);
  });

  it("commits a live receipt once and acknowledges a degraded one", async () => {
    const t = setup();
    await t.load();
    await t.acc.commitAccountingReceipt(t.ctx, receipt("r1", 30, 3));
    await t.acc.commitAccountingReceipt(t.ctx, receipt("r1", 30, 3));
    await t.acc.commitAccountingReceipt(t.ctx, receipt("deg", null, null));
    expect(t.stored()).toMatchObject({ byModel: { M: { in: 30, out: 3 } }, appliedReceiptIds: ["r1", "deg"] });
    expect(t.state.acked).toEqual(["r1", "r1", "deg"]);
  });

  it("replays nothing without a back end", async () => {
    const b = fakeBackend();
    const acc = createUsageAccounting({ api: b.api, hasBackend: () => false, fetchStats: () => Promise.reject(new Error("x")) });
    await acc.replayPendingReceipts({ endpoint: "", getUsage: emptyLedger, setUsage: () => {} });
    expect(b.api.accountingPending).not.toHaveBeenCalled();
  });
});

describe("stop transaction", () => {
  it("seals the final sample and the receipt exactly once, then acknowledges", async () => {
    const t = setup(null, async () => stats(150, 30));
    await t.load();
    const fence = vi.fn();
    t.acc.registerStatsFence(fence);
    t.ctx.setUsage({ byModel: { M: { in: 100, out: 10 } }, cursor: { modelId: "M", instanceId: "A", in: 100, out: 10, uptimeS: 30 }, appliedReceiptIds: [] });
    t.state.stop = async () => ({ stopped: true, already: false, accounting: receipt("final", 160, 35) });
    const res = await t.acc.stopEngineWithAccounting(t.ctx, false);
    expect(res.stopped).toBe(true);
    expect(t.stored()).toMatchObject({ byModel: { M: { in: 160, out: 35 } }, appliedReceiptIds: ["final"] });
    expect(t.state.acked).toEqual(["final"]);
    expect(fence).toHaveBeenCalledTimes(2);
    // The receipt is still pending at the daemon until acked; replaying it again adds nothing.
    t.state.pending = [receipt("final", 160, 35)];
    t.state.acked = [];
    await t.acc.replayPendingReceipts(t.ctx);
    expect(t.stored()?.byModel.M).toEqual({ in: 160, out: 35 });
  });

  it("two quick stop requests share one transaction", async () => {
    const t = setup();
    await t.load();
    let finish!: (r: StopResult) => void;
    t.state.stop = () => new Promise((ok) => (finish = ok));
    const a = t.acc.stopEngineWithAccounting(t.ctx, false);
    const b = t.acc.stopEngineWithAccounting(t.ctx, true);
    expect(b).toBe(a);
    await vi.advanceTimersByTimeAsync(0);
    finish({ stopped: true, already: false, accounting: null });
    await expect(b).resolves.toMatchObject({ stopped: true });
    expect(t.api.engineStop).toHaveBeenCalledTimes(1);
    t.state.stop = async () => ({ stopped: false, already: true, accounting: null });
    const c = t.acc.stopEngineWithAccounting(t.ctx, false);
    expect(c).not.toBe(a);
    await c;
  });

  it.each([
    ["the stop fails", () => Promise.reject(new Error("daemon 500: busy")), "engine stop failed before shutdown: daemon 500: busy", false],
    ["the engine refuses", () => Promise.resolve({ stopped: false, already: false, accounting: null }), "engine refused to stop", false],
  ])("%s: EngineStopAccountingError, engine still running", async (_n, stop, message, stopped) => {
    const t = setup();
    await t.load();
    t.state.stop = stop as () => Promise<StopResult>;
    const err = await t.acc.stopEngineWithAccounting(t.ctx, false).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(EngineStopAccountingError);
    expect(err).toMatchObject({ name: "EngineStopAccountingError", message, engineStopped: stopped });
  });

  it("an engine that stopped but whose ledger could not be saved reports engineStopped and keeps the receipt pending", async () => {
    const t = setup();
    await t.load();
    t.state.stop = async () => ({ stopped: true, already: false, accounting: receipt("final", 10, 1) });
    t.state.saveFails = 1;
    const err = await t.acc.stopEngineWithAccounting(t.ctx, false).catch((e: unknown) => e);
    expect(err).toMatchObject({ message: "engine stopped but final usage persistence failed: disk full", engineStopped: true });
    expect(t.state.acked).toEqual([]);
  });

  it("a failing replay ends the stop before anything is stopped; missing accounting lets it go on", async () => {
    const t = setup();
    await t.load();
    t.state.pendingError = "daemon-unreachable: x";
    await expect(t.acc.stopEngineWithAccounting(t.ctx, false)).rejects.toThrow("daemon-unreachable");
    expect(t.api.engineStop).not.toHaveBeenCalled();
    t.state.pendingError = "unknown command accounting_pending";
    await expect(t.acc.stopEngineWithAccounting(t.ctx, false)).resolves.toMatchObject({ stopped: true });
  });
});
