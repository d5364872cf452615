// The composer: the text, the thinking gear, send and stop, the jump to the latest reply.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Button, Select } from "../../widgets";
import { reasoningOf } from "./chatClient";
import { gearLabel, ringRate } from "./chatView";
import { num, obj, tx, useActiveModels } from "./chatPageShared";
import { Dots } from "./Message";
import styles from "./ChatPage.module.css";

export function Composer({ onJump, showJump }: { onJump: () => void; showJump: boolean }) {
  const t = useT();
  const store = useStoreApi();
  const input = useAppStore((s) => s.input);
  const streaming = useAppStore((s) => s.chatStreaming);
  const geometry = useAppStore((s) => s.cacheGeometry);
  const gear = useAppStore((s) => s.thinkGear);
  const stats = useAppStore((s) => s.engineStats);
  const loadPct = useAppStore((s) => s.loadPct);
  const { active, loading } = useActiveModels();
  const [expanded, setExpanded] = useState(false);
  const ring = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const info = reasoningOf(geometry);
  const tps = num(obj(obj(stats)?.throughput)?.decode_tps) ?? 0;
  useEffect(() => {
    const el = ring.current;
    if (!el || typeof el.getAnimations !== "function") return;
    for (const a of el.getAnimations()) a.playbackRate = ringRate(tps);
  }, [tps, streaming]);
  const placeholder = loading
    ? loadPct > 0
      ? t("chat.loadingComposer", { pct: String(Math.round(loadPct)) })
      : t("chat.loadingComposerStart")
    : t("chat.inputPlaceholder");
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter") return;
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      const el = e.currentTarget;
      if (!document.execCommand("insertText", false, "\n")) {
        const { selectionStart: a, selectionEnd: b, value } = el;
        const next = value.slice(0, a) + "\n" + value.slice(b);
        store.getState().setInput(next);
        requestAnimationFrame(() => el.setSelectionRange(a + 1, a + 1));
      }
      return;
    }
    if (e.shiftKey) return;
    e.preventDefault();
    if (!streaming) void store.getState().sendMsg();
  };
  return (
    <div className={styles.composerWrap} data-tour="composer">
      {showJump && (
        <button type="button" className={styles.jump} onClick={onJump} data-testid="jump-latest">
          {streaming ? <Dots /> : "↓"} {t("chat.jumpToLatest")}
        </button>
      )}
      <div ref={ring} className={cx(styles.composer, streaming && styles.streamingRing)} data-testid="composer">
        {loading && <div className={styles.loadBar} style={{ width: loadPct > 0 ? `${loadPct}%` : "30%" }} />}
        <textarea
          ref={area}
          rows={3}
          data-testid="chat-input"
          className={styles.textarea}
          style={expanded ? { height: "min(52vh, 420px)" } : undefined}
          placeholder={placeholder}
          value={input}
          onChange={(e) => store.getState().setInput(e.target.value)}
          onKeyDown={onKey}
        />
        <div className={styles.composerRow}>
          <button
            type="button"
            className={styles.linkBtn}
            onClick={() => setExpanded((v) => !v)}
            aria-label={expanded ? t("chat.composerCollapse") : t("chat.composerExpand")}
          >
            {expanded ? "▾" : "▴"}
          </button>
          {info && info.gears.length > 1 && (
            <Select
              testId="chat-gear"
              size="sm"
              direction="up"
              prefix={t("chat.thinking")}
              ariaLabel={t("chat.thinking")}
              disabled={!active}
              value={gear ?? info.default ?? ""}
              options={info.gears.map((g) => ({ value: g, label: gearLabel(g, tx(t)) }))}
              onChange={(g) => store.getState().setThinkGear(g)}
            />
          )}
          <span className={styles.grow} />
          {streaming ? (
            <Button size="sm" variant="dangerSolid" data-testid="chat-stop" onClick={() => store.getState().interruptChat()}>
              {t("chat.interrupt")}
            </Button>
          ) : (
            <Button size="sm" variant="primary" data-testid="chat-send" disabled={!active} onClick={() => void store.getState().sendMsg()}>
              {t("common.send")}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
