// The Chat page: header, session list, messages, composer and the parameter rail.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { TextId } from "../../i18n/translate";
import { numberFormat } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import type { ChatMessage } from "./sessions";
import type { ModelEntry } from "../../domain/library/modelList";
import { cx } from "../../theme/cx";
import { Button, Select, Spinner, Toggle, Tooltip } from "../../widgets";
import { formatDuration } from "../../domain/library/format";
import { reasoningOf } from "./chatClient";
import { chatModel, engineCtx } from "./chatSlice";
import {
  catalogSampling,
  dividers,
  gearLabel,
  isEmbeddingModel,
  maxTokSteps,
  messageTime,
  railLayout,
  rewriteStats,
  ringRate,
  stepIndex,
  thinkingLabel,
  tokLabel,
} from "./chatView";
import { useCopy } from "../../widgets/copyText";
import { Markdown } from "../../widgets/markdown/LazyMarkdown";
import { createRenderBudget, RenderBudgetContext } from "../../widgets/markdown/renderSlices";
import { SessionList } from "./SessionList";
import styles from "./ChatPage.module.css";

type T = ReturnType<typeof useT>;
const tx = (t: T) => (id: string, v?: Record<string, string>) => t(id as TextId, v);

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" ? (v as Record<string, unknown>) : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function useActiveModels() {
  const models = useAppStore((s) => s.models);
  return useMemo(() => {
    const active = chatModel(models) ?? models.find((m) => m.status === "running") ?? null;
    const loading = models.find((m) => m.status === "loading" && !isEmbeddingModel(m)) ?? null;
    return { active, loading, models };
  }, [models]);
}

function ContextRing() {
  const t = useT();
  const lang = useAppStore((s) => s.lang);
  const stats = useAppStore((s) => s.engineStats);
  const used0 = useAppStore((s) => s.chatCtxUsed);
  const has = useAppStore((s) => s.chatMsgs.length > 0);
  const kv = obj(obj(stats)?.kv);
  const total = num(kv?.total_pages) ?? 0;
  if (total <= 0) return null;
  const ctx = engineCtx(stats);
  let cap = total * (num(kv?.page_size) ?? 1);
  if (ctx > 0) cap = Math.min(cap, ctx);
  const used = has ? used0 : 0;
  const pct = Math.min(100, Math.max(0, cap > 0 ? (used / cap) * 100 : 0));
  const fmt = numberFormat(lang);
  const color = pct >= 95 ? "var(--danger, #e5484d)" : pct >= 85 ? "var(--warn, #f5a524)" : "var(--accent, #5b8def)";
  const r = 7;
  const c = 2 * Math.PI * r;
  return (
    <Tooltip label={t("chat.ctxUsage", { used: fmt.format(used), total: fmt.format(cap), pct: String(Math.round(pct)) })}>
      <svg width="18" height="18" viewBox="0 0 18 18" data-testid="ctx-ring" aria-hidden>
        <circle cx="9" cy="9" r={r} fill="none" stroke="currentColor" strokeOpacity="0.2" strokeWidth="2" />
        <circle cx="9" cy="9" r={r} fill="none" stroke={color} strokeWidth="2" strokeDasharray={`${(pct / 100) * c} ${c}`} transform="rotate(-90 9 9)" />
      </svg>
    </Tooltip>
  );
}

/** The switcher's dot: green while running, blue while loading, grey otherwise. */
const statusDot = (status: ModelEntry["status"]) => (status === "running" ? "var(--success)" : status === "loading" ? "var(--accent)" : "var(--neutral)");

function Header() {
  const t = useT();
  const store = useStoreApi();
  const { active, loading, models } = useActiveModels();
  const sessionsOpen = useAppStore((s) => s.sessionsOpen);
  const paramsOpen = useAppStore((s) => s.paramsOpen);
  const hasMsgs = useAppStore((s) => s.chatMsgs.length > 0);
  const anyStreaming = useAppStore((s) => s.chatAnyStreaming);
  const stats = useAppStore((s) => s.engineStats);
  const lastStats = useAppStore((s) => [...s.chatMsgs].reverse().find((m) => m.role === "asst" && m.stats)?.stats ?? null);
  const tps = num(obj(obj(stats)?.throughput)?.decode_tps) ?? 0;
  const speed = tps > 0 ? tps.toFixed(1) : (/([\d.]+) tok\/s/.exec(lastStats ?? "")?.[1] ?? "—");
  const choices = models.filter((m) => !isEmbeddingModel(m) && (m.status === "running" || m.status === "stopped" || m.status === "loading"));
  const value = active?.id ?? loading?.id ?? "";
  const pick = (id: string) => {
    const m = models.find((x) => x.id === id);
    if (!m || m.status === "running") return;
    store.getState().startLoading(id);
  };
  const clear = () =>
    store.getState().requestConfirm({
      title: t("chat.clearTitle"),
      body: t("chat.clearBody"),
      confirmLabel: t("common.clear"),
      confirmVariant: "danger",
      onConfirm: () => store.getState().clearChat(),
    });
  return (
    <div className={styles.header}>
      <Button size="sm" variant="ghost" aria-pressed={sessionsOpen} data-testid="chat-history-toggle" onClick={() => store.getState().toggleSessions()}>
        {t("chat.session.toggle")}
      </Button>
      <span className={styles.modelPick}>
        <Select
          testId="chat-model"
          size="sm"
          ariaLabel={t("chat.modelMenu.label")}
          value={value}
          minWidth={240}
          dot={statusDot(active ? "running" : loading ? "loading" : "stopped")}
          placeholder={loading ? t("chat.loadingModel", { name: loading.name }) : t("chat.noModel")}
          emptyText={t("chat.modelMenu.empty")}
          options={choices.map((m) => ({
            value: m.id,
            label: m.name,
            meta: m.quant,
            dot: statusDot(m.status),
            disabled: m.status === "loading" || (anyStreaming && m.status !== "running"),
          }))}
          onChange={pick}
        />
      </span>
      <span className={styles.muted} data-testid="chat-quant">
        {active?.quant ?? loading?.quant ?? t("chat.startHint")}
      </span>
      <ContextRing />
      {active && (
        <span className={styles.muted} data-testid="chat-speed">
          · {speed} tok/s
        </span>
      )}
      <span className={styles.grow} />
      <Button size="sm" variant="ghost" disabled={!hasMsgs} onClick={clear} data-testid="chat-clear">
        {t("common.clear")}
      </Button>
      <Button size="sm" variant="ghost" disabled={!hasMsgs} onClick={() => void store.getState().exportChat()} data-testid="chat-export">
        {t("common.export")}
      </Button>
      <Button
        size="sm"
        variant="ghost"
        aria-pressed={paramsOpen}
        title={t("chat.paramsTitle")}
        onClick={() => store.getState().toggleParams()}
        data-testid="chat-params-toggle"
      >
        {t("chat.params")}
      </Button>
    </div>
  );
}

function Dots() {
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

const Message = memo(function Message({ m, label, time, streaming, divider }: MsgProps) {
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

function Messages({ scrollRef, onStuck }: { scrollRef: React.RefObject<HTMLDivElement | null>; onStuck: (stuck: boolean) => void }) {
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

function Composer({ onJump, showJump }: { onJump: () => void; showJump: boolean }) {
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

function Slider(props: {
  id: string;
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  shown: string;
  marker?: { at: number; tip: string; set: () => void } | null;
  onChange: (v: number) => void;
}) {
  const { id, label, value, min, max, step, shown, marker, onChange } = props;
  return (
    <div className={styles.param}>
      <div className={styles.paramHead}>
        <label htmlFor={id}>{label}</label>
        <span data-testid={`${id}-value`}>{shown}</span>
      </div>
      <div className={styles.track}>
        <input id={id} data-testid={id} type="range" min={min} max={max} step={step} value={value} onChange={(e) => onChange(Number(e.target.value))} />
        {marker && (
          <Tooltip label={marker.tip}>
            <button
              type="button"
              className={styles.marker}
              style={{ left: `${Math.min(1, Math.max(0, marker.at)) * 100}%` }}
              aria-label={marker.tip}
              data-testid={`${id}-marker`}
              onClick={marker.set}
            />
          </Tooltip>
        )}
      </div>
    </div>
  );
}

function ParamsRail() {
  const t = useT();
  const store = useStoreApi();
  const s = useAppStore((st) => st);
  const { active } = useActiveModels();
  const ctx = engineCtx(s.engineStats) || (active as ModelEntry | null)?.ctx || 0;
  const steps = maxTokSteps(ctx);
  const idx = stepIndex(steps, s.maxTok);
  const engineSampling = obj(obj(obj(s.engineStats)?.model)?.sampling);
  const rec = (active && catalogSampling(s.catalog, active.id)) ?? (engineSampling as Record<string, number> | null) ?? { temperature: 1, top_p: 0.95 };
  const recT = num(rec.temperature);
  const recP = num(rec.top_p);
  const recK = num(rec.top_k);
  const a = store.getState();
  return (
    <aside className={styles.params} data-testid="chat-params">
      <h3 className={styles.railTitle}>{t("chat.paramsTitle")}</h3>
      <Slider
        id="param-temp"
        label={t("chat.temperature")}
        value={s.temp}
        min={0}
        max={2}
        step={0.01}
        shown={s.temp.toFixed(2)}
        onChange={a.setTemp}
        marker={recT !== null ? { at: recT / 2, tip: t("chat.recommended", { v: recT.toFixed(2) }), set: () => a.setTemp(recT) } : null}
      />
      <Slider
        id="param-topp"
        label={t("chat.topP")}
        value={s.topP}
        min={0}
        max={1}
        step={0.01}
        shown={s.topP.toFixed(2)}
        onChange={a.setTopP}
        marker={recP !== null ? { at: recP, tip: t("chat.recommended", { v: recP.toFixed(2) }), set: () => a.setTopP(recP) } : null}
      />
      <Slider
        id="param-topk"
        label={t("chat.topK")}
        value={s.topK}
        min={0}
        max={100}
        step={1}
        shown={s.topK === 0 ? t("chat.topKOff") : String(s.topK)}
        onChange={a.setTopK}
        marker={
          recK !== null && recK > 0
            ? { at: Math.min(100, recK) / 100, tip: t("chat.recommended", { v: String(Math.min(100, recK)) }), set: () => a.setTopK(Math.min(100, recK)) }
            : null
        }
      />
      <Slider
        id="param-maxtok"
        label={t("chat.maxTokens")}
        value={idx}
        min={0}
        max={steps.length - 1}
        step={1}
        shown={tokLabel(steps[idx]!)}
        onChange={(i) => a.setMaxTok(steps[i]!)}
      />
      <div className={styles.stepEnds}>
        <span>{tokLabel(steps[0]!)}</span>
        <span>{tokLabel(steps[steps.length - 1]!)}</span>
      </div>
      <label className={styles.param}>
        {t("chat.stopSequences")}
        <input
          className={styles.input}
          data-testid="param-stop"
          placeholder="</s>, [DONE]"
          value={s.stopSeqs}
          onChange={(e) => a.setStopSeqs(e.target.value)}
        />
      </label>
      <label className={styles.param}>
        {t("chat.systemPrompt")}
        <textarea
          className={styles.input}
          rows={5}
          data-testid="param-system"
          placeholder={t("chat.systemPromptPlaceholder")}
          value={s.systemPrompt}
          onChange={(e) => a.setSystemPrompt(e.target.value)}
        />
      </label>
      <div className={styles.toggleRow}>
        <span>{t("chat.stream")}</span>
        <Toggle size="sm" on={s.stream} label={t("chat.stream")} testId="param-stream" onChange={() => a.toggleStream()} />
      </div>
    </aside>
  );
}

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
  const jump = () => {
    const el = scrollRef.current;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  };
  return (
    <div ref={root} className={styles.page} data-testid="chat-page">
      <Header />
      <div className={cx(styles.body, instant && styles.instant)}>
        <div className={styles.slot} style={{ width: rails.slots.sessions }} data-testid="rail-slot-sessions">
          {rails.sessions === "docked" && <SessionList />}
        </div>
        <div className={styles.main}>
          <Messages scrollRef={scrollRef} onStuck={(stuck) => setShowJump(!stuck)} />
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
