// A fresh app per test: its own store, client and host over the current window's globals.
import type { ReactNode } from "react";
import { AppProvider } from "../src/store/context";
import { createApp, type App, type AppDepsOptions } from "../src/app/createAppStore";

export function freshApp(opts: AppDepsOptions = {}): App {
  return createApp(opts);
}

/** Wraps children in the app's provider. */
export function withApp(app: App, children: ReactNode) {
  return <AppProvider app={app}>{children}</AppProvider>;
}
