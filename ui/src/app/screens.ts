import type { ComponentType } from "react";
import type { NavEntry } from "../features/shell/Sidebar";
import { lazyCode } from "./lazyCode";

/**
 * The page's screens, each declared once: its section key, its sidebar entry (label and icon, in
 * the sidebar's order) and its view. The Models list is the first screen and ships in the main
 * script (Shell draws it); every other screen's code (and its styles) is fetched the first time
 * it is shown or about to be.
 */
const SCREENS = {
  library: { label: "nav.library", icon: "library", view: null },
  running: { label: "nav.running", icon: "gauge", view: () => import("../features/console/ConsolePage").then((m) => m.ConsolePage) },
  chat: { label: "nav.chat", icon: "messageSquare", view: () => import("../features/chat/ChatPage").then((m) => m.ChatPage) },
  apps: { label: "nav.apps", icon: "apps", view: () => import("../features/apps/AppsPage").then((m) => m.AppsPage) },
  logs: { label: "nav.logs", icon: "scrollText", view: () => import("../features/logs/LogsPage").then((m) => m.LogsPage) },
  settings: { label: "nav.settings", icon: "slidersHorizontal", view: () => import("../features/settings/SettingsPage").then((m) => m.SettingsPage) },
} as const satisfies Record<string, Omit<NavEntry, "key"> & { view: (() => Promise<ComponentType>) | null }>;

type ScreenKey = keyof typeof SCREENS;
type Lazy<K extends ScreenKey> = (typeof SCREENS)[K]["view"] extends null ? never : K;
type LazyKey = { [K in ScreenKey]: Lazy<K> }[ScreenKey];

/** The sections, in the sidebar's order. */
export const SCREEN_KEYS = Object.keys(SCREENS) as ScreenKey[];

/** The sidebar's entries. */
export const NAV_ENTRIES: readonly NavEntry[] = SCREEN_KEYS.map((key) => ({ key, label: SCREENS[key].label, icon: SCREENS[key].icon }));

const screens = lazyCode(
  Object.fromEntries(SCREEN_KEYS.flatMap((key) => (SCREENS[key].view ? [[key, SCREENS[key].view]] : []))) as Record<LazyKey, () => Promise<ComponentType>>,
);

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
