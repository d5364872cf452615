// The page's one store, composed of feature slices. Adding a screen's slice is one line in
// APP_SLICES (its fields join AppState from the slice's own file).
import { createStore } from "zustand/vanilla";
import { createBackendApi } from "../api/backend";
import { createBackendEvents } from "../api/events";
import { createRuntime, type RuntimeOptions } from "../api/runtime";
import { createHost } from "../bridge/host";
import { chatSlice } from "../features/chat/chatSlice";
import { consoleSlice } from "../features/console/consoleSlice";
import { engineSlice } from "../features/engine/engineSlice";
import { folderPickerSlice } from "../features/folder-picker/folderPickerSlice";
import { libraryOpsSlice } from "../features/library-ops/libraryOpsSlice";
import { logsSlice } from "../features/logs/logsSlice";
import { modelsSlice } from "../features/models/modelsSlice";
import { settingsSlice } from "../features/settings/settingsSlice";
import { shellSlice } from "../features/shell/shellSlice";
import type { AppDeps, AppState, AppStore, FeatureSlice } from "./appState";
import { SCREEN_SLICES } from "./screenState";

export const APP_SLICES: readonly FeatureSlice[] = [
  shellSlice,
  settingsSlice,
  engineSlice,
  modelsSlice,
  libraryOpsSlice,
  chatSlice,
  consoleSlice,
  logsSlice,
  folderPickerSlice,
  ...SCREEN_SLICES,
];

/** The services of one page: run mode and client from the window, the command and event APIs. */
export function createAppDeps(opts: RuntimeOptions = {}): AppDeps {
  const runtime = createRuntime(opts);
  return {
    runtime,
    api: createBackendApi(runtime.client),
    events: createBackendEvents(runtime.client),
    host: createHost(runtime.mode, opts.win),
  };
}

/** A fresh store; tests make one each, the app makes one at its start. */
export function createAppStore(deps: AppDeps = createAppDeps(), slices: readonly FeatureSlice[] = APP_SLICES): AppStore {
  const store = createStore<AppState>()((set, get, api) => {
    const state = {};
    for (const slice of slices) Object.assign(state, slice.create(set, get, deps, api));
    return state as AppState;
  });
  for (const slice of slices) for (const react of slice.reactions ?? []) react(store, deps);
  return store;
}

export interface App {
  store: AppStore;
  deps: AppDeps;
}

/** The store and its services, made once at the page's start (or per test). */
export function createApp(opts: RuntimeOptions = {}): App {
  const deps = createAppDeps(opts);
  return { deps, store: createAppStore(deps) };
}
