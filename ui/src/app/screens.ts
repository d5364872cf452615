import { lazy, type ComponentType } from "react";
import type { Section } from "../features/shell/shellSlice";

// The Models list is the first screen and ships in the main script; every other screen's code
// (and its styles) is fetched the first time it is shown or about to be, so a session that never
// opens a screen never parses or holds it.
const loaders = {
  running: () => import("../features/console/ConsolePage").then((m) => m.ConsolePage),
  chat: () => import("../features/chat/ChatPage").then((m) => m.ChatPage),
  apps: () => import("../features/apps/AppsPage").then((m) => m.AppsPage),
  logs: () => import("../features/logs/LogsPage").then((m) => m.LogsPage),
  settings: () => import("../features/settings/SettingsPage").then((m) => m.SettingsPage),
} satisfies Partial<Record<Section, () => Promise<ComponentType>>>;

export type LazySection = keyof typeof loaders;
const SECTIONS = Object.keys(loaders) as LazySection[];

// Code, not state: the same for every app made in this page, as the module loader's own cache is.
const fetching: Partial<Record<LazySection, Promise<ComponentType>>> = {};
const loaded: Partial<Record<LazySection, ComponentType>> = {};
const shownLazily = new Set<LazySection>();

function load(s: LazySection): Promise<ComponentType> {
  // A failed fetch may be tried again on the next showing.
  fetching[s] ??= loaders[s]().then(
    (c) => (loaded[s] = c),
    (err: unknown) => {
      delete fetching[s];
      throw err;
    },
  );
  return fetching[s];
}

const LAZY: Record<LazySection, ComponentType> = {
  running: lazy(() => load("running").then((c) => ({ default: c }))),
  chat: lazy(() => load("chat").then((c) => ({ default: c }))),
  apps: lazy(() => load("apps").then((c) => ({ default: c }))),
  logs: lazy(() => load("logs").then((c) => ({ default: c }))),
  settings: lazy(() => load("settings").then((c) => ({ default: c }))),
};

export function isLazySection(s: string): s is LazySection {
  return Object.hasOwn(loaders, s);
}

/**
 * The component that shows a screen. Code that arrived before the screen's first showing is used
 * as it is, so the screen paints in the same frame as the click; otherwise the lazy wrapper
 * suspends until it arrives, and stays the screen's component so the screen is never mounted twice.
 */
export function screenFor(s: LazySection): ComponentType {
  const ready = loaded[s];
  if (ready && !shownLazily.has(s)) return ready;
  shownLazily.add(s);
  return LAZY[s];
}

/** Starts fetching a screen's code ahead of its first showing. */
export function prefetchScreen(s: string): void {
  if (isLazySection(s) && !loaded[s]) load(s).catch(() => undefined);
}

export function allScreensLoaded(): boolean {
  return SECTIONS.every((s) => loaded[s]);
}

/** Every screen's code; settles once all have arrived or one failed. */
export function prefetchAllScreens(): Promise<void> {
  return Promise.all(SECTIONS.map(load)).then(() => undefined);
}
