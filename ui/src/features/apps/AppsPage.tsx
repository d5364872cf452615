// The Apps page: the engine's endpoints to copy, the agents' working directory, one card per tool.
import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";
import type { TextId } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { Button, Chip, Tooltip } from "../../widgets";
import { copyText } from "../../widgets/copyText";
import { appMark } from "./AppMarks";
import { appsEngineBase, runningChatModel } from "./appsSlice";
import styles from "./Apps.module.css";
import { APP_TOOLS, appEndpoints, commandHint, type AppTool } from "./tools";

const BRAND_HUE: Record<string, number> = { claude: 22, codex: 160, opencode: 210, openclaw: 0, hermes: 280, deepseek: 228 };

function ToolLogo({ tool }: { tool: AppTool }) {
  const hue = BRAND_HUE[tool.brand];
  const mark = appMark(tool.brand);
  return (
    <span
      className={styles.logo}
      data-brand={tool.brand}
      data-mark={mark ? "drawn" : "initial"}
      aria-hidden="true"
      style={hue !== undefined ? { color: `hsl(${hue} 70% 62%)`, background: `hsl(${hue} 60% 50% / 0.14)` } : undefined}
    >
      {mark ?? tool.name.charAt(0).toUpperCase()}
    </span>
  );
}

function ToolCard({ tool, first, desktop, canLaunch }: { tool: AppTool; first: boolean; desktop: boolean; canLaunch: boolean }) {
  const t = useT();
  const store = useStoreApi();
  const st = useAppStore(
    useShallow((s) => ({
      installed: s.appTools?.find((e) => e.id === tool.id)?.installed ?? null,
      installing: s.installingApps.includes(tool.id),
      running: tool.server && s.runningApps.includes(tool.id),
      stopping: tool.server && s.stoppingApps.includes(tool.id),
    })),
  );
  let button;
  if (st.installed === false) {
    button = (
      <Tooltip label={desktop ? t("apps.installTip") : t("apps.installDesktopOnly")}>
        <span className={styles.btnWrap}>
          <Button
            size="sm"
            variant="primary"
            disabled={!desktop || st.installing}
            busy={st.installing}
            onClick={() => void store.getState().installApp(tool.id)}
          >
            {st.installing ? t("apps.installing") : t("apps.install")}
          </Button>
        </span>
      </Tooltip>
    );
  } else if (st.running) {
    button = (
      <Tooltip label={t("apps.stopTip")}>
        <span className={styles.btnWrap}>
          <Button size="sm" variant="danger" disabled={st.stopping} busy={st.stopping} onClick={() => void store.getState().stopApp(tool.id)}>
            {st.stopping ? t("apps.stopping") : t("apps.stop")}
          </Button>
        </span>
      </Tooltip>
    );
  } else {
    const tip = !desktop ? t("apps.launchDesktopOnly") : !canLaunch ? t("apps.needModel") : undefined;
    button = (
      <Tooltip label={tip}>
        <span className={styles.btnWrap}>
          <Button size="sm" variant="primary" disabled={!desktop || !canLaunch} onClick={() => void store.getState().launchApp(tool.id)}>
            {t("apps.launch")}
          </Button>
        </span>
      </Tooltip>
    );
  }
  return (
    <div className={styles.card} data-testid={`app-card-${tool.id}`} data-tour={first ? "launch" : undefined}>
      <div className={styles.corner}>
        {st.running ? (
          <Chip tone="success" size="sm" tip={t("apps.serverHint")}>
            {t("apps.running")}
          </Chip>
        ) : st.installed === false ? (
          <Chip size="sm">{t("apps.notInstalled")}</Chip>
        ) : null}
      </div>
      <div className={styles.cardHead}>
        <ToolLogo tool={tool} />
        <div className={styles.name}>{tool.name}</div>
      </div>
      <p className={styles.desc}>{t(`apps.${tool.id}.desc` as TextId)}</p>
      <code className={styles.hint}>{commandHint(tool.id, st.installed)}</code>
      <div className={styles.cardFoot}>{button}</div>
    </div>
  );
}

export function AppsPage() {
  const t = useT();
  const store = useStoreApi();
  const { runtime } = useDeps();
  const desktop = runtime.mode === "desktop";
  const hasBackend = runtime.mode !== "mock";
  const model = useAppStore((s) => runningChatModel(s)?.name ?? null);
  const base = useAppStore((s) => appsEngineBase(s, runtime.mode === "http"));
  const workDir = useAppStore((s) => s.agentWorkDir);

  useEffect(() => {
    void store.getState().refreshApps();
  }, [store]);

  const copy = async (url: string) => {
    const ok = await copyText(url);
    store.getState().showToast(t(ok ? "logs.copied" : "logs.copyFailed"));
  };
  const browse = async () => {
    const picked = await store.getState().chooseFolder(workDir, t("apps.workDir"));
    if (picked !== null) store.getState().setAgentWorkDir(picked);
  };

  return (
    <div className={styles.page} data-testid="apps-page">
      <header className={styles.header}>
        <h1 className={styles.title}>{t("apps.title")}</h1>
        <div className={styles.muted}>{model ? t("apps.summaryRunning", { model }) : t("apps.summaryIdle")}</div>
      </header>
      <section className={styles.box} data-tour="api">
        <div className={styles.caption}>{t("apps.apiEntry")}</div>
        <div className={styles.chips}>
          {appEndpoints(base).map((e) => (
            <Tooltip key={e.label} label={t("apps.copyTip")}>
              <button type="button" className={styles.endpoint} data-testid="app-endpoint" onClick={() => void copy(e.url)}>
                <span className={styles.epLabel}>{e.label}</span>
                <span className={styles.epUrl}>{e.url}</span>
              </button>
            </Tooltip>
          ))}
        </div>
      </section>
      <section className={styles.box}>
        <div className={styles.caption}>{t("apps.workDir")}</div>
        <div className={styles.dirRow}>
          <input
            className={styles.dirField}
            readOnly
            value={workDir ?? ""}
            placeholder={t("apps.workDirDefault")}
            aria-label={t("apps.workDir")}
            data-testid="app-workdir"
          />
          {hasBackend && (
            <Button size="sm" onClick={() => void browse()}>
              {t("apps.workDirBrowse")}
            </Button>
          )}
          {workDir && (
            <Button size="sm" variant="ghost" onClick={() => store.getState().setAgentWorkDir(null)}>
              {t("apps.workDirClear")}
            </Button>
          )}
        </div>
        <div className={styles.muted}>{t("apps.workDirHint")}</div>
      </section>
      <div className={styles.grid}>
        {APP_TOOLS.map((tool, i) => (
          <ToolCard key={tool.id} tool={tool} first={i === 0} desktop={desktop} canLaunch={model !== null} />
        ))}
      </div>
    </div>
  );
}
