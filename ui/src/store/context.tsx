// The store reaches components through context, so each app (and each test) has its own.
import { createContext, useContext, useRef, type ReactNode } from "react";
import { useStore } from "zustand";
import { TimingsContext } from "../timings/TimingsContext";
import type { AppDeps, AppState, AppStore } from "./appState";

interface AppContextValue {
  store: AppStore;
  deps: AppDeps;
}

const AppContext = createContext<AppContextValue | null>(null);

export function AppProvider({ app, children }: { app: AppContextValue; children: ReactNode }) {
  return (
    <AppContext.Provider value={app}>
      <TimingsContext.Provider value={app.deps.timings}>{children}</TimingsContext.Provider>
    </AppContext.Provider>
  );
}

function useApp(): AppContextValue {
  const app = useContext(AppContext);
  if (!app) throw new Error("no AppProvider above this component");
  return app;
}

/** Selects from the app's store; re-renders when the selected value changes. */
export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(useApp().store, selector);
}

/**
 * Like `useAppStore`, but while `equal` finds a new selection the same as the last one the
 * component keeps the last one and does not re-render: for selections built from polled data.
 */
export function useAppStoreEqual<T>(selector: (state: AppState) => T, equal: (a: T, b: T) => boolean): T {
  const last = useRef<{ value: T } | null>(null);
  return useAppStore((st) => {
    const next = selector(st);
    if (last.current && equal(last.current.value, next)) return last.current.value;
    last.current = { value: next };
    return next;
  });
}

/** The store itself, for actions and reads inside handlers. */
export const useStoreApi = (): AppStore => useApp().store;

/** The app's services (api, host, runtime). */
export const useDeps = (): AppDeps => useApp().deps;
