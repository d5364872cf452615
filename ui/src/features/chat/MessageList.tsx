// The conversation's messages, kept at the bottom while the reader stays there; the model's load
// while there are none yet.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore } from "../../store/context";
import { Spinner } from "../../widgets";
import { dividers, messageTime } from "./chatView";
import { createRenderBudget, RenderBudgetContext } from "../../widgets/markdown/renderSlices";
import { useActiveModels } from "./chatPageShared";
import { Message } from "./Message";
import styles from "./ChatPage.module.css";

/** How far from the bottom the view still counts as there (fractional scroll positions, zoom). */
const AT_BOTTOM_PX = 4;
/** Keys that scroll a focused list upwards. */
const UP_KEYS = new Set(["ArrowUp", "PageUp", "Home"]);

/** To the bottom, remembering where that left the view. */
function follow(el: HTMLElement, lastTop: { current: number }) {
  el.scrollTop = el.scrollHeight;
  lastTop.current = el.scrollTop;
}

export interface MessageListProps {
  scrollRef: React.RefObject<HTMLDivElement | null>;
  onStuck: (stuck: boolean) => void;
  /** Set to what "Jump to latest" does: back to the bottom, following the reply from there. */
  jumpRef: React.RefObject<(() => void) | null>;
}

export function MessageList({ scrollRef, onStuck, jumpRef }: MessageListProps) {
  const t = useT();
  const lang = useAppStore((s) => s.lang);
  const msgs = useAppStore((s) => s.chatMsgs);
  const streaming = useAppStore((s) => s.chatStreaming);
  const sessionId = useAppStore((s) => s.activeSessionId);
  const { active, loading } = useActiveModels();
  const loadPct = useAppStore((s) => s.loadPct);
  const stuck = useRef(true);
  // Where the view was when last seen (our own writes included): only a move up from there that
  // leaves the bottom is the reader's. A line laid out after our write leaves the view short of
  // the bottom without moving it, and must not unstick it.
  const lastTop = useRef(0);
  const now = new Date();
  const div = useMemo(() => dividers(msgs, active?.name ?? null), [msgs, active?.name]);
  // One render budget for the list's replies, so long ones opened together share each frame.
  const [budget] = useState(createRenderBudget);
  const setStuck = useCallback(
    (v: boolean) => {
      if (stuck.current === v) return;
      stuck.current = v;
      onStuck(v);
    },
    [onStuck],
  );
  useLayoutEffect(() => {
    jumpRef.current = () => {
      const el = scrollRef.current;
      setStuck(true);
      el?.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    };
  }, [jumpRef, scrollRef, setStuck]);
  // A message sent, or another conversation opened: the view follows it (and its reply) again,
  // wherever the reader had scrolled to.
  const lastUser = msgs.findLast((m) => m.role === "user")?.id ?? null;
  useLayoutEffect(() => {
    const el = scrollRef.current;
    setStuck(true);
    if (el) follow(el, lastTop);
  }, [lastUser, sessionId, scrollRef, setStuck]);
  // A reader at the bottom stays there whenever the list or its view changes size, also when a
  // reply grows without the list rendering (slices of a long one, blocks laid out once in view).
  // The observer answers after layout and before paint, so a streamed frame lays out only once.
  const observed = typeof ResizeObserver !== "undefined";
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!observed && el && stuck.current) follow(el, lastTop);
  });
  const listShown = !(msgs.length === 0 && loading);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const column = el?.firstElementChild;
    if (!observed || !el || !column) return;
    const ro = new ResizeObserver(() => {
      if (stuck.current) follow(el, lastTop);
    });
    ro.observe(column);
    ro.observe(el);
    return () => ro.disconnect();
  }, [scrollRef, listShown, observed]);
  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    const top = el.scrollTop;
    const atBottom = el.scrollHeight - top - el.clientHeight <= AT_BOTTOM_PX;
    if (atBottom) setStuck(true);
    else if (top < lastTop.current - 1) setStuck(false);
    lastTop.current = top;
  };
  // The reader's own wish to go up counts at once, before the scroll it makes arrives: a frame
  // of a streaming reply would otherwise pull the view back down first. Only where it can go up.
  const wantsUp = () => {
    const el = scrollRef.current;
    if (el && el.scrollTop > 0) setStuck(false);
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
          if (e.deltaY < 0) wantsUp();
        }}
        onKeyDown={(e) => {
          if (UP_KEYS.has(e.key) || (e.key === " " && e.shiftKey)) wantsUp();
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
