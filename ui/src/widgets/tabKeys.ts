import type { KeyboardEvent } from "react";

/**
 * The tab a key moves to in a row of `count` tabs from `at`, or null for a key that moves
 * nothing: the arrows along the row (wrapping round at its ends), Home and End.
 */
export function tabTarget(key: string, at: number, count: number, orientation: "horizontal" | "vertical" = "horizontal"): number | null {
  if (count <= 0) return null;
  const [back, forth] = orientation === "vertical" ? ["ArrowUp", "ArrowDown"] : ["ArrowLeft", "ArrowRight"];
  if (key === forth) return (at + 1) % count;
  if (key === back) return (at - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

/**
 * The key handler of a tab list: the key moves focus to its tab and selects it (the row is one
 * Tab stop, its selected tab; the others are reached by the arrows).
 */
export function tabRowKeys(pick: (index: number) => void, orientation: "horizontal" | "vertical" = "horizontal") {
  return (e: KeyboardEvent<HTMLElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const tabs = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')];
    const at = tabs.indexOf(e.target as HTMLElement);
    if (at < 0) return;
    const next = tabTarget(e.key, at, tabs.length, orientation);
    if (next === null) return;
    e.preventDefault();
    tabs[next]!.focus();
    pick(next);
  };
}
