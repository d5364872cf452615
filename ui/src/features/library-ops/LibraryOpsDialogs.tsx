// The dialogs of downloads, conversion and deletion; each shows while its store field is set.
import type { ReactNode } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { Button, Dialog, DialogTitle } from "../../widgets";
import shared from "../../widgets/DialogText.module.css";
import styles from "./LibraryOps.module.css";

interface OpsDialogParts {
  title: ReactNode;
  body: ReactNode;
  actions: ReactNode;
}

/** The frame the four dialogs share: open while `value` is set, its parts drawn from it. */
function OpsDialog<T>({
  value,
  onClose,
  alert = false,
  maxWidth,
  testId,
  actionsClassName,
  children,
}: {
  value: T | null | undefined;
  onClose: () => void;
  alert?: boolean;
  maxWidth: number;
  testId: string;
  actionsClassName?: string;
  children: (value: T) => OpsDialogParts;
}) {
  const parts = value === null || value === undefined ? null : children(value);
  return (
    <Dialog open={parts !== null} onClose={onClose} role={alert ? "alertdialog" : "dialog"} maxWidth={maxWidth}>
      {parts && (
        <div data-testid={testId}>
          <DialogTitle className={shared.dialogTitle}>{parts.title}</DialogTitle>
          {parts.body}
          <div className={actionsClassName ? `${shared.dialogActions} ${actionsClassName}` : shared.dialogActions}>{parts.actions}</div>
        </div>
      )}
    </Dialog>
  );
}

interface Failure {
  id: string;
  name: string;
  message: string;
}

/** A failed download or conversion: the engine's text, Close and Retry. */
function FailureDialog({
  failure,
  kind,
  testId,
  dismiss,
  retry,
}: {
  failure: Failure | null;
  kind: "downloadErr" | "convertErr";
  testId: string;
  dismiss: () => void;
  retry: (id: string) => void;
}) {
  const t = useT();
  return (
    <OpsDialog value={failure} onClose={dismiss} alert maxWidth={500} testId={testId}>
      {(e) => ({
        title: t(`${kind}.title`),
        body: (
          <>
            <p className={shared.dialogBody}>{t(`${kind}.body`, { model: e.name })}</p>
            <pre className={`selectable ${shared.detailBox}`}>{e.message}</pre>
          </>
        ),
        actions: (
          <>
            <Button variant="secondary" onClick={dismiss}>
              {t("common.close")}
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                dismiss();
                retry(e.id);
              }}
            >
              {t("common.retry")}
            </Button>
          </>
        ),
      })}
    </OpsDialog>
  );
}

export function DownloadErrorDialog() {
  const store = useStoreApi();
  const e = useAppStore((s) => s.downloadError);
  return (
    <FailureDialog
      failure={e}
      kind="downloadErr"
      testId="download-error"
      dismiss={() => store.getState().dismissDownloadError()}
      retry={(id) => store.getState().downloadCatalog(id)}
    />
  );
}

export function ConvertErrorDialog() {
  const store = useStoreApi();
  const e = useAppStore((s) => s.convertError);
  return (
    <FailureDialog
      failure={e}
      kind="convertErr"
      testId="convert-error"
      dismiss={() => store.getState().dismissConvertError()}
      retry={(id) => store.getState().convertModel(id)}
    />
  );
}

export function ConvertGateDialog() {
  const t = useT();
  const store = useStoreApi();
  const g = useAppStore((s) => s.pendingConvertGate);
  const m = useAppStore((s) => (g ? s.models.find((x) => x.id === g.modelId) : undefined));
  const act = store.getState();
  return (
    <OpsDialog value={g} onClose={() => store.getState().cancelConvertGate()} maxWidth={520} testId="convert-gate" actionsClassName={styles.gateActions}>
      {(g) => ({
        title: (
          <>
            <span className={styles.accentIcon} aria-hidden="true">
              ⚡
            </span>{" "}
            {t("convertGate.soft.title")}
          </>
        ),
        body: (
          <>
            <p className={shared.dialogBody}>
              {t("convertGate.soft.body", { model: m?.name ?? g.modelId })}
              {m?.imported && <> {t("convertGate.importedNote")}</>}
            </p>
            <div className={`${shared.mono} ${shared.dialogMono}`}>{t("convertGate.detail", { need: g.needGb })}</div>
          </>
        ),
        actions: (
          <>
            <Button variant="ghost" className={styles.leftEdge} onClick={() => act.convertGateSuppress()}>
              {t("convertGate.dontShowAgain")}
            </Button>
            <Button variant="outline" onClick={() => act.convertGateStartAnyway()}>
              {t("convertGate.startAnyway")}
            </Button>
            <Button variant="accent" onClick={() => act.convertGateConvertThenStart()}>
              {t("convertGate.convertThenStart")}
            </Button>
          </>
        ),
      })}
    </OpsDialog>
  );
}

export function DeleteDialog() {
  const t = useT();
  const store = useStoreApi();
  const m = useAppStore((s) => (s.pendingDeleteId ? s.models.find((x) => x.id === s.pendingDeleteId) : undefined));
  const cancel = () => store.getState().cancelDelete();
  const [before, after] = t("delete.confirm", { name: "\u0000" }).split("\u0000");
  return (
    <OpsDialog value={m} onClose={cancel} alert maxWidth={440} testId="delete-dialog">
      {(m) => ({
        title: (
          <>
            <span className={styles.dangerIcon} aria-hidden="true">
              ⚠
            </span>{" "}
            {t("delete.title")}
          </>
        ),
        body: (
          <>
            <p className={shared.dialogBody}>
              {before}
              <span className={styles.name}>{m.name}</span>
              {after}
            </p>
            <div className={`${shared.mono} ${shared.dialogMono}`}>
              {m.imported ? t("delete.detailImported") : t("delete.detail", { size: m.size.toFixed(1) })}
            </div>
          </>
        ),
        actions: (
          <>
            <Button variant="secondary" onClick={cancel}>
              {t("common.cancel")}
            </Button>
            <Button variant="dangerSolid" data-testid="delete-confirm" onClick={() => void store.getState().confirmDelete()}>
              {t("common.delete")}
            </Button>
          </>
        ),
      })}
    </OpsDialog>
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
