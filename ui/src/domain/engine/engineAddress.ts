// Where the engine is: its default ports and host, the base URL the page reaches it on, and
// whether a daemon back end runs on this machine.
import type { EngineBackend } from "../../api/types";

export const DEFAULT_ENGINE_PORT = 1919;
export const DEFAULT_DAEMON_PORT = 19000;
export const LEGACY_DAEMON_PORT = 1900;
export const DEFAULT_ENGINE_HOST = "127.0.0.1";

export const isValidPort = (p: unknown): p is number => typeof p === "number" && Number.isInteger(p) && p >= 1024 && p <= 65535;

export function normalizeHost(host: string): string {
  const h = host.trim();
  const l = h.toLowerCase();
  if (l === "" || l === "localhost" || l === "127.0.0.1" || l === "0.0.0.0") return DEFAULT_ENGINE_HOST;
  return h;
}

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

export function isLocalDaemon(backend: EngineBackend | null | undefined): boolean {
  if (!backend || backend.kind !== "daemon" || !backend.daemonUrl) return true;
  try {
    return normalizeHost(new URL(backend.daemonUrl).hostname) === DEFAULT_ENGINE_HOST;
  } catch {
    return true;
  }
}
