import { useId, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useShallow } from "zustand/react/shallow";
import { translate, type TextId, type TextValues } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore, useAppStoreEqual, useDeps, useStoreApi } from "../../store/context";
import { Icons, Tooltip, type IconName } from "../../widgets";
import { barShare, HoverPopover, PopRow, UsageBar } from "../../widgets/HoverPopover";
import { cx } from "../../theme/cx";
import { VISUALLY_HIDDEN } from "../../widgets/visuallyHidden";
import { hardwarePanelOf, selectConsoleState, type GpuRow, type HwPanel, type UsageSummary } from "../../domain/consoleView";
import styles from "./Sidebar.module.css";

/** A screen's entry in the sidebar; the app's screen table gives them, in order. */
export interface NavEntry {
  key: string;
  label: TextId;
  icon: IconName;
}

const ENTRY_H = 36;
const ENTRY_GAP = 2;

const FOOT_GAP = 12;
// Space kept between the navigation and the hardware card.
const NAV_CLEARANCE = 12;

/**
 * Whether the hardware card fits between the navigation and the footer row; in a short window
 * (or at a large zoom) it steps aside so the theme button stays on screen. The card is measured
 * even while it is out of the flow, so it comes back once there is room again.
 */
function useCardFits(
  enabled: boolean,
  aside: RefObject<HTMLElement | null>,
  nav: RefObject<HTMLElement | null>,
  row: RefObject<HTMLElement | null>,
  card: RefObject<HTMLElement | null>,
): boolean {
  const [fits, setFits] = useState(true);
  useLayoutEffect(() => {
    const [a, n, r, c] = [aside.current, nav.current, row.current, card.current];
    if (!enabled || !a || !n || !r || !c || typeof ResizeObserver === "undefined") return;
    const check = () => {
      const pad = parseFloat(getComputedStyle(a).paddingBottom) || 0;
      const room = a.clientHeight - pad - r.offsetHeight - FOOT_GAP - (n.offsetTop + n.offsetHeight) - NAV_CLEARANCE;
      setFits(c.offsetHeight <= room);
    };
    const ro = new ResizeObserver(check);
    for (const el of [a, n, r, c]) ro.observe(el);
    check();
    return () => ro.disconnect();
  }, [enabled, aside, nav, row, card]);
  return fits;
}

/** The collapsed badge caps at "99+". */
export function badgeText(count: number, collapsed: boolean): string {
  return collapsed && count > 99 ? "99+" : String(count);
}

export function Sidebar({ entries }: { entries: readonly NavEntry[] }) {
  const t = useT();
  const { version } = useDeps();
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
  const activeIdx = entries.findIndex((n) => n.key === s.section);
  const { collapsed } = s;
  const toggleLabel = collapsed ? t("sidebar.expand") : t("sidebar.collapse");
  const themeLabel = s.mode === "dark" ? t("theme.light") : t("theme.dark");
  const asideRef = useRef<HTMLElement>(null);
  const navRef = useRef<HTMLElement>(null);
  const footRowRef = useRef<HTMLDivElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const cardFits = useCardFits(!collapsed, asideRef, navRef, footRowRef, cardRef);
  const badgeId = useId();
  return (
    <aside ref={asideRef} data-testid="sidebar" data-collapsed={collapsed ? "true" : "false"} className={cx(styles.sidebar, collapsed && styles.collapsed)}>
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

      <nav ref={navRef} data-tour="nav" aria-label={t("nav.label")} className={cx(styles.nav, s.tourLit && styles.navLit)}>
        <div
          className={styles.indicator}
          aria-hidden="true"
          style={{ transform: `translateY(${Math.max(0, activeIdx) * (ENTRY_H + ENTRY_GAP)}px)`, opacity: activeIdx < 0 ? 0 : 1 }}
        />
        {entries.map((n, i) => {
          const Icon = Icons[n.icon];
          const active = i === activeIdx;
          return (
            <Tooltip key={n.key} label={t(n.label)} pos="right">
              <button
                type="button"
                data-section={n.key}
                aria-current={active ? "page" : undefined}
                // Named by its label, shown or (in the narrow rail) read only; the count is its
                // description, not a part of its name.
                aria-describedby={n.key === "library" && !s.tourLit ? badgeId : undefined}
                tabIndex={s.tourLit ? -1 : undefined}
                onClick={() => store.getState().setSection(n.key)}
                className={styles.entry}
              >
                <span className={styles.entryIcon}>
                  <Icon size={18} />
                  {n.key === "library" && collapsed && !s.tourLit && (
                    <span data-testid="nav-badge" id={badgeId} aria-hidden="true" className={styles.railBadge}>
                      {badgeText(s.modelCount, true)}
                    </span>
                  )}
                </span>
                {collapsed ? <span style={VISUALLY_HIDDEN}>{t(n.label)}</span> : <span className={styles.entryLabel}>{t(n.label)}</span>}
                {n.key === "library" && !collapsed && !s.tourLit && (
                  <span data-testid="nav-badge" id={badgeId} aria-hidden="true" className={styles.badge}>
                    {badgeText(s.modelCount, false)}
                  </span>
                )}
              </button>
            </Tooltip>
          );
        })}
      </nav>

      <div className={styles.foot}>
        {!collapsed && <HardwareCard cardRef={cardRef} hidden={!cardFits} />}
        <div ref={footRowRef} className={styles.footRow}>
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
          {!collapsed && <span className={styles.version}>v{version}</span>}
        </div>
      </div>
    </aside>
  );
}

const AppMark = () => <span className={styles.appMark} aria-hidden="true" />;

/** A summary row (System VRAM, System RAM): label and value, a usage bar and its popover. */
function UsageRow({ label, totalLabel, u, testId }: { label: string; totalLabel: string; u: UsageSummary; testId: string }) {
  return (
    <HoverPopover
      testId={testId}
      className={styles.hwRow}
      pop={
        <>
          <PopRow label={totalLabel} value={`${Math.round(u.usedPct)}%`} />
          <PopRow mark={<AppMark />} label="Quillberg" value={u.appLabel} />
        </>
      }
    >
      <div className={styles.hwHead} tabIndex={0}>
        <span className={styles.hwLabel}>{label}</span>
        <span className={styles.hwValue} data-testid={`${testId}-value`}>
          {u.value}
        </span>
      </div>
      <UsageBar usedPct={u.usedPct} appPct={u.appPct} />
    </HoverPopover>
  );
}

const GpuDot = ({ active }: { active: boolean }) => <span className={cx(styles.gpuDot, active && styles.gpuDotOn)} aria-hidden="true" />;

/** One GPU of the list layout, with its own popover. */
function GpuListRow({ row, t }: { row: GpuRow; t: (id: TextId) => string }) {
  return (
    <HoverPopover
      testId={`hw-gpu-${row.index}`}
      className={styles.hwRow}
      pop={
        <>
          <div className={styles.popTitle}>{row.name}</div>
          <PopRow label={t("sidebar.vramTotal")} value={`${Math.round(row.usedPct)}%`} />
          <PopRow mark={<AppMark />} label="Quillberg" value={row.appLabel} />
          <PopRow label={t("sidebar.gpuUtil")} value={[row.load, row.temp].filter(Boolean).join(" · ")} />
        </>
      }
    >
      <div className={styles.hwHead} tabIndex={0} data-active={row.active ? "true" : "false"}>
        <GpuDot active={row.active} />
        <span className={styles.gpuName}>{row.short}</span>
        <span className={styles.gpuIdx}>#{row.index}</span>
        <span className={styles.hwValue}>{row.value}</span>
      </div>
      <UsageBar usedPct={row.usedPct} appPct={row.appPct} />
    </HoverPopover>
  );
}

/** Two or four columns of small GPU cells; one popover lists them all. */
function GpuGrid({ rows, cols, mixed, t }: { rows: GpuRow[]; cols: 2 | 4; mixed: boolean; t: (id: TextId) => string }) {
  return (
    <HoverPopover
      testId="hw-grid"
      className={styles.hwRow}
      pop={
        <>
          <div className={styles.popHead}>
            <span>{t("sidebar.gpuList")}</span>
            <span className={styles.popCols}>{t("sidebar.gpuCols")}</span>
          </div>
          <div className={styles.popLines}>
            {rows.map((r) => (
              <div key={r.key} className={styles.popLine}>
                <GpuDot active={r.active} />
                <span className={styles.gpuIdx}>#{r.index}</span>
                {mixed && <span className={styles.gpuName}>{r.short}</span>}
                <span className={styles.popLineVal}>{`${Math.round(r.usedPct)}% · ${r.load}`}</span>
              </div>
            ))}
          </div>
        </>
      }
    >
      <div className={cx(styles.grid, cols === 4 && styles.grid4)} tabIndex={0} data-testid="hw-grid-cells">
        {rows.map((r) => (
          <div key={r.key} className={styles.cell} data-active={r.active ? "true" : "false"}>
            <div className={styles.cellHead}>
              <GpuDot active={r.active} />
              <span className={styles.gpuIdx}>#{r.index}</span>
              {cols === 2 && <span className={styles.cellPct}>{Math.round(r.usedPct)}%</span>}
            </div>
            <UsageBar usedPct={r.usedPct} appPct={r.appPct} />
          </div>
        ))}
      </div>
    </HoverPopover>
  );
}

/**
 * The panel as the card draws it: each share as its bar's step and its rounded percent, and only
 * the parts its layout shows. Two
 * panels drawn alike are the same to the card, so a poll that moves a figure by less than the
 * card shows renders nothing.
 */
export function drawnPanel(p: HwPanel): string {
  // The single layout draws its one GPU as the VRAM summary: the rows' load and temperature are not shown.
  const drawn = p.gpuLayout === "single" ? { ...p, gpuRows: [] } : p;
  return JSON.stringify(drawn, (key, v: unknown) => ((key === "usedPct" || key === "appPct") && typeof v === "number" ? [barShare(v), Math.round(v)] : v));
}

const samePanel = (a: HwPanel, b: HwPanel) => drawnPanel(a) === drawnPanel(b);

/** The expanded sidebar's hardware card, from the Console's hardware panel. */
function HardwareCard({ cardRef, hidden }: { cardRef: RefObject<HTMLDivElement | null>; hidden: boolean }) {
  const t = useT();
  const mode = useDeps().runtime.mode;
  const vm = useAppStoreEqual(
    (st) => hardwarePanelOf(selectConsoleState(st), (id: TextId, values?: TextValues) => translate(st.lang, id, values), mode),
    samePanel,
  );
  const layout = vm.gpuLayout;
  return (
    <div
      ref={cardRef}
      className={cx(styles.hwCard, hidden && styles.hwAside)}
      data-testid="hw-card"
      data-layout={layout}
      aria-hidden={hidden || undefined}
      inert={hidden || undefined}
    >
      {layout === "single" && vm.sysVram && <UsageRow testId="hw-vram" label={t("sidebar.sysVram")} totalLabel={t("sidebar.vramTotal")} u={vm.sysVram} />}
      {layout === "list" && vm.gpuRows.map((r) => <GpuListRow key={r.key} row={r} t={t} />)}
      {(layout === "grid2" || layout === "grid4") && <GpuGrid rows={vm.gpuRows} cols={layout === "grid2" ? 2 : 4} mixed={vm.gpuRowsMixed} t={t} />}
      <UsageRow testId="hw-ram" label={t("sidebar.sysRam")} totalLabel={t("sidebar.ramTotal")} u={vm.sysRam} />
      <div className={styles.hwCaption} data-testid="hw-caption">
        {vm.hwCaption}
      </div>
    </div>
  );
}
