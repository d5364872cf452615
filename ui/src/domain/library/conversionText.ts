// The conversion progress bands and the texts of a converting or failed conversion.
import { gibFigure } from "./format";
import type { ModelEntry } from "./modelList";
import type { Translate } from "../../i18n/translate";
import { GIB } from "../units";

export const FINALIZE_PCT = 96;

export interface ConvertFields {
  progress: number;
  convertPhase: string;
  convertDone?: number;
  convertTotal?: number;
  convertIndeterminate: boolean;
}

/** A progress report placed on its band: dense 0-20 %, anything else 20-95 %, finalize 96 %. */
export function convertBand(m: Pick<ModelEntry, "fit">, phase: string, done: number, total: number): ConvertFields {
  if (phase === "finalize") return { progress: FINALIZE_PCT, convertPhase: phase, convertIndeterminate: true };
  const [start, width] = phase === "dense" ? [0, 20] : [20, 75];
  const footprint = phase === "dense" ? m.fit?.resident_gb : m.fit?.experts_gb;
  const phaseTotal = total > 0 ? total : (footprint ?? 0) * GIB;
  if (phaseTotal > 0) {
    const frac = Math.min(1, Math.max(0, done / phaseTotal));
    return { progress: Math.round(start + width * frac), convertPhase: phase, convertDone: done, convertTotal: phaseTotal, convertIndeterminate: false };
  }
  return { progress: start, convertPhase: phase, convertIndeterminate: true };
}

const PHASE_TEXT = { dense: "convert.phase.dense", experts: "convert.phase.experts", finalize: "convert.phase.finalize" } as const;

export function conversionLine(m: ModelEntry, t: Translate): string {
  const phase = m.convertPhase;
  const label = t(phase && phase in PHASE_TEXT ? PHASE_TEXT[phase as keyof typeof PHASE_TEXT] : "convert.phase.starting");
  const stalled = m.convertStalledSecs ?? 0;
  if (stalled > 0) return `${label} · ${t("convert.stalled", { min: Math.max(1, Math.round(stalled / 60)) })}`;
  if ((phase === "dense" || phase === "experts") && m.convertDone !== undefined && m.convertTotal !== undefined && m.convertTotal > 0) {
    return `${label} · ${gibFigure(m.convertDone / GIB)} / ${gibFigure(m.convertTotal / GIB)} GiB`;
  }
  return label;
}

/** The last meaningful line of a failure: caret and tilde underlines of a trace are skipped. */
export function conversionErrorLine(m: Pick<ModelEntry, "convertError">, t: Translate): string | null {
  if (!m.convertError) return null;
  const lines = m.convertError.split(/\r?\n/).map((l) => l.trim());
  for (let i = lines.length - 1; i >= 0; i--) {
    if (/[^\s^~]/.test(lines[i])) return t("convert.inlineErr", { msg: lines[i].slice(0, 120) });
  }
  return null;
}
