import { useEffect, useLayoutEffect, useRef, useState, type SyntheticEvent } from "react";
import { errorText } from "../api/client";
import { translate, type Lang } from "../i18n/translate";
import { useAppStore, useDeps, useStoreApi } from "../store/context";
import { LibraryPage } from "../features/models/LibraryPage";
import { BannerStrip } from "../features/shell/BannerStrip";
import { Toast } from "../features/shell/Toast";
import type { AppState } from "../store/appState";
import styles from "./Shell.module.css";
import { lazyCode } from "./lazyCode";
import { allScreensLoaded, isLazySection, NAV_ENTRIES, prefetchAllScreens, prefetchScreen, SCREEN_KEYS, useScreen } from "./screens";
import { Sidebar } from "../features/shell/Sidebar";
import { TitleBar } from "../features/shell/TitleBar";
import { showDocumentTheme } from "../store/documentTheme";

export function trayLabels(lang: Lang) {
  return {
    show: translate(lang, "tray.show"),
    stopDaemon: translate(lang, "tray.stopDaemon"),
    quit: translate(lang, "tray.quit"),
    forceQuit: translate(lang, "tray.forceQuit"),
  };
}

/** The document's language for the page's: the web view picks fonts and line breaks by it. */
export function documentLang(lang: Lang): string {
  return lang === "en" ? "en" : "zh-CN";
}

/** The page of the current section. Screens mount here as they are built; until then the area stays empty. */
function MainArea() {
  const section = useAppStore((s) => s.section);
  const known = SCREEN_KEYS.some((k) => k === section);
  const ref = useRef<HTMLElement>(null);
  const Lazy = useScreen(isLazySection(section) ? section : null);
  // One scroll area serves every page: a new page starts at its top, not at the last page's offset.
  useLayoutEffect(() => {
    if (ref.current) ref.current.scrollTop = 0;
  }, [section]);
  return (
    <main ref={ref} data-testid="main" data-section={known ? section : ""} className={`scroll ${styles.main}`}>
      {section === "library" && <LibraryPage />}
      {/* Until a screen's code has arrived the content area stays empty inside the shell. */}
      {Lazy && <Lazy />}
    </main>
  );
}

// A pointer over (or focus on) a navigation entry fetches that screen's code before the click.
function prefetchNavTarget(e: SyntheticEvent) {
  const entry = e.target instanceof Element ? e.target.closest("button[data-section]") : null;
  const section = entry?.getAttribute("data-section");
  if (section) prefetchScreen(section);
}

// Parts that few sessions ever show: their code is fetched the first time they are wanted.
const parts = lazyCode({
  wizard: () => import("../features/onboarding/OnboardingWizard").then((m) => m.OnboardingWizard),
  tour: () => import("../features/onboarding/GuidedTour").then((m) => m.GuidedTour),
  folderPicker: () => import("../features/folder-picker/FolderPicker").then((m) => m.FolderPicker),
});

/** True from the first render that wanted it on, so a part mounted once keeps its own state. */
function useWantedOnce(wanted: boolean): boolean {
  const [ever, setEver] = useState(wanted);
  if (wanted && !ever) setEver(true);
  return ever || wanted;
}

// The dialogs and the drawer: none is open in the first frame, so their code (and the dialog
// library's) comes after it, and each mounts the first time it is wanted.
const overlays = lazyCode({
  drawer: () => import("../features/models/ModelDetailDrawer").then((m) => m.ModelDetailDrawer),
  ramPreflight: () => import("../features/models/ModelDialogs").then((m) => m.RamPreflightDialog),
  libraryOps: () => import("../features/library-ops/LibraryOpsDialogs").then((m) => m.LibraryOpsDialogs),
  engineFailure: () => import("../features/models/ModelDialogs").then((m) => m.EngineFailureDialog),
  engineInstall: () => import("../features/engine-install/EngineInstallDialog").then((m) => m.EngineInstallDialog),
  error: () => import("../features/shell/Overlays").then((m) => m.ErrorDialog),
  confirm: () => import("../features/shell/Overlays").then((m) => m.ConfirmDialog),
});
type Overlay = (typeof overlays.keys)[number];

const overlayWanted: Record<Overlay, (s: AppState) => boolean> = {
  drawer: (s) => s.detailId !== null,
  ramPreflight: (s) => s.pendingLoad !== null,
  libraryOps: (s) => s.pendingConvertGate !== null || s.convertError !== null || s.downloadError !== null || s.pendingDeleteId !== null,
  engineFailure: (s) => s.oomAlert !== null,
  engineInstall: (s) => s.engineInstallOpen,
  error: (s) => s.errorModal !== null,
  confirm: (s) => s.confirm !== null,
};

function OverlayWhenWanted({ name }: { name: Overlay }) {
  const Part = overlays.use(useWantedOnce(useAppStore(overlayWanted[name])) ? name : null);
  return Part ? <Part /> : null;
}

/**
 * Fetches the dialogs' code once the first frame is on screen, so that none waits for it when it
 * first opens. Settles when all have arrived or one failed (a failed one is fetched again when wanted).
 */
export function prefetchOverlays(): Promise<void> {
  return Promise.all(overlays.keys.map(overlays.load)).then(() => undefined);
}

function WizardWhenWanted() {
  const Wizard = parts.use(useWantedOnce(useAppStore((s) => s.onboardingOpen)) ? "wizard" : null);
  return Wizard ? <Wizard /> : null;
}

function FolderPickerWhenWanted() {
  const Picker = parts.use(useWantedOnce(useAppStore((s) => s.folderPicker !== null)) ? "folderPicker" : null);
  return Picker ? <Picker /> : null;
}

/**
 * The tour visits every screen and skips a stop whose anchor is not on the page a moment after it
 * was shown: it starts only once its own code and every screen's are here, fetched as soon as the
 * first-run wizard or the tour appears.
 */
function TourWhenScreensLoaded() {
  const wanted = useAppStore((s) => s.onboardingOpen || s.tourStop !== null);
  const [ready, setReady] = useState(() => allScreensLoaded() && parts.isLoaded("tour"));
  useEffect(() => {
    if (!wanted || ready) return;
    let live = true;
    const screens = prefetchAllScreens().catch((err: unknown) => {
      // The tour still runs; a stop without its screen is skipped as one without its anchor.
      console.warn("tour: a screen failed to load", errorText(err));
    });
    Promise.all([parts.load("tour"), screens]).then(
      () => live && setReady(true),
      (err: unknown) => console.warn("tour: its code failed to load", errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [wanted, ready]);
  const Tour = parts.use(ready ? "tour" : null);
  return Tour ? <Tour /> : null;
}

export function Shell() {
  const store = useStoreApi();
  const { api, host, runtime } = useDeps();
  const mode = useAppStore((s) => s.mode);
  const lang = useAppStore((s) => s.lang);
  const uiScale = useAppStore((s) => s.uiScale);

  useEffect(() => {
    // Once per store, however often the shell mounts.
    void store.getState().start();
  }, [store]);

  useEffect(() => {
    if (runtime.mode !== "desktop") return;
    api.setTrayLabels(trayLabels(lang)).catch((err) => console.warn("tray: re-label failed", errorText(err)));
  }, [api, runtime.mode, lang]);

  useEffect(() => {
    host.applyZoom(uiScale);
  }, [host, uiScale]);

  useEffect(() => {
    document.documentElement.lang = documentLang(lang);
  }, [lang]);

  // Before the frame that shows a new theme: dialogs and other overlays sit outside the shell.
  useLayoutEffect(() => {
    showDocumentTheme(mode);
  }, [mode]);

  return (
    <div data-testid="shell-root" className={`thm ${mode}`} onPointerOver={prefetchNavTarget} onFocus={prefetchNavTarget}>
      <TitleBar />
      <BannerStrip />
      <div className={styles.body}>
        <Sidebar entries={NAV_ENTRIES} />
        <MainArea />
      </div>
      {overlays.keys.map((name) => (
        <OverlayWhenWanted key={name} name={name} />
      ))}
      <WizardWhenWanted />
      <TourWhenScreensLoaded />
      <FolderPickerWhenWanted />
      <Toast />
    </div>
  );
}
