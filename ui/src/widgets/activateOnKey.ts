import type { KeyboardEvent } from "react";

/**
 * Keyboard activation for an element with role="button": Enter and Space, as a native button
 * answers. Space would otherwise scroll the page. Keys pressed on a control inside the element
 * belong to that control.
 */
export function activateOnKey(run: () => void) {
  return (e: KeyboardEvent<HTMLElement>) => {
    if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    run();
  };
}
