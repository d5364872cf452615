// The usage ledger: token totals per model, folded from cumulative engine samples and receipts.
import type { AccountingReceipt } from "../../api/types";

import type { StatsAnswer } from "./engineApi";

export interface UsageCursor {
  modelId: string;
  instanceId: string | null;
  in: number;
  out: number;
  uptimeS: number;
}

export interface UsageLedger {
  byModel: Record<string, { in: number; out: number }>;
  cursor: UsageCursor | null;
  appliedReceiptIds: string[];
  /**
   * Where counting stood for the instances seen before the cursor's, newest first (memory only,
   * never stored): a late sample or receipt of one of them counts only beyond it.
   */
  earlier?: UsageCursor[];
}

/** How many earlier instances the ledger remembers. */
export const EARLIER_INSTANCES = 8;

export const USAGE_VERSION = 2;

export const emptyLedger = (): UsageLedger => ({ byModel: {}, cursor: null, appliedReceiptIds: [] });

export const isCount = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

export interface UsageSample {
  modelId: string;
  instanceId: string | null;
  inTotal: unknown;
  outTotal: unknown;
  uptimeS: number;
}

export function sampleFromStats(s: StatsAnswer): UsageSample {
  return {
    modelId: s.model?.id ?? "",
    instanceId: s.instance_id ?? null,
    inTotal: s.requests?.prompt_tokens_total ?? NaN,
    outTotal: s.requests?.completion_tokens_total ?? NaN,
    uptimeS: s.uptime_s ?? 0,
  };
}

const sameCursor = (a: UsageCursor | null, b: UsageCursor) =>
  a !== null && a.modelId === b.modelId && a.instanceId === b.instanceId && a.in === b.in && a.out === b.out && a.uptimeS === b.uptimeS;

/** The earlier instances with `cursor` in front and `instance`'s own entry taken out. */
function remember(earlier: UsageCursor[] | undefined, cursor: UsageCursor | null, instance: string): UsageCursor[] {
  const rest = (earlier ?? []).filter((e) => e.instanceId !== instance && e.instanceId !== cursor?.instanceId);
  return (cursor && cursor.instanceId !== null && cursor.instanceId !== instance ? [cursor, ...rest] : rest).slice(0, EARLIER_INSTANCES);
}

function addCounts(ledger: UsageLedger, modelId: string, dIn: number, dOut: number): UsageLedger["byModel"] {
  if (dIn <= 0 && dOut <= 0) return ledger.byModel;
  const prev = ledger.byModel[modelId] ?? { in: 0, out: 0 };
  return { ...ledger.byModel, [modelId]: { in: prev.in + Math.max(0, dIn), out: prev.out + Math.max(0, dOut) } };
}

/** Folds one cumulative sample of a running engine. */
export const foldUsageSample = (ledger: UsageLedger, sample: UsageSample): UsageLedger => foldTotals(ledger, sample, false);

/**
 * `final` marks a receipt's totals: the instance has ended, so an instance other than the
 * cursor's does not take the cursor (a late receipt of an older run must not make the newer
 * run's next sample or receipt count in full again).
 */
function foldTotals(ledger: UsageLedger, sample: UsageSample, final: boolean): UsageLedger {
  const { modelId, inTotal, outTotal } = sample;
  if (!modelId || !isCount(inTotal) || !isCount(outTotal)) return ledger;
  const instance = sample.instanceId?.trim() ? sample.instanceId.trim() : null;
  const uptimeS = isCount(sample.uptimeS) ? sample.uptimeS : 0;
  const c = ledger.cursor;
  const cursor: UsageCursor = { modelId, instanceId: instance, in: inTotal, out: outTotal, uptimeS };
  // An instance seen before the cursor's: counted beyond where it stood, the cursor left alone.
  const seen = instance !== null && c?.instanceId !== instance ? ledger.earlier?.find((e) => e.instanceId === instance) : undefined;
  if (seen || (final && instance !== null && c !== null && c.instanceId !== null && c.instanceId !== instance)) {
    if (seen && (seen.modelId !== modelId || inTotal < seen.in || outTotal < seen.out)) return ledger;
    if (seen && sameCursor(seen, cursor)) return ledger;
    const dIn = seen ? inTotal - seen.in : inTotal;
    const dOut = seen ? outTotal - seen.out : outTotal;
    const rest = (ledger.earlier ?? []).filter((e) => e.instanceId !== instance);
    return { ...ledger, byModel: addCounts(ledger, modelId, dIn, dOut), earlier: [cursor, ...rest].slice(0, EARLIER_INSTANCES) };
  }
  let continues: boolean;
  if (c && c.instanceId !== null && instance !== null) {
    if (c.instanceId === instance) {
      if (c.modelId !== modelId || inTotal < c.in || outTotal < c.out) return ledger;
      continues = true;
    } else continues = false;
  } else if (c && c.instanceId !== null && instance === null) {
    continues = false;
  } else {
    continues = c !== null && c.modelId === modelId && c.uptimeS <= uptimeS && c.in <= inTotal && c.out <= outTotal;
  }
  const dIn = continues && c ? inTotal - c.in : inTotal;
  const dOut = continues && c ? outTotal - c.out : outTotal;
  if (dIn <= 0 && dOut <= 0 && sameCursor(c, cursor)) return ledger;
  const moved: UsageLedger = { ...ledger, byModel: addCounts(ledger, modelId, dIn, dOut), cursor };
  if (instance !== null && c?.instanceId !== instance) {
    const earlier = remember(ledger.earlier, c, instance);
    if (earlier.length > 0) moved.earlier = earlier;
    else delete moved.earlier;
  }
  return moved;
}

export type ReceiptLogger = (text: string) => void;

export function applyAccountingReceipt(ledger: UsageLedger, receipt: AccountingReceipt, warn: ReceiptLogger = (t) => console.warn(t)): UsageLedger {
  const id = typeof receipt.receiptId === "string" ? receipt.receiptId.trim() : "";
  if (id === "" || ledger.appliedReceiptIds.includes(id) || !receipt.modelId) return ledger;
  const p = receipt.promptTokensTotal;
  const c = receipt.completionTokensTotal;
  if (p === undefined || p === null || c === undefined || c === null) {
    warn("usage: degraded accounting receipt has unknown token totals");
    return { ...ledger, appliedReceiptIds: [...ledger.appliedReceiptIds, id] };
  }
  if (!isCount(p) || !isCount(c)) return ledger;
  const folded = foldTotals(
    ledger,
    {
      modelId: receipt.modelId,
      instanceId: receipt.instanceId ?? null,
      inTotal: p,
      outTotal: c,
      uptimeS: isCount(receipt.uptimeS) ? receipt.uptimeS : 0,
    },
    true,
  );
  return { ...folded, appliedReceiptIds: [...folded.appliedReceiptIds, id] };
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

export function parseUsage(text: string): UsageLedger {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return emptyLedger();
  }
  if (!isObj(doc)) return emptyLedger();
  const byModel: UsageLedger["byModel"] = {};
  if (isObj(doc.models)) {
    for (const [id, v] of Object.entries(doc.models)) {
      if (isObj(v) && isCount(v.in) && isCount(v.out)) byModel[id] = { in: v.in, out: v.out };
    }
  }
  let cursor: UsageCursor | null = null;
  const c = doc.cursor;
  if (isObj(c) && typeof c.modelId === "string" && isCount(c.in) && isCount(c.out) && isCount(c.uptimeS)) {
    cursor = {
      modelId: c.modelId,
      instanceId: typeof c.instanceId === "string" && c.instanceId !== "" ? c.instanceId : null,
      in: c.in,
      out: c.out,
      uptimeS: c.uptimeS,
    };
  }
  const ids: string[] = [];
  if (Array.isArray(doc.appliedReceiptIds)) {
    for (const r of doc.appliedReceiptIds) if (typeof r === "string" && r !== "" && !ids.includes(r)) ids.push(r);
  }
  return { byModel, cursor, appliedReceiptIds: ids };
}

export function serializeUsage(l: UsageLedger): string {
  return JSON.stringify({ version: USAGE_VERSION, cursor: l.cursor, models: l.byModel, appliedReceiptIds: l.appliedReceiptIds }, null, 2);
}
