// One message of the conversation: its author and time, the reasoning folded above the reply,
// the reply's text, its statistics and copy button, and its notes.
import { memo, useMemo, useState } from "react";
import type { TextId } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import type { ChatMessage } from "./sessions";
import { cx } from "../../theme/cx";
import { Spinner, Tooltip } from "../../widgets";
import { formatDuration } from "../../domain/library/format";
import { rewriteStats, thinkingLabel } from "./chatView";
import { useCopy } from "../../widgets/copyText";
import { Markdown } from "../../widgets/markdown/LazyMarkdown";
import { tx } from "./chatPageShared";
import styles from "./ChatPage.module.css";

export function Dots() {
  return (
    <span className={styles.dots} data-testid="typing-dots" aria-hidden>
      <i />
      <i />
      <i />
    </span>
  );
}

function ThinkingBlock({ text, gear, thinkMs, arriving }: { text: string; gear?: string; thinkMs?: number; arriving: boolean }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const tail = useMemo(() => (arriving && !open ? text.split("\n").slice(-4).join("\n") : ""), [arriving, open, text]);
  return (
    <div className={styles.think} data-testid="thinking">
      <button type="button" className={styles.thinkHead} onClick={() => setOpen((v) => !v)} aria-expanded={open}>
        <span>{open ? "▾" : "▸"}</span>
        <span data-testid="thinking-label">{thinkingLabel(gear, tx(t))}</span>
        {thinkMs !== undefined && <span className={styles.muted}>· {t("chat.thoughtFor", { dur: formatDuration(thinkMs) })}</span>}
        {arriving && <Spinner size={12} />}
      </button>
      {open && (
        <div className={styles.thinkBody} data-testid="thinking-body">
          {text}
          <button type="button" className={styles.linkBtn} onClick={() => setOpen(false)}>
            {t("chat.collapse")}
          </button>
        </div>
      )}
      {!open && arriving && <div className={styles.thinkPeek}>{tail}</div>}
    </div>
  );
}

interface MsgProps {
  m: ChatMessage;
  label: string;
  time: string;
  streaming: boolean;
  divider: string | null;
}

export const Message = memo(function Message({ m, label, time, streaming, divider }: MsgProps) {
  const t = useT();
  const copy = useCopy();
  const user = m.role === "user";
  const empty = m.content === "" && !m.reasoning;
  return (
    <>
      {divider && <div className={styles.divider}>{t("chat.switchedTo", { model: divider })}</div>}
      <div className={cx(styles.msg, user && styles.user)} data-testid={user ? "msg-user" : "msg-asst"} data-msg-id={m.id}>
        <div className={styles.avatar} aria-hidden>
          {user ? (
            <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2">
              <circle cx="12" cy="8" r="4" />
              <path d="M4 21a8 8 0 0 1 16 0" />
            </svg>
          ) : (
            "A"
          )}
        </div>
        <div className={styles.msgBody}>
          <div className={styles.msgHead}>
            <span className={styles.label}>{label}</span>
            <span className={styles.muted}>{time}</span>
          </div>
          {m.reasoning && <ThinkingBlock text={m.reasoning} gear={m.thinkGear} thinkMs={m.thinkMs} arriving={streaming && m.content === ""} />}
          {streaming && empty && <Dots />}
          {user ? <div className={styles.bubble}>{m.content}</div> : m.content !== "" && <Markdown text={m.content} streaming={streaming} />}
          {!user && (m.stats || (m.content !== "" && !streaming)) && (
            <div className={styles.stats}>
              {m.stats && <span data-testid="msg-stats">{rewriteStats(m.stats, formatDuration)}</span>}
              <Tooltip label={t("chat.copyMsg")}>
                <button
                  type="button"
                  className={styles.linkBtn}
                  aria-label={t("chat.copyMsg")}
                  data-testid="copy-reply"
                  onClick={() => void copy(m.content, "chat.msgCopied")}
                >
                  <svg width="13" height="13" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2">
                    <rect x="9" y="9" width="12" height="12" rx="2" />
                    <path d="M5 15V5a2 2 0 0 1 2-2h10" />
                  </svg>
                </button>
              </Tooltip>
            </div>
          )}
          {m.interrupted && (
            <div className={styles.note} data-testid="msg-interrupted">
              {t("chat.interrupted")}
            </div>
          )}
          {m.truncated && (
            <div className={styles.note} data-testid="msg-truncated">
              {t(`chat.truncated.${m.truncated}` as TextId)}
            </div>
          )}
        </div>
      </div>
    </>
  );
});
