import type { ComponentType } from "react";
import type { Section } from "../features/shell/shellSlice";
import { lazyCode } from "./lazyCode";

// The Models list is the first screen and ships in the main script; every other screen's code
// (and its styles) is fetched the first time it is shown or about to be.
const screens = lazyCode({
  running: () => import("../features/console/ConsolePage").then((m) => m.ConsolePage),
  chat: () => import("../features/chat/ChatPage").then((m) => m.ChatPage),
  apps: () => import("../features/apps/AppsPage").then((m) => m.AppsPage),
  logs: () => import("../features/logs/LogsPage").then((m) => m.LogsPage),
  settings: () => import("../features/settings/SettingsPage").then((m) => m.SettingsPage),
} satisfies Partial<Record<Section, () => Promise<ComponentType>>>);

export type LazySection = (typeof screens.keys)[number];

export const isLazySection = screens.has;

/**
 * The component that shows a screen, or null until its code has arrived (the caller shows an empty
 * content area then).
 */
export const useScreen = screens.use;

/** Starts fetching a screen's code ahead of its first showing. */
export function prefetchScreen(s: string): void {
  if (isLazySection(s) && !screens.isLoaded(s)) screens.load(s).catch(() => undefined);
}

export function allScreensLoaded(): boolean {
  return screens.keys.every(screens.isLoaded);
}

/** Every screen's code; settles once all have arrived or one failed. */
export function prefetchAllScreens(): Promise<void> {
  return Promise.all(screens.keys.map(screens.load)).then(() => undefined);
}
