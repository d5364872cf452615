// Which of the three run modes a page is in. The app decides it once, at start, into its runtime.
import { QB_IPC_GLOBAL, QB_SERVE_GLOBAL } from "./constants";

export type RunMode = "desktop" | "http" | "mock";

/** The mode the globals of `win` select: the desktop bridge first, then an http host's flag. */
export function detectRunMode(win: Window | undefined = typeof window === "undefined" ? undefined : window): RunMode {
  if (!win) return "mock";
  const w = win as unknown as Record<string, unknown>;
  if (w[QB_IPC_GLOBAL]) return "desktop";
  if (w[QB_SERVE_GLOBAL]) return "http";
  return "mock";
}

export const hasBackendIn = (mode: RunMode): boolean => mode !== "mock";
