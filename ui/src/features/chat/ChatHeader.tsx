// The Chat page's header: the history toggle, the model picker, the context ring and speed, and
// the clear, export and parameter buttons.
import { numberFormat } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import type { ModelEntry } from "../../domain/library/modelList";
import { Button, Select, Tooltip } from "../../widgets";
import { engineCtx } from "./chatSlice";
import { isEmbeddingModel } from "./chatView";
import { num, obj, useActiveModels } from "./chatPageShared";
import styles from "./ChatPage.module.css";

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

export function ChatHeader() {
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
