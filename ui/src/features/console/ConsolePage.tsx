// The Console: live figures of the running model, the savings, the cache card and the gauges.
import { useMemo } from "react";
import { useShallow } from "zustand/react/shallow";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { Button, Chip, ProgressBar } from "../../widgets";
import { buildSavingsView } from "../../domain/engine/savings";
import { ModelLogo } from "../../widgets/ModelLogo";
import { logoMark } from "../../domain/library/catalog";
import { CacheCard } from "./CacheCard";
import styles from "./Console.module.css";
import { consoleViewModel, selectConsoleState } from "../../domain/consoleView";
import { GaugeRing, LivePill, StatCard } from "./widgets";

export function ConsolePage() {
  const t = useT();
  const store = useStoreApi();
  const mode = useDeps().runtime.mode;
  const cs = useAppStore(useShallow(selectConsoleState));
  const usage = useAppStore((s) => s.usage);
  const vm = consoleViewModel(cs, t, mode);
  const savings = useMemo(() => buildSavingsView(usage), [usage]);
  // The models screen owns starting and stopping.
  const act = (name: "toggleRun" | "cancelLoading" | "startLoading", id: string) => store.getState()[name](id);
  const { runModel: run, loadingModel: load, stoppedModel: stopped } = vm;

  return (
    <div className={styles.page} data-testid="console-page">
      <header className={styles.header}>
        <div className={styles.headText}>
          <h1 className={styles.title}>{t("console.title")}</h1>
          <div className={styles.summary} data-testid="console-summary">
            {vm.consoleSummary}
          </div>
        </div>
        <LivePill testId="console-live">{t("console.live")}</LivePill>
      </header>

      <div className={styles.stats3}>
        <StatCard testId="stat-saved" tone="success" label={t("savings.total")} value={savings.totalStr} sub={t("savings.vsApi")} />
        <StatCard
          testId="stat-tokens"
          label={t("savings.tokens")}
          value={savings.totalTokStr}
          sub={t("savings.inout", { in: savings.totalInStr, out: savings.totalOutStr })}
        />
        <StatCard
          testId="stat-launch"
          label={t("savings.launch")}
          value={savings.launchStr}
          sub={savings.launchName}
          aside={
            <div className={styles.launchCounts} data-testid="stat-launch-counts">
              <span className={styles.countLabel}>{t("savings.col.in")}</span>
              <span className={styles.countValue}>{savings.launchInStr}</span>
              <span className={styles.countLabel}>{t("savings.col.out")}</span>
              <span className={styles.countValue}>{savings.launchOutStr}</span>
            </div>
          }
        />
      </div>

      {run && (
        <section className={styles.card} data-testid="model-running">
          <div className={styles.modelHead}>
            <ModelLogo mark={logoMark(run.model)} size={44} />
            <div className={styles.modelText}>
              <div className={styles.modelName}>{run.name}</div>
              {run.meta && (
                <div className={styles.meta} data-testid="model-meta">
                  {run.meta}
                </div>
              )}
            </div>
            <Chip tone="success">{t("console.runningFor", { uptime: run.uptime })}</Chip>
          </div>
          <div className={styles.liveRow}>
            <div className={styles.liveStats}>
              <LiveStat testId="live-tps" label={t("console.stat.tps")} value={run.tps} />
              <LiveStat testId="live-reqs" label={t("console.stat.reqs")} value={run.reqs} />
              <LiveStat testId="live-ttft" label={t("console.stat.ttft")} value={run.ttft} />
            </div>
            <div className={styles.actions}>
              <Button variant="primary" size="sm" data-testid="console-chat" onClick={() => store.getState().setSection("chat")}>
                {t("common.chat")}
              </Button>
              <Button variant="dangerOutline" size="sm" data-testid="console-stop" onClick={() => act("toggleRun", run.model.id)}>
                {t("common.stop")}
              </Button>
            </div>
          </div>
        </section>
      )}
      {!run && load && (
        <section className={styles.card} data-testid="model-loading">
          <div className={styles.modelHead}>
            <ModelLogo mark={logoMark(load.model)} size={44} />
            <div className={styles.modelText}>
              <div className={styles.modelName}>{load.name}</div>
              <div className={styles.meta} data-testid="load-phase">
                {load.phase}
                {load.meta && `  ·  ${load.meta}`}
              </div>
            </div>
            <Button variant="secondary" size="sm" data-testid="console-cancel" onClick={() => act("cancelLoading", load.model.id)}>
              {t("common.cancel")}
            </Button>
          </div>
          <ProgressBar pct={load.pct} indeterminate={load.indeterminate} />
        </section>
      )}
      {!run && !load && stopped && (
        <section className={styles.card} data-testid="model-stopped">
          <div className={styles.modelHead}>
            <ModelLogo mark={logoMark(stopped.model)} size={44} />
            <div className={styles.modelText}>
              <div className={styles.modelName}>{stopped.name}</div>
              {stopped.meta && (
                <div className={styles.meta} data-testid="model-meta">
                  {stopped.meta}
                </div>
              )}
            </div>
            <Chip>{t("status.stopped")}</Chip>
            <Button variant="primary" size="sm" data-testid="console-start" onClick={() => act("startLoading", stopped.model.id)}>
              {t("common.start")}
            </Button>
          </div>
        </section>
      )}
      {vm.noneRunning && (
        <section className={styles.emptyBox} data-testid="model-none">
          <div className={styles.modelName}>{t("console.noneRunning.title")}</div>
          <div className={styles.muted}>{t("console.noneRunning.desc")}</div>
          <Button variant="secondary" size="sm" onClick={() => store.getState().setSection("library")}>
            {t("console.noneRunning.action")}
          </Button>
        </section>
      )}

      <CacheCard />

      {vm.hwLine && (
        <div className={styles.hwLine} data-testid="hw-line">
          {vm.hwLine}
        </div>
      )}
      <section className={styles.gauges} data-testid="gauges">
        {vm.gauges.map((g) => (
          <GaugeRing
            key={g.key}
            testId={`gauge-${g.key}`}
            label={g.label}
            unit={g.unit}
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

function LiveStat({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <div className={styles.liveStat} data-testid={testId}>
      <div className={styles.liveLabel}>{label}</div>
      <div className={styles.liveValue}>{value}</div>
    </div>
  );
}
