// What the engine bridge's parts share: the store, the commands and events, the timings, and the
// bridge's own life (its timers and subscriptions, and whether it is still the live one).
import type {
  AccountingReceipt,
  DaemonLaunchFailedEvent,
  DaemonStopRequestedEvent,
  EngineBackend,
  EngineExitEvent,
  EngineLogEvent,
  EngineStatus,
  HardwareSnapshot,
  ScannedModel,
} from "../../api/types";
import type { RunMode } from "../../bridge/runMode";
import type { Unlisten } from "../../bridge/ipc";
import { translate } from "../../i18n/translate";
import { DEFAULT_TIMINGS, type Timings } from "../../timings/timings";
import type { AppState, AppStore } from "../../store/appState";
import type { Fetcher } from "./engineApi";

export const GPU_RETRY_ROUNDS = 20;
export const GPU_RETRY_NULLS = 3;

export const BRIDGE_SLOT = "__qbBridge";

/** The back-end commands the bridge sends (a subset of the command client). */
export interface BridgeApi {
  engineVersion(): Promise<string | null>;
  loadUsage(): Promise<string | null>;
  modelsDirPath(): Promise<string>;
  engineBackend(): Promise<EngineBackend>;
  /** The last daemon launch's failure, kept for a page that subscribes after it was sent. */
  daemonLaunchFailure(): Promise<DaemonLaunchFailedEvent | null>;
  qbPresent(): Promise<boolean>;
  hardwareSnapshot(): Promise<HardwareSnapshot>;
  scanModels(): Promise<ScannedModel[]>;
  engineStatus(): Promise<EngineStatus>;
  warmupMark(id: string): Promise<unknown>;
  /** Also tells whether the daemon answers: it rejects with "daemon-unreachable: …" when not. */
  accountingPending(): Promise<unknown>;
}

export type Sub<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

export interface BridgeEvents {
  onEngineLog: Sub<EngineLogEvent>;
  onEngineExit: Sub<EngineExitEvent>;
  onAccountingReceipt: Sub<AccountingReceipt>;
  onEngineLifecycleError: Sub<string>;
  onDaemonLaunchFailed: Sub<DaemonLaunchFailedEvent>;
  onDaemonStopRequested: Sub<DaemonStopRequestedEvent>;
}

export interface BridgeDeps {
  store: AppStore;
  api: BridgeApi;
  events: BridgeEvents;
  mode: RunMode;
  fetcher?: Fetcher;
  /** Where the running bridge is kept (default: the store's engine runtime), so a newer one replaces it. */
  slot?: Record<string, unknown>;
  /** Poll periods and waits (default: the product's). */
  timings?: Timings;
  log?: { warn(t: string): void; error(t: string, e?: unknown): void };
}

export interface EngineBridge {
  dispose(): void;
  /** Resolves when the page's start-up has run its ordered chain (tests). */
  ready: Promise<void>;
  healthPoll(): Promise<void>;
}

export interface BridgeContext {
  deps: BridgeDeps;
  store: AppStore;
  st: () => AppState;
  api: BridgeApi;
  events: BridgeEvents;
  mode: RunMode;
  fetcher: Fetcher | undefined;
  tm: Timings;
  log: { warn(t: string): void; error(t: string, e?: unknown): void };
  rt: AppState["engineRuntime"];
  accounting: AppState["engineRuntime"]["accounting"];
  bridge: EngineBridge;
  /** False once disposed or replaced by a newer bridge. */
  live(): boolean;
  endpointNow(): string;
  ctxFor(endpoint: string): { endpoint: string; getUsage: () => AppState["usage"]; setUsage: (usage: AppState["usage"]) => void };
  every(fn: () => void, ms: number): void;
  after(fn: () => void, ms: number): void;
  sleep(ms: number): Promise<void>;
  /** Keeps a subscription until dispose (or ends it at once when no longer live). */
  track(p: Promise<Unlisten> | undefined): void;
  /** Runs `fn` on dispose. */
  onDispose(fn: () => void): void;
  /** Ends `un` on dispose. */
  keep(un: Unlisten): void;
  t(id: string, values?: Record<string, string | number>): string;
  activeModel(): AppState["models"][number] | undefined;
}

/** The bridge's shared parts; disposes the older bridge kept in the slot first. */
export function createBridgeContext(deps: BridgeDeps): BridgeContext {
  const { store, api, events, mode } = deps;
  const log = deps.log ?? { warn: (t: string) => console.warn(t), error: (t: string, e?: unknown) => console.error(t, e) };
  const st = () => store.getState();
  const rt = st().engineRuntime;
  const slot = deps.slot ?? rt.bridgeSlot;
  const tm = deps.timings ?? DEFAULT_TIMINGS;

  // Replace the older bridge before anything of ours runs.
  const older = slot[BRIDGE_SLOT] as EngineBridge | undefined;
  older?.dispose();

  const intervals: ReturnType<typeof setInterval>[] = [];
  const timeouts: ReturnType<typeof setTimeout>[] = [];
  const unsubs: Unlisten[] = [];
  const disposers: (() => void)[] = [];
  let disposed = false;

  const bridge: EngineBridge = {
    dispose() {
      if (disposed) return;
      disposed = true;
      intervals.forEach(clearInterval);
      timeouts.forEach(clearTimeout);
      for (const fn of disposers.splice(0)) fn();
      for (const un of unsubs.splice(0)) {
        try {
          un();
        } catch {
          // a dead subscription has nothing left to end
        }
      }
      if (slot[BRIDGE_SLOT] === bridge) delete slot[BRIDGE_SLOT];
    },
    ready: Promise.resolve(),
    healthPoll: () => Promise.resolve(),
  };
  slot[BRIDGE_SLOT] = bridge;
  const live = () => !disposed && slot[BRIDGE_SLOT] === bridge;
  const after = (fn: () => void, ms: number) => void timeouts.push(setTimeout(fn, ms));

  return {
    deps,
    store,
    st,
    api,
    events,
    mode,
    fetcher: deps.fetcher,
    tm,
    log,
    rt,
    accounting: rt.accounting,
    bridge,
    live,
    endpointNow: () => rt.endpoint(st().engineApplied),
    ctxFor: (endpoint) => ({ endpoint, getUsage: () => st().usage, setUsage: (usage) => store.setState({ usage }) }),
    every: (fn, ms) => void intervals.push(setInterval(fn, ms)),
    after,
    sleep: (ms) => new Promise<void>((ok) => after(ok, ms)),
    track: (p) => {
      p?.then(
        (un) => {
          if (live()) unsubs.push(un);
          else un();
        },
        () => undefined,
      );
    },
    onDispose: (fn) => void disposers.push(fn),
    keep: (un) => void unsubs.push(un),
    t: (id, values) => translate(st().lang, id, values),
    activeModel: () => st().models.find((m) => m.status === "running" || m.status === "loading"),
  };
}
