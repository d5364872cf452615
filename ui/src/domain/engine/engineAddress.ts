// Where the engine is: its default ports and host, the base URL the page reaches it on, and
// whether a daemon back end runs on this machine. That last is the machine's own question too
// (whose hardware the fit figures are): it sits with the hardware, below the engine and the library.
import { DEFAULT_ENGINE_HOST, isLocalDaemon, normalizeHost } from "../hardware/engineHost";

export { DEFAULT_ENGINE_HOST, isLocalDaemon, normalizeHost };

export const DEFAULT_ENGINE_PORT = 1919;
export const DEFAULT_DAEMON_PORT = 19000;
export const LEGACY_DAEMON_PORT = 1900;

export const isValidPort = (p: unknown): p is number => typeof p === "number" && Number.isInteger(p) && p >= 1024 && p <= 65535;

export interface PageLocation {
  protocol: string;
  hostname: string;
}

/** In http mode the engine is reached on the page's own host; elsewhere on the normalised host. */
export function engineBaseUrl(
  port: number,
  host: string,
  httpMode: boolean,
  location: PageLocation | null = typeof window !== "undefined" ? window.location : null,
): string {
  if (httpMode && location) return `${location.protocol}//${location.hostname}:${port}`;
  return `http://${normalizeHost(host)}:${port}`;
}
