import { useStore } from "../store/store";
import { useT } from "../i18n/useT";
import { css } from "../theme/styleText";
import { Button, Icons, type ButtonVariant } from "../widgets";

function Backdrop({ onClick, children }: { onClick: () => void; children: React.ReactNode }) {
  return (
    <div
      className="qb-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClick();
      }}
      style={css("position:fixed; inset:0; background:var(--overlay); z-index:var(--z-modal); display:flex; align-items:center; justify-content:center; padding:24px;")}
    >
      {children}
    </div>
  );
}

export function ErrorDialog() {
  const t = useT();
  const modal = useStore((s) => s.errorModal);
  if (!modal) return null;
  const dismiss = () => useStore.getState().dismissError();
  return (
    <Backdrop onClick={dismiss}>
      <div role="alertdialog" aria-label={modal.title} className="qb-dialog" style={css("width:100%; max-width:440px; padding:24px; border-radius:14px; background:var(--surface); border:1px solid var(--border); box-shadow:var(--shadow-modal);")}>
        <div style={css("display:flex; align-items:center; gap:12px; margin-bottom:14px;")}>
          <span style={css("width:36px; height:36px; border-radius:10px; display:inline-flex; align-items:center; justify-content:center; color:var(--danger); background:color-mix(in srgb, var(--danger) 13%, transparent);")}>
            <Icons.alert size={18} />
          </span>
          <div style={css("font-size:16px; font-weight:600;")}>{modal.title}</div>
        </div>
        <div className="selectable" data-testid="error-message" style={css("font-family:var(--font-mono); font-size:11.5px; background:var(--surface-2); border-radius:8px; padding:10px 12px; white-space:pre-wrap; word-break:break-all; color:var(--text-2); max-height:50vh; overflow:auto;")}>
          {modal.message}
        </div>
        <div style={css("display:flex; justify-content:flex-end; margin-top:18px;")}>
          <Button variant="primary" onClick={dismiss}>{t("common.close")}</Button>
        </div>
      </div>
    </Backdrop>
  );
}

export function ConfirmDialog() {
  const t = useT();
  const req = useStore((s) => s.confirm);
  if (!req) return null;
  const dismiss = () => useStore.getState().dismissConfirm();
  return (
    <Backdrop onClick={dismiss}>
      <div role="dialog" aria-label={req.title} className="qb-dialog" style={css("width:100%; max-width:400px; padding:24px; border-radius:14px; background:var(--surface); border:1px solid var(--border); box-shadow:var(--shadow-modal);")}>
        <div style={css("font-size:16px; font-weight:600; margin-bottom:8px;")}>{req.title}</div>
        <div data-testid="confirm-body" style={css("font-size:13.5px; line-height:1.6; color:var(--text-2); white-space:normal;")}>{req.body}</div>
        <div style={css("display:flex; justify-content:flex-end; gap:10px; margin-top:20px;")}>
          <Button variant="secondary" onClick={dismiss}>{req.dismissLabel ?? t("common.cancel")}</Button>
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
      </div>
    </Backdrop>
  );
}

export function Toast() {
  const toast = useStore((s) => s.toast);
  if (!toast) return null;
  return (
    <div style={css("position:fixed; left:24px; right:24px; bottom:28px; z-index:var(--z-toast); display:flex; justify-content:center; pointer-events:none;")}>
      <div
        key={toast}
        role="status"
        className="qb-toast"
        style={css("pointer-events:auto; width:max-content; max-width:520px; overflow-wrap:anywhere; padding:10px 18px; border-radius:10px; background:var(--surface-3); border:1px solid color-mix(in srgb, var(--primary) 65%, transparent); box-shadow:var(--shadow-toast); font-size:13px; font-weight:500; text-align:center; color:var(--text);")}
      >
        {toast}
      </div>
    </div>
  );
}
