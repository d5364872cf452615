// The store's model list: scanned models into entries, rescans merged into the current list.
import type { FitEstimate, ScannedModel } from "../../api/types";

import { displayNameWithQuant, type CatalogEntry } from "./catalog";
import { paramCountLabel } from "./format";
import { GIB } from "../units";

export type ModelStatus = "running" | "loading" | "converting" | "convertQueued" | "downloading" | "paused" | "stopped" | "available";

export interface ModelEntry {
  id: string;
  name: string;
  type: "CHAT" | string;
  quant: string;
  params: string;
  size: number;
  ctx: number;
  status: ModelStatus;
  path?: string;
  imported?: boolean;
  format?: "qbw" | "gguf" | "safetensors";
  convertible?: boolean;
  fit?: FitEstimate | null;
  moe?: boolean | null;
  license?: string | null;
  publisher?: string;
  tps?: number;
  reqs?: number;
  p95?: number;
  ttft?: number;
  vramGb?: number;
  uptime?: string;
  progress?: number;
  loadProgress?: number;
  dlBytes?: number;
  dlTotal?: number;
  dlSpeed?: number;
  convertPhase?: string;
  convertDone?: number;
  convertTotal?: number;
  convertIndeterminate?: boolean;
  convertStalledSecs?: number;
  convertError?: string;
  /** Served by the engine but not in the chosen models folder: listed until the engine stops. */
  outsideFolder?: boolean;
}

export const STATUS_ORDER: Record<ModelStatus, number> = {
  running: 0,
  loading: 1,
  converting: 2,
  convertQueued: 3,
  downloading: 4,
  paused: 5,
  stopped: 6,
  available: 7,
};

export const ACTIVE_STATUSES: ReadonlySet<ModelStatus> = new Set(["running", "loading", "converting", "convertQueued", "downloading", "paused"]);
const OFF_DISK: ReadonlySet<ModelStatus> = new Set(["available", "downloading", "paused"]);
const SERVED: ReadonlySet<ModelStatus> = new Set(["running", "loading"]);

export const needsConversion = (m: Pick<ModelEntry, "format" | "convertible">): boolean => m.format === "safetensors" && m.convertible !== false;

/** A model's size: GiB with one decimal, whatever precision the scan or catalog gave. */
export const sizeGib = (gib: number): number => (Number.isFinite(gib) ? Math.round(gib * 10) / 10 : 0);

export function scannedToModel(s: ScannedModel): ModelEntry {
  const m: ModelEntry = {
    id: s.id,
    name: displayNameWithQuant(s.name, s.quant),
    type: "CHAT",
    quant: s.quant || s.format.toUpperCase(),
    params: paramCountLabel(s.paramCount?.total_b, s.paramCount?.active_b),
    size: sizeGib(s.sizeBytes / GIB),
    ctx: s.ctx ?? 0,
    status: "stopped",
    path: s.path,
    imported: s.imported,
    format: s.format,
    convertible: s.convertible,
  };
  if (s.fit) m.fit = s.fit;
  if (s.moe !== null && s.moe !== undefined) m.moe = s.moe;
  if (s.license) m.license = s.license;
  return m;
}

/** What an entry learnt while listed, which a rescan does not know: kept over the scan's entry. */
const LIVE_FIELDS: readonly (keyof ModelEntry)[] = ["tps", "reqs", "p95", "uptime", "loadProgress", "convertError", "publisher"];

function keepField<K extends keyof ModelEntry>(to: ModelEntry, from: ModelEntry, k: K): void {
  if (from[k] !== undefined) to[k] = from[k];
}

/** The list after a rescan: on-disk entries refreshed with their live state kept, new ones appended. */
export function mergeScannedModels(current: ModelEntry[], scanned: ScannedModel[], catalog: CatalogEntry[]): ModelEntry[] {
  const byCatalog = new Map(catalog.map((e) => [e.id, e]));
  const fresh = scanned.map((s) => {
    const m = scannedToModel(s);
    const e = byCatalog.get(m.id);
    if (e) {
      if (e.params) m.params = e.params;
      m.name = e.name;
    }
    return m;
  });
  const byId = new Map(fresh.map((m) => [m.id, m]));
  const out: ModelEntry[] = [];
  const seen = new Set<string>();
  for (const cur of current) {
    const next = byId.get(cur.id);
    if (next) {
      seen.add(cur.id);
      const merged: ModelEntry = { ...next, status: OFF_DISK.has(cur.status) ? "stopped" : cur.status };
      for (const k of LIVE_FIELDS) keepField(merged, cur, k);
      if (cur.params) merged.params = cur.params;
      if (merged.fit === undefined && cur.fit !== undefined) merged.fit = cur.fit;
      if (merged.moe === undefined && cur.moe !== undefined) merged.moe = cur.moe;
      out.push(merged);
    } else if (OFF_DISK.has(cur.status)) {
      out.push(cur);
    } else if (SERVED.has(cur.status)) {
      // The engine still serves it from the folder it was started in: Stop stays reachable.
      out.push(cur.outsideFolder ? cur : { ...cur, outsideFolder: true });
    }
  }
  for (const m of fresh) if (!seen.has(m.id)) out.push(m);
  return out;
}

const clearRun = (m: ModelEntry): ModelEntry => {
  const { uptime: _u, loadProgress: _l, ...rest } = m;
  return { ...rest, status: "stopped" };
};

/** Running (and, unless kept, loading) models become stopped. */
export function resetRunningModels(models: ModelEntry[], keepLoading = false): ModelEntry[] {
  return models.map((m) => (m.status === "running" || (m.status === "loading" && !keepLoading) ? clearRun(m) : m));
}

export const stoppedEntry = clearRun;

/** The list without the entries kept only while the engine served them, once it no longer does. */
export function dropStoppedOutsideFolder(models: ModelEntry[]): ModelEntry[] {
  return models.some((m) => m.outsideFolder && !SERVED.has(m.status)) ? models.filter((m) => !m.outsideFolder || SERVED.has(m.status)) : models;
}

const baseName = (path: string): string => {
  const name = path.replace(/\/+$/, "").split("/").pop() ?? "";
  return name.toLowerCase().endsWith(".gguf") ? name.slice(0, -5) : name;
};

/**
 * The list with the model an engine already serves (found after a reload) shown as `status`:
 * its stopped entry by path, else by id or name (the engine's statistics name it by id), else a
 * new entry outside the folder, so it can be stopped. Unchanged when an entry already runs or
 * loads, or when another entry holds that id.
 */
export function adoptServedModel(models: ModelEntry[], served: { path?: string; id?: string }, status: "running" | "loading"): ModelEntry[] {
  if (models.some((m) => SERVED.has(m.status))) return models;
  const id = served.id || (served.path ? baseName(served.path) : "");
  let i = served.path ? models.findIndex((m) => m.status === "stopped" && m.path === served.path) : -1;
  if (i < 0 && id) i = models.findIndex((m) => m.status === "stopped" && (m.id === id || m.name === id));
  const live = status === "running" ? { status, uptime: "just-now" } : { status };
  if (i >= 0) return models.map((m, j) => (j === i ? { ...m, ...live } : m));
  if (!id || models.some((m) => m.id === id)) return models;
  const entry: ModelEntry = { id, name: id, type: "CHAT", quant: "", params: "", size: 0, ctx: 0, ...live, outsideFolder: true };
  if (served.path) entry.path = served.path;
  return [...models, entry];
}

/** Catalog entries not in the list, shown as available. */
export function catalogOnlyModels(models: ModelEntry[], catalog: CatalogEntry[]): ModelEntry[] {
  const ids = new Set(models.map((m) => m.id));
  return catalog
    .filter((e) => !ids.has(e.id))
    .map((e) => ({
      id: e.id,
      name: e.name,
      type: e.type,
      quant: e.quant,
      params: e.params,
      size: sizeGib(e.size),
      ctx: e.ctx,
      status: "available" as const,
      publisher: e.publisher,
      format: e.format,
      fit: e.fit,
      moe: e.arch ? e.arch.moe : undefined,
      license: e.license,
    }));
}
