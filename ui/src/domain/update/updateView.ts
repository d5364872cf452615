// Display helpers of the update card.
import type { UpdateInfo } from "./updateApi";
import { MIB } from "../units";

/** The changelog's entry of a version, opened in the system browser. */
export const changelogUrl = (version: string) => `https://quillberg.dev/changelog#v${version}`;

const SELF_UPDATING = new Set(["nsis", "appimage", "deb", "pacman"]);

/** Whether the install kind updates itself (pacman only when the update says it is installable). */
export function selfUpdates(kind: string | null, info: UpdateInfo | null): boolean {
  if (!kind || !SELF_UPDATING.has(kind)) return false;
  if (kind === "pacman" && info?.installable === false) return false;
  return true;
}

export const KIND_CHIPS: Record<string, string> = {
  nsis: "NSIS",
  appimage: "AppImage",
  pacman: "pacman",
  deb: "deb",
  rpm: "rpm",
  pkg: "pkg",
  dev: "dev",
};

/** Managed by the system's package manager: rpm, pkg, and pacman when the update is not installable. */
export function packageManaged(kind: string | null, info: UpdateInfo | null): boolean {
  return kind === "rpm" || kind === "pkg" || (kind === "pacman" && info?.installable === false);
}

export const mb = (bytes: number) => (bytes / MIB).toFixed(1);

/** "12.0 / 40.0 MB" with a total, else only the downloaded size; and the whole percent (≤ 100). */
export function downloadFigures(p: { downloaded: number; total: number | null }): { sizes: string; pct: number } {
  if (p.total !== null && p.total > 0) {
    return { sizes: `${mb(p.downloaded)} / ${mb(p.total)} MB`, pct: Math.min(100, Math.floor((p.downloaded / p.total) * 100)) };
  }
  return { sizes: `${mb(p.downloaded)} MB`, pct: 0 };
}

/** "just now" under a minute, else the local HH:MM. */
export function lastCheckedText(at: number, now: number, justNow: string): string {
  if (now - at < 60_000) return justNow;
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}
