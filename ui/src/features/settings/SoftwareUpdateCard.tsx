// The body of the Settings page's "Software Update" card (shown while the install kind is known);
// the page draws the card's frame and title, with the install kind's chip beside the title.
import { useShallow } from "zustand/react/shallow";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { Button, Chip, ProgressBar, Toggle } from "../../widgets";
import { Markdown } from "../../widgets/markdown/LazyMarkdown";
import styles from "./SoftwareUpdateCard.module.css";
import { changelogUrl, downloadFigures, KIND_CHIPS, lastCheckedText, packageManaged, selfUpdates } from "../../domain/update/updateView";

export function SoftwareUpdateCard() {
  const t = useT();
  const store = useStoreApi();
  const { host, version } = useDeps();
  const s = useAppStore(
    useShallow((st) => ({
      kind: st.updateChannel,
      phase: st.updatePhase,
      info: st.updateInfo,
      progress: st.updateProgress,
      error: st.updateError,
      lastChecked: st.updateLastChecked,
      beta: st.releaseChannel === "beta",
    })),
  );
  if (s.kind === null) return null;
  const a = store.getState();
  const busy = s.phase === "checking" || s.phase === "downloading" || s.phase === "ready";
  const versionChip = s.info ? (
    <Chip tone="accent" size="sm">
      {"v" + s.info.version}
    </Chip>
  ) : null;
  const fig = downloadFigures(s.progress);

  return (
    <div className={styles.body} data-testid="software-update" data-phase={s.phase}>
      <div className={styles.row}>
        <div>
          <div className={styles.label}>{t("update.current")}</div>
          <div className={styles.version}>
            v{version} ·{" "}
            <a
              href={changelogUrl(version)}
              onClick={(e) => {
                e.preventDefault();
                void host.openExternal(changelogUrl(version));
              }}
            >
              {t("update.changelog")} →
            </a>
          </div>
        </div>
        {s.phase !== "downloading" && s.phase !== "ready" && (
          <Button size="sm" busy={s.phase === "checking"} onClick={() => void a.updateCheck(true)}>
            {s.phase === "checking" ? t("update.checking") : t("update.check")}
          </Button>
        )}
      </div>
      {(s.phase === "uptodate" || s.phase === "idle") && s.lastChecked !== null && (
        <div className={styles.muted}>
          {s.phase === "uptodate" && <strong className={styles.ok}>{t("update.uptodate")} </strong>}
          {t("update.lastChecked", { time: lastCheckedText(s.lastChecked, Date.now(), t("update.justNow")) })}
        </div>
      )}
      {s.phase === "available" && s.info && (
        <div className={styles.panel}>
          <div className={styles.panelHead}>
            <strong>{t("update.available")}</strong> {versionChip}
            {s.info.date && <span className={styles.muted}>{s.info.date}</span>}
          </div>
          {s.info.notes && (
            <div className={styles.notes}>
              <Markdown text={s.info.notes} streaming={false} />
            </div>
          )}
          {packageManaged(s.kind, s.info) && <div className={styles.muted}>{t("update.notice.pkg")}</div>}
          <div className={styles.buttons}>
            {selfUpdates(s.kind, s.info) ? (
              <Button size="sm" variant="primary" onClick={() => void a.updateDownload()}>
                {t("update.download")}
              </Button>
            ) : (
              <Button size="sm" variant="primary" onClick={() => a.updateOpenReleasePage()}>
                {t("update.viewRelease")}
              </Button>
            )}
            <Button size="sm" variant="ghost" onClick={() => a.updateLater()}>
              {t("update.later")}
            </Button>
          </div>
        </div>
      )}
      {s.phase === "downloading" && (
        <div className={styles.panel}>
          <div className={styles.panelHead}>
            <strong>{t("update.downloading")}</strong> {versionChip}
          </div>
          <ProgressBar pct={fig.pct} />
          <div className={styles.muted} data-testid="update-progress">
            {fig.sizes} · {fig.pct}%
          </div>
        </div>
      )}
      {s.phase === "ready" && (
        <div className={styles.panel}>
          <div className={styles.panelHead}>
            <strong>{t("update.ready")}</strong> {versionChip}
          </div>
          <div className={styles.buttons}>
            <Button size="sm" variant="primary" onClick={() => void a.updateRestart()}>
              {t("update.restart")}
            </Button>
          </div>
        </div>
      )}
      {s.phase === "error" && (
        <div className={styles.error} role="alert">
          <span>{s.error || t("update.error.check")}</span>
          <Button size="sm" onClick={() => void a.updateCheck(true)}>
            {t("update.retry")}
          </Button>
        </div>
      )}
      <div className={styles.beta}>
        <div>
          <div className={styles.label}>{t("update.beta")}</div>
          <div className={styles.muted}>{t("update.beta.desc")}</div>
        </div>
        <Toggle
          on={s.beta}
          label={t("update.beta")}
          testId="beta-switch"
          onChange={(beta) => {
            if (!busy) a.setReleaseChannel(beta ? "beta" : "stable");
          }}
        />
      </div>
    </div>
  );
}

/** The install kind's chip beside the card's title. */
export function UpdateKindChip() {
  const kind = useAppStore((st) => st.updateChannel);
  return kind === null ? null : <Chip size="sm">{KIND_CHIPS[kind] ?? kind}</Chip>;
}
