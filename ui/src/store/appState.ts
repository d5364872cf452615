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

export interface AppState {}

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
}

export type AppStore = StoreApi<AppState>;
export type SetState = AppStore["setState"];
export type GetState = AppStore["getState"];

/** One feature's slice: its initial fields and actions, built once per store. */
export type SliceCreator<T> = (set: SetState, get: GetState, deps: AppDeps, store: AppStore) => T;

/** A store reaction, installed by the factory once the state exists; answers its undo. */
export type StoreReaction = (store: AppStore, deps: AppDeps) => () => void;

export interface FeatureSlice {
  create: SliceCreator<object>;
  reactions?: readonly StoreReaction[];
}

/** Typed helper so a slice file declares its creator once. */
export const defineSlice = <T extends object>(create: SliceCreator<T>, reactions: readonly StoreReaction[] = []): FeatureSlice => ({
  create: create as SliceCreator<object>,
  reactions,
});
