// The dialogs of downloads, conversion and deletion; each shows while its store field is set.
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { Button, Dialog, DialogTitle } from "../../widgets";
import shared from "../models/Models.module.css";
import styles from "./LibraryOps.module.css";

export function DownloadErrorDialog() {
  const t = useT();
  const store = useStoreApi();
  const e = useAppStore((s) => s.downloadError);
  const dismiss = () => store.getState().dismissDownloadError();
  return (
    <Dialog open={e !== null} onClose={dismiss} role="alertdialog" maxWidth={500}>
      {e && (
        <div data-testid="download-error">
          <DialogTitle className={shared.dialogTitle}>{t("downloadErr.title")}</DialogTitle>
          <p className={shared.dialogBody}>{t("downloadErr.body", { model: e.name })}</p>
          <pre className={`selectable ${shared.detailBox}`}>{e.message}</pre>
          <div className={shared.dialogActions}>
            <Button variant="secondary" onClick={dismiss}>
              {t("common.close")}
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                dismiss();
                store.getState().downloadCatalog(e.id);
              }}
            >
              {t("common.retry")}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

export function ConvertErrorDialog() {
  const t = useT();
  const store = useStoreApi();
  const e = useAppStore((s) => s.convertError);
  const dismiss = () => store.getState().dismissConvertError();
  return (
    <Dialog open={e !== null} onClose={dismiss} role="alertdialog" maxWidth={500}>
      {e && (
        <div data-testid="convert-error">
          <DialogTitle className={shared.dialogTitle}>{t("convertErr.title")}</DialogTitle>
          <p className={shared.dialogBody}>{t("convertErr.body", { model: e.name })}</p>
          <pre className={`selectable ${shared.detailBox}`}>{e.message}</pre>
          <div className={shared.dialogActions}>
            <Button variant="secondary" onClick={dismiss}>
              {t("common.close")}
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                dismiss();
                store.getState().convertModel(e.id);
              }}
            >
              {t("common.retry")}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

export function ConvertGateDialog() {
  const t = useT();
  const store = useStoreApi();
  const g = useAppStore((s) => s.pendingConvertGate);
  const m = useAppStore((s) => (g ? s.models.find((x) => x.id === g.modelId) : undefined));
  const act = store.getState();
  return (
    <Dialog open={g !== null} onClose={() => store.getState().cancelConvertGate()} maxWidth={520}>
      {g && (
        <div data-testid="convert-gate">
          <DialogTitle className={shared.dialogTitle}>
            <span className={styles.accentIcon} aria-hidden="true">
              ⚡
            </span>{" "}
            {t("convertGate.soft.title")}
          </DialogTitle>
          <p className={shared.dialogBody}>
            {t("convertGate.soft.body", { model: m?.name ?? g.modelId })}
            {m?.imported && <> {t("convertGate.importedNote")}</>}
          </p>
          <div className={`${shared.mono} ${shared.dialogMono}`}>{t("convertGate.detail", { need: g.needGb })}</div>
          <div className={`${shared.dialogActions} ${styles.gateActions}`}>
            <Button variant="ghost" className={styles.leftEdge} onClick={() => act.convertGateSuppress()}>
              {t("convertGate.dontShowAgain")}
            </Button>
            <Button variant="outline" onClick={() => act.convertGateStartAnyway()}>
              {t("convertGate.startAnyway")}
            </Button>
            <Button variant="accent" onClick={() => act.convertGateConvertThenStart()}>
              {t("convertGate.convertThenStart")}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

export function DeleteDialog() {
  const t = useT();
  const store = useStoreApi();
  const m = useAppStore((s) => (s.pendingDeleteId ? s.models.find((x) => x.id === s.pendingDeleteId) : undefined));
  const cancel = () => store.getState().cancelDelete();
  const [before, after] = t("delete.confirm", { name: "\u0000" }).split("\u0000");
  return (
    <Dialog open={m !== undefined} onClose={cancel} role="alertdialog" maxWidth={440}>
      {m && (
        <div data-testid="delete-dialog">
          <DialogTitle className={shared.dialogTitle}>
            <span className={styles.dangerIcon} aria-hidden="true">
              ⚠
            </span>{" "}
            {t("delete.title")}
          </DialogTitle>
          <p className={shared.dialogBody}>
            {before}
            <span className={styles.name}>{m.name}</span>
            {after}
          </p>
          <div className={`${shared.mono} ${shared.dialogMono}`}>
            {m.imported ? t("delete.detailImported") : t("delete.detail", { size: m.size.toFixed(1) })}
          </div>
          <div className={shared.dialogActions}>
            <Button variant="secondary" onClick={cancel}>
              {t("common.cancel")}
            </Button>
            <Button variant="dangerSolid" data-testid="delete-confirm" onClick={() => void store.getState().confirmDelete()}>
              {t("common.delete")}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

export function LibraryOpsDialogs() {
  return (
    <>
      <ConvertGateDialog />
      <ConvertErrorDialog />
      <DownloadErrorDialog />
      <DeleteDialog />
    </>
  );
}
