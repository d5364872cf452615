// The page's one store, composed of feature slices. Adding a screen's slice is one line in
// APP_SLICES (its fields join AppState from the slice's own file).
import { createStore } from "zustand/vanilla";
import { createBackendApi } from "../api/backend";
import { createBackendEvents } from "../api/events";
import { createRuntime, type RuntimeOptions } from "../api/runtime";
import { createHost } from "../bridge/host";
import { resolveTimings, windowTimings, type Timings } from "../timings/timings";
import type { TextFaces } from "../theme/faces";
import { appsSlice } from "../features/apps/appsSlice";
import { chatSlice } from "../features/chat/chatSlice";
import { consoleSlice } from "../features/console/consoleSlice";
import { engineSlice } from "../features/engine/engineSlice";
import { engineInstallSlice } from "../features/engine-install/engineInstallSlice";
import { folderPickerSlice } from "../features/folder-picker/folderPickerSlice";
import { libraryOpsSlice } from "../features/library-ops/libraryOpsSlice";
import { logsSlice } from "../features/logs/logsSlice";
import { onboardingSlice } from "../features/onboarding/onboardingSlice";
import { modelsSlice } from "../features/models/modelsSlice";
import { settingsSlice } from "../features/settings/settingsSlice";
import { shellSlice } from "../features/shell/shellSlice";
import { updateSlice } from "../features/update/updateSlice";
import type { AppDeps, AppState, AppStore, FeatureSlice, StartupReaction, StoreReaction } from "../store/appState";
import { SCREEN_KEYS } from "./screens";
import { pageLifecycle } from "./startup";
import { APP_VERSION } from "./version";

export const APP_SLICES: readonly FeatureSlice[] = [
  shellSlice,
  settingsSlice,
  engineSlice,
  modelsSlice,
  libraryOpsSlice,
  chatSlice,
  consoleSlice,
  logsSlice,
  appsSlice,
  engineInstallSlice,
  updateSlice,
  folderPickerSlice,
  onboardingSlice,
];

export interface AppDepsOptions extends RuntimeOptions {
  /** Timings to shorten (tests); the rest keep the product's values. */
  timings?: Partial<Timings>;
  /** The page's face loader (main.tsx shares one with the first render). */
  textFaces?: TextFaces;
}

/**
 * The services of one page: run mode and client from the window, the command and event APIs, the
 * timings (a browser test may shorten them through the window before the page's scripts run).
 */
export function createAppDeps(opts: AppDepsOptions = {}): AppDeps {
  const fromWindow = resolveTimings(windowTimings(opts.win));
  const timings = opts.timings ? resolveTimings({ ...fromWindow, ...opts.timings }) : fromWindow;
  const runtime = createRuntime({ ...opts, streamRetryMs: opts.streamRetryMs ?? timings.streamRetryMs });
  return {
    runtime,
    api: createBackendApi(runtime.client),
    events: createBackendEvents(runtime.client),
    host: createHost(runtime.mode, opts.win),
    timings,
    version: APP_VERSION,
    textFaces: opts.textFaces,
    screens: SCREEN_KEYS,
  };
}

/**
 * A fresh store; tests make one each, the app makes one at its start. The slices' store reactions
 * are installed at once; their start-up reactions wait in the store for its start (app/startup.ts).
 */
export function createAppStore(deps: AppDeps = createAppDeps(), slices: readonly FeatureSlice[] = APP_SLICES): AppStore {
  const reactions = slices.flatMap((slice) => slice.reactions ?? []);
  const startupReactions = reactions.filter((r): r is StartupReaction => typeof r !== "function");
  const store = createStore<AppState>()((set, get, api) => {
    // A key that two slices define would let the later one silently replace the other's.
    const state: Record<string, unknown> = { startupReactions };
    for (const slice of slices) {
      for (const [key, value] of Object.entries(slice.create(set, get, deps, api))) {
        if (key in state) throw new Error(`two slices define the store key "${key}"`);
        state[key] = value;
      }
    }
    // The page's start and stop are the app's, beside the slices.
    for (const [key, value] of Object.entries(pageLifecycle(api, deps))) {
      if (key in state) throw new Error(`a slice defines the page's own store key "${key}"`);
      state[key] = value;
    }
    return state as unknown as AppState;
  });
  for (const react of reactions) if (typeof react === "function") (react as StoreReaction)(store, deps);
  return store;
}

export interface App {
  store: AppStore;
  deps: AppDeps;
}

/** The store and its services, made once at the page's start (or per test). */
export function createApp(opts: AppDepsOptions = {}): App {
  const deps = createAppDeps(opts);
  return { deps, store: createAppStore(deps) };
}
