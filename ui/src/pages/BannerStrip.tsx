import type { ReactNode } from "react";
import { useShallow } from "zustand/react/shallow";
import { useT } from "../i18n/useT";
import { useStore } from "../store/store";
import type { UiData, UpdateInfo } from "../store/types";
import { css } from "../theme/styleText";
import { Button, Icons } from "../widgets";

/** Driver problem text for the current snapshot and GPU selection; the hardware check plugs in here. */
export type DriverGate = (state: UiData) => string | null;
let driverGate: DriverGate = () => null;
export function setDriverGate(gate: DriverGate): void {
  driverGate = gate;
}

const SELF_UPDATING = new Set(["nsis", "appimage", "deb", "pacman"]);

/** Whether the install kind updates itself (pacman only when the update says it is installable). */
export function selfUpdates(kind: string | null, info: UpdateInfo | null): boolean {
  if (!kind || !SELF_UPDATING.has(kind)) return false;
  if (kind === "pacman" && info?.installable === false) return false;
  return true;
}

function Row({ tone, kind, children, actions }: { tone: "danger" | "accent"; kind: "alert" | "status"; children: ReactNode; actions?: ReactNode }) {
  const c = `var(--${tone})`;
  const pct = kind === "alert" ? 13 : 12;
  return (
    <div
      role={kind}
      style={{
        ...css("display:flex; align-items:center; gap:10px; font-size:13px; line-height:1.5;"),
        padding: kind === "alert" ? "9px 16px" : "8px 16px",
        background: `color-mix(in srgb, ${c} ${pct}%, var(--bg))`,
        borderBottom: `1px solid color-mix(in srgb, ${c} 30%, transparent)`,
      }}
    >
      <span style={{ color: c, display: "inline-flex" }}>
        <Icons.alert size={16} />
      </span>
      <span style={css("flex:1; min-width:0;")}>{children}</span>
      {actions}
    </div>
  );
}

function Dismiss({ onClick, label }: { onClick: () => void; label: string }) {
  return (
    <button type="button" aria-label={label} onClick={onClick} className="qb-ghost" style={css("border:none; background:transparent; color:var(--text-2); cursor:pointer; font-size:16px; line-height:1; padding:2px 6px; border-radius:6px;")}>
      ×
    </button>
  );
}

export function BannerStrip() {
  const t = useT();
  const st = useStore(
    useShallow((s) => ({
      banner: s.banner,
      updateBannerOpen: s.updateBannerOpen,
      updateInfo: s.updateInfo,
      updateChannel: s.updateChannel,
      engineUpdateAvailable: s.engineUpdateAvailable,
      engineInstallNeeded: s.engineInstallNeeded,
      engineInstallOpen: s.engineInstallOpen,
    })),
  );
  const driver = useStore((s) => driverGate(s));
  const rows: ReactNode[] = [];
  const openInstall = () => useStore.setState({ engineInstallOpen: true });

  if (driver) rows.push(<Row key="driver" tone="danger" kind="alert">{driver}</Row>);
  if (st.banner) {
    rows.push(
      <Row key="engine" tone="danger" kind="alert" actions={<Dismiss label={t("engineErr.dismiss")} onClick={() => useStore.getState().dismissBanner()} />}>
        {st.banner}
      </Row>,
    );
  }
  if (st.updateBannerOpen && st.updateInfo) {
    const version = "v" + st.updateInfo.version;
    const text = selfUpdates(st.updateChannel, st.updateInfo)
      ? t("update.banner.found", { version })
      : t("update.banner.found.pkg", { version });
    rows.push(
      <Row
        key="update"
        tone="accent"
        kind="status"
        actions={
          <>
            <Button size="sm" variant="primary" onClick={() => useStore.setState({ updateBannerOpen: false, section: "settings" })}>
              {t("update.banner.view")}
            </Button>
            <Dismiss label={t("engineErr.dismiss")} onClick={() => useStore.setState({ updateBannerOpen: false })} />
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
            <Button size="sm" variant="primary" onClick={openInstall}>{t("engineInstall.update")}</Button>
            <Dismiss label={t("engineErr.dismiss")} onClick={() => useStore.setState({ engineUpdateAvailable: false })} />
          </>
        }
      >
        {t("engineInstall.updateAvailable")}
      </Row>,
    );
  }
  if (st.engineInstallNeeded && !st.engineInstallOpen && !driver) {
    rows.push(
      <Row key="engine-missing" tone="accent" kind="status" actions={<Button size="sm" variant="primary" onClick={openInstall}>{t("engineInstall.install")}</Button>}>
        {t("engineInstall.needed")}
      </Row>,
    );
  }
  if (rows.length === 0) return null;
  return <div data-testid="banner-strip">{rows}</div>;
}
