// The Settings page: section navigation with scroll spy, the cards, the footer and the apply bar.
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { hasBackendIn } from "../../bridge/runMode";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Button, Icons, ProgressBar, Tooltip } from "../../widgets";
import { AppearanceCard, EngineCard, GuideCard, ServiceCard, StorageCard } from "./SettingsCards";
import { Card, type SectionKey } from "./SettingsParts";
import styles from "./Settings.module.css";
import { ProxyCard } from "./ProxyCard";
import { SoftwareUpdateCard, UpdateKindChip } from "./SoftwareUpdateCard";
import { dirtyParts, engineActiveIn, keyReleasesPin, NAV_NARROW_PX, spiedSection } from "./settingsView";
import type { TextId } from "../../i18n/translate";

const SECTIONS: readonly { key: SectionKey; caption: TextId; icon: ReactNode }[] = [
  { key: "update", caption: "update.card", icon: <Icons.arrowDownToLine /> },
  { key: "service", caption: "settings.service", icon: <Icons.server /> },
  { key: "engine", caption: "settings.engine", icon: <Icons.cpu /> },
  { key: "appearance", caption: "settings.appearance", icon: <Icons.palette /> },
  { key: "guide", caption: "settings.guide", icon: <Icons.compass /> },
  { key: "proxy", caption: "settings.proxy", icon: <Icons.globe /> },
  { key: "storage", caption: "settings.storage", icon: <Icons.hardDrive /> },
];

const PIN_SCROLL_GAP = 16;

/** The nearest scrolling ancestor: the shell's main area. */
function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const oy = getComputedStyle(p).overflowY;
    if (oy === "auto" || oy === "scroll") return p;
  }
  return null;
}

function useSectionNav(rootRef: React.RefObject<HTMLDivElement | null>, present: readonly SectionKey[]) {
  const [pinned, setPinned] = useState<SectionKey | null>(null);
  const [spied, setSpied] = useState<SectionKey | null>(null);
  const [narrow, setNarrow] = useState(false);
  const areaRef = useRef<HTMLElement | null>(null);
  const presentKey = present.join(",");

  const spy = useCallback(() => {
    const area = areaRef.current;
    const root = rootRef.current;
    if (!area || !root) return;
    setNarrow(area.clientWidth < NAV_NARROW_PX);
    const areaTop = area.getBoundingClientRect().top;
    const tops = [...root.querySelectorAll<HTMLElement>("[data-section-key]")].map((el) => ({
      key: el.dataset.sectionKey as string,
      top: el.getBoundingClientRect().top,
    }));
    const canScroll = area.scrollHeight > area.clientHeight + 1;
    const atEnd = canScroll && area.scrollTop + area.clientHeight >= area.scrollHeight - 1;
    setSpied(spiedSection(tops, areaTop, atEnd) as SectionKey | null);
  }, [rootRef]);

  useLayoutEffect(() => {
    const area = scrollParent(rootRef.current);
    areaRef.current = area;
    if (!area) return;
    spy();
    const release = () => setPinned(null);
    const onKey = (e: KeyboardEvent) => {
      if (keyReleasesPin(e.key, e.target as HTMLElement | null)) release();
    };
    // A press on the scroll bar itself: outside the content box of the area.
    const onDown = (e: PointerEvent) => {
      if (e.target === area && e.offsetX >= area.clientWidth) release();
    };
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(spy);
    ro?.observe(area);
    area.addEventListener("scroll", spy, { passive: true });
    area.addEventListener("wheel", release, { passive: true });
    area.addEventListener("touchmove", release, { passive: true });
    area.addEventListener("pointerdown", onDown);
    window.addEventListener("keydown", onKey);
    window.addEventListener("resize", spy);
    return () => {
      ro?.disconnect();
      area.removeEventListener("scroll", spy);
      area.removeEventListener("wheel", release);
      area.removeEventListener("touchmove", release);
      area.removeEventListener("pointerdown", onDown);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", spy);
    };
  }, [rootRef, spy, presentKey]);

  const jump = (key: SectionKey) => {
    setPinned(key);
    const area = areaRef.current;
    const el = rootRef.current?.querySelector<HTMLElement>(`[data-section-key="${key}"]`);
    if (!area || !el) return;
    const top = area.scrollTop + el.getBoundingClientRect().top - area.getBoundingClientRect().top - PIN_SCROLL_GAP;
    area.scrollTo({ top, behavior: "smooth" });
  };

  const active = (pinned && present.includes(pinned) ? pinned : null) ?? (spied && present.includes(spied) ? spied : null) ?? present[0] ?? null;
  return { active, narrow, jump, pinned };
}

function ApplyBar() {
  const t = useT();
  const store = useStoreApi();
  const { runtime } = useDeps();
  const pct = useAppStore((s) => s.engineRestartPct);
  const dirty = useAppStore((s) => dirtyParts(s, runtime.mode).any);
  const active = useAppStore((s) => engineActiveIn(s.models));
  if (!dirty && pct === null) return null;
  const restarting = pct !== null;
  const act = (fn: () => void) => () => {
    if (dirty && !restarting) fn();
  };
  return (
    <div className={styles.stApplyBar} data-testid="apply-bar" role="region" aria-live="polite">
      {restarting ? (
        <div className={styles.stApplyProgress}>
          <span>
            {t("settings.restarting")} <span data-testid="apply-pct">{pct}%</span>
          </span>
          <ProgressBar pct={pct} tone="info" />
        </div>
      ) : (
        <span className={styles.stApplyText}>
          <span className={styles.stWarnDot} />
          {t(active ? "settings.applyBar.running" : "settings.applyBar.stopped")}
        </span>
      )}
      <div className={styles.stApplyActions}>
        <Button variant="ghost" data-testid="apply-discard" disabled={!dirty || restarting} onClick={act(() => store.getState().discardEngineChanges())}>
          {t("settings.discard")}
        </Button>
        <Button
          variant="primary"
          data-testid="apply-restart"
          disabled={!dirty || restarting}
          busy={restarting}
          onClick={act(() => store.getState().restartEngine())}
        >
          {restarting ? t("status.restarting") : t(active ? "settings.restartApply" : "common.apply")}
        </Button>
      </div>
    </div>
  );
}

function Footer() {
  const t = useT();
  const { version } = useDeps();
  const store = useStoreApi();
  const engineVersion = useAppStore((s) => s.engineVersion);
  const bundled = useAppStore((s) => s.engineBundled);
  const restarting = useAppStore((s) => s.engineRestartPct !== null);
  return (
    <footer className={styles.stFooter} data-testid="settings-footer">
      <span className={styles.stVersions}>
        {t("settings.footer", { version })}
        {engineVersion && <> · {t("settings.footerEngine", { version: engineVersion })}</>}
      </span>
      <span className={styles.stFooterActions}>
        {bundled && (
          <Button variant="danger" size="sm" data-testid="reinstall-engine" disabled={restarting} onClick={() => store.getState().openEngineInstall()}>
            {t("engineInstall.reinstall")}
          </Button>
        )}
        <Button size="sm" data-testid="restore-defaults" disabled={restarting} onClick={() => store.getState().restoreDefaults()}>
          {t("common.restoreDefaults")}
        </Button>
      </span>
    </footer>
  );
}

export function SettingsPage() {
  const t = useT();
  const { runtime } = useDeps();
  const hasBackend = hasBackendIn(runtime.mode);
  const updateKnown = useAppStore((s) => s.updateChannel !== null);
  const rootRef = useRef<HTMLDivElement>(null);
  const present = SECTIONS.filter((s) => s.key !== "update" || updateKnown).map((s) => s.key);
  const nav = useSectionNav(rootRef, present);

  return (
    <div ref={rootRef} className={styles.stPage} data-testid="settings-page">
      <header className={styles.stHead}>
        <h1 className={styles.stTitle}>{t("settings.title")}</h1>
        <div className={styles.stSubtitle}>{t("settings.subtitle")}</div>
      </header>
      <div className={cx(styles.stLayout, nav.narrow && styles.stNarrow)} data-testid="settings-layout" data-narrow={nav.narrow ? "1" : "0"}>
        <nav className={styles.stNav} aria-label={t("settings.nav")} data-testid="settings-nav">
          {SECTIONS.filter((s) => present.includes(s.key)).map((s) => {
            const entry = (
              <button
                key={s.key}
                type="button"
                className={cx(styles.stNavItem, nav.active === s.key && styles.stNavActive)}
                aria-current={nav.active === s.key ? "true" : undefined}
                aria-label={nav.narrow ? t(s.caption) : undefined}
                data-testid={`settings-nav-${s.key}`}
                onClick={() => nav.jump(s.key)}
              >
                <span className={styles.stNavIcon}>{s.icon}</span>
                {!nav.narrow && <span className={styles.stNavCaption}>{t(s.caption)}</span>}
              </button>
            );
            return nav.narrow ? (
              <Tooltip key={s.key} label={t(s.caption)} pos="right">
                {entry}
              </Tooltip>
            ) : (
              entry
            );
          })}
        </nav>
        <div className={styles.stContent}>
          {updateKnown && (
            <Card id="update" title={t("update.card")} extra={<UpdateKindChip />}>
              <SoftwareUpdateCard />
            </Card>
          )}
          <ServiceCard />
          <EngineCard />
          <AppearanceCard />
          <GuideCard />
          <ProxyCard hasBackend={hasBackend} />
          <StorageCard hasBackend={hasBackend} />
          <Footer />
          <ApplyBar />
        </div>
      </div>
    </div>
  );
}
