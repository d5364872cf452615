// Small pure pieces of the installer dialog: elapsed time, the log copy, line endings.
import type { Translate } from "../../i18n/translate";

/** "—", "42s", "3m 5s" or "1h 7m" for the seconds since the start (at least one once running). */
export function formatElapsed(startMs: number | null, nowMs: number): string {
  if (startMs === null) return "—";
  const ms = nowMs - startMs;
  if (!(ms > 0)) return "—";
  const s = Math.max(1, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

/** The terminal's lines as a log: trailing blanks and trailing empty lines gone, one final line feed. */
export function logText(lines: readonly string[]): string {
  const trimmed = lines.map((l) => l.replace(/\s+$/u, ""));
  while (trimmed.length > 0 && trimmed[trimmed.length - 1] === "") trimmed.pop();
  return trimmed.join("\n") + "\n";
}

/** A plain log line for the terminal: every line end becomes CR LF, and one more ends it. */
export const terminalLine = (text: string) => text.replace(/\r?\n/g, "\r\n") + "\r\n";

/** The code in the back end's "installer exited with code Some(N)", else null. */
export function installerExitCode(message: string | null): number | null {
  const m = /^installer exited with code Some\((-?\d+)\)$/.exec(message ?? "");
  return m ? Number(m[1]) : null;
}

/** The failure line: code 3 is the installer's "no Python with the venv module", so it says what to install. */
export const failureKey = (message: string | null) => (installerExitCode(message) === 3 ? "engineInstall.failedNoPython" : "engineInstall.failed");

/** The class of a network failure the back end names with "network-{class}:", as the proxy test's reasons, else null. */
export function networkReason(message: string | null): NetworkReason | null {
  const m = /(?:^|: )network-(proxy-auth|proxy|cert|dns|timeout|refused):/.exec(message ?? "");
  if (!m) return null;
  return m[1] === "proxy-auth" ? "proxyAuth" : (m[1] as NetworkReason);
}

export type NetworkReason = "proxyAuth" | "proxy" | "cert" | "dns" | "timeout" | "refused";

/** The reason's words and, where the user can act on it, the advice: the same texts as the proxy test's rows. */
export const NETWORK_REASON_TEXT = {
  proxyAuth: "settings.proxy.reason.proxyAuth",
  proxy: "settings.proxy.reason.proxy",
  cert: "settings.proxy.reason.cert",
  dns: "settings.proxy.reason.dns",
  timeout: "settings.proxy.reason.timeout",
  refused: "settings.proxy.reason.refused",
} as const satisfies Record<NetworkReason, string>;

export const NETWORK_REASON_HINT: Partial<Record<NetworkReason, "settings.proxy.authHint" | "settings.proxy.certHint">> = {
  proxyAuth: "settings.proxy.authHint",
  cert: "settings.proxy.certHint",
};

/** The line under a failed install: which side of the network failed (and what to check), else the plain failure text. */
export function failureLine(message: string | null, t: Translate): string {
  const reason = networkReason(message);
  if (!reason) return t(failureKey(message));
  const hint = NETWORK_REASON_HINT[reason];
  const line = t("engineInstall.failedNetwork", { reason: t(NETWORK_REASON_TEXT[reason]) });
  return hint ? `${line} ${t(hint)}` : line;
}
