// What the page learns once at start: its run mode and, in http mode, the host's token.
import { TOKEN_PARAM } from "../bridge/constants";
import { createClient, type Client } from "./client";
import { detectRunMode, type RunMode } from "./runMode";

export interface Runtime {
  readonly mode: RunMode;
  readonly client: Client;
  /** The address's query at start (without the token), for preview switches such as `gpus`. */
  readonly search: string;
}

/**
 * Takes the token from the address (`?token=`) and removes it from the address bar at once, so
 * it stays in memory only: not in history, bookmarks, a copied link or a Referer.
 */
export function takeAddressToken(win: Window): { token: string | null; search: string } {
  let url: URL;
  try {
    url = new URL(win.location.href);
  } catch {
    return { token: null, search: "" };
  }
  const token = url.searchParams.get(TOKEN_PARAM);
  if (token === null) return { token: null, search: url.search };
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
