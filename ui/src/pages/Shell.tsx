import { useEffect } from "react";
import { BackendApi } from "../api/backend";
import { errorText } from "../api/client";
import { isDesktop } from "../api/runMode";
import { applyZoom } from "../bridge/host";
import { translate, type Lang } from "../i18n/translate";
import { startBridge } from "../store/startup";
import { useStore } from "../store/store";
import { css } from "../theme/styleText";
import { BannerStrip } from "./BannerStrip";
import { ConfirmDialog, ErrorDialog, Toast } from "./Overlays";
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

let bridgeStarted = false;

/** The page of the current section. Screens mount here as they are built; until then the area stays empty. */
function MainArea() {
  const section = useStore((s) => s.section);
  const known = NAV_SECTIONS.some((n) => n.key === section);
  return (
    <main
      data-testid="main"
      data-section={known ? section : ""}
      className="scroll"
      style={css("flex:1 1 auto; min-width:0; overflow-y:scroll; overflow-x:hidden;")}
    />
  );
}

export function Shell() {
  const mode = useStore((s) => s.mode);
  const lang = useStore((s) => s.lang);
  const uiScale = useStore((s) => s.uiScale);

  useEffect(() => {
    if (bridgeStarted) return;
    bridgeStarted = true;
    void startBridge();
  }, []);

  useEffect(() => {
    if (!isDesktop()) return;
    BackendApi.setTrayLabels(trayLabels(lang)).catch((err) =>
      console.warn("tray: re-label failed", errorText(err)),
    );
  }, [lang]);

  useEffect(() => {
    applyZoom(uiScale);
  }, [uiScale]);

  useEffect(() => {
    document.documentElement.lang = lang === "en" ? "en" : "zh-CN";
  }, [lang]);

  return (
    <div
      data-testid="shell-root"
      className={`thm ${mode}`}
      style={css(
        "height:100vh; display:flex; flex-direction:column; overflow:hidden; background:var(--bg); color:var(--text); font-size:14px; line-height:1.5; -webkit-font-smoothing:antialiased; font-family:var(--font-ui-short); --den-page-y:32px; --den-page-x:36px; --den-card-y:20px; --den-card-x:22px; --den-row-y:16px; --den-row-x:18px; --den-gauge-t:20px; --den-gauge-x:18px; --den-gauge-b:16px; --den-h1:26px;",
      )}
    >
      <TitleBar />
      <BannerStrip />
      <div style={css("flex:1 1 auto; display:flex; min-height:0;")}>
        <Sidebar />
        <MainArea />
      </div>
      <ErrorDialog />
      <ConfirmDialog />
      <Toast />
    </div>
  );
}
