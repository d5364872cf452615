// The state of the screens still to be built, one slice per screen. A screen's issue moves its
// slice into its own features/<screen>/ folder beside its components; until then the fields and
// their starting values live here so the shell and the settings document can use them.
import { defineSlice } from "./appState";
import type { OnboardingData } from "./types";

declare module "./appState" {
  interface AppState extends OnboardingData {}
}

export const onboardingSlice = defineSlice<OnboardingData>(() => ({
  onboardingOpen: false,
  tourStop: null,
  tourPrevSidebar: null,
  tourPrevLibrary: null,
  tourForceOpen: null,
  tourNavLit: true,
  tourDoneVersion: null,
}));

export const SCREEN_SLICES = [onboardingSlice];
