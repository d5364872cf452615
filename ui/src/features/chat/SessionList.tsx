// The conversation list: newest first, inline rename, delete with confirmation.
import { useMemo, useState } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Button } from "../../widgets";
import { listTime, sortedByUpdate, type IndexEntry } from "./sessions";
import styles from "./ChatPage.module.css";

export function SessionList() {
  const t = useT();
  const store = useStoreApi();
  const sessions = useAppStore((s) => s.sessions) as IndexEntry[];
  const active = useAppStore((s) => s.activeSessionId);
  const [editing, setEditing] = useState<string | null>(null);
  const [text, setText] = useState("");
  const rows = useMemo(() => sortedByUpdate(sessions), [sessions]);
  const now = new Date();
  const commit = (id: string) => {
    setEditing(null);
    void store.getState().renameSession(id, text);
  };
  const remove = (e: IndexEntry) =>
    store.getState().requestConfirm({
      title: t("chat.session.deleteTitle"),
      body: t("chat.session.deleteBody", { title: e.title || t("chat.session.untitled") }),
      confirmLabel: t("common.delete"),
      confirmVariant: "danger",
      onConfirm: () => store.getState().deleteSession(e.id),
    });
  return (
    <aside className={styles.sessions} data-testid="session-list">
      <div className={styles.sessionsHead}>
        <h3 className={styles.railTitle}>{t("chat.session.title")}</h3>
        <Button size="sm" variant="outline" data-testid="session-new" onClick={() => store.getState().newSession()}>
          {t("chat.session.new")}
        </Button>
      </div>
      {rows.length === 0 && (
        <div className={styles.muted} data-testid="session-empty">
          {t("chat.session.empty")}
        </div>
      )}
      {rows.map((e) => (
        <div
          key={e.id}
          className={cx(styles.sessionRow, e.id === active && styles.sessionActive)}
          data-testid="session-row"
          data-session-id={e.id}
          data-active={e.id === active ? "true" : "false"}
          onClick={() => e.id !== active && editing !== e.id && void store.getState().switchSession(e.id)}
        >
          {editing === e.id ? (
            <input
              autoFocus
              className={styles.input}
              data-testid="session-rename-input"
              value={text}
              onClick={(ev) => ev.stopPropagation()}
              onChange={(ev) => setText(ev.target.value)}
              onBlur={() => editing === e.id && commit(e.id)}
              onKeyDown={(ev) => {
                if (ev.key === "Enter") commit(e.id);
                else if (ev.key === "Escape") setEditing(null);
              }}
            />
          ) : (
            <span className={styles.sessionTitle} data-testid="session-title">
              {e.title || t("chat.session.untitled")}
            </span>
          )}
          <span className={styles.muted}>{listTime(e.updatedAt, now)}</span>
          <span className={styles.rowActions}>
            <button
              type="button"
              className={styles.linkBtn}
              data-testid="session-rename"
              onClick={(ev) => {
                ev.stopPropagation();
                setText(e.title);
                setEditing(e.id);
              }}
            >
              {t("chat.session.rename")}
            </button>
            <button
              type="button"
              className={styles.linkBtn}
              data-testid="session-delete"
              onClick={(ev) => {
                ev.stopPropagation();
                remove(e);
              }}
            >
              {t("chat.session.delete")}
            </button>
          </span>
        </div>
      ))}
    </aside>
  );
}
