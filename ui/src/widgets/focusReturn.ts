import { useRef } from "react";

/**
 * Open and close focus handlers for a Radix layer opened from the store rather than from a
 * trigger element: the primitive would hand focus back to its (absent) trigger, leaving it on
 * the body, so this remembers what had focus when the layer opened and gives it back on close.
 * `onOpen` may move focus itself (calling `preventDefault()` on the event) after it has run.
 */
export function useFocusReturn(onOpen?: (event: Event) => void) {
  const before = useRef<HTMLElement | null>(null);
  return {
    onOpenAutoFocus: (event: Event) => {
      before.current = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
      onOpen?.(event);
    },
    onCloseAutoFocus: (event: Event) => {
      event.preventDefault();
      const el = before.current;
      before.current = null;
      // What opened the layer may be gone by now (a deleted model's card).
      if (el?.isConnected) el.focus({ preventScroll: true });
    },
  };
}
