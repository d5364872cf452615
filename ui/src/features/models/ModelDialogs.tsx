import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { Button, Dialog, DialogTitle } from "../../widgets";
import styles from "../../widgets/DialogText.module.css";

/** Asked before a start when free system RAM looks too small. */
export function RamPreflightDialog() {
  const t = useT();
  const store = useStoreApi();
  const p = useAppStore((s) => s.pendingLoad);
  const name = useAppStore((s) => (p ? (s.models.find((m) => m.id === p.modelId)?.name ?? p.modelId) : ""));
  const cancel = () => store.getState().cancelPendingLoad();
  return (
    <Dialog open={p !== null} onClose={cancel} maxWidth={440}>
      {p && (
        <>
          <DialogTitle className={styles.dialogTitle}>{t("ramPreflight.title")}</DialogTitle>
          <p className={styles.dialogBody}>{t(p.dense ? "ramPreflight.bodyDense" : "ramPreflight.body", { model: name })}</p>
          <div className={`${styles.mono} ${styles.dialogMono}`} data-testid="ram-detail">
            {t("ramPreflight.detail", { need: p.needGb.toFixed(1), free: p.freeGb.toFixed(1) })}
          </div>
          <div className={styles.dialogActions}>
            <Button variant="secondary" onClick={cancel}>
              {t("common.cancel")}
            </Button>
            <Button variant="dangerSolid" onClick={() => store.getState().confirmPendingLoad()}>
              {t("ramPreflight.continue")}
            </Button>
          </div>
        </>
      )}
    </Dialog>
  );
}

/** Out of memory or another engine failure of the running model. */
export function EngineFailureDialog() {
  const t = useT();
  const store = useStoreApi();
  const a = useAppStore((s) => s.oomAlert);
  const dismiss = () => store.getState().dismissOom();
  // The Logs page's copy: its line format with repeat counts, and its toast.
  const copyLog = () => void store.getState().copyServerLogs();
  return (
    <Dialog open={a !== null} onClose={dismiss} role="alertdialog" maxWidth={520}>
      {a && (
        <>
          <DialogTitle className={styles.dialogTitle}>{a.kind === "engine" ? t("engineErr.title") : t("oom.title")}</DialogTitle>
          <p className={styles.dialogBody}>{t(a.kind === "engine" ? "engineErr.body" : "oom.body", { model: a.modelName })}</p>
          <pre className={`selectable ${styles.detailBox}`}>{a.detail}</pre>
          <div className={styles.dialogActions}>
            <Button variant="ghost" data-testid="oom-copy-log" onClick={copyLog}>
              {t("oom.copyLog")}
            </Button>
            <Button
              variant="secondary"
              onClick={() => {
                dismiss();
                void store.getState().stopModel(a.modelId);
              }}
            >
              {t("oom.close")}
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                dismiss();
                store.getState().startLoading(a.modelId);
              }}
            >
              {t("oom.restart")}
            </Button>
          </div>
        </>
      )}
    </Dialog>
  );
}
