// Engine start arguments and the small rules shared by the bridge and the model actions. Pure
// except for the start retry's loop.
import type { HardwareSnapshot } from "../../api/types";
import { errorText } from "../../api/client";
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";
import { primaryGpu, shortGpuName } from "../hardware/gpuPick";
import type { TextId, Translate } from "../../i18n/translate";
import { GIB } from "../units";

export const DEFAULT_MEMORY_RATIO = 0.85;
export const MEMORY_RATIO_MIN = 0.5;
export const MEMORY_RATIO_MAX = 0.95;

export interface EngineArgOptions {
  moe?: boolean;
  moeMode: string;
  concurrency: number;
  memoryRatio: number;
  cpuThreads: number;
  host: string;
  corsOrigins: string;
  gpuUuids: string[];
  extraArgs: string;
  /** The page's own origin, added to the CORS list in http mode. */
  pageOrigin?: string | null;
}

/** Shortest decimal text of a number (0.85 → "0.85"). */
const num = (n: number): string => String(n);

export function splitExtraArgs(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") continue;
    for (const piece of line.split(/\s+/)) if (piece !== "") out.push(piece);
  }
  return out;
}

export function buildEngineArgs(o: EngineArgOptions): string[] {
  const args: string[] = [];
  const moe = o.moe !== false;
  if (moe) args.push("--moe-backend", o.moeMode);
  args.push("--max-running-requests", num(o.concurrency), "--memory-ratio", num(o.memoryRatio));
  if (moe && o.cpuThreads > 0) args.push("--moe-cpu-threads", num(o.cpuThreads));
  const host = o.host.trim();
  if (host !== "") args.push("--host", host);
  const origins = [o.corsOrigins.trim(), (o.pageOrigin ?? "").trim()].filter((s) => s !== "");
  if (origins.length > 0) args.push("--cors-origins", origins.join(","));
  if (o.gpuUuids.length > 0) args.push("--gpu", o.gpuUuids.join(","));
  args.push(...splitExtraArgs(o.extraArgs));
  return args;
}

const OOM_RE = /cuda out of memory|outofmemoryerror|cannot allocate memory|std::bad_alloc|out of memory/i;
export const isOomLine = (text: string): boolean => OOM_RE.test(text);

export function checkRamPreflight(
  sizeGb: number,
  hw: HardwareSnapshot | null | undefined,
  engineRamGb: number,
  expertsGb?: number | null,
): { ok: boolean; needGb: number; freeGb: number } {
  const needGb = expertsGb !== undefined && expertsGb !== null ? Math.max(0, expertsGb) + 2 : Math.max(0, sizeGb) + 2;
  const freeGb = hw ? (hw.ram.totalBytes - hw.ram.usedBytes) / GIB + engineRamGb : Infinity;
  return { ok: freeGb >= needGb, needGb, freeGb };
}

export type DriverGate =
  | { ok: true }
  | { ok: false; reason: "noDriver" }
  | { ok: false; reason: "driverTooOld"; driver: string | null }
  | { ok: false; reason: "archTooOld"; name: string; capability: string };

export function checkDriverGate(hw: HardwareSnapshot | null | undefined, local: boolean, gpuUuids: string[]): DriverGate {
  if (!hw || !local) return { ok: true };
  if (hw.gpus.length === 0) return { ok: false, reason: "noDriver" };
  if (typeof hw.cudaDriverVersion === "number" && hw.cudaDriverVersion < 13000) {
    return { ok: false, reason: "driverTooOld", driver: hw.driverVersion };
  }
  const gpu = primaryGpu(hw, gpuUuids);
  const cc = gpu?.computeCapability;
  if (gpu && cc && cc.major < 8) {
    return { ok: false, reason: "archTooOld", name: shortGpuName(gpu.name), capability: `${cc.major}.${cc.minor}` };
  }
  return { ok: true };
}

export function driverGateMessage(gate: DriverGate, t: Translate): string | null {
  if (gate.ok) return null;
  switch (gate.reason) {
    case "noDriver":
      return t("settings.hw.noDriver");
    case "driverTooOld":
      return gate.driver ? t("settings.hw.driverTooOld", { driver: gate.driver }) : t("settings.hw.driverTooOldUnknown");
    case "archTooOld":
      return t("settings.hw.archTooOld", { name: gate.name, capability: gate.capability });
  }
}

export interface PortInUse {
  port: string;
  pid: string;
  name: string;
}

const PORT_IN_USE = "port-in-use:";
const FOREIGN_OWNER = "another user's process (";

/**
 * The back end's `port-in-use:<port>:<pid>:<owner>` tag in an error's text, read by its own
 * delimiters: the port and pid are digits; the owner runs to the end of the text, or, for a tag
 * in brackets (a daemon's refusal, "daemon-unreachable: <url> (port-in-use:…)"), to its closing
 * bracket. Another user's owner "another user's process (<user>)" ends at its own bracket, so
 * what follows the tag ("; relaunch failed: …") never becomes part of it.
 */
export function parsePortInUse(error: unknown): PortInUse | null {
  const text = errorText(error);
  const at = text.indexOf(PORT_IN_USE);
  if (at < 0) return null;
  const bracketed = text[at - 1] === "(";
  const m = /^(\d*)(?::(\d*)(?::([\s\S]*))?)?/.exec(text.slice(at + PORT_IN_USE.length))!;
  const port = m[1];
  if (m[2] === undefined || m[3] === undefined) return { port, pid: "0", name: "unknown" };
  const rest = m[3];
  let name: string;
  if (rest.startsWith(FOREIGN_OWNER)) {
    const close = rest.indexOf(")", FOREIGN_OWNER.length);
    name = close < 0 ? rest : rest.slice(0, close + 1);
  } else if (bracketed) {
    const close = rest.indexOf(")");
    name = close < 0 ? rest : rest.slice(0, close);
  } else {
    name = rest;
  }
  return { port, pid: m[2] || "0", name: name.trim() || "unknown" };
}

/** A daemon that could not be reached: its address and the port tag of why, when there is one. */
export interface DaemonUnreachable {
  url: string;
  portInUse: PortInUse | null;
}

/** The back end's "daemon-unreachable: <url> (<why>)…" at the start of an error's text, else null. */
export function parseDaemonUnreachable(error: unknown): DaemonUnreachable | null {
  const text = errorText(error);
  const m = /^daemon-unreachable:\s*(\S+)\s*\(/.exec(text);
  if (!m) return null;
  const why = text.slice(m[0].length);
  return { url: m[1], portInUse: why.startsWith(PORT_IN_USE) ? parsePortInUse(text.slice(m[0].length - 1)) : null };
}

/** The user in the back end's owner name "another user's process (user)", else null. */
export function foreignOwner(name: string | null | undefined): string | null {
  const m = /^another user's process \((.*)\)$/.exec(name ?? "");
  return m ? m[1] : null;
}

/**
 * The banner for the daemon's own port taken: by another user's process (whose daemon is never
 * asked), by a visible process, or, with no owner seen, a launch that failed at `url`.
 */
export function daemonPortText(
  t: (id: TextId, values: Record<string, string | number>) => string,
  f: { port: number | string; pid: number | string | null; name: string | null; url: string },
): string {
  const user = foreignOwner(f.name);
  if (user !== null) return t("engineErr.daemonPortForeign", { port: f.port, user });
  if (f.pid !== null && Number(f.pid) !== 0) return t("engineErr.daemonPortInUse", { port: f.port, name: f.name ?? "", pid: f.pid });
  return t("engineErr.daemonLaunchFailed", { url: f.url });
}

export interface RetryOptions {
  hadEngine: boolean;
  cancelled: () => boolean;
  onWait?: (portInUse: PortInUse) => void;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  /** How long to keep retrying and the pause between tries (default: the product's). */
  timings?: Pick<Timings, "startRetryDeadlineMs" | "startRetryWaitMs">;
}

/** Starts the engine, retrying while the previous engine ("qb serve") still holds the port. */
export async function retryEngineStart<T>(start: () => Promise<T>, o: RetryOptions): Promise<T | undefined> {
  const now = o.now ?? Date.now;
  const sleep = o.sleep ?? ((ms: number) => new Promise<void>((ok) => setTimeout(ok, ms)));
  const t = o.timings ?? DEFAULT_TIMINGS;
  const deadline = now() + t.startRetryDeadlineMs;
  let waited = false;
  for (;;) {
    try {
      return await start();
    } catch (err) {
      const p = parsePortInUse(err);
      if (!o.hadEngine || !p || p.name !== "qb serve" || now() >= deadline) throw err;
      if (!waited) {
        waited = true;
        o.onWait?.(p);
      }
      await sleep(t.startRetryWaitMs);
      if (o.cancelled()) return undefined;
    }
  }
}
