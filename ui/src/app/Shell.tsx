import { useEffect, useLayoutEffect, useRef } from "react";
import { errorText } from "../api/client";
import { translate, type Lang } from "../i18n/translate";
import { useAppStore, useDeps, useStoreApi } from "../store/context";
import { FolderPicker } from "../features/folder-picker/FolderPicker";
import { GuidedTour } from "../features/onboarding/GuidedTour";
import { OnboardingWizard } from "../features/onboarding/OnboardingWizard";
import { LibraryOpsDialogs } from "../features/library-ops/LibraryOpsDialogs";
import { LibraryPage } from "../features/models/LibraryPage";
import { EngineFailureDialog, RamPreflightDialog } from "../features/models/ModelDialogs";
import { ModelDetailDrawer } from "../features/models/ModelDetailDrawer";
import { AppsPage } from "../features/apps/AppsPage";
import { ChatPage } from "../features/chat/ChatPage";
import { ConsolePage } from "../features/console/ConsolePage";
import { EngineInstallDialog } from "../features/engine-install/EngineInstallDialog";
import { LogsPage } from "../features/logs/LogsPage";
import { SettingsPage } from "../features/settings/SettingsPage";
import { BannerStrip } from "../features/shell/BannerStrip";
import { ConfirmDialog, ErrorDialog, Toast } from "../features/shell/Overlays";
import styles from "./Shell.module.css";
import { NAV_SECTIONS, Sidebar } from "../features/shell/Sidebar";
import { TitleBar } from "../features/shell/TitleBar";

export function trayLabels(lang: Lang) {
  return {
    show: translate(lang, "tray.show"),
    stopDaemon: translate(lang, "tray.stopDaemon"),
    quit: translate(lang, "tray.quit"),
    forceQuit: translate(lang, "tray.forceQuit"),
  };
}

/** The page of the current section. Screens mount here as they are built; until then the area stays empty. */
function MainArea() {
  const section = useAppStore((s) => s.section);
  const known = NAV_SECTIONS.some((n) => n.key === section);
  const ref = useRef<HTMLElement>(null);
  // One scroll area serves every page: a new page starts at its top, not at the last page's offset.
  useLayoutEffect(() => {
    if (ref.current) ref.current.scrollTop = 0;
  }, [section]);
  return (
    <main ref={ref} data-testid="main" data-section={known ? section : ""} className={`scroll ${styles.main}`}>
      {section === "library" && <LibraryPage />}
      {section === "chat" && <ChatPage />}
      {section === "running" && <ConsolePage />}
      {section === "apps" && <AppsPage />}
      {section === "logs" && <LogsPage />}
      {section === "settings" && <SettingsPage />}
    </main>
  );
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
    document.documentElement.lang = lang === "en" ? "en" : "zh-CN";
  }, [lang]);

  return (
    <div data-testid="shell-root" className={`thm ${mode}`}>
      <TitleBar />
      <BannerStrip />
      <div className={styles.body}>
        <Sidebar />
        <MainArea />
      </div>
      <ModelDetailDrawer />
      <RamPreflightDialog />
      <LibraryOpsDialogs />
      <EngineFailureDialog />
      <EngineInstallDialog />
      <ErrorDialog />
      <ConfirmDialog />
      <OnboardingWizard />
      <GuidedTour />
      <FolderPicker />
      <Toast />
    </div>
  );
}
