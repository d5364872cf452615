import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { DRAG_REGION_ATTR } from "../../bridge/constants";
import { isWindowsAgent } from "../../bridge/host";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Spinner, Tooltip } from "../../widgets";
import { SavingsChip } from "./SavingsChip";
import styles from "./TitleBar.module.css";

export const PRODUCT_NAME = "Quillberg Desktop";

const drag = { [DRAG_REGION_ATTR]: "" };

/** Explicit port of a daemon URL; empty when it has none or does not parse. */
export function daemonPort(url: string | null | undefined): string {
  if (!url) return "";
  try {
    return new URL(url).port;
  } catch {
    return "";
  }
}

function StatusGroup() {
  const t = useT();
  const store = useStoreApi();
  const s = useAppStore(
    useShallow((st) => ({
      installing: st.engineInstalling && !st.engineInstallOpen,
      backend: st.engineBackend,
      port: st.engineApplied.enginePort,
      conn: st.engineConn,
      maint: st.engineMaintenance,
      daemonDown: st.daemonUnreachable,
    })),
  );
  let dot = "offline";
  if (s.conn === "online") dot = s.maint === "failed" ? "failed" : s.maint === "rebuilding" ? "rebuilding" : "online";
  else if (s.conn === "loading") dot = "loading";
  return (
    <div data-testid="status-group" className={styles.status} {...drag}>
      {s.installing && (
        <Tooltip label={t("engineInstall.bgTip")} pos="bottom">
          <button type="button" onClick={() => store.getState().openEngineInstall()} className={styles.chip}>
            <Spinner size={10} />
            {t("engineInstall.bg")}
          </button>
        </Tooltip>
      )}
      {s.backend?.kind === "daemon" && (
        <Tooltip label={t(s.daemonDown ? "titlebar.daemonDownTip" : "titlebar.daemonTip", { url: s.backend.daemonUrl ?? "" })} pos="bottom">
          <span data-testid="daemon-chip" data-state={s.daemonDown ? "unreachable" : "up"} className={cx(styles.chip, s.daemonDown && styles.chipDown)}>
            <span className={styles.chipDot} />
            {s.daemonDown ? t("titlebar.daemonDown") : t("titlebar.daemon", { port: daemonPort(s.backend.daemonUrl) })}
          </span>
        </Tooltip>
      )}
      <span data-testid="api-status" className={styles.api}>
        <span data-testid="api-dot" data-state={dot} className={styles.apiDot} />
        {t("titlebar.api", { port: s.port })}
      </span>
    </div>
  );
}

function RoundButtons() {
  const t = useT();
  const { host } = useDeps();
  const buttons = [
    { label: t("common.close"), cls: styles.dotClose, run: host.close },
    { label: t("titlebar.minimize"), cls: styles.dotMin, run: host.minimize },
    { label: t("titlebar.maximize"), cls: styles.dotMax, run: host.toggleMaximize },
  ];
  return (
    <div className={styles.dots}>
      {buttons.map((b) => (
        <Tooltip key={b.cls} label={b.label} pos="bottom">
          <button type="button" className={cx(styles.dot, b.cls)} aria-label={b.label} onClick={() => void b.run()} />
        </Tooltip>
      ))}
    </div>
  );
}

function CaptionButtons() {
  const t = useT();
  const { host } = useDeps();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const refresh = () => void host.isMaximized().then((m) => live && setMaximized(m));
    refresh();
    const off = host.onResized(refresh);
    return () => {
      live = false;
      off();
    };
  }, [host]);
  const glyph = { width: 10, height: 10, viewBox: "0 0 10 10", fill: "none", stroke: "currentColor", strokeWidth: 1, "aria-hidden": true } as const;
  return (
    <div className={styles.caps}>
      <Tooltip label={t("titlebar.minimize")} pos="bottom">
        <button type="button" className={styles.cap} aria-label={t("titlebar.minimize")} onClick={() => void host.minimize()}>
          <svg {...glyph}>
            <path d="M0 5.5h10" />
          </svg>
        </button>
      </Tooltip>
      <Tooltip label={t("titlebar.maximize")} pos="bottom">
        <button type="button" className={styles.cap} aria-label={t("titlebar.maximize")} onClick={() => void host.toggleMaximize()}>
          {maximized ? (
            <svg {...glyph} data-testid="glyph-restore">
              <path d="M2.5 2.5V.5h7v7h-2" />
              <rect x=".5" y="2.5" width="7" height="7" />
            </svg>
          ) : (
            <svg {...glyph} data-testid="glyph-maximize">
              <rect x=".5" y=".5" width="9" height="9" />
            </svg>
          )}
        </button>
      </Tooltip>
      <Tooltip label={t("common.close")} pos="bottom">
        <button type="button" className={cx(styles.cap, styles.capClose)} aria-label={t("common.close")} onClick={() => void host.close()}>
          <svg {...glyph}>
            <path d="M.5 .5l9 9M9.5 .5l-9 9" />
          </svg>
        </button>
      </Tooltip>
    </div>
  );
}

export function TitleBar({ windows = isWindowsAgent(typeof navigator === "undefined" ? undefined : navigator.userAgent) }: { windows?: boolean }) {
  return (
    <header data-testid="titlebar" {...drag} className={cx(styles.bar, windows && styles.windows)}>
      <div {...drag} className={styles.side}>
        {windows ? <StatusGroup /> : <RoundButtons />}
      </div>
      <div {...drag} className={styles.center}>
        <span {...drag} className={styles.mark} />
        <span {...drag} className={styles.name}>
          {PRODUCT_NAME}
        </span>
      </div>
      <div {...drag} className={cx(styles.side, styles.end)}>
        <SavingsChip />
        {windows ? <CaptionButtons /> : <StatusGroup />}
      </div>
    </header>
  );
}
