import { useShallow } from "zustand/react/shallow";
import type { TextId } from "../i18n/translate";
import { useT } from "../i18n/useT";
import { useStore } from "../store/store";
import type { Section } from "../store/types";
import { css, mergeStyles } from "../theme/styleText";
import { Icons, type IconName } from "../widgets";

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
  const s = useStore(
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
  return (
    <aside
      data-testid="sidebar"
      data-collapsed={collapsed ? "true" : "false"}
      style={mergeStyles(
        css(
          "flex-shrink:0; display:flex; flex-direction:column; border-right:1px solid var(--border); background:var(--surface); transition:width 0.25s cubic-bezier(.4,0,.2,1), padding 0.25s cubic-bezier(.4,0,.2,1); overflow:hidden;",
        ),
        collapsed ? css("width:56px; padding:14px 8px;") : css("width:230px; padding:14px 12px;"),
      )}
    >
      <div style={css(`display:flex; justify-content:${collapsed ? "center" : "flex-end"}; margin-bottom:10px;`)}>
        <button
          type="button"
          aria-pressed={collapsed}
          aria-label={collapsed ? t("sidebar.expand") : t("sidebar.collapse")}
          data-tip={collapsed ? t("sidebar.expand") : t("sidebar.collapse")}
          data-tip-pos="right"
          onClick={() => useStore.getState().toggleSidebar()}
          className="qb-ghost"
          style={css("width:36px; height:32px; border-radius:8px; border:1px solid var(--border-2); background:transparent; color:var(--text-2); display:inline-flex; align-items:center; justify-content:center; cursor:pointer;")}
        >
          <span style={{ display: "inline-flex", transition: "transform 0.25s ease", transform: collapsed ? "rotate(180deg)" : "none" }}>
            <Icons.chevronLeft size={16} />
          </span>
        </button>
      </div>

      <nav
        data-tour="nav"
        aria-label="nav"
        style={mergeStyles(
          css("position:relative; display:flex; flex-direction:column; gap:2px;"),
          s.tourLit ? css("z-index:var(--z-tour-lit); pointer-events:none;") : null,
        )}
      >
        <div
          className="qb-nav-ind"
          aria-hidden="true"
          style={{
            ...css("position:absolute; left:0; right:0; top:0; height:36px; border-radius:8px; background:var(--surface-2);"),
            transform: `translateY(${Math.max(0, activeIdx) * (ENTRY_H + ENTRY_GAP)}px)`,
            opacity: activeIdx < 0 ? 0 : 1,
            ...(s.tourLit
              ? {
                  background: "color-mix(in srgb, var(--accent) 14%, var(--surface-2))",
                  boxShadow: "0 0 0 1.5px color-mix(in srgb, var(--accent) 55%, transparent)",
                }
              : null),
          }}
        />
        {NAV_SECTIONS.map((n, i) => {
          const Icon = Icons[n.icon];
          const active = i === activeIdx;
          return (
            <button
              key={n.key}
              type="button"
              data-section={n.key}
              aria-current={active ? "page" : undefined}
              aria-label={t(n.label)}
              tabIndex={s.tourLit ? -1 : undefined}
              data-tip={t(n.label)}
              data-tip-pos="right"
              onClick={() => useStore.getState().setSection(n.key)}
              style={mergeStyles(
                css("position:relative; z-index:1; height:36px; display:flex; align-items:center; gap:10px; border:none; background:transparent; border-radius:8px; cursor:pointer; padding:0 9px; font-size:13.5px; font-weight:500; white-space:nowrap;"),
                { color: active ? "var(--text)" : "var(--text-2)" },
              )}
            >
              <span style={{ position: "relative", width: 18, height: 18, display: "inline-flex", alignItems: "center", justifyContent: "center", color: active ? "var(--accent)" : "var(--text-3)" }}>
                <Icon size={18} />
                {n.key === "library" && collapsed && !s.tourLit && (
                  <span
                    data-testid="nav-badge"
                    style={css("position:absolute; top:-6px; right:-8px; min-width:15px; height:15px; padding:0 3px; border-radius:999px; background:var(--surface-3); color:var(--text-2); font-family:var(--font-mono); font-size:9.5px; line-height:15px; text-align:center;")}
                  >
                    {badgeText(s.modelCount, true)}
                  </span>
                )}
              </span>
              {!collapsed && <span style={css("flex:1; text-align:left;")}>{t(n.label)}</span>}
              {n.key === "library" && !collapsed && !s.tourLit && (
                <span
                  data-testid="nav-badge"
                  style={css("font-family:var(--font-mono); font-size:11px; color:var(--text-3); padding:0 6px; border-radius:5px; border:1px solid var(--border-2);")}
                >
                  {badgeText(s.modelCount, false)}
                </span>
              )}
            </button>
          );
        })}
      </nav>

      <div style={css("margin-top:auto; display:flex; flex-direction:column; gap:12px;")}>
        <div style={css("display:flex; align-items:center; justify-content:space-between;")}>
          <button
            type="button"
            data-testid="theme-toggle"
            aria-label={s.mode === "dark" ? t("theme.light") : t("theme.dark")}
            data-tip={s.mode === "dark" ? t("theme.light") : t("theme.dark")}
            data-tip-pos="right"
            className="qb-ghost"
            onClick={() => useStore.getState().setMode(s.mode === "dark" ? "light" : "dark")}
            style={mergeStyles(
              css("width:30px; height:30px; border-radius:8px; border:1px solid var(--border-2); background:transparent; color:var(--text-2); display:inline-flex; align-items:center; justify-content:center; cursor:pointer;"),
              collapsed ? { marginLeft: 5 } : null,
            )}
          >
            {s.mode === "dark" ? <Icons.moon size={15} /> : <Icons.sun size={15} />}
          </button>
          {!collapsed && (
            <span style={css("font-family:var(--font-mono); font-size:10px; color:var(--text-4);")}>v{APP_VERSION}</span>
          )}
        </div>
      </div>
    </aside>
  );
}
