// A modal dialog: focus moves in and stays inside, Escape and a click on the backdrop close it,
// and the rest of the page is hidden from assistive technology while it is open; on close, focus
// goes back to what had it before. The backdrop leaves the title bar free, and a press there (a
// drag of the window, its buttons) leaves the dialog open.
import * as D from "@radix-ui/react-dialog";
import { useRef, type ReactNode } from "react";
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
  const backdrop = useRef<HTMLDivElement>(null);
  return (
    <D.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <D.Portal>
        <D.Overlay
          ref={backdrop}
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
            onPointerDownOutside={(e) => {
              if (!(e.target instanceof Node && backdrop.current?.contains(e.target))) e.preventDefault();
            }}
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
