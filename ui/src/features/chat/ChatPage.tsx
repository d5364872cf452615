// The Chat page: header, session list, messages, composer and the parameter rail, with the rails
// docked beside the column or floating over it by the page's width.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useAppStore } from "../../store/context";
import { cx } from "../../theme/cx";
import { railLayout } from "./chatView";
import { ChatHeader } from "./ChatHeader";
import { Composer } from "./Composer";
import { MessageList } from "./MessageList";
import { ParamsRail } from "./ParamsRail";
import { ReplyAnnouncer } from "./ReplyAnnouncer";
import { SessionList } from "./SessionList";
import styles from "./ChatPage.module.css";

/** A rail floating over the column; it slides in when opened, not when a resize made it float. */
function RailFloat({ side, still, testId, children }: { side: "left" | "right"; still: boolean; testId: string; children: ReactNode }) {
  const [noSlide] = useState(still);
  return (
    <div className={cx(styles.railFloat, side === "left" ? styles.floatLeft : styles.floatRight, noSlide && styles.still)} data-testid={testId}>
      {children}
    </div>
  );
}

export function ChatPage() {
  const sessionsOpen = useAppStore((s) => s.sessionsOpen);
  const paramsOpen = useAppStore((s) => s.paramsOpen);
  const root = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(1200);
  // A change of the page's own width moves the rails at once; only opening and closing slides.
  const [instant, setInstant] = useState(false);
  const [showJump, setShowJump] = useState(false);
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const w0 = el.clientWidth;
    if (w0 > 0 && w0 !== 1200) {
      setWidth(w0);
      setInstant(true);
    }
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      const w = Math.round(entries[0]?.contentRect.width ?? el.clientWidth);
      setWidth((prev) => {
        if (prev !== w) setInstant(true);
        return w;
      });
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    if (!instant) return;
    const id = requestAnimationFrame(() => setInstant(false));
    return () => cancelAnimationFrame(id);
  }, [instant, width]);
  const rails = railLayout(width, sessionsOpen, paramsOpen);
  const jumpRef = useRef<(() => void) | null>(null);
  const jump = () => jumpRef.current?.();
  const onStuck = useCallback((stuck: boolean) => setShowJump(!stuck), []);
  return (
    <div ref={root} className={styles.page} data-testid="chat-page">
      <ChatHeader />
      <ReplyAnnouncer />
      <div className={cx(styles.body, instant && styles.instant)}>
        <div className={styles.slot} style={{ width: rails.slots.sessions }} data-testid="rail-slot-sessions">
          {rails.sessions === "docked" && <SessionList />}
        </div>
        <div className={styles.main}>
          <MessageList scrollRef={scrollRef} jumpRef={jumpRef} onStuck={onStuck} />
          <Composer onJump={jump} showJump={showJump} />
        </div>
        <div className={styles.slot} style={{ width: rails.slots.params }} data-testid="rail-slot-params">
          {rails.params === "docked" && <ParamsRail />}
        </div>
        {rails.sessions === "overlay" && (
          <RailFloat side="left" still={instant} testId="rail-float-sessions">
            <SessionList />
          </RailFloat>
        )}
        {rails.params === "overlay" && (
          <RailFloat side="right" still={instant} testId="rail-float-params">
            <ParamsRail />
          </RailFloat>
        )}
      </div>
    </div>
  );
}
