// The Logs page: the engine's request log and the server log, with row selection, copy and clear.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import type { ApiLogRow } from "../../domain/engine/types";
import { cx } from "../../theme/cx";
import { Button, Chip, Dialog, DialogTitle, SegmentedControl } from "../../widgets";
import { toneVar } from "../../theme/tone";
import {
  apiLogLine,
  clickSelect,
  detailCopyText,
  detailRows,
  dragSelect,
  emptySelection,
  levelTone,
  selectedText,
  serverLogLine,
  showJump,
  statusTone,
  type Selection,
} from "./logLines";
import styles from "./Logs.module.css";

/** Within this many pixels of the end the server log keeps following new lines. */
const TAIL_SLACK_PX = 40;

export function LogsPage() {
  const t = useT();
  const store = useStoreApi();
  const tab = useAppStore((s) => s.logTab);
  const logs = useAppStore((s) => s.logs);
  const serverLogs = useAppStore((s) => s.serverLogs);
  const [sel, setSel] = useState<Selection>(emptySelection);
  const [detail, setDetail] = useState<ApiLogRow | null>(null);
  const [jump, setJump] = useState(false);
  // A press that moved over other lines is a drag: its release opens no detail.
  const press = useRef<{ dragging: boolean; moved: boolean }>({ dragging: false, moved: false });
  const tailing = useRef(true);
  const box = useRef<HTMLDivElement>(null);
  // Copy texts are built once per change of the shown lines.
  const lines = useMemo(() => (tab === "api" ? logs.map(apiLogLine) : serverLogs.map(serverLogLine)), [tab, logs, serverLogs]);

  useEffect(() => {
    setSel(emptySelection());
    setDetail(null);
    tailing.current = true;
  }, [tab]);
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
    const up = () => (press.current.dragging = false);
    window.addEventListener("mouseup", up);
    return () => window.removeEventListener("mouseup", up);
  }, []);

  const measure = useCallback(() => {
    const el = box.current;
    if (el) setJump(showJump(el.scrollHeight, el.clientHeight, el.scrollTop));
  }, []);
  useLayoutEffect(() => {
    // The server log tails unless the user scrolled away from its end.
    const el = box.current;
    if (el && tab === "server" && tailing.current) el.scrollTop = el.scrollHeight;
    measure();
  }, [lines.length, tab, measure]);

  const rowProps = (i: number, onOpen?: () => void) => ({
    "data-selected": sel.picked.has(i) || undefined,
    onMouseDown: (e: React.MouseEvent) => {
      if (e.button !== 0) return;
      if (e.shiftKey) e.preventDefault();
      press.current = { dragging: !e.shiftKey && !(e.ctrlKey || e.metaKey), moved: false };
      setSel((s) => clickSelect(s, i, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }));
    },
    onMouseEnter: () => {
      if (!press.current.dragging) return;
      press.current.moved = true;
      setSel((s) => dragSelect(s, i));
    },
    onMouseUp: (e: React.MouseEvent) => {
      if (e.button !== 0 || !onOpen || press.current.moved || e.shiftKey || e.ctrlKey || e.metaKey) return;
      onOpen();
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
            <Button size="sm" variant="secondary" data-testid="logs-copy" onClick={() => void store.getState().copyServerLogs()}>
              {t("logs.copy")}
            </Button>
          )}
          <Button size="sm" variant="ghost" data-testid="logs-clear" onClick={() => store.getState().clearLogs()}>
            {t("common.clear")}
          </Button>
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
        className={cx(styles.box, tab === "server" && styles.serverBox)}
        data-testid="logs-box"
        onScroll={(e) => {
          const el = e.currentTarget;
          tailing.current = el.scrollHeight - el.scrollTop - el.clientHeight <= TAIL_SLACK_PX;
          measure();
        }}
      >
        {tab === "api" ? (
          <div role="table" className={styles.table} data-testid="api-log">
            <div role="row" className={cx(styles.grid, styles.head)}>
              <span role="columnheader">{t("logs.col.time")}</span>
              <span role="columnheader">{t("logs.col.status")}</span>
              <span role="columnheader">{t("logs.col.path")}</span>
              <span role="columnheader">{t("logs.col.model")}</span>
              <span role="columnheader">{t("logs.col.dur")}</span>
              <span role="columnheader">{t("logs.col.detail")}</span>
            </div>
            {logs.map((r, i) => {
              const tone = statusTone(r.status);
              return (
                <div
                  key={i}
                  role="row"
                  className={cx(styles.grid, styles.row)}
                  title={t("logs.rowHint")}
                  data-testid="api-row"
                  {...rowProps(i, () => setDetail(r))}
                >
                  <span role="cell" className={cx(styles.mono, styles.dim)}>
                    {r.time}
                  </span>
                  <span role="cell" data-tone={tone}>
                    <Chip tone={tone} size="xs">
                      {r.status}
                    </Chip>
                  </span>
                  <span role="cell" className={cx(styles.mono, styles.cut)}>
                    {r.method} {r.path}
                  </span>
                  <span role="cell" className={styles.cut}>
                    {r.model}
                  </span>
                  <span role="cell" className={styles.mono}>
                    {r.dur}
                  </span>
                  <span role="cell" className={cx(styles.cut, styles.detail)}>
                    {r.detail}
                  </span>
                </div>
              );
            })}
          </div>
        ) : (
          <div className={styles.server} data-testid="server-log">
            <div className={styles.serverHead}>
              <span className={styles.liveDot} aria-hidden="true" />
              <span>engine · stdout</span>
              <span className={styles.tailing}>{t("logs.tailing")}</span>
            </div>
            {serverLogs.map((l, i) => {
              const tone = levelTone(l.level);
              return (
                <div key={i} className={styles.line} data-testid="server-line" {...rowProps(i)}>
                  <span className={styles.time}>{l.time}</span>
                  <span className={styles.src} title={l.src || undefined}>
                    {l.src || "·"}
                  </span>
                  <span className={styles.level} style={{ color: tone === "muted" ? "var(--log-muted)" : toneVar(tone) }}>
                    {l.level}
                  </span>
                  {l.count !== undefined && l.count > 1 && (
                    <span className={styles.count} data-testid="line-count">
                      ×{l.count}
                    </span>
                  )}
                  <span className={styles.text}>{l.text}</span>
                </div>
              );
            })}
          </div>
        )}
      </div>
      {jump && (
        <Button
          size="sm"
          variant="secondary"
          className={styles.jump}
          data-testid="jump-bottom"
          onClick={() => {
            const el = box.current;
            if (!el) return;
            tailing.current = true;
            el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
          }}
        >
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
      <div className={styles.dialogHead}>
        {row && (
          <Chip tone={statusTone(row.status)} size="sm">
            {row.status}
          </Chip>
        )}
        <DialogTitle className={styles.dialogTitle}>{t("logs.detail.title")}</DialogTitle>
      </div>
      {row && (
        <>
          <dl className={styles.dl} data-testid="request-detail">
            {detailRows(row, t).map(([label, value]) => (
              <div key={label} className={styles.dlRow}>
                <dt>{label}</dt>
                <dd className={styles.mono}>{value}</dd>
              </div>
            ))}
          </dl>
          {row.error && (
            <div className={cx("selectable", styles.errorBox)} data-testid="detail-error">
              {row.error}
            </div>
          )}
        </>
      )}
      <p className={styles.muted}>{t("logs.detail.metaOnly")}</p>
      <div className={cx(styles.actions, styles.dialogActions)}>
        <Button size="sm" variant="secondary" data-testid="detail-copy" onClick={() => row && void store.getState().copyLogText(detailCopyText(row, t))}>
          {t("logs.copy")}
        </Button>
        <Button size="sm" variant="primary" onClick={onClose}>
          {t("common.close")}
        </Button>
      </div>
    </Dialog>
  );
}
