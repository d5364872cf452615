// The qds-* browser-storage keys. Reads and writes never throw: storage may be unavailable.

export const QDS = {
  mode: "qds-mode",
  lang: "qds-lang",
  uiScale: "qds-ui-scale",
  lastModel: "qds-last-model",
  enginePort: "qds-engine-port",
  serverHost: "qds-server-host",
  corsOrigins: "qds-cors-origins",
  extraArgs: "qds-extra-args",
  autostart: "qds-autostart",
  sessionIndex: "qds-session-index",
  sessionPrefix: "qds-session-",
} as const;

// A storage that is missing (no window) or refuses access throws here, and reads as empty.
function readIn(storage: () => Storage, key: string): string | null {
  try {
    return storage().getItem(key);
  } catch {
    return null;
  }
}

function writeIn(storage: () => Storage, key: string, value: string): void {
  try {
    storage().setItem(key, value);
  } catch {
    // ignored: the value then lives only in the store
  }
}

export const readKey = (key: string): string | null => readIn(() => localStorage, key);
export const writeKey = (key: string, value: string): void => writeIn(() => localStorage, key, value);

/**
 * Tab storage: it lasts while the window's page does, across loads of it (the desktop loads the
 * page again after its web process died), and a new start of the program begins without it.
 */
export const TAB = {
  section: "qb-section",
} as const;

// Without tab storage, a load after a web-process death starts on the first screen.
export const readTabKey = (key: string): string | null => readIn(() => sessionStorage, key);
export const writeTabKey = (key: string, value: string): void => writeIn(() => sessionStorage, key, value);

export const UI_SCALE_MIN = 0.7;
export const UI_SCALE_MAX = 2.0;

/** A valid zoom factor from its stored text, else 1. */
export function parseUiScale(text: string | null): number {
  if (text === null || text.trim() === "") return 1;
  const n = Number(text);
  return Number.isFinite(n) && n >= UI_SCALE_MIN && n <= UI_SCALE_MAX ? n : 1;
}

/** An integer port 1024-65535 from a stored value, else null. */
export function parsePort(value: unknown): number | null {
  if (value === null || value === undefined || typeof value === "boolean") return null;
  if (typeof value === "string" && value.trim() === "") return null;
  if (typeof value !== "string" && typeof value !== "number") return null;
  const n = Number(value);
  return Number.isInteger(n) && n >= 1024 && n <= 65535 ? n : null;
}
