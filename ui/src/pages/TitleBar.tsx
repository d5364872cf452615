import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { DRAG_REGION_ATTR } from "../bridge/constants";
import { IS_WINDOWS, close, isMaximized, minimize, onResized, toggleMaximize } from "../bridge/host";
import { useT } from "../i18n/useT";
import { useStore } from "../store/store";
import { css } from "../theme/styleText";
import { Spinner } from "../widgets";
import { SavingsChip } from "../features/engine/SavingsChip";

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
  const s = useStore(
    useShallow((st) => ({
      installing: st.engineInstalling && !st.engineInstallOpen,
      backend: st.engineBackend,
      port: st.engineApplied.enginePort,
      conn: st.engineConn,
      maint: st.engineMaintenance,
    })),
  );
  let dot = "var(--text-4)";
  if (s.conn === "online") {
    dot = s.maint === "failed" ? "var(--danger)" : s.maint === "rebuilding" ? "var(--warn)" : "var(--success)";
  } else if (s.conn === "loading") dot = "var(--warn)";
  const chip =
    "display:inline-flex; align-items:center; gap:6px; padding:2px 8px; border-radius:6px; color:var(--accent); background:color-mix(in srgb, var(--accent) 12%, transparent); border:1px solid color-mix(in srgb, var(--accent) 24%, transparent);";
  return (
    <div data-testid="status-group" style={css("display:flex; align-items:center; gap:10px; font-family:var(--font-mono); font-size:11px; color:var(--text-3);")} {...drag}>
      {s.installing && (
        <button
          type="button"
          data-tip={t("engineInstall.bgTip")}
          data-tip-pos="bottom"
          onClick={() => useStore.setState({ engineInstallOpen: true })}
          style={css(chip + " cursor:pointer; font-family:var(--font-mono); font-size:11px;")}
        >
          <Spinner size={10} />
          {t("engineInstall.bg")}
        </button>
      )}
      {s.backend?.kind === "daemon" && (
        <span data-tip={t("titlebar.daemonTip", { url: s.backend.daemonUrl ?? "" })} data-tip-pos="bottom" style={css(chip)}>
          <span style={css("width:5px; height:5px; border-radius:50%; background:var(--accent);")} />
          {t("titlebar.daemon", { port: daemonPort(s.backend.daemonUrl) })}
        </span>
      )}
      <span data-testid="api-status" style={css("display:inline-flex; align-items:center; gap:6px;")}>
        <span data-testid="api-dot" style={{ width: 6, height: 6, borderRadius: "50%", background: dot }} />
        {t("titlebar.api", { port: s.port })}
      </span>
    </div>
  );
}

function RoundButtons() {
  const t = useT();
  const dotStyle = (color: string) => ({
    ...css("width:11px; height:11px; border-radius:50%; border:none; padding:0; cursor:pointer;"),
    background: color,
  });
  return (
    <div style={css("display:flex; align-items:center; gap:7px;")}>
      <button type="button" className="qb-dot-btn" aria-label={t("common.close")} data-tip={t("common.close")} data-tip-pos="bottom" style={dotStyle("var(--danger)")} onClick={() => void close()} />
      <button type="button" className="qb-dot-btn" aria-label={t("titlebar.minimize")} data-tip={t("titlebar.minimize")} data-tip-pos="bottom" style={dotStyle("var(--warn)")} onClick={() => void minimize()} />
      <button type="button" className="qb-dot-btn" aria-label={t("titlebar.maximize")} data-tip={t("titlebar.maximize")} data-tip-pos="bottom" style={dotStyle("var(--success)")} onClick={() => void toggleMaximize()} />
    </div>
  );
}

function CaptionButtons() {
  const t = useT();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const refresh = () => void isMaximized().then((m) => live && setMaximized(m));
    refresh();
    const off = onResized(refresh);
    return () => {
      live = false;
      off();
    };
  }, []);
  const btn = "width:46px; height:38px; display:inline-flex; align-items:center; justify-content:center; cursor:pointer;";
  const glyph = { width: 10, height: 10, viewBox: "0 0 10 10", fill: "none", stroke: "currentColor", strokeWidth: 1, "aria-hidden": true } as const;
  return (
    <div style={css("display:flex; align-self:stretch;")}>
      <button type="button" className="qb-cap-btn" aria-label={t("titlebar.minimize")} data-tip={t("titlebar.minimize")} data-tip-pos="bottom" style={css(btn)} onClick={() => void minimize()}>
        <svg {...glyph}><path d="M0 5.5h10" /></svg>
      </button>
      <button type="button" className="qb-cap-btn" aria-label={t("titlebar.maximize")} data-tip={t("titlebar.maximize")} data-tip-pos="bottom" style={css(btn)} onClick={() => void toggleMaximize()}>
        {maximized ? (
          <svg {...glyph} data-testid="glyph-restore"><path d="M2.5 2.5V.5h7v7h-2" /><rect x=".5" y="2.5" width="7" height="7" /></svg>
        ) : (
          <svg {...glyph} data-testid="glyph-maximize"><rect x=".5" y=".5" width="9" height="9" /></svg>
        )}
      </button>
      <button type="button" className="qb-cap-btn qb-cap-close" aria-label={t("common.close")} data-tip={t("common.close")} data-tip-pos="bottom" style={css(btn)} onClick={() => void close()}>
        <svg {...glyph}><path d="M.5 .5l9 9M9.5 .5l-9 9" /></svg>
      </button>
    </div>
  );
}

export function TitleBar({ windows = IS_WINDOWS }: { windows?: boolean }) {
  return (
    <header
      data-testid="titlebar"
      {...drag}
      style={css(
        `height:38px; flex-shrink:0; display:flex; align-items:center; background:var(--surface); border-bottom:1px solid var(--border); user-select:none; padding-left:14px; padding-right:${windows ? 0 : 14}px;`,
      )}
    >
      <div {...drag} style={css("flex:1 1 0; display:flex; align-items:center; min-width:0;")}>
        {windows ? <StatusGroup /> : <RoundButtons />}
      </div>
      <div {...drag} style={css("display:flex; align-items:center; gap:8px;")}>
        <span {...drag} style={css("width:6px; height:6px; border-radius:2px; background:var(--accent);")} />
        <span {...drag} style={css("font-family:var(--font-mono); font-size:11px; color:var(--text-3); letter-spacing:0.04em;")}>
          {PRODUCT_NAME}
        </span>
      </div>
      <div {...drag} style={css("flex:1 1 0; display:flex; align-items:center; justify-content:flex-end; gap:10px; min-width:0; align-self:stretch;")}>
        <SavingsChip />
        {windows ? <CaptionButtons /> : <StatusGroup />}
      </div>
    </header>
  );
}
