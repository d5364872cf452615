// The engine installer's dialog. It stays mounted while hidden so the terminal keeps its output;
// the terminal element moves into the dialog each time it shows.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { isWindowsAgent } from "../../bridge/host";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { Button, Dialog, DialogTitle, Icons, Spinner } from "../../widgets";
import styles from "./EngineInstall.module.css";
import { useTimings } from "../../timings/TimingsContext";
import { failureLine, formatElapsed } from "./installText";
import type { XtermView } from "./xtermTerminal";

/** The page's monospace face, with the bundled Chinese face for CJK text in the output. */
function monoFont(): string {
  const v = typeof document === "undefined" ? "" : getComputedStyle(document.documentElement).getPropertyValue("--font-mono").trim();
  if (v === "") return '"Noto Sans SC Variable", monospace';
  return v.includes("Noto Sans SC") ? v : `${v.replace(/,?\s*monospace\s*$/, "")}, "Noto Sans SC Variable", monospace`;
}

export function EngineInstallDialog() {
  const t = useT();
  const store = useStoreApi();
  const open = useAppStore((s) => s.engineInstallOpen);
  const v = useAppStore((s) => s.engineInstallView);
  const timings = useTimings();
  const termRef = useRef<XtermView | null>(null);
  const slot = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const off = store.getState().listenEngineInstall();
    return () => {
      off();
      store.getState().setEngineInstallTerminal(null);
      termRef.current?.dispose();
      termRef.current = null;
    };
  }, [store]);

  // The terminal (and its library) is loaded the first time the dialog shows; an install only
  // starts from there.
  const [, setReady] = useState(false);
  useEffect(() => {
    if (!open || termRef.current) return;
    let live = true;
    import("./xtermTerminal").then(
      ({ createXtermView }) => {
        if (!live || termRef.current) return;
        termRef.current = createXtermView({ windows: isWindowsAgent(navigator.userAgent), fontFamily: monoFont() });
        store.getState().setEngineInstallTerminal(termRef.current);
        setReady(true);
      },
      (err) => console.warn("install terminal unavailable", err),
    );
    return () => {
      live = false;
    };
  }, [open, store]);

  useLayoutEffect(() => {
    if (open && v.phase !== "idle" && slot.current && termRef.current) termRef.current.attach(slot.current);
  });

  const s = store.getState();
  const installing = v.phase === "installing";
  const silent = installing && v.lastOutputAt !== null && v.now - v.lastOutputAt >= timings.silenceNoteMs;
  const elapsed = formatElapsed(v.startedAt, v.now);

  return (
    <Dialog open={open} onClose={() => s.closeEngineInstall()} maxWidth={760}>
      <div className={styles.body} data-testid="engine-install" data-phase={v.phase}>
        <DialogTitle className={styles.title}>{t("engineInstall.title")}</DialogTitle>
        {v.phase !== "done" && (
          <>
            <p className={styles.intro}>{t("engineInstall.intro")}</p>
            <p className={styles.note}>{t("engineInstall.note")}</p>
          </>
        )}
        {v.phase !== "idle" && (
          <div className={styles.status}>
            <span className={styles.elapsed} data-testid="install-elapsed">
              {installing && (
                <>
                  <Spinner size={12} /> {silent ? t("engineInstall.downloading", { time: elapsed }) : t("engineInstall.elapsed", { time: elapsed })}
                </>
              )}
            </span>
            <Button size="sm" variant="ghost" disabled={!v.hadOutput} onClick={() => void s.copyEngineInstallLog()}>
              {v.copied ? t("engineInstall.copied") : t("engineInstall.copyLog")}
            </Button>
          </div>
        )}
        <div ref={slot} className={styles.terminal} hidden={v.phase === "idle"} />
        {v.phase === "failed" && (
          <div className={styles.failed} role="alert">
            {failureLine(v.message, t)}
            {v.message ? ` (${v.message})` : ""}
          </div>
        )}
        {v.phase === "done" && (
          <div className={styles.done}>
            <Icons.check size={16} /> {t("engineInstall.doneOk")}
          </div>
        )}
        <div className={styles.buttons}>
          {v.phase === "done" ? (
            <Button variant="primary" onClick={() => s.closeEngineInstall()}>
              {t("engineInstall.done")}
            </Button>
          ) : (
            <>
              {installing && (
                <Button variant="dangerOutline" onClick={() => void s.cancelEngineInstall()}>
                  {t("engineInstall.cancel")}
                </Button>
              )}
              <Button variant="ghost" onClick={() => s.closeEngineInstall()}>
                {installing ? t("engineInstall.hide") : t("engineInstall.skip")}
              </Button>
              <Button variant="primary" busy={installing} disabled={installing} onClick={() => void s.startEngineInstall()}>
                {installing ? t("engineInstall.installing") : v.phase === "failed" ? t("common.retry") : t("engineInstall.install")}
              </Button>
            </>
          )}
        </div>
      </div>
    </Dialog>
  );
}
