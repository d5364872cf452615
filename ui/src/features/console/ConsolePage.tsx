// The Console: live figures of the running model, the savings, the cache card and the gauges.
import { useMemo } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { Button, ProgressBar } from "../../widgets";
import { buildSavingsView } from "../engine/savings";
import { CacheCard } from "./CacheCard";
import styles from "./Console.module.css";
import { gauges, modelCard, uptimeText } from "./consoleView";
import { GaugeRing, StatCard } from "./widgets";

const nf = new Intl.NumberFormat("en-US");

type Act = Partial<Record<"toggleRun" | "cancelLoading" | "startLoading", (id?: string) => void>>;

export function ConsolePage() {
  const t = useT();
  const store = useStoreApi();
  const models = useAppStore((s) => s.models);
  const lastActiveId = useAppStore((s) => s.lastActiveId);
  const usage = useAppStore((s) => s.usage);
  const hw = useAppStore((s) => s.hw);
  const engineStats = useAppStore((s) => s.engineStats);
  const gpuUuids = useAppStore((s) => s.gpuUuids);
  const enginePhase = useAppStore((s) => s.enginePhase);
  const loadPct = useAppStore((s) => s.loadPct);
  const card = modelCard({ models, lastActiveId });
  const savings = useMemo(() => buildSavingsView(usage), [usage]);
  const rings = gauges({ hw, engineStats, gpuUuids, models });
  // The models screen owns starting and stopping; its actions join the store with it.
  const act = (name: keyof Act, id?: string) => (store.getState() as unknown as Act)[name]?.(id);
  const uptime = card.kind === "running" ? uptimeText(card.model.uptime, t("common.justNow")) : "";
  const summary =
    card.kind === "running"
      ? t("console.summary.running", { name: card.model.name, uptime, reqs: nf.format(card.model.reqs ?? 0) })
      : t("console.summary.idle");

  return (
    <div className={styles.page} data-testid="console-page">
      <header className={styles.header}>
        <div>
          <h1 className={styles.title}>{t("console.title")}</h1>
          <div className={styles.summary} data-testid="console-summary">{summary}</div>
        </div>
        <span className={styles.live}>{t("console.live")}</span>
      </header>

      <div className={styles.stats3}>
        <StatCard testId="stat-saved" label={t("savings.total")} value={savings.totalStr} sub={t("savings.vsApi")} />
        <StatCard testId="stat-tokens" label={t("savings.tokens")} value={savings.totalTokStr} sub={t("savings.inout", { in: savings.totalInStr, out: savings.totalOutStr })} />
        <StatCard testId="stat-launch" label={t("savings.launch")} value={savings.launchStr} sub={savings.launchName} />
      </div>

      {card.kind === "running" && (
        <section className={styles.card} data-testid="model-running">
          <div className={styles.cardHead}>
            <div>
              <div className={styles.modelName}>{card.model.name}</div>
              <div className={styles.muted}>{t("console.runningFor", { uptime })}</div>
            </div>
            <div className={styles.actions}>
              <Button variant="secondary" size="sm" onClick={() => store.getState().setSection("chat")}>{t("common.chat")}</Button>
              <Button variant="dangerOutline" size="sm" onClick={() => act("toggleRun", card.model.id)}>{t("common.stop")}</Button>
            </div>
          </div>
          <div className={styles.stats3}>
            <StatCard testId="live-tps" label={t("console.stat.tps")} value={(card.model.tps ?? 0).toFixed(1)} />
            <StatCard testId="live-reqs" label={t("console.stat.reqs")} value={nf.format(card.model.reqs ?? 0)} />
            <StatCard testId="live-ttft" label={t("console.stat.ttft")} value={`${Math.round(card.model.ttft ?? 0)} ms`} />
          </div>
        </section>
      )}
      {card.kind === "loading" && (
        <section className={styles.card} data-testid="model-loading">
          <div className={styles.cardHead}>
            <div>
              <div className={styles.modelName}>{card.model.name}</div>
              <div className={styles.muted} data-testid="load-phase">{t(`engine.phase.${enginePhase ?? "other"}` as never)}</div>
            </div>
            <Button variant="secondary" size="sm" onClick={() => act("cancelLoading", card.model.id)}>{t("common.cancel")}</Button>
          </div>
          <ProgressBar pct={card.model.loadProgress ?? loadPct} />
        </section>
      )}
      {card.kind === "stopped" && (
        <section className={styles.card} data-testid="model-stopped">
          <div className={styles.cardHead}>
            <div className={styles.modelName}>{card.model.name}</div>
            <Button variant="primary" size="sm" onClick={() => act("startLoading", card.model.id)}>{t("common.start")}</Button>
          </div>
        </section>
      )}
      {card.kind === "none" && (
        <section className={`${styles.card} ${styles.empty}`} data-testid="model-none">
          <div className={styles.modelName}>{t("console.noneRunning.title")}</div>
          <div className={styles.muted}>{t("console.noneRunning.desc")}</div>
          <Button variant="secondary" size="sm" onClick={() => store.getState().setSection("library")}>{t("console.noneRunning.action")}</Button>
        </section>
      )}

      <CacheCard />

      <section className={styles.gauges} data-testid="gauges">
        {rings.map((g) => (
          <GaugeRing
            key={g.key}
            testId={`gauge-${g.key}`}
            label={g.unit ? `${t(`gauge.${g.key}` as never)} · ${g.unit}` : t(`gauge.${g.key}` as never)}
            pct={g.pct}
            sub={g.sub}
            appPct={g.appPct}
            appLabel={g.appPct !== null ? t("gauge.appPct", { pct: Math.round(g.appPct) }) : undefined}
            detail={g.detail}
          />
        ))}
      </section>
    </div>
  );
}
