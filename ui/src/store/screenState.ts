// The state of the screens still to be built, one slice per screen. A screen's issue moves its
// slice into its own features/<screen>/ folder beside its components; until then the fields and
// their starting values live here so the shell and the settings document can use them.
import { defineSlice } from "./appState";
import type {
  AppsData,
  UpdateData,
} from "./types";

declare module "./appState" {
  interface AppState extends AppsData, UpdateData {}
}

export const appsSlice = defineSlice<AppsData>(() => ({
  runningApps: [],
  stoppingApps: [],
  installingApps: [],
}));

export const updateSlice = defineSlice<UpdateData>(() => ({
  engineInstallOpen: false,
  engineInstallNeeded: false,
  engineInstalling: false,
  engineBundled: false,
  engineUpdateAvailable: false,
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
}));

export const SCREEN_SLICES = [appsSlice, updateSlice];
