// The conversation's messages, kept at the bottom while the reader stays there; the model's load
// while there are none yet.
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore } from "../../store/context";
import { Spinner } from "../../widgets";
import { dividers, messageTime } from "./chatView";
import { createRenderBudget, RenderBudgetContext } from "../../widgets/markdown/renderSlices";
import { useActiveModels } from "./chatPageShared";
import { Message } from "./Message";
import styles from "./ChatPage.module.css";

export function MessageList({ scrollRef, onStuck }: { scrollRef: React.RefObject<HTMLDivElement | null>; onStuck: (stuck: boolean) => void }) {
  const t = useT();
  const lang = useAppStore((s) => s.lang);
  const msgs = useAppStore((s) => s.chatMsgs);
  const streaming = useAppStore((s) => s.chatStreaming);
  const { active, loading } = useActiveModels();
  const loadPct = useAppStore((s) => s.loadPct);
  const stuck = useRef(true);
  const now = new Date();
  const div = useMemo(() => dividers(msgs, active?.name ?? null), [msgs, active?.name]);
  // One render budget for the list's replies, so long ones opened together share each frame.
  const [budget] = useState(createRenderBudget);
  // A reader at the bottom stays there whenever the list or its view changes size, also when a
  // reply grows without the list rendering (slices of a long one, blocks laid out once in view).
  // The observer answers after layout and before paint, so a streamed frame lays out only once.
  const observed = typeof ResizeObserver !== "undefined";
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!observed && el && stuck.current) el.scrollTop = el.scrollHeight;
  });
  const listShown = !(msgs.length === 0 && loading);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const column = el?.firstElementChild;
    if (!observed || !el || !column) return;
    const ro = new ResizeObserver(() => {
      if (stuck.current) el.scrollTop = el.scrollHeight;
    });
    ro.observe(column);
    ro.observe(el);
    return () => ro.disconnect();
  }, [scrollRef, listShown, observed]);
  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    stuck.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
    onStuck(stuck.current);
  };
  if (msgs.length === 0 && loading) {
    return (
      <div className={styles.center}>
        <Spinner size={20} />
        <span>{t("chat.loadingModel", { name: loading.name })}</span>
        {loadPct > 0 && <span>{Math.round(loadPct)}%</span>}
      </div>
    );
  }
  const lastAsst = msgs.length > 0 && msgs[msgs.length - 1]!.role === "asst" ? msgs.length - 1 : -1;
  return (
    <RenderBudgetContext.Provider value={budget}>
      <div
        ref={scrollRef}
        className={styles.scroll}
        data-testid="chat-messages"
        onScroll={onScroll}
        onWheel={(e) => {
          if (e.deltaY < 0) stuck.current = false;
        }}
      >
        <div className={styles.column}>
          {msgs.map((m, i) => (
            <Message
              key={m.id + m.role}
              m={m}
              label={m.role === "user" ? t("chat.you") : (m.model ?? active?.name ?? m.label ?? t("chat.assistant"))}
              time={messageTime(m, lang, now)}
              streaming={streaming && i === lastAsst}
              divider={div.at.get(i) ?? null}
            />
          ))}
          {div.trailing && <div className={styles.divider}>{t("chat.switchedTo", { model: div.trailing })}</div>}
        </div>
      </div>
    </RenderBudgetContext.Provider>
  );
}
