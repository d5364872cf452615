// What the tokens served locally would have cost at a hosted API, per model family.
import type { UsageLedger } from "./ledger";
import { familyBaseName, familyPriceKey } from "../library/catalog";

export interface PriceRow {
  input: number;
  output: number;
  vendor: string;
}

/** US dollars per million tokens. */
export const referencePrices: Record<string, PriceRow> = {
  "qwen3.6-35b-a3b": { input: 0.248, output: 1.485, vendor: "Alibaba 通义千问" },
  "qwen3.6-27b": { input: 0.412564, output: 2.475384, vendor: "Alibaba 通义千问" },
  "qwen3.8-27b": { input: 0.412564, output: 2.475384, vendor: "Alibaba 通义千问" },
  "qwen3.8-flash-next": { input: 0.113, output: 0.382, vendor: "Alibaba 通义千问" },
  "deepseek-v4-flash": { input: 0.14, output: 0.28, vendor: "DeepSeek" },
  "glm-5.3-flash": { input: 0.15, output: 0.5, vendor: "Zhipu AI 智谱" },
  "glm-5.2": { input: 1.4, output: 4.4, vendor: "Zhipu AI 智谱" },
  "glm-4.7": { input: 0.6, output: 2.2, vendor: "Zhipu AI 智谱" },
  "minimax-m2.7": { input: 0.3, output: 1.2, vendor: "MiniMax" },
  "gemma-4-26b-a4b": { input: 0.15, output: 0.6, vendor: "Google" },
  "gpt-oss-120b": { input: 0.09, output: 0.36, vendor: "Google Cloud" },
  "gpt-oss-20b": { input: 0.07, output: 0.25, vendor: "Google Cloud" },
};

export function countText(n: number): string {
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1) + "M";
  if (n >= 1_000) return (n / 1_000).toFixed(1) + "K";
  return String(Math.round(n));
}

export function moneyText(usd: number): string {
  if (usd > 0 && usd < 0.01) return "$0.01";
  return "$" + usd.toFixed(2);
}

const costOf = (modelId: string, inTok: number, outTok: number): { usd: number; priced: boolean } => {
  const p = referencePrices[familyPriceKey(modelId)];
  if (!p) return { usd: 0, priced: false };
  return { usd: (inTok * p.input + outTok * p.output) / 1_000_000, priced: true };
};

export interface SavingsRow {
  id: string;
  model: { id: string; name: string };
  name: string;
  inStr: string;
  outStr: string;
  usd: number;
  usdStr: string;
  priced: boolean;
}

export interface SavingsView {
  totalUsd: number;
  totalStr: string;
  totalInStr: string;
  totalOutStr: string;
  totalTokStr: string;
  launchStr: string;
  launchName: string;
  launchInStr: string;
  launchOutStr: string;
  rows: SavingsRow[];
}

export function buildSavingsView(usage: UsageLedger): SavingsView {
  const groups = new Map<string, { rawId: string; in: number; out: number }>();
  for (const [id, v] of Object.entries(usage.byModel)) {
    if (v.in <= 0 && v.out <= 0) continue;
    const key = familyPriceKey(id);
    const g = groups.get(key);
    if (g) {
      g.in += v.in;
      g.out += v.out;
    } else groups.set(key, { rawId: id, in: v.in, out: v.out });
  }
  let totalUsd = 0;
  let totalIn = 0;
  let totalOut = 0;
  const rows: SavingsRow[] = [];
  for (const [key, g] of groups) {
    const { usd, priced } = costOf(g.rawId, g.in, g.out);
    totalUsd += usd;
    totalIn += g.in;
    totalOut += g.out;
    const name = familyBaseName(g.rawId);
    rows.push({
      id: key,
      model: { id: g.rawId, name },
      name,
      inStr: countText(g.in),
      outStr: countText(g.out),
      usd,
      usdStr: moneyText(usd),
      priced,
    });
  }
  // Array.prototype.sort is stable: rows of equal cost keep the ledger's order.
  rows.sort((a, b) => b.usd - a.usd);
  const c = usage.cursor;
  const launch = c ? costOf(c.modelId, c.in, c.out).usd : 0;
  return {
    totalUsd,
    totalStr: moneyText(totalUsd),
    totalInStr: countText(totalIn),
    totalOutStr: countText(totalOut),
    totalTokStr: countText(totalIn + totalOut),
    launchStr: moneyText(launch),
    launchName: c ? familyBaseName(c.modelId) : "",
    launchInStr: countText(c ? c.in : 0),
    launchOutStr: countText(c ? c.out : 0),
    rows,
  };
}

/** Popover placement under the chip, kept inside the window, with its arrow on the chip's centre. */
export const POPOVER_WIDTH = 420;
export function popoverPlacement(chip: { left: number; right: number; bottom: number }, innerWidth: number) {
  const left = Math.min(Math.max(chip.right - POPOVER_WIDTH, 8), innerWidth - 428);
  const centre = (chip.left + chip.right) / 2;
  const arrowLeft = Math.min(Math.max(centre - left - 5.5, 14), 396);
  return { top: chip.bottom + 8, left, arrowLeft };
}
