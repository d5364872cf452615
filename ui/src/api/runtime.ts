// What the page learns once at start: its run mode and, in http mode, the host's token.
import { TOKEN_PARAM } from "../bridge/constants";
import { createClient, type Client } from "./client";
import { detectRunMode, type RunMode } from "../bridge/runMode";

export interface Runtime {
  readonly mode: RunMode;
  readonly client: Client;
  /** The address's query at start (without the token), for preview switches such as `gpus`. */
  readonly search: string;
}

/** Tab storage key of the token: scoped to this origin (port included) and this tab, never sent. */
export const TOKEN_SESSION_KEY = "qb-http-token";

function sessionGet(win: Window): string | null {
  try {
    return win.sessionStorage.getItem(TOKEN_SESSION_KEY);
  } catch {
    return null;
  }
}

function sessionSet(win: Window, token: string): void {
  try {
    win.sessionStorage.setItem(TOKEN_SESSION_KEY, token);
  } catch {
    // no tab storage: a reload then needs the address with the token again
  }
}

/**
 * Takes the token from the address (`?token=`) and removes it from the address bar at once, so
 * it is not in history, bookmarks, a copied link or a Referer. The tab keeps it for a reload:
 * unlike a cookie, tab storage belongs to this origin alone, port included.
 */
export function takeAddressToken(win: Window): { token: string | null; search: string } {
  let url: URL;
  try {
    url = new URL(win.location.href);
  } catch {
    return { token: null, search: "" };
  }
  const token = url.searchParams.get(TOKEN_PARAM);
  if (token === null) return { token: sessionGet(win), search: url.search };
  if (token !== "") sessionSet(win, token);
  url.searchParams.delete(TOKEN_PARAM);
  try {
    win.history.replaceState(win.history.state, "", url.pathname + url.search + url.hash);
  } catch {
    // an address that cannot be rewritten keeps the token visible, nothing else changes
  }
  return { token: token === "" ? null : token, search: url.search };
}

export interface RuntimeOptions {
  win?: Window;
  fetch?: typeof fetch;
  streamRetryMs?: number;
}

export function createRuntime(opts: RuntimeOptions = {}): Runtime {
  const win = opts.win ?? (typeof window === "undefined" ? undefined : window);
  const mode = detectRunMode(win);
  const { token, search } = win && mode === "http" ? takeAddressToken(win) : { token: null, search: win?.location.search ?? "" };
  const client = createClient({ mode, token, win, fetch: opts.fetch, streamRetryMs: opts.streamRetryMs });
  return { mode, client, search };
}
