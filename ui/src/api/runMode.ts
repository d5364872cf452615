// Which of the three run modes the page is in, decided once per page.
import { QB_IPC_GLOBAL, QB_SERVE_GLOBAL } from "../bridge/constants";

export type RunMode = "desktop" | "http" | "mock";

let cached: RunMode | null = null;

export function runMode(): RunMode {
  // Outside a browser nothing is cached, so a later call in a browser still decides.
  if (typeof window === "undefined") return "mock";
  if (cached) return cached;
  const w = window as unknown as Record<string, unknown>;
  if (w[QB_IPC_GLOBAL]) cached = "desktop";
  else if (w[QB_SERVE_GLOBAL]) cached = "http";
  else cached = "mock";
  return cached;
}

export const hasBackend = (): boolean => runMode() !== "mock";
export const isDesktop = (): boolean => runMode() === "desktop";

/** Forgets the decided mode (tests only). */
export function resetRunModeForTests(): void {
  cached = null;
}
