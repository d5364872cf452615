import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Button, Dialog, DialogTitle, Icons, type ButtonVariant } from "../../widgets";
import styles from "./Overlays.module.css";

export function ErrorDialog() {
  const t = useT();
  const store = useStoreApi();
  const modal = useAppStore((s) => s.errorModal);
  const dismiss = () => store.getState().dismissError();
  return (
    <Dialog open={modal !== null} onClose={dismiss} role="alertdialog" maxWidth={440}>
      {modal && (
        <>
          <div className={styles.errorHead}>
            <span className={styles.errorIcon}>
              <Icons.alert size={18} />
            </span>
            <DialogTitle className={styles.title}>{modal.title}</DialogTitle>
          </div>
          <div className={cx("selectable", styles.message)} data-testid="error-message">
            {modal.message}
          </div>
          <div className={cx(styles.actions, styles.errorActions)}>
            <Button variant="primary" onClick={dismiss}>
              {t("common.close")}
            </Button>
          </div>
        </>
      )}
    </Dialog>
  );
}

export function ConfirmDialog() {
  const t = useT();
  const store = useStoreApi();
  const req = useAppStore((s) => s.confirm);
  const dismiss = () => store.getState().dismissConfirm();
  return (
    <Dialog open={req !== null} onClose={dismiss} maxWidth={400}>
      {req && (
        <>
          <DialogTitle className={cx(styles.title, styles.confirmTitle)}>{req.title}</DialogTitle>
          <div data-testid="confirm-body" className={styles.body}>
            {req.body}
          </div>
          <div className={styles.actions}>
            <Button variant="secondary" onClick={dismiss}>
              {req.dismissLabel ?? t("common.cancel")}
            </Button>
            <Button
              variant={(req.confirmVariant as ButtonVariant | undefined) ?? "dangerSolid"}
              onClick={() => {
                // Dismiss first, so the action may open another confirmation.
                dismiss();
                req.onConfirm();
              }}
            >
              {req.confirmLabel}
            </Button>
          </div>
        </>
      )}
    </Dialog>
  );
}
