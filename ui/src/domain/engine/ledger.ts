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
}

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

export function foldUsageSample(ledger: UsageLedger, sample: UsageSample): UsageLedger {
  const { modelId, inTotal, outTotal } = sample;
  if (!modelId || !isCount(inTotal) || !isCount(outTotal)) return ledger;
  const instance = sample.instanceId?.trim() ? sample.instanceId.trim() : null;
  const uptimeS = isCount(sample.uptimeS) ? sample.uptimeS : 0;
  const c = ledger.cursor;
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
  const cursor: UsageCursor = { modelId, instanceId: instance, in: inTotal, out: outTotal, uptimeS };
  if (dIn <= 0 && dOut <= 0) {
    if (sameCursor(c, cursor)) return ledger;
    return { ...ledger, cursor };
  }
  const prev = ledger.byModel[modelId] ?? { in: 0, out: 0 };
  return {
    ...ledger,
    byModel: { ...ledger.byModel, [modelId]: { in: prev.in + Math.max(0, dIn), out: prev.out + Math.max(0, dOut) } },
    cursor,
  };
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
  const folded = foldUsageSample(ledger, {
    modelId: receipt.modelId,
    instanceId: receipt.instanceId ?? null,
    inTotal: p,
    outTotal: c,
    uptimeS: isCount(receipt.uptimeS) ? receipt.uptimeS : 0,
  });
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
