// What the Logs page shows and copies: tones, the copy formats, the selection model.
import type { Translate } from "../../i18n/translate";
import type { ApiLogRow } from "../../domain/engine/types";
import type { Tone } from "../../theme/tone";
import { formatServerLogLine } from "../../domain/engine/serverLog";

export function statusTone(status: number): Tone {
  if (status >= 500) return "danger";
  if (status >= 400) return "warn";
  return "success";
}

export function levelTone(level: string): Tone | "muted" {
  if (level === "ERROR") return "danger";
  if (level === "WARN") return "warn";
  if (level === "DEBUG") return "muted";
  if (level === "ACCESS") return "success";
  return "info";
}

/** "time  status  method path  model  dur  detail" */
export const apiLogLine = (r: ApiLogRow) => `${r.time}  ${r.status}  ${r.method} ${r.path}  ${r.model}  ${r.dur}  ${r.detail}`;
export const serverLogLine = formatServerLogLine;

/** The detail dialog's time: the first 19 characters with the date and time apart. */
export const detailTime = (ts: string | undefined) => (ts ?? "").slice(0, 19).replace("T", " ");

/** The detail dialog's table: label and value per line, unknown values as "—". */
export function detailRows(r: ApiLogRow, t: Translate): [label: string, value: string][] {
  const hasTok = r.promptTokens !== undefined || r.completionTokens !== undefined;
  const tokens = hasTok ? `↑${r.promptTokens ?? 0}  ↓${r.completionTokens ?? 0}` : "—";
  const stream = r.stream === undefined ? "—" : t(r.stream ? "logs.detail.yes" : "logs.detail.no");
  return [
    [t("logs.col.time"), detailTime(r.ts) || r.time],
    [t("logs.detail.endpoint"), `${r.method} ${r.path}`],
    [t("logs.col.status"), String(r.status)],
    [t("logs.col.model"), r.model],
    [t("logs.col.dur"), r.dur],
    [t("logs.detail.tokens"), tokens],
    [t("logs.detail.stream"), stream],
  ];
}

/** What the detail dialog's Copy writes: "label: value" lines, then the error when there is one. */
export function detailCopyText(r: ApiLogRow, t: Translate): string {
  const lines = detailRows(r, t).map(([label, value]) => `${label}: ${value}`);
  if (r.error) lines.push(`${t("logs.detail.error")}: ${r.error}`);
  return lines.join("\n");
}

/** Whether the floating "Jump to bottom" shows for a scroll area of these measures. */
export function showJump(scrollHeight: number, clientHeight: number, scrollTop: number): boolean {
  const scrollable = scrollHeight - clientHeight;
  return scrollable > 40 && scrollable - scrollTop > 80;
}

/** A selection of row indexes with the anchor a Shift-click extends from. */
export interface Selection {
  anchor: number | null;
  picked: ReadonlySet<number>;
}
export const emptySelection = (): Selection => ({ anchor: null, picked: new Set() });

const range = (a: number, b: number) => {
  const out: number[] = [];
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) out.push(i);
  return out;
};

/** A click: plain picks one, Shift extends from the anchor, Ctrl/Cmd toggles one. */
export function clickSelect(sel: Selection, i: number, mods: { shift?: boolean; toggle?: boolean }): Selection {
  if (mods.shift && sel.anchor !== null) return { anchor: sel.anchor, picked: new Set(range(sel.anchor, i)) };
  if (mods.toggle) {
    const picked = new Set(sel.picked);
    if (picked.has(i)) picked.delete(i);
    else picked.add(i);
    return { anchor: i, picked };
  }
  return { anchor: i, picked: new Set([i]) };
}

/** A drag from the anchor row over to row i. */
export const dragSelect = (sel: Selection, i: number): Selection => (sel.anchor === null ? sel : { anchor: sel.anchor, picked: new Set(range(sel.anchor, i)) });

/** The selected lines in their shown order, one per line. */
export function selectedText<T>(rows: readonly T[], sel: Selection, line: (r: T) => string): string {
  return [...sel.picked]
    .filter((i) => i >= 0 && i < rows.length)
    .sort((a, b) => a - b)
    .map((i) => line(rows[i]))
    .join("\n");
}
