// The application's own update: install kind, the check / download / restart phases, the banner
// that opens at most once per new version, and the stable/beta switch.
import { errorText } from "../../api/client";
import { defineSlice, type SliceCreator } from "../../store/appState";
import { updateStartup } from "./startup";

import { createUpdateApi, type MakeChannel, type UpdateApi } from "../../domain/update/updateApi";
import type { UpdateInfo } from "../../domain/update/updateApi";

export type ReleaseChannel = "stable" | "beta";

export type UpdatePhase = "idle" | "checking" | "uptodate" | "available" | "downloading" | "ready" | "error";

/** The application update. */
export interface UpdateData {
  updateChannel: string | null;
  releaseChannel: ReleaseChannel;
  updatePhase: UpdatePhase;
  updateInfo: UpdateInfo | null;
  updateProgress: { downloaded: number; total: number | null };
  updateError: string | null;
  updateIgnoredVersion: string | null;
  updateSeenVersion: string | null;
  updateBannerOpen: boolean;
  updateLastChecked: number | null;
}

/** The maker's pages, opened in the system browser. */
export const PRODUCT_PAGE_URL = "https://quillberg.dev/";

const BLOCK = 512 * 1024;

export type UpdateFields = UpdateData;

export interface UpdateActions {
  updateInit(): Promise<void>;
  updateCheck(manual: boolean): Promise<void>;
  updateDownload(): Promise<void>;
  updateRestart(): Promise<void>;
  updateLater(): void;
  updateBannerView(): void;
  updateBannerDismiss(): void;
  updateOpenReleasePage(): void;
  setReleaseChannel(channel: ReleaseChannel): void;
}

declare module "../../store/appState" {
  interface AppState extends UpdateFields, UpdateActions {}
}

/** The progress step a display changes at: whole percent with a total, else whole 512 KiB blocks. */
export function progressStep(downloaded: number, total: number | null): string {
  if (total !== null && total > 0) return "p" + Math.floor((downloaded * 100) / total);
  return "b" + Math.floor(downloaded / BLOCK);
}

const BUSY = new Set(["checking", "downloading", "ready"]);

export interface UpdateSliceOptions {
  api?: UpdateApi;
  makeChannel?: MakeChannel;
  now?: () => number;
}

export function updateSliceWith(opts: UpdateSliceOptions = {}) {
  const create: SliceCreator<UpdateFields & UpdateActions> = (set, get, deps) => {
    const api = opts.api ?? createUpdateApi(deps.runtime.client, opts.makeChannel);
    const now = opts.now ?? Date.now;
    const mode = deps.runtime.mode;
    let initDone = false;

    return {
      updateChannel: null,
      releaseChannel: "stable",
      updatePhase: "idle",
      updateInfo: null,
      updateProgress: { downloaded: 0, total: null },
      updateError: null,
      updateIgnoredVersion: null,
      updateSeenVersion: null,
      updateBannerOpen: false,
      updateLastChecked: null,

      updateInit: async () => {
        if (initDone || get().updateChannel !== null) return;
        initDone = true;
        if (mode === "mock") {
          set({ updateChannel: "dev" });
          return;
        }
        if (mode !== "desktop") return;
        let kind = "dev";
        try {
          const k = await api.updateChannel();
          if (typeof k === "string" && k !== "") kind = k;
        } catch {
          // an unknown kind offers no self-update
        }
        set({ updateChannel: kind });
      },

      updateCheck: async (manual) => {
        if (BUSY.has(get().updatePhase)) return;
        if (manual) set({ updatePhase: "checking", updateError: null });
        const channel = get().releaseChannel;
        const at = now();
        try {
          const info = await api.fetchUpdateInfo(channel);
          // A channel switch while this ran makes the answer stale.
          if (get().releaseChannel !== channel) return;
          if (!info) {
            set({ updatePhase: manual ? "uptodate" : "idle", updateInfo: null, updateLastChecked: at });
            return;
          }
          const patch: Partial<UpdateFields> = { updatePhase: "available", updateInfo: info, updateLastChecked: at };
          const s = get();
          if (manual) patch.updateSeenVersion = info.version;
          else if (info.version !== s.updateIgnoredVersion && info.version !== s.updateSeenVersion) {
            patch.updateBannerOpen = true;
            patch.updateSeenVersion = info.version;
          }
          // A background check never takes over a phase the user is in.
          if (!manual && BUSY.has(s.updatePhase)) return;
          set(patch);
        } catch (err) {
          // A background failure is silent and leaves the phase (a manual check may be running).
          if (manual) set({ updatePhase: "error", updateError: errorText(err) });
        }
      },

      updateDownload: async () => {
        if (get().updatePhase !== "available") return;
        set({ updatePhase: "downloading", updateProgress: { downloaded: 0, total: null }, updateBannerOpen: false });
        let step = progressStep(0, null);
        try {
          await api.installUpdateWithProgress((downloaded, total) => {
            const next = progressStep(downloaded, total);
            if (next === step) return;
            step = next;
            set({ updateProgress: { downloaded, total } });
          });
          set({ updatePhase: "ready" });
        } catch (err) {
          set({ updatePhase: "error", updateError: errorText(err) });
        }
      },

      updateRestart: async () => {
        try {
          await api.requestRelaunch();
        } catch (err) {
          set({ updatePhase: "error", updateError: errorText(err) });
        }
      },

      updateLater: () => set({ updatePhase: "idle", updateBannerOpen: false }),

      updateBannerView: () => {
        set({ updateBannerOpen: false });
        get().setSection("settings");
      },

      updateBannerDismiss: () => {
        set((s) => ({ updateBannerOpen: false, updateIgnoredVersion: s.updateInfo?.version ?? null }));
        get().scheduleSettingsSave();
      },

      updateOpenReleasePage: () => {
        void deps.host.openExternal(PRODUCT_PAGE_URL).catch(() => undefined);
      },

      setReleaseChannel: (channel) => {
        if (channel === get().releaseChannel) return;
        set({
          releaseChannel: channel,
          updatePhase: "idle",
          updateInfo: null,
          updateError: null,
          updateIgnoredVersion: null,
          updateSeenVersion: null,
          updateBannerOpen: false,
        });
        get().scheduleSettingsSave();
        void get().updateCheck(true);
      },
    };
  };
  return defineSlice<UpdateFields & UpdateActions>(create, updateStartup);
}

export const updateSlice = updateSliceWith();
