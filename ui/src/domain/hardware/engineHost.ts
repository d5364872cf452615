// Whether the engine's daemon runs on this machine, so that this machine's hardware is the
// engine's: the fit figures and the GPU choice hold only then.
import type { EngineBackend } from "../../api/types";

export const DEFAULT_ENGINE_HOST = "127.0.0.1";

export function normalizeHost(host: string): string {
  const h = host.trim();
  const l = h.toLowerCase();
  if (l === "" || l === "localhost" || l === "127.0.0.1" || l === "0.0.0.0") return DEFAULT_ENGINE_HOST;
  return h;
}

export function isLocalDaemon(backend: EngineBackend | null | undefined): boolean {
  if (!backend || backend.kind !== "daemon" || !backend.daemonUrl) return true;
  try {
    return normalizeHost(new URL(backend.daemonUrl).hostname) === DEFAULT_ENGINE_HOST;
  } catch {
    return true;
  }
}
