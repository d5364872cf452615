// A modal dialog: focus moves in and stays inside, Escape and a click on the backdrop close it,
// and the rest of the page is hidden from assistive technology while it is open; on close, focus
// goes back to what had it before.
import * as D from "@radix-ui/react-dialog";
import type { ReactNode } from "react";
import styles from "./Dialog.module.css";
import { useFocusReturn } from "./focusReturn";

export function Dialog({
  open,
  onClose,
  role = "dialog",
  maxWidth,
  onEscapeKeyDown,
  children,
}: {
  open: boolean;
  onClose: () => void;
  role?: "dialog" | "alertdialog";
  maxWidth: number;
  /** Sees Escape first; `preventDefault()` keeps the dialog open (e.g. to leave an edit field). */
  onEscapeKeyDown?: (event: KeyboardEvent) => void;
  /** Must hold one DialogTitle: it names the dialog. */
  children: ReactNode;
}) {
  const focus = useFocusReturn();
  return (
    <D.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <D.Portal>
        <D.Overlay
          className={styles.backdrop}
          data-testid="dialog-backdrop"
          onClick={(e) => {
            if (e.target === e.currentTarget) onClose();
          }}
        >
          <D.Content
            role={role}
            aria-modal="true"
            aria-describedby={undefined}
            className={styles.dialog}
            style={{ maxWidth }}
            onEscapeKeyDown={onEscapeKeyDown}
            {...focus}
          >
            {children}
          </D.Content>
        </D.Overlay>
      </D.Portal>
    </D.Root>
  );
}

export const DialogTitle = D.Title;
