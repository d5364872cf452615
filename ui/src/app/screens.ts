import { useEffect, useState, type ComponentType } from "react";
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

export function isLazySection(s: string): s is LazySection {
  return Object.hasOwn(loaders, s);
}

/**
 * The component that shows a screen, or null until its code has arrived (the caller shows an empty
 * content area then). Not a Suspense boundary: React holds a revealed boundary back for a while on
 * timers, which would keep a screen blank after its code is here; a plain re-render shows it in
 * the next frame.
 */
export function useScreen(s: LazySection | null): ComponentType | null {
  const [, arrived] = useState(0);
  useEffect(() => {
    if (!s || loaded[s]) return;
    let live = true;
    load(s).then(
      () => live && arrived((n) => n + 1),
      (err: unknown) => console.warn(`screen ${s}: its code failed to load`, err),
    );
    return () => {
      live = false;
    };
  }, [s]);
  return s ? (loaded[s] ?? null) : null;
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
