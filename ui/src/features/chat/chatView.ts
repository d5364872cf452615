// Pure view helpers of the Chat page: rails, the ring speed, max-token steps, dividers, times and labels.
import type { ChatMessage } from "./sessions";
import type { ModelEntry } from "../../domain/library/modelList";

export const SESSION_RAIL = 248;
export const PARAM_RAIL = 280;
/**
 * The narrowest message column a docked rail leaves. Below it a rail floats over the column at
 * its full width instead: a rail squeezed into a smaller slot would cut its own labels and
 * buttons, which is worse than covering part of the conversation for a while.
 */
export const DOCK_MIN_COLUMN = 480;

export type RailMode = "closed" | "docked" | "overlay";

export interface RailLayout {
  sessions: RailMode;
  params: RailMode;
  /** The width each rail takes from the column: its full width when docked, else 0. */
  slots: { sessions: number; params: number };
}

/**
 * How the open rails sit in a page `width` px wide: both docked while the column keeps
 * DOCK_MIN_COLUMN; else the history docks (it is open by default and stays put) and the
 * parameters float over the column's right side; a rail that cannot dock even alone floats.
 */
export function railLayout(width: number, sessionsOpen: boolean, paramsOpen: boolean): RailLayout {
  const fits = (rails: number) => width - rails >= DOCK_MIN_COLUMN;
  let sessions: RailMode = sessionsOpen ? "overlay" : "closed";
  let params: RailMode = paramsOpen ? "overlay" : "closed";
  if (sessionsOpen && paramsOpen && fits(SESSION_RAIL + PARAM_RAIL)) sessions = params = "docked";
  else if (sessionsOpen && fits(SESSION_RAIL)) sessions = "docked";
  else if (!sessionsOpen && paramsOpen && fits(PARAM_RAIL)) params = "docked";
  return {
    sessions,
    params,
    slots: { sessions: sessions === "docked" ? SESSION_RAIL : 0, params: params === "docked" ? PARAM_RAIL : 0 },
  };
}

export function ringRate(tps: number): number {
  const f = Math.min(1, Math.max(0, (Math.log(1 + Math.max(0, tps)) - Math.log(3)) / (Math.log(121) - Math.log(3))));
  const d = 3000 + (350 - 3000) * f;
  return 2200 / d;
}

const STEPS = [256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144];

export function maxTokSteps(ctx: number | null | undefined): number[] {
  const c = !ctx || ctx < 256 ? 32768 : ctx;
  return [...STEPS.filter((s) => s < c), c];
}

export function stepIndex(steps: readonly number[], value: number): number {
  let idx = 0;
  for (let i = 0; i < steps.length; i++) if (steps[i]! <= value) idx = i;
  return idx;
}

export function tokLabel(v: number): string {
  if (v < 1024) return String(v);
  const k = v / 1024;
  return Number.isInteger(k) ? `${k}K` : `${k.toFixed(1)}K`;
}

/** Index of the turn each "Switched to" divider sits on, with the model it names. */
export function dividers(msgs: readonly ChatMessage[], running: string | null): { at: Map<number, string>; trailing: string | null } {
  const at = new Map<number, string>();
  let prev: string | null = null;
  let lastAsst: string | null = null;
  for (let i = 0; i < msgs.length; i++) {
    const m = msgs[i]!;
    if (m.role !== "asst" || !m.model) continue;
    if (prev !== null && m.model !== prev) {
      let j = i - 1;
      while (j >= 0 && msgs[j]!.role !== "user") j--;
      at.set(j >= 0 ? j : i, m.model);
    }
    prev = m.model;
    lastAsst = m.model;
  }
  const trailing = running && lastAsst && running !== lastAsst ? running : null;
  return { at, trailing };
}

const two = (n: number) => String(n).padStart(2, "0");

export function messageTime(m: Pick<ChatMessage, "at" | "id">, lang: string, now: Date): string {
  const ms = typeof m.at === "number" ? m.at : m.id;
  if (!(ms >= 1e12)) return "";
  const d = new Date(ms);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (d.toDateString() === now.toDateString()) return hm;
  const md = new Intl.DateTimeFormat(lang === "en" ? "en" : "zh-CN", { month: "short", day: "numeric" }).format(d);
  return `${md} ${hm}`;
}

const GEAR_IDS: Record<string, string> = {
  off: "chat.gearOff",
  on: "chat.gearOn",
  low: "chat.gearLow",
  medium: "chat.gearMedium",
  high: "chat.gearHigh",
  max: "chat.gearMax",
};

export function gearLabel(gear: string, t: (id: string) => string): string {
  const id = GEAR_IDS[gear];
  return id ? t(id) : gear.charAt(0).toUpperCase() + gear.slice(1);
}

export function thinkingLabel(gear: string | undefined, t: (id: string, v?: Record<string, string>) => string): string {
  if (!gear) return t("chat.thinking");
  if (gear === "low" || gear === "medium" || gear === "high") {
    const effort = t(`chat.effort${gear.charAt(0).toUpperCase()}${gear.slice(1)}`);
    return t("chat.thinkEffort", { effort });
  }
  return t("chat.thinkOnState");
}

/** A statistics text starting with "N ms" gets that part in the duration form. */
export function rewriteStats(stats: string, fmt: (ms: number) => string): string {
  const m = /^(\d+) ms/.exec(stats);
  return m ? fmt(Number(m[1])) + stats.slice(m[0].length) : stats;
}

/** The sampling defaults of the catalog entry matching the model id (longest prefix). */
export function catalogSampling(catalog: readonly unknown[], modelId: string): Record<string, number> | null {
  let best: { id: string; sampling: Record<string, number> } | null = null;
  for (const c of catalog) {
    const e = c as { id?: unknown; sampling?: unknown };
    if (typeof e.id !== "string" || !e.sampling || typeof e.sampling !== "object") continue;
    if (e.id === modelId || modelId.startsWith(`${e.id}-`)) {
      if (!best || e.id.length > best.id.length) best = { id: e.id, sampling: e.sampling as Record<string, number> };
    }
  }
  return best?.sampling ?? null;
}

export const isEmbeddingModel = (m: ModelEntry) => /embed/i.test(m.type);
