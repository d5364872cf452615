// Small pure pieces of the installer dialog: elapsed time, the log copy, line endings.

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
