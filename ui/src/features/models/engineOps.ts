// What the start and stop of a model needs from the engine side, as one small interface so the
// transaction can be tested with fakes. The store's default, `engineSideOps`, calls the engine
// slice's actions through the typed store and the domain's engine rules.
import type { RunMode } from "../../bridge/runMode";
import type { HardwareSnapshot } from "../../api/types";
import type { GetState } from "../../store/appState";
import type { MoeMode } from "../../domain/settingsDefaults";
import { buildEngineArgs, checkRamPreflight, parsePortInUse, retryEngineStart, type EngineArgOptions, type PortInUse } from "../../domain/engine/engineArgs";
import { clockTime } from "../../domain/engine/serverLog";
import { fetchHealth } from "../../domain/engine/engineApi";
import { errorText } from "../../api/client";
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";

/** The engine's arguments as the models page gives them: the MoE choice always set. */
export type EngineArgsOptions = Omit<EngineArgOptions, "moe" | "moeMode" | "pageOrigin"> & {
  moe: boolean;
  moeMode: MoeMode;
};

export interface RamPreflight {
  ok: boolean;
  needGb: number;
  freeGb: number;
}

export interface RetryOptions {
  hadEngine: boolean;
  cancelled: () => boolean;
  onWait: () => void;
}

export const isStopAccountingError = (e: unknown): e is { name: string; engineStopped: boolean; message: string } =>
  typeof e === "object" && e !== null && (e as { name?: unknown }).name === "EngineStopAccountingError";

export interface ModelEngineOps {
  /** Stops the running engine with its final usage accounting (one at a time). */
  stopEngineForLifecycle(force?: boolean): Promise<unknown>;
  buildEngineArgs(opts: EngineArgsOptions): string[];
  checkRamPreflight(sizeGb: number, hw: HardwareSnapshot | null, engineRamGb: number, expertsGb?: number): RamPreflight;
  parsePortInUse(error: unknown): PortInUse | null;
  /** Retries while the previous engine holds the port; undefined when it gave up on a cancel. */
  retryEngineStart<T>(start: () => Promise<T>, opts: RetryOptions): Promise<T | undefined>;
  /** Resolves with the first snapshot, or null after the engine side's wait. */
  waitForHw(): Promise<HardwareSnapshot | null>;
  /** The running GPU-argument probe (or a new one), bounded by the engine side's wait. */
  waitForGpuProbe(): Promise<boolean | null>;
  /** The MoE bandwidth bench; resolves when it is done (or was not possible). */
  runBench(): Promise<void>;
  /** One line of the server log, as the page's own commands write it. */
  pushServerLog(src: string, level: string, text: string, start?: boolean): void;
  /** Whether the running engine's address answers its health check. */
  engineAnswers(): Promise<boolean>;
}

/**
 * A stop that failed because the daemon is unreachable, while the engine does not answer either:
 * both are gone (the engine dies with its daemon), so there is nothing left to stop.
 */
export async function daemonGoneWith(err: unknown, ops: Pick<ModelEngineOps, "engineAnswers">): Promise<boolean> {
  if (!errorText(err).includes("daemon-unreachable:")) return false;
  return !(await ops.engineAnswers());
}

/** The engine side's functions over this store. */
export function engineSideOps(get: GetState, mode: RunMode, pageOrigin: () => string | null, timings: Timings = DEFAULT_TIMINGS): ModelEngineOps {
  return {
    stopEngineForLifecycle: (force = false) => get().stopEngineForLifecycle(force),
    buildEngineArgs: (o) => buildEngineArgs({ ...o, pageOrigin: mode === "http" ? pageOrigin() : null }),
    checkRamPreflight,
    parsePortInUse,
    retryEngineStart: (start, o) => retryEngineStart(start, { timings, ...o }),
    waitForHw: () => get().waitForHw(),
    waitForGpuProbe: () => get().waitForGpuProbe(),
    runBench: async () => {
      await get()
        .runBench()
        .catch(() => undefined);
    },
    pushServerLog: (src, level, text, start) => get().pushServerLog({ time: clockTime(), src, level, text, ...(start ? { start: true as const } : {}) }),
    engineAnswers: async () => {
      const s = get();
      const rt = s.engineRuntime;
      try {
        await fetchHealth(rt.endpoint(s.engineApplied), { fetcher: rt.deps.fetcher, timeoutMs: timings.engineGetTimeoutMs });
        return true;
      } catch {
        return false;
      }
    },
  };
}
