// What the start and stop of a model needs from the engine side. The engine feature supplies the
// real functions (final accounting, arguments, port retry); the fallbacks here keep a start and a
// stop working without them and are what the tests replace.
import { errorText } from "../../api/client";
import type { BackendApi } from "../../api/backend";
import type { HardwareSnapshot } from "../../api/types";
import type { MoeMode } from "../../store/types";

export interface EngineArgsOptions {
  moe: boolean;
  moeMode: MoeMode;
  concurrency: number;
  memoryRatio: number;
  cpuThreads: number;
  host: string;
  corsOrigins: string;
  gpuUuids: string[];
  extraArgs: string;
}

export interface RamPreflight {
  ok: boolean;
  needGb: number;
  freeGb: number;
}

export interface PortInUse {
  port: string;
  pid: string;
  name: string;
}

export interface RetryOptions {
  hadEngine: boolean;
  cancelled: () => boolean;
  onWait: () => void;
}

/** A stop that could not seal the final usage; `engineStopped` tells whether the engine is gone anyway. */
export class EngineStopAccountingError extends Error {
  readonly engineStopped: boolean;
  readonly originalError: unknown;
  constructor(message: string, engineStopped: boolean, originalError?: unknown) {
    super(message);
    this.name = "EngineStopAccountingError";
    this.engineStopped = engineStopped;
    this.originalError = originalError;
  }
}

export const isStopAccountingError = (e: unknown): e is { name: string; engineStopped: boolean; message: string } =>
  typeof e === "object" && e !== null && (e as { name?: unknown }).name === "EngineStopAccountingError";

export interface ModelEngineOps {
  /** Stops the running engine with its final usage accounting (one at a time). */
  stopEngineForLifecycle(force?: boolean): Promise<void>;
  buildEngineArgs(opts: EngineArgsOptions): string[];
  checkRamPreflight(sizeGb: number, hw: HardwareSnapshot | null, engineRamGb: number, expertsGb?: number): RamPreflight;
  parsePortInUse(error: unknown): PortInUse | null;
  retryEngineStart<T>(start: () => Promise<T>, opts: RetryOptions): Promise<T>;
  /** The MoE bandwidth bench; resolves when it is done (or was not possible). */
  runBench(): Promise<void>;
  /** One line of the server log, as the page's own commands write it. */
  pushServerLog(src: string, level: string, text: string, start?: boolean): void;
}

const GIB = 2 ** 30;

export function checkRamPreflight(sizeGb: number, hw: HardwareSnapshot | null, engineRamGb: number, expertsGb?: number): RamPreflight {
  const needGb = (expertsGb !== undefined ? Math.max(0, expertsGb) : Math.max(0, sizeGb)) + 2;
  const freeGb = hw ? (hw.ram.totalBytes - hw.ram.usedBytes) / GIB + engineRamGb : Infinity;
  return { ok: freeGb >= needGb, needGb, freeGb };
}

export function parsePortInUse(error: unknown): PortInUse | null {
  const text = errorText(error);
  const at = text.indexOf("port-in-use:");
  if (at < 0) return null;
  const rest = text.slice(at + "port-in-use:".length);
  const first = rest.indexOf(":");
  if (first < 0) return { port: rest.trim(), pid: "0", name: "unknown" };
  const second = rest.indexOf(":", first + 1);
  if (second < 0) return { port: rest.slice(0, first).trim(), pid: "0", name: "unknown" };
  return { port: rest.slice(0, first).trim(), pid: rest.slice(first + 1, second).trim(), name: rest.slice(second + 1).trim() };
}

export const RETRY_DEADLINE_MS = 120_000;
export const RETRY_STEP_MS = 500;

/** Stand-ins until the engine feature is wired in: a plain stop, extra arguments only, a simple port retry. */
export function fallbackEngineOps(api: BackendApi, sleep = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms))): ModelEngineOps {
  return {
    stopEngineForLifecycle: async (force = false) => {
      let res;
      try {
        res = await api.engineStop(force);
      } catch (err) {
        throw new EngineStopAccountingError(`engine stop failed before shutdown: ${errorText(err)}`, false, err);
      }
      if (!res.stopped && !res.already) throw new EngineStopAccountingError("engine refused to stop", false);
    },
    buildEngineArgs: (o) => o.extraArgs.split(/\s+/).filter((a) => a !== ""),
    checkRamPreflight,
    parsePortInUse,
    retryEngineStart: async (start, { hadEngine, cancelled, onWait }) => {
      const deadline = Date.now() + RETRY_DEADLINE_MS;
      let waited = false;
      for (;;) {
        try {
          return await start();
        } catch (err) {
          if (!hadEngine || !parsePortInUse(err) || Date.now() >= deadline || cancelled()) throw err;
          if (!waited) onWait();
          waited = true;
          await sleep(RETRY_STEP_MS);
          if (cancelled()) throw err;
        }
      }
    },
    runBench: async () => {},
    pushServerLog: () => {},
  };
}
