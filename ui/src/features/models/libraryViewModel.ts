// Everything the Models page draws, from the store state and the translate function alone.
import type { HardwareSnapshot } from "../../api/types";
import type { RunMode } from "../../bridge/runMode";
import type { AppState } from "../../store/appState";
import type { TextId, Translate } from "../../i18n/translate";
import { numberFormat } from "../../i18n/translate";
import type { ModelEntry } from "../../domain/library/modelList";
import type { ButtonVariant } from "../../widgets";
import type { Tone } from "../../theme/tone";
import { stackKey, type CatalogEntry } from "../../domain/library/catalog";
import {
  effectiveGpuUuids,
  fitHardware,
  fitHint,
  fitTier,
  fitTierLabel,
  recHeading,
  recommendModels,
  REC_TIER_LABEL,
  type FitState,
  type RecTier,
} from "../../domain/library/fit";
import { formatEta, formatRate, gibFigure } from "../../domain/library/format";
import { conversionErrorLine, conversionLine } from "../../domain/library/conversionText";
import { ACTIVE_STATUSES, catalogOnlyModels, needsConversion, STATUS_ORDER } from "../../domain/library/modelList";
import { sameData } from "../../domain/sameData";
import { GIB } from "../../domain/units";

export type ModelAction = "download" | "cancelDownload" | "resumeDownload" | "cancelConvert" | "leaveQueue" | "convert" | "toggleRun" | "cancelLoading";

export interface ActionButton {
  label: string;
  variant: ButtonVariant;
  action: ModelAction;
  busy?: boolean;
}

export interface RowChip {
  label: string;
  tone: Tone;
  tip?: string;
}

export interface RowVm {
  model: ModelEntry;
  label: string;
  tone: Tone;
  hint: string;
  meta: string;
  chips: RowChip[];
  progress: null | { left: string; right: string; pct: number; indeterminate: boolean; tone: Tone };
  errorLine: string | null;
  tps: string | null;
  primary: ActionButton | null;
  secondary: ActionButton | null;
  publisher: string;
}

export interface StackVm {
  key: string;
  rows: RowVm[];
  expanded: boolean;
  active: number;
  autoExpand: boolean;
}

export interface RecVm {
  row: RowVm;
  tier: RecTier;
  tierLabel: string;
  tierTone: Tone;
  desc: string;
  stateText: string;
}

export interface LibraryState extends FitState {
  models: ModelEntry[];
  catalog: CatalogEntry[];
  filter: string;
  query: string;
  expandedGroups: Record<string, boolean>;
  loadPct: number;
  lang: string;
}

/**
 * The hardware as the fit rules read it: sizes, names and drivers, with the live figures a poll
 * changes every second (use, load, temperatures) left out, so the library is not drawn again for them.
 */
export function fitFacts(hw: HardwareSnapshot | null): HardwareSnapshot | null {
  if (!hw) return null;
  return {
    cpu: { name: hw.cpu.name, cores: hw.cpu.cores, utilPct: 0, freqMhz: 0, tempC: null },
    ram: { usedBytes: 0, totalBytes: hw.ram.totalBytes },
    gpus: hw.gpus.map((g) => ({ ...g, vramUsedBytes: 0, utilPct: 0, tempC: null, powerW: null, appVramBytes: null })),
    app: null,
    driverVersion: hw.driverVersion,
    cudaDriverVersion: hw.cudaDriverVersion,
  };
}

/** Two selections of the library state are the same when every field is, the hardware by its data. */
export function sameLibraryState<S extends LibraryState>(a: S, b: S): boolean {
  for (const key of Object.keys(a) as (keyof S)[]) {
    if (key !== "hw" && !Object.is(a[key], b[key])) return false;
  }
  return Object.keys(a).length === Object.keys(b).length && sameData(a.hw, b.hw);
}

/** What the library's view models read of the store (compare with `sameLibraryState`). */
export const pickLibraryState = (st: AppState): LibraryState => ({
  models: st.models,
  catalog: st.catalog,
  filter: st.filter,
  query: st.query,
  expandedGroups: st.expandedGroups,
  loadPct: st.loadPct,
  lang: st.lang,
  hw: fitFacts(st.hw),
  engineBackend: st.engineBackend,
  gpuUuids: st.gpuUuids,
  engineGpuArgProbe: st.engineGpuArgProbe,
});

export interface LibraryVm {
  tabs: { key: "all" | "downloaded" | "downloading"; label: string; count: number }[];
  summary: string;
  recs: RecVm[];
  recHeading: string;
  stacks: StackVm[];
  empty: boolean;
}

export const META_SEP = "  ·  ";
const DOWNLOADED: ReadonlySet<string> = new Set(["running", "stopped", "loading", "converting", "convertQueued"]);

export function metaLine(m: Pick<ModelEntry, "quant" | "params" | "size" | "ctx">, lang: string): string {
  const parts = [m.quant, m.params, m.size ? `${m.size} GiB` : "", m.ctx ? `ctx ${numberFormat(lang).format(m.ctx)}` : ""];
  return parts.filter((p) => p).join(META_SEP);
}

interface Ctx {
  hw: HardwareSnapshot | null;
  uuids: string[];
  catalog: Map<string, CatalogEntry>;
  loadPct: number;
  lang: string;
  t: Translate;
}

function presentation(m: ModelEntry, c: Ctx): { label: string; tone: Tone; hint: string } {
  const { t } = c;
  switch (m.status) {
    case "running":
      return { tone: "success", label: t("status.running"), hint: t("hint.running") };
    case "downloading":
      return { tone: "info", label: t("status.downloadingPct", { pct: Math.round(m.progress ?? 0) }), hint: t("hint.downloading") };
    case "paused":
      return { tone: "warn", label: t("status.paused"), hint: t("hint.paused") };
    case "converting":
      return { tone: "info", label: t("status.converting"), hint: t("hint.converting") };
    case "convertQueued":
      return { tone: "info", label: t("status.convertQueued"), hint: t("hint.convertQueued") };
    case "loading":
      return { tone: "info", label: t("status.loadingPct", { pct: Math.round(c.loadPct) }), hint: t("hint.loading") };
    case "available": {
      const tier = fitTier(fitModelOf(m, c), c.hw, c.uuids);
      const l = fitTierLabel(tier);
      return { tone: l.tone, label: t(l.id), hint: fitHint({ ...fitModelOf(m, c), name: m.name }, tier, c.hw, c.uuids, t) };
    }
    default:
      if (needsConversion(m)) return { tone: "warn", label: t("status.needsConvert"), hint: t("hint.needsConvert") };
      return { tone: "neutral", label: t("status.downloaded"), hint: t("hint.downloaded") };
  }
}

const fitModelOf = (m: ModelEntry, c: Ctx) => {
  const e = c.catalog.get(m.id);
  return { size: m.size, fit: m.fit ?? e?.fit ?? null, moe: m.moe, arch: e?.arch };
};

function actions(m: ModelEntry, t: Translate): { primary: ActionButton | null; secondary: ActionButton | null } {
  const cancelDl: ActionButton = { label: t("common.cancel"), variant: "outline", action: "cancelDownload" };
  switch (m.status) {
    case "available":
      return { primary: { label: t("common.download"), variant: "accent", action: "download" }, secondary: null };
    case "downloading":
      return { primary: cancelDl, secondary: null };
    case "paused":
      return { primary: { label: t("common.resume"), variant: "accent", action: "resumeDownload" }, secondary: cancelDl };
    case "converting":
      return { primary: { label: t("common.cancel"), variant: "outline", action: "cancelConvert" }, secondary: null };
    case "convertQueued":
      return { primary: { label: t("library.cancelQueue"), variant: "outline", action: "leaveQueue" }, secondary: null };
    case "loading":
      return { primary: { label: t("common.loading"), variant: "accent", action: "cancelLoading", busy: true }, secondary: null };
    case "running":
      return { primary: { label: t("common.stop"), variant: "secondary", action: "toggleRun" }, secondary: null };
    default: {
      const start: ActionButton = { label: t("common.start"), variant: "accent", action: "toggleRun" };
      if (!needsConversion(m)) return { primary: start, secondary: null };
      const label = m.convertError ? t("library.retryConvert") : t("library.convert");
      return { primary: start, secondary: { label, variant: "outline", action: "convert" } };
    }
  }
}

function chips(m: ModelEntry, c: Ctx): RowChip[] {
  const { t } = c;
  const out: RowChip[] = [{ label: m.type, tone: "neutral" }];
  if (m.imported) out.push({ label: t("library.imported"), tone: "info", tip: t("library.importedTip") });
  if (m.status !== "available" && m.status !== "converting") {
    if (m.format === "safetensors") {
      out.push({ label: t("library.chip.raw"), tone: "warn", tip: needsConversion(m) ? t("library.chip.rawTip") : t("library.chip.rawNoConvertTip") });
    } else if (m.format === "qbw") {
      out.push({ label: t("library.chip.qbw"), tone: "success", tip: t("library.chip.qbwTip") });
    }
  }
  const moe = m.moe === true || (m.moe !== false && c.catalog.get(m.id)?.arch?.moe === true);
  if (moe) out.push({ label: t("library.chip.moe"), tone: "accent", tip: t("library.chip.moeTip") });
  return out;
}

function progress(m: ModelEntry, t: Translate): RowVm["progress"] {
  if (m.status === "downloading" || m.status === "paused") {
    const pct = m.progress ?? 0;
    const tone: Tone = m.status === "paused" ? "warn" : "info";
    if (m.dlBytes !== undefined && m.dlTotal && m.dlTotal > 0) {
      const done = m.dlBytes / GIB;
      const total = m.dlTotal / GIB;
      const eta = t("download.eta", { t: formatEta(m.dlTotal - m.dlBytes, m.dlSpeed) });
      return { left: `${gibFigure(done)} / ${gibFigure(total)} GiB · ${eta}`, right: formatRate(m.dlSpeed), pct, indeterminate: false, tone };
    }
    return { left: m.status === "paused" ? t("status.paused") : t("status.downloading"), right: `${pct}%`, pct, indeterminate: false, tone };
  }
  if (m.status === "converting") {
    const stalled = (m.convertStalledSecs ?? 0) > 0;
    const ind = !!m.convertIndeterminate && !stalled;
    const pct = m.progress ?? 0;
    return { left: conversionLine(m, t), right: ind || stalled ? "" : `${pct}%`, pct, indeterminate: ind, tone: "info" };
  }
  return null;
}

function rowVm(m: ModelEntry, c: Ctx): RowVm {
  const p = presentation(m, c);
  const a = actions(m, c.t);
  const showErr = (m.status === "stopped" && needsConversion(m)) || m.status === "convertQueued";
  return {
    model: m,
    ...p,
    meta: metaLine(m, c.lang),
    chips: chips(m, c),
    progress: progress(m, c.t),
    errorLine: showErr ? conversionErrorLine(m, c.t) : null,
    tps: m.status === "running" ? (typeof m.tps === "number" ? m.tps.toFixed(1) : "—") : null,
    ...a,
    publisher: m.publisher ?? c.catalog.get(m.id)?.publisher ?? "—",
  };
}

const FIT_ORDER = { vram: 0, ram: 1, over: 2 } as const;

export function compareStackRows(a: ModelEntry, b: ModelEntry, hw: HardwareSnapshot | null, uuids: string[]): number {
  const s = STATUS_ORDER[a.status] - STATUS_ORDER[b.status];
  if (s) return s;
  const e = (a.convertError ? 1 : 0) - (b.convertError ? 1 : 0);
  if (e) return e;
  if (a.status === "stopped" && b.status === "stopped") {
    const q = (a.format === "qbw" ? 0 : 1) - (b.format === "qbw" ? 0 : 1);
    if (q) return q;
  }
  const f = FIT_ORDER[fitTier(a, hw, uuids).tier] - FIT_ORDER[fitTier(b, hw, uuids).tier];
  if (f) return f;
  return b.size - a.size;
}

export function groupModelStacks(rows: RowVm[], expandedGroups: Record<string, boolean>, hw: HardwareSnapshot | null, uuids: string[]): StackVm[] {
  const groups = new Map<string, RowVm[]>();
  for (const r of rows) {
    const k = stackKey(r.model.id);
    const g = groups.get(k);
    if (g) g.push(r);
    else groups.set(k, [r]);
  }
  const out: StackVm[] = [];
  for (const [key, g] of groups) {
    let top = g[0];
    for (const r of g) if (compareStackRows(r.model, top.model, hw, uuids) < 0) top = r;
    const rest = g.filter((r) => r !== top).sort((a, b) => a.model.size - b.model.size);
    const active = g.filter((r) => ACTIVE_STATUSES.has(r.model.status)).length;
    const stored = expandedGroups[key];
    const autoExpand = g.length > 1 && stored === undefined && active >= 2;
    const expanded = g.length === 1 || (stored !== undefined ? stored : active >= 2);
    out.push({ key, rows: [top, ...rest], expanded, active, autoExpand });
  }
  return out;
}

const REC_STATE: Partial<Record<string, TextId>> = {
  paused: "status.paused",
  converting: "status.converting",
  convertQueued: "status.convertQueued",
  running: "status.running",
};

export function libraryViewModel(s: LibraryState, t: Translate, mode: RunMode): LibraryVm {
  const hw = fitHardware(s);
  const uuids = effectiveGpuUuids(s, mode);
  const c: Ctx = { hw, uuids, catalog: new Map(s.catalog.map((e) => [e.id, e])), loadPct: s.loadPct, lang: s.lang, t };
  const count = (st: string) => s.models.filter((m) => m.status === st).length;
  const extra = catalogOnlyModels(s.models, s.catalog);
  const downloaded = s.models.filter((m) => DOWNLOADED.has(m.status)).length;
  const tabs: LibraryVm["tabs"] = [
    { key: "all", label: t("library.tab.all"), count: s.models.length + extra.length },
    { key: "downloaded", label: t("library.tab.downloaded"), count: downloaded },
    { key: "downloading", label: t("library.tab.downloading"), count: count("downloading") + count("paused") },
  ];
  const local = s.models.filter((m) => m.status !== "available" && m.status !== "downloading" && m.status !== "paused");
  const gb = local.reduce((sum, m) => sum + (m.size || 0), 0);
  const summaryId = local.length === 1 ? "library.summaryOne" : "library.summary";
  const summary = t(summaryId, { n: local.length, running: count("running"), downloading: count("downloading"), gb: gb.toFixed(1) });

  const q = s.query.trim().toLowerCase();
  let recs: RecVm[] = [];
  if (s.filter === "all" && q === "") {
    const byId = new Map(s.models.map((m) => [m.id, m]));
    const candidates = s.catalog.map((e) => {
      const m = byId.get(e.id);
      const base: ModelEntry = m ?? {
        id: e.id,
        name: e.name,
        type: e.type,
        quant: e.quant,
        params: e.params,
        size: e.size,
        ctx: e.ctx,
        status: "available",
        format: e.format,
      };
      return {
        ...base,
        name: e.name,
        quant: e.quant,
        params: e.params,
        size: e.size,
        ctx: e.ctx,
        publisher: e.publisher,
        type: e.type,
        fit: e.fit ?? null,
        capability: e.capability,
        arch: e.arch,
        moe: e.arch ? e.arch.moe : base.moe,
      };
    });
    recs = recommendModels(candidates, hw, uuids).map(({ model, tier }) => {
      const { capability: _c, arch: _a, ...entry } = model;
      const row = rowVm(entry, c);
      const l = REC_TIER_LABEL[tier];
      let stateText = "";
      const st = entry.status;
      if (st === "downloading") stateText = t("status.downloadingPct", { pct: Math.round(entry.progress ?? 0) });
      else if (st === "loading") stateText = t("status.loadingPct", { pct: Math.round(s.loadPct) });
      else if (st === "stopped") stateText = needsConversion(entry) ? t("status.needsConvert") : t("status.downloaded");
      else if (REC_STATE[st]) stateText = t(REC_STATE[st]!);
      const recRow: RowVm = { ...row, primary: row.primary && row.primary.action === "download" ? { ...row.primary, variant: "accentOutline" } : row.primary };
      return { row: recRow, tier, tierLabel: t(l.id), tierTone: l.tone, desc: t(l.desc), stateText };
    });
  }

  let list: ModelEntry[];
  if (s.filter === "downloaded") list = s.models.filter((m) => m.status !== "downloading" && m.status !== "paused" && m.status !== "available");
  else if (s.filter === "downloading") list = s.models.filter((m) => m.status === "downloading" || m.status === "paused");
  else list = [...s.models, ...extra];
  if (q) list = list.filter((m) => m.name.toLowerCase().includes(q));
  const stacks = groupModelStacks(
    list.map((m) => rowVm(m, c)),
    s.expandedGroups,
    hw,
    uuids,
  );
  return { tabs, summary, recs, recHeading: recHeading(hw, uuids, t), stacks, empty: list.length === 0 && q !== "" };
}
