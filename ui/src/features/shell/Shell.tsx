import { useEffect, useLayoutEffect, useRef } from "react";
import { errorText } from "../../api/client";
import { translate, type Lang } from "../../i18n/translate";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { FolderPicker } from "../folder-picker/FolderPicker";
import { GuidedTour } from "../onboarding/GuidedTour";
import { OnboardingWizard } from "../onboarding/OnboardingWizard";
import { LibraryOpsDialogs } from "../library-ops/LibraryOpsDialogs";
import { LibraryPage } from "../models/LibraryPage";
import { EngineFailureDialog, RamPreflightDialog } from "../models/ModelDialogs";
import { ModelDetailDrawer } from "../models/ModelDetailDrawer";
import { AppsPage } from "../apps/AppsPage";
import { ChatPage } from "../chat/ChatPage";
import { ConsolePage } from "../console/ConsolePage";
import { EngineInstallDialog } from "../engine-install/EngineInstallDialog";
import { LogsPage } from "../logs/LogsPage";
import { SettingsPage } from "../settings/SettingsPage";
import { BannerStrip } from "./BannerStrip";
import { ConfirmDialog, ErrorDialog, Toast } from "./Overlays";
import styles from "./Shell.module.css";
import { NAV_SECTIONS, Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";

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
