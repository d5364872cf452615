// The store's shape and the slice contract. Each feature slice adds its fields to AppState with
//   declare module "../../store/appState" { interface AppState extends MySlice {} }
// beside its creator, so the store's type grows with the slice list and nothing else.
import type { StoreApi } from "zustand";
import type { BackendApi } from "../api/backend";
import type { BackendEvents } from "../api/events";
import type { Runtime } from "../api/runtime";
import type { Host } from "../bridge/host";
import type { Timings } from "../timings/timings";
import type { TextFaces } from "../theme/faces";
import type { Unlisten } from "../bridge/ipc";

export interface AppState {
  /** The slices' start-up reactions, in slice order; the factory fills it. */
  startupReactions: readonly StartupReaction[];
}

/** What the app made at its start and every slice may use; tests pass their own. */
export interface AppDeps {
  runtime: Runtime;
  api: BackendApi;
  events: BackendEvents;
  host: Host;
  /** Every period, debounce and wait of the page. */
  timings: Timings;
  /** The page's own version, as its build was given it. */
  version: string;
  /** Loads the faces a text needs before it is shown; none where the page has no font set. */
  textFaces?: TextFaces;
  /** The page's screens' section keys (the app's screen table); none: the first screen alone. */
  screens?: readonly string[];
}

export type AppStore = StoreApi<AppState>;
export type SetState = AppStore["setState"];
export type GetState = AppStore["getState"];

/** One feature's slice: its initial fields and actions, built once per store. */
export type SliceCreator<T> = (set: SetState, get: GetState, deps: AppDeps, store: AppStore) => T;

/** A store reaction, installed by the factory once the state exists; answers its undo. */
export type StoreReaction = (store: AppStore, deps: AppDeps) => () => void;

/**
 * The start-up's phases, in the order the engine's chain runs them once the page starts:
 * - "beforePaint": at once (the page starts before its first render), right after the model scan
 *   is asked; "settingsApplied" waits for the promises answered here (the settings load);
 * - "settingsApplied": the saved settings are in the store (in a page with a back end only);
 * - "engineReady": the engine's chain has run (usage ledger read, receipts replayed, pollers on);
 *   "documentsRead" waits for the promises answered here (the sessions), however they end;
 * - "documentsRead": every document read at start-up has answered (the last phase).
 * Later work (a first check after a wait, periodic polls) is a feature's own timer, begun in
 * one of them through the context, so it ends with the start-up.
 */
export type StartupPhase = "beforePaint" | "settingsApplied" | "engineReady" | "documentsRead";

/** The start-up's life, shared by every phase: its timers and subscriptions end when it stops. */
export interface StartupLife {
  /** False once the start-up was stopped or replaced. */
  live(): boolean;
  every(fn: () => void, ms: number): void;
  after(fn: () => void, ms: number): void;
  /** Keeps a subscription until the stop (or ends it at once when no longer live). */
  track(p: Promise<Unlisten> | undefined): void;
  /** Ends `un` at the stop. */
  keep(un: Unlisten): void;
  /** The start-up's log line for what goes wrong without anyone to tell. */
  warn(text: string): void;
}

/** What a start-up reaction gets: the store, the services and the start-up's life. */
export interface StartupContext extends StartupLife {
  store: AppStore;
  deps: AppDeps;
  st: GetState;
  /** Whether the page has a back end (not the mock mode). */
  hasBackend: boolean;
  /** Hands each payload of `subscribe` to `to` while the start-up is live, until its stop. */
  follow<T>(subscribe: (handler: (payload: T) => void) => Promise<Unlisten>, to: (state: AppState, payload: T) => void): void;
}

/**
 * A feature's start-up step at one phase; a promise it answers is what the phase waits on. Its
 * name ("feature.phase") is what the start-up's log names when the step fails.
 */
export interface StartupReaction {
  name: string;
  phase: StartupPhase;
  run(ctx: StartupContext): void | Promise<unknown>;
}

/** A feature's start-up, one step per phase it takes part in. */
export type FeatureStartup = Partial<Record<StartupPhase, StartupReaction["run"]>>;

/** A feature's start-up as reactions of its slice, each step named after the feature and phase. */
export const atStartup = (feature: string, startup: FeatureStartup): StartupReaction[] =>
  Object.entries(startup).map(([phase, run]) => ({ name: `${feature}.${phase}`, phase: phase as StartupPhase, run: run as StartupReaction["run"] }));

/** A store reaction follows the store from its creation; a start-up reaction runs at one phase of the start. */
export type SliceReaction = StoreReaction | StartupReaction;

export interface FeatureSlice {
  create: SliceCreator<object>;
  reactions?: readonly SliceReaction[];
}

/** Typed helper so a slice file declares its creator once. */
export const defineSlice = <T extends object>(create: SliceCreator<T>, reactions: readonly SliceReaction[] = []): FeatureSlice => ({
  create: create as SliceCreator<object>,
  reactions,
});
