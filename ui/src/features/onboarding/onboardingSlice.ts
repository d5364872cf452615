// The first-run wizard's open state and the guided tour's position, with the start-up rules that
// chain them: the wizard closes into the engine installer when one is needed, else into the tour.
import { defineSlice } from "../../store/appState";

/** Onboarding and the tour. */
export interface OnboardingData {
  onboardingOpen: boolean;
  tourStop: number | null;
  tourPrevSidebar: null | "expanded" | "collapsed";
  tourPrevLibrary: { filter: string; query: string } | null;
  tourForceOpen: string | null;
  tourNavLit: boolean;
  tourDoneVersion: string | null;
}

export interface OnboardingActions {
  openOnboarding(): void;
  closeOnboarding(): void;
  /** The wizard's "Get started": a chosen directory and the endpoint applied, then closed. */
  finishOnboarding(choice: { dir: string | null; endpoint: string }): Promise<void>;
  startTour(): void;
  setTourStop(stop: number | null): void;
  setTourForceOpen(popover: string | null): void;
  setTourNavLit(lit: boolean): void;
  endTour(): void;
}

declare module "../../store/appState" {
  interface AppState extends OnboardingData, OnboardingActions {}
}

export const onboardingSlice = defineSlice<OnboardingData & OnboardingActions>((set, get, deps) => {
  return {
    onboardingOpen: false,
    tourStop: null,
    tourPrevSidebar: null,
    tourPrevLibrary: null,
    tourForceOpen: null,
    tourNavLit: true,
    tourDoneVersion: null,

    openOnboarding: () => {
      set({ onboardingOpen: true });
      get().scheduleSettingsSave();
    },
    closeOnboarding: () => {
      set({ onboardingOpen: false });
      get().scheduleSettingsSave();
      const s = get();
      if (s.engineInstallNeeded) s.openEngineInstall();
      else if (s.tourDoneVersion === null) s.startTour();
    },
    finishOnboarding: async ({ dir, endpoint }) => {
      // The Settings page's own actions: saved at once, then the library follows the directory.
      if (dir) await get().applyModelsDir(dir);
      if (endpoint !== get().hfEndpoint) get().setHfEndpoint(endpoint);
      get().closeOnboarding();
    },
    startTour: () => {
      const s = get();
      // A restart from the finish card keeps what the first start remembered.
      const running = s.tourStop !== null;
      set({
        tourStop: 0,
        tourPrevSidebar: running ? s.tourPrevSidebar : s.sidebarUser,
        tourPrevLibrary: running ? s.tourPrevLibrary : { filter: s.filter, query: s.query },
        sidebarUser: "expanded",
        tourForceOpen: null,
        tourNavLit: true,
        filter: "all",
        query: "",
      });
      get().setSection("library");
    },
    setTourStop: (tourStop) => set({ tourStop }),
    setTourForceOpen: (tourForceOpen) => set({ tourForceOpen }),
    setTourNavLit: (tourNavLit) => set({ tourNavLit }),
    endTour: () => {
      const s = get();
      set({
        tourStop: null,
        sidebarUser: s.tourPrevSidebar,
        ...(s.tourPrevLibrary ? { filter: s.tourPrevLibrary.filter, query: s.tourPrevLibrary.query } : {}),
        tourPrevSidebar: null,
        tourPrevLibrary: null,
        tourForceOpen: null,
        tourNavLit: true,
        tourDoneVersion: deps.version,
      });
      get().scheduleSettingsSave();
    },
  };
});
