// The coding-agent tools the Apps page offers, in the order shown.
export interface AppTool {
  id: string;
  name: string;
  brand: string;
  /** A server tool keeps running after launch; the page tracks it and can stop it. */
  server: boolean;
}

export const APP_TOOLS: readonly AppTool[] = [
  { id: "claude", name: "Claude Code", brand: "claude", server: false },
  { id: "codex", name: "Codex", brand: "codex", server: false },
  { id: "opencode", name: "opencode", brand: "opencode", server: false },
  { id: "openclaw", name: "openclaw", brand: "openclaw", server: false },
  { id: "hermes", name: "Hermes", brand: "hermes", server: false },
  { id: "dsh", name: "DeepSeek Harness", brand: "deepseek", server: true },
];

export const isServerTool = (id: string) => APP_TOOLS.some((t) => t.id === id && t.server);

/** The demo list of mock mode (hermes is left out, so it shows as not yet known). */
export const MOCK_APP_TOOLS: { id: string; installed: boolean }[] = [
  { id: "claude", installed: true },
  { id: "codex", installed: true },
  { id: "opencode", installed: true },
  { id: "dsh", installed: true },
  { id: "openclaw", installed: false },
];

export interface Endpoint {
  label: string;
  url: string;
}

export const appEndpoints = (base: string): Endpoint[] => [
  { label: "OpenAI", url: base + "/v1" },
  { label: "Anthropic", url: base + "/v1/messages" },
  { label: "Responses", url: base + "/v1/responses" },
];

/** The terminal command a card shows. */
export const commandHint = (id: string, installed: boolean | null) => `qb launch ${id}` + (installed === false ? " --install-only" : "");

/** A well-formed tool list from `apps_status`, or null. */
export function parseAppsStatus(raw: unknown): { id: string; installed: boolean }[] | null {
  if (!Array.isArray(raw)) return null;
  const out: { id: string; installed: boolean }[] = [];
  for (const e of raw) {
    if (e && typeof e === "object" && typeof (e as { id?: unknown }).id === "string") {
      out.push({ id: (e as { id: string }).id, installed: (e as { installed?: unknown }).installed === true });
    }
  }
  return out;
}

/** Why no terminal could be opened for a tool: none found, or the one the setting names is missing. */
export type TerminalFailure = { kind: "none" } | { kind: "named"; name: string };

const NO_TERMINAL_KIND = "no-terminal";
const OPEN_FAILED = /^Failed to open a terminal: /;

/**
 * The terminal failure behind a command's error, by its kind where the error carries one (a
 * `kind` field, or the kind leading its text), else by the back end's own words; null for any
 * other error.
 */
export function terminalFailure(err: unknown): TerminalFailure | null {
  const kind = err !== null && typeof err === "object" && "kind" in err ? (err as { kind: unknown }).kind : undefined;
  if (kind === NO_TERMINAL_KIND) return { kind: "none" };
  const text = (err instanceof Error ? err.message : typeof err === "string" ? err : "").replace(OPEN_FAILED, "");
  if (text === NO_TERMINAL_KIND || text.startsWith(`${NO_TERMINAL_KIND}:`) || text.startsWith("no terminal emulator found")) return { kind: "none" };
  const named = /^QUILLBERG_TERMINAL names no program: (.+)$/s.exec(text);
  return named ? { kind: "named", name: named[1]!.trim() } : null;
}
