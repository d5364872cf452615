// Persistence of the usage ledger and the accounting transactions (replay, receipt commit, stop).
// One instance per store: the timers, chains and the stop in flight belong to it, not to the module.
import type { AccountingReceipt, StopResult } from "../../api/types";
import type { UsageLedger } from "./ledger";
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";
import type { GetOptions, StatsAnswer } from "./engineApi";
import { applyAccountingReceipt, emptyLedger, foldUsageSample, parseUsage, sampleFromStats, serializeUsage } from "./ledger";

export interface AccountingApi {
  loadUsage(): Promise<string | null>;
  saveUsage(json: string): Promise<unknown>;
  accountingPending(): Promise<{ receipts: AccountingReceipt[] }>;
  accountingAck(receiptId: string): Promise<unknown>;
  engineStop(force?: boolean): Promise<StopResult>;
}

export interface AccountingContext {
  endpoint: string;
  getUsage: () => UsageLedger;
  setUsage: (l: UsageLedger) => void;
}

export interface Logger {
  warn(text: string): void;
  error(text: string, err?: unknown): void;
}

export interface AccountingDeps {
  api: AccountingApi;
  hasBackend: () => boolean;
  fetchStats: (endpoint: string, o?: GetOptions) => Promise<StatsAnswer>;
  log?: Logger;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  /** Save debounce and the stats read's timeout (default: the product's). */
  timings?: Pick<Timings, "usageSaveDebounceMs" | "engineGetTimeoutMs">;
}

export class EngineStopAccountingError extends Error {
  constructor(
    message: string,
    readonly engineStopped: boolean,
    readonly originalError: unknown = null,
  ) {
    super(message);
    this.name = "EngineStopAccountingError";
  }
}

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A back end or daemon without accounting: replay has nothing to do. */
export function isMissingAccounting(err: unknown): boolean {
  const t = text(err);
  return /daemon 404:/i.test(t) || /unknown (?:ipc )?command/i.test(t) || /command .*accounting_pending.*not found/i.test(t);
}

/**
 * Counts gathered in memory after the stored ledger could not be read, added onto the stored one
 * once it can be: every count in memory was counted after the failed read.
 */
export function mergeLedgers(stored: UsageLedger, live: UsageLedger): UsageLedger {
  const byModel = { ...stored.byModel };
  for (const [id, v] of Object.entries(live.byModel)) {
    const p = byModel[id] ?? { in: 0, out: 0 };
    byModel[id] = { in: p.in + v.in, out: p.out + v.out };
  }
  const ids = [...stored.appliedReceiptIds];
  for (const r of live.appliedReceiptIds) if (!ids.includes(r)) ids.push(r);
  const merged: UsageLedger = { byModel, cursor: live.cursor ?? stored.cursor, appliedReceiptIds: ids };
  if (live.earlier) merged.earlier = live.earlier;
  return merged;
}

/** Runs tasks strictly one after another, each after the previous settled. */
function chain() {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(task: () => Promise<T>): Promise<T> => {
    const run = tail.then(task, task);
    tail = run.catch(() => undefined);
    return run;
  };
}

export type UsageAccounting = ReturnType<typeof createUsageAccounting>;

export function createUsageAccounting(deps: AccountingDeps) {
  const log: Logger = deps.log ?? { warn: (t) => console.warn(t), error: (t, e) => console.error(t, e) };
  const t = deps.timings ?? DEFAULT_TIMINGS;
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  // "pending" until the first load settles; "failed" while the stored file could not be read,
  // in which state nothing is written over it.
  let loadState: "pending" | "ok" | "failed" = "pending";
  let saveTimer: unknown = null;
  const writes = chain();
  const transactions = chain();
  let stopInFlight: Promise<StopResult> | null = null;
  const fences = new Set<() => void>();

  const warnReceipt = (t: string) => log.warn(t);

  async function loadUsageLedger(): Promise<UsageLedger> {
    if (!deps.hasBackend()) {
      loadState = "ok";
      return emptyLedger();
    }
    try {
      const stored = await deps.api.loadUsage();
      loadState = "ok";
      return stored === null ? emptyLedger() : parseUsage(stored);
    } catch {
      log.warn("usage: load failed — starting fresh");
      loadState = "failed";
      return emptyLedger();
    }
  }

  /** Reads the stored ledger again after a failed load; merges it in or refuses to write. */
  async function ensureReadable(ctx: Pick<AccountingContext, "getUsage" | "setUsage">): Promise<void> {
    if (loadState === "ok") return;
    if (loadState === "pending") throw new Error("usage persistence is not hydrated");
    let stored: string | null;
    try {
      stored = await deps.api.loadUsage();
    } catch {
      throw new Error("usage persistence is not hydrated");
    }
    loadState = "ok";
    ctx.setUsage(mergeLedgers(stored === null ? emptyLedger() : parseUsage(stored), ctx.getUsage()));
  }

  function write(ctx: Pick<AccountingContext, "getUsage" | "setUsage">): Promise<void> {
    return writes(async () => {
      await ensureReadable(ctx);
      await deps.api.saveUsage(serializeUsage(ctx.getUsage()));
    });
  }

  function scheduleUsageSave(ctx: Pick<AccountingContext, "getUsage" | "setUsage">): void {
    if (!deps.hasBackend() || loadState === "pending" || saveTimer !== null) return;
    saveTimer = setTimer(() => {
      saveTimer = null;
      write(ctx).catch(() => log.warn("usage: persist failed"));
    }, t.usageSaveDebounceMs);
  }

  function flushUsageSave(ctx: Pick<AccountingContext, "getUsage" | "setUsage">): Promise<void> {
    if (!deps.hasBackend()) return Promise.resolve();
    if (loadState === "pending") return Promise.reject(new Error("usage persistence is not hydrated"));
    if (saveTimer !== null) {
      clearTimer(saveTimer);
      saveTimer = null;
    }
    return write(ctx);
  }

  async function acknowledge(ctx: AccountingContext, ids: string[]): Promise<void> {
    for (const id of ids) {
      if (!ctx.getUsage().appliedReceiptIds.includes(id)) {
        log.error("usage: invalid accounting receipt retained without ACK");
        continue;
      }
      try {
        await deps.api.accountingAck(id);
      } catch {
        log.warn("usage: accounting receipt ACK failed");
      }
    }
  }

  function fold(ctx: AccountingContext, receipt: AccountingReceipt): void {
    const before = ctx.getUsage();
    const after = applyAccountingReceipt(before, receipt, warnReceipt);
    if (after !== before) ctx.setUsage(after);
  }

  async function replayCore(ctx: AccountingContext): Promise<void> {
    if (!deps.hasBackend()) return;
    let receipts: AccountingReceipt[];
    try {
      receipts = (await deps.api.accountingPending())?.receipts ?? [];
    } catch (err) {
      if (isMissingAccounting(err)) return;
      throw err;
    }
    for (const r of receipts) fold(ctx, r);
    if (receipts.length === 0) return;
    await flushUsageSave(ctx);
    await acknowledge(
      ctx,
      receipts.map((r) => (typeof r.receiptId === "string" ? r.receiptId.trim() : "")).filter((id) => id !== ""),
    );
  }

  const replayPendingReceipts = (ctx: AccountingContext) => transactions(() => replayCore(ctx));

  const commitAccountingReceipt = (ctx: AccountingContext, receipt: AccountingReceipt) =>
    transactions(async () => {
      fold(ctx, receipt);
      const id = typeof receipt.receiptId === "string" ? receipt.receiptId.trim() : "";
      if (!ctx.getUsage().appliedReceiptIds.includes(id)) {
        log.error("usage: invalid accounting receipt retained without ACK");
        return;
      }
      await flushUsageSave(ctx);
      await acknowledge(ctx, [id]);
    });

  const fenceLiveStats = () => {
    for (const f of [...fences]) f();
  };

  function stopEngineWithAccounting(ctx: AccountingContext, force: boolean): Promise<StopResult> {
    if (stopInFlight) return stopInFlight;
    fenceLiveStats();
    const run = transactions(async () => {
      await replayCore(ctx);
      try {
        const stats = await deps.fetchStats(ctx.endpoint, { timeoutMs: t.engineGetTimeoutMs });
        const before = ctx.getUsage();
        const after = foldUsageSample(before, sampleFromStats(stats));
        if (after !== before) ctx.setUsage(after);
      } catch {
        // the engine may already be gone; the receipt carries its totals
      }
      let res: StopResult;
      try {
        res = await deps.api.engineStop(force);
      } catch (err) {
        try {
          await flushUsageSave(ctx);
        } catch {
          log.warn("usage: fallback snapshot persist also failed");
        }
        throw new EngineStopAccountingError(`engine stop failed before shutdown: ${text(err)}`, false, err);
      }
      if (!res.stopped && !res.already) throw new EngineStopAccountingError("engine refused to stop", false);
      fenceLiveStats();
      if (res.accounting) fold(ctx, res.accounting);
      try {
        await flushUsageSave(ctx);
      } catch (err) {
        throw new EngineStopAccountingError(`engine stopped but final usage persistence failed: ${text(err)}`, true, err);
      }
      const id = res.accounting && typeof res.accounting.receiptId === "string" ? res.accounting.receiptId.trim() : "";
      if (id !== "") await acknowledge(ctx, [id]);
      return res;
    });
    stopInFlight = run;
    const forget = () => {
      if (stopInFlight === run) stopInFlight = null;
    };
    run.then(forget, forget);
    return run;
  }

  /** Registers the fence a stop uses to detach the live statistics; answers the undo. */
  function registerStatsFence(fence: () => void): () => void {
    fences.add(fence);
    return () => fences.delete(fence);
  }

  return {
    loadUsageLedger,
    scheduleUsageSave,
    flushUsageSave,
    replayPendingReceipts,
    commitAccountingReceipt,
    stopEngineWithAccounting,
    registerStatsFence,
    fenceLiveStats,
    isHydrated: () => loadState !== "pending",
  };
}
