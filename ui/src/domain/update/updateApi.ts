// The self-update commands, sent straight to the desktop host by name. They exist only there.
import type { Client } from "../../api/client";
import { ipcChannel, type QbChannel } from "../../bridge/ipc";

export interface UpdateInfo {
  version: string;
  date?: string | null;
  notes?: string;
  installable?: boolean;
  [key: string]: unknown;
}

export type MakeChannel = (onmessage: (msg: unknown) => void) => QbChannel;

export interface UpdateApi {
  updateChannel(): Promise<string>;
  fetchUpdateInfo(channel: string): Promise<UpdateInfo | null>;
  /** Downloads and installs; on-progress gets (downloaded, total or null) for every message. */
  installUpdateWithProgress(onProgress: (downloaded: number, total: number | null) => void): Promise<void>;
  requestRelaunch(): Promise<void>;
}

/** The offer as the page keeps it, or null for anything that is not one. */
export function reduceUpdateInfo(raw: unknown): UpdateInfo | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.version !== "string" || r.version === "") return null;
  return {
    version: r.version,
    date: typeof r.date === "string" && r.date !== "" ? r.date : null,
    notes: typeof r.notes === "string" ? r.notes : "",
    installable: r.installable !== false,
  };
}

/** Counts a download's messages: "started" gives the total, "progress" adds, "finished" ends. */
export function downloadCounter(onProgress: (downloaded: number, total: number | null) => void) {
  let downloaded = 0;
  let total: number | null = null;
  return (msg: unknown) => {
    const m = (msg ?? {}) as { event?: unknown; data?: Record<string, unknown> };
    if (m.event === "started") {
      const len = m.data?.contentLength;
      total = typeof len === "number" && len > 0 ? len : null;
      onProgress(0, total);
    } else if (m.event === "progress") {
      const len = m.data?.chunkLength;
      if (typeof len === "number" && len > 0) downloaded += len;
      onProgress(downloaded, total);
    } else if (m.event === "finished") {
      onProgress(total ?? downloaded, total);
    }
  };
}

export function createUpdateApi(client: Client, makeChannel: MakeChannel = ipcChannel): UpdateApi {
  const desktop = client.mode === "desktop";
  return {
    updateChannel: () => client.invoke<string>("update_channel"),
    fetchUpdateInfo: async (channel) => {
      if (!desktop) return null;
      return reduceUpdateInfo(await client.invoke<unknown>("update_fetch", { channel }));
    },
    installUpdateWithProgress: async (onProgress) => {
      const onEvent = makeChannel(downloadCounter(onProgress));
      await client.invoke<unknown>("update_install", { onEvent });
    },
    requestRelaunch: async () => {
      await client.invoke<unknown>("update_relaunch");
    },
  };
}
