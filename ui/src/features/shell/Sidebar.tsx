import { useShallow } from "zustand/react/shallow";
import type { TextId } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import type { Section } from "../../store/types";
import { Icons, Tooltip, type IconName } from "../../widgets";
import { cx } from "../../theme/cx";
import styles from "./Sidebar.module.css";

// Set by the page's build from the CMake project version.
declare const __APP_VERSION__: string;
export const APP_VERSION = __APP_VERSION__;

export const NAV_SECTIONS: readonly { key: Section; label: TextId; icon: IconName }[] = [
  { key: "library", label: "nav.library", icon: "library" },
  { key: "running", label: "nav.running", icon: "gauge" },
  { key: "chat", label: "nav.chat", icon: "messageSquare" },
  { key: "apps", label: "nav.apps", icon: "apps" },
  { key: "logs", label: "nav.logs", icon: "scrollText" },
  { key: "settings", label: "nav.settings", icon: "slidersHorizontal" },
];

const ENTRY_H = 36;
const ENTRY_GAP = 2;

/** The collapsed badge caps at "99+". */
export function badgeText(count: number, collapsed: boolean): string {
  return collapsed && count > 99 ? "99+" : String(count);
}

export function Sidebar() {
  const t = useT();
  const store = useStoreApi();
  const s = useAppStore(
    useShallow((st) => ({
      section: st.section,
      collapsed: st.sidebarUser === "collapsed",
      modelCount: st.models.length,
      mode: st.mode,
      tourLit: st.tourStop !== null && st.tourNavLit,
    })),
  );
  const activeIdx = NAV_SECTIONS.findIndex((n) => n.key === s.section);
  const { collapsed } = s;
  const toggleLabel = collapsed ? t("sidebar.expand") : t("sidebar.collapse");
  const themeLabel = s.mode === "dark" ? t("theme.light") : t("theme.dark");
  return (
    <aside data-testid="sidebar" data-collapsed={collapsed ? "true" : "false"} className={cx(styles.sidebar, collapsed && styles.collapsed)}>
      <div className={styles.toggleRow}>
        <Tooltip label={toggleLabel} pos="right">
          <button
            type="button"
            aria-pressed={collapsed}
            aria-label={toggleLabel}
            onClick={() => store.getState().toggleSidebar()}
            className={cx(styles.iconButton, styles.toggle)}
          >
            <span className={styles.chevron}>
              <Icons.chevronLeft size={16} />
            </span>
          </button>
        </Tooltip>
      </div>

      <nav data-tour="nav" aria-label="nav" className={cx(styles.nav, s.tourLit && styles.navLit)}>
        <div
          className={styles.indicator}
          aria-hidden="true"
          style={{ transform: `translateY(${Math.max(0, activeIdx) * (ENTRY_H + ENTRY_GAP)}px)`, opacity: activeIdx < 0 ? 0 : 1 }}
        />
        {NAV_SECTIONS.map((n, i) => {
          const Icon = Icons[n.icon];
          const active = i === activeIdx;
          return (
            <Tooltip key={n.key} label={t(n.label)} pos="right">
              <button
                type="button"
                data-section={n.key}
                aria-current={active ? "page" : undefined}
                aria-label={t(n.label)}
                tabIndex={s.tourLit ? -1 : undefined}
                onClick={() => store.getState().setSection(n.key)}
                className={styles.entry}
              >
                <span className={styles.entryIcon}>
                  <Icon size={18} />
                  {n.key === "library" && collapsed && !s.tourLit && (
                    <span data-testid="nav-badge" className={styles.railBadge}>
                      {badgeText(s.modelCount, true)}
                    </span>
                  )}
                </span>
                {!collapsed && <span className={styles.entryLabel}>{t(n.label)}</span>}
                {n.key === "library" && !collapsed && !s.tourLit && (
                  <span data-testid="nav-badge" className={styles.badge}>
                    {badgeText(s.modelCount, false)}
                  </span>
                )}
              </button>
            </Tooltip>
          );
        })}
      </nav>

      <div className={styles.foot}>
        <div className={styles.footRow}>
          <Tooltip label={themeLabel} pos="right">
            <button
              type="button"
              data-testid="theme-toggle"
              aria-label={themeLabel}
              className={cx(styles.iconButton, styles.theme)}
              onClick={() => store.getState().setMode(s.mode === "dark" ? "light" : "dark")}
            >
              {s.mode === "dark" ? <Icons.moon size={15} /> : <Icons.sun size={15} />}
            </button>
          </Tooltip>
          {!collapsed && <span className={styles.version}>v{APP_VERSION}</span>}
        </div>
      </div>
    </aside>
  );
}
