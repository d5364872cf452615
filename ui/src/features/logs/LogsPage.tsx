// The Logs page: the engine's request log and the server log, with row selection, copy and clear.
import { useEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import type { ApiLogRow } from "../../store/types";
import { Button, Dialog, DialogTitle, SegmentedControl, toneVar } from "../../widgets";
import { apiLogLine, clickSelect, detailTime, dragSelect, emptySelection, levelTone, selectedText, serverLogLine, statusTone, type Selection } from "./logLines";
import styles from "./Logs.module.css";

export function LogsPage() {
  const t = useT();
  const store = useStoreApi();
  const tab = useAppStore((s) => s.logTab);
  const logs = useAppStore((s) => s.logs);
  const serverLogs = useAppStore((s) => s.serverLogs);
  const [sel, setSel] = useState<Selection>(emptySelection);
  const [detail, setDetail] = useState<ApiLogRow | null>(null);
  const [scrolledUp, setScrolledUp] = useState(false);
  const dragging = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  // Copy texts are built once per change of the shown lines.
  const lines = useMemo(() => (tab === "api" ? logs.map(apiLogLine) : serverLogs.map(serverLogLine)), [tab, logs, serverLogs]);

  useEffect(() => setSel(emptySelection()), [tab]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "c" || sel.picked.size === 0) return;
      if (window.getSelection()?.toString()) return;
      e.preventDefault();
      void store.getState().copyLogText(selectedText(lines, sel, (l) => l));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [lines, sel, store]);
  useEffect(() => {
    const up = () => (dragging.current = false);
    window.addEventListener("mouseup", up);
    return () => window.removeEventListener("mouseup", up);
  }, []);
  useEffect(() => {
    // The server log tails unless the user scrolled up.
    const el = box.current;
    if (el && tab === "server" && !scrolledUp) el.scrollTop = el.scrollHeight;
  }, [serverLogs, tab, scrolledUp]);

  const rowProps = (i: number, onOpen?: () => void) => ({
    "data-selected": sel.picked.has(i) || undefined,
    onMouseDown: (e: React.MouseEvent) => {
      if (e.button !== 0) return;
      if (e.shiftKey) e.preventDefault();
      dragging.current = !e.shiftKey && !(e.ctrlKey || e.metaKey);
      setSel((s) => clickSelect(s, i, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }));
    },
    onMouseEnter: () => dragging.current && setSel((s) => dragSelect(s, i)),
    onClick: (e: React.MouseEvent) => {
      if (onOpen && !e.shiftKey && !e.ctrlKey && !e.metaKey) onOpen();
    },
  });

  return (
    <div className={styles.page} data-testid="logs-page" data-tour="logs">
      <header className={styles.header}>
        <div>
          <h1 className={styles.title}>{t("logs.title")}</h1>
          <div className={styles.muted}>{t("logs.subtitle")}</div>
        </div>
        <div className={styles.actions}>
          {tab === "server" && (
            <Button size="sm" variant="secondary" data-testid="logs-copy" onClick={() => void store.getState().copyServerLogs()}>{t("logs.copy")}</Button>
          )}
          <Button size="sm" variant="ghost" data-testid="logs-clear" onClick={() => store.getState().clearLogs()}>{t("common.clear")}</Button>
        </div>
      </header>
      <SegmentedControl
        autoWidth
        variant="underline"
        active={tab}
        onPick={(k) => store.getState().setLogTab(k as "api" | "server")}
        items={[
          { key: "api", label: t("logs.tab.api"), count: logs.length },
          { key: "server", label: t("logs.tab.server"), count: serverLogs.length },
        ]}
      />
      <div
        ref={box}
        className={styles.box}
        data-testid="logs-box"
        onScroll={(e) => {
          const el = e.currentTarget;
          setScrolledUp(el.scrollHeight - el.scrollTop - el.clientHeight > 40);
        }}
      >
        {tab === "api" ? (
          <table className={styles.table} data-testid="api-log">
            <thead>
              <tr>
                <th>{t("logs.col.time")}</th><th>{t("logs.col.status")}</th><th>{t("logs.col.path")}</th>
                <th>{t("logs.col.model")}</th><th>{t("logs.col.dur")}</th><th>{t("logs.col.detail")}</th>
              </tr>
            </thead>
            <tbody>
              {logs.map((r, i) => (
                <tr key={i} className={styles.row} title={t("logs.rowHint")} data-testid="api-row" {...rowProps(i, () => setDetail(r))}>
                  <td className={styles.mono}>{r.time}</td>
                  <td><span className={styles.status} style={{ color: toneVar(statusTone(r.status)) }} data-tone={statusTone(r.status)}>{r.status}</span></td>
                  <td className={styles.mono}>{r.method} {r.path}</td>
                  <td>{r.model}</td>
                  <td className={styles.mono}>{r.dur}</td>
                  <td className={styles.detail}>{r.detail}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <div className={styles.server} data-testid="server-log">
            {serverLogs.map((l, i) => {
              const tone = levelTone(l.level);
              return (
                <div key={i} className={styles.line} data-testid="server-line" {...rowProps(i)}>
                  <span className={styles.time}>[{l.time}]</span>
                  <span className={styles.level} style={{ color: tone === "muted" ? "var(--text-4)" : toneVar(tone) }}>{l.src ? `${l.src}/` : ""}{l.level}</span>
                  <span className={styles.text}>{l.text}</span>
                  {l.count !== undefined && l.count > 1 && <span className={styles.count} data-testid="line-count">×{l.count}</span>}
                </div>
              );
            })}
          </div>
        )}
      </div>
      {tab === "server" && scrolledUp && (
        <Button size="sm" variant="secondary" className={styles.jump} data-testid="jump-bottom" onClick={() => setScrolledUp(false)}>
          {t("logs.jumpToBottom")}
        </Button>
      )}
      <RequestDetail row={detail} onClose={() => setDetail(null)} />
    </div>
  );
}

function RequestDetail({ row, onClose }: { row: ApiLogRow | null; onClose: () => void }) {
  const t = useT();
  const store = useStoreApi();
  return (
    <Dialog open={row !== null} onClose={onClose} maxWidth={520}>
      <DialogTitle className={styles.dialogTitle}>{t("logs.detail.title")}</DialogTitle>
      {row && (
        <dl className={styles.dl} data-testid="request-detail">
          <dt>{t("logs.col.time")}</dt><dd>{detailTime(row.ts) || row.time}</dd>
          <dt>{t("logs.detail.endpoint")}</dt><dd className={styles.mono}>{row.method} {row.path}</dd>
          <dt>{t("logs.col.status")}</dt><dd>{row.status}</dd>
          <dt>{t("logs.col.model")}</dt><dd>{row.model}</dd>
          <dt>{t("logs.col.dur")}</dt><dd>{row.dur}</dd>
          <dt>{t("logs.detail.tokens")}</dt><dd>↑{row.promptTokens ?? 0} ↓{row.completionTokens ?? 0}</dd>
          <dt>{t("logs.detail.stream")}</dt><dd>{row.stream ? t("logs.detail.yes") : t("logs.detail.no")}</dd>
          {row.error && (<><dt>{t("logs.detail.error")}</dt><dd>{row.error}</dd></>)}
        </dl>
      )}
      <p className={styles.muted}>{t("logs.detail.metaOnly")}</p>
      <div className={styles.actions} style={{ justifyContent: "flex-end" }}>
        <Button size="sm" variant="secondary" data-testid="detail-copy" onClick={() => row && void store.getState().copyLogText(apiLogLine(row))}>{t("logs.copy")}</Button>
        <Button size="sm" variant="primary" onClick={onClose}>{t("common.close")}</Button>
      </div>
    </Dialog>
  );
}
