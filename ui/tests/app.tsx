// A fresh app per test: its own store, client and host over the current window's globals.
import type { ReactNode } from "react";
import { AppProvider } from "../src/store/context";
import { createApp, type App } from "../src/store/createAppStore";
import type { RuntimeOptions } from "../src/api/runtime";

export function freshApp(opts: RuntimeOptions = {}): App {
  return createApp(opts);
}

/** Wraps children in the app's provider. */
export function withApp(app: App, children: ReactNode) {
  return <AppProvider app={app}>{children}</AppProvider>;
}
