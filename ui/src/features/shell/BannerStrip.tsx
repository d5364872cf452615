import type { ReactNode } from "react";
import { useShallow } from "zustand/react/shallow";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { selfUpdates } from "../../domain/update/updateView";
import { cx } from "../../theme/cx";
import { Button, Icons } from "../../widgets";
import styles from "./BannerStrip.module.css";

const UNREADABLE_TEXT = {
  settings: "storage.unreadable.settings",
  usage: "storage.unreadable.usage",
  session: "storage.unreadable.session",
} as const;

function Row({ tone, kind, children, actions }: { tone: "danger" | "accent"; kind: "alert" | "status"; children: ReactNode; actions?: ReactNode }) {
  return (
    <div role={kind} className={cx(styles.row, styles[tone], kind === "alert" && styles.alert)}>
      <span className={styles.icon}>
        <Icons.alert size={16} />
      </span>
      <span className={styles.text}>{children}</span>
      {actions}
    </div>
  );
}

function Dismiss({ onClick, label }: { onClick: () => void; label: string }) {
  return (
    <button type="button" aria-label={label} onClick={onClick} className={styles.dismiss}>
      ×
    </button>
  );
}

export function BannerStrip() {
  const t = useT();
  const store = useStoreApi();
  const st = useAppStore(
    useShallow((s) => ({
      banner: s.banner,
      unreadableDocs: s.unreadableDocs,
      updateBannerOpen: s.updateBannerOpen,
      updateInfo: s.updateInfo,
      updateChannel: s.updateChannel,
      engineUpdateAvailable: s.engineUpdateAvailable,
      engineInstallNeeded: s.engineInstallNeeded,
      engineInstallOpen: s.engineInstallOpen,
    })),
  );
  const driver = useAppStore((s) => s.driverGate(s));
  const rows: ReactNode[] = [];
  const openInstall = () => store.getState().openEngineInstall();

  if (driver)
    rows.push(
      <Row key="driver" tone="danger" kind="alert">
        {driver}
      </Row>,
    );
  if (st.banner) {
    rows.push(
      <Row key="engine" tone="danger" kind="alert" actions={<Dismiss label={t("engineErr.dismiss")} onClick={() => store.getState().dismissBanner()} />}>
        {st.banner}
      </Row>,
    );
  }
  for (const doc of st.unreadableDocs) {
    rows.push(
      <Row
        key={"unreadable-" + doc.copy}
        tone="danger"
        kind="alert"
        actions={<Dismiss label={t("engineErr.dismiss")} onClick={() => store.getState().dismissUnreadableDoc(doc.copy)} />}
      >
        <span data-testid="unreadable-doc">{t(UNREADABLE_TEXT[doc.kind] ?? "storage.unreadable.session", { file: doc.file, copy: doc.copy })}</span>
      </Row>,
    );
  }
  if (st.updateBannerOpen && st.updateInfo) {
    const version = "v" + st.updateInfo.version;
    const text = selfUpdates(st.updateChannel, st.updateInfo) ? t("update.banner.found", { version }) : t("update.banner.found.pkg", { version });
    rows.push(
      <Row
        key="update"
        tone="accent"
        kind="status"
        actions={
          <>
            <Button size="sm" variant="primary" onClick={() => store.getState().updateBannerView()}>
              {t("update.banner.view")}
            </Button>
            <Dismiss label={t("engineErr.dismiss")} onClick={() => store.getState().updateBannerDismiss()} />
          </>
        }
      >
        {text}
      </Row>,
    );
  }
  if (st.engineUpdateAvailable && !st.engineInstallNeeded && !st.engineInstallOpen) {
    rows.push(
      <Row
        key="engine-update"
        tone="accent"
        kind="status"
        actions={
          <>
            <Button size="sm" variant="primary" onClick={openInstall}>
              {t("engineInstall.update")}
            </Button>
            <Dismiss label={t("engineErr.dismiss")} onClick={() => store.getState().setEngineUpdateAvailable(false)} />
          </>
        }
      >
        {t("engineInstall.updateAvailable")}
      </Row>,
    );
  }
  if (st.engineInstallNeeded && !st.engineInstallOpen && !driver) {
    rows.push(
      <Row
        key="engine-missing"
        tone="accent"
        kind="status"
        actions={
          <Button size="sm" variant="primary" onClick={openInstall}>
            {t("engineInstall.install")}
          </Button>
        }
      >
        {t("engineInstall.needed")}
      </Row>,
    );
  }
  if (rows.length === 0) return null;
  return <div data-testid="banner-strip">{rows}</div>;
}
