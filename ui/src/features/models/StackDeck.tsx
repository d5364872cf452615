import { useLayoutEffect, useRef, type CSSProperties } from "react";
import { useT } from "../../i18n/useT";
import { useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { useTimings } from "../../timings/TimingsContext";
import type { StackVm } from "./libraryViewModel";
import { ModelCard } from "./ModelCard";
import styles from "./Models.module.css";

export const DECK_OFFSETS: readonly [number, number][] = [
  [8, 12],
  [14, 20],
  [18, 26],
];
const EASE = "cubic-bezier(.2,.8,.2,1)";

/** Where a card of the stack is drawn (relative to the deck, so scrolling does not count), and how opaque. */
interface Shot {
  rect: { x: number; y: number; width: number; height: number };
  opacity: string;
}

function shots(box: HTMLElement): Map<string, { node: HTMLElement; shot: Shot }> {
  const origin = box.getBoundingClientRect();
  const out = new Map<string, { node: HTMLElement; shot: Shot }>();
  for (const node of box.querySelectorAll<HTMLElement>("[data-deck-item]")) {
    const r = node.getBoundingClientRect();
    const rect = { x: r.left - origin.left, y: r.top - origin.top, width: r.width, height: r.height };
    out.set(node.dataset.deckItem!, { node, shot: { rect, opacity: getComputedStyle(node).opacity } });
  }
  return out;
}

const reducedMotion = () => typeof window !== "undefined" && !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;

/** One stack of quantisations: a deck while collapsed, a list with 10 px gaps while expanded. */
export function StackDeck({ stack }: { stack: StackVm }) {
  const t = useT();
  const store = useStoreApi();
  const { deckAnimMs } = useTimings();
  const box = useRef<HTMLDivElement>(null);
  const prev = useRef<{ height: number; items: Map<string, Shot> } | null>(null);
  const prevState = useRef({ expanded: stack.expanded, count: stack.rows.length });
  // Where the cards are drawn right now (mid-animation too), for the next toggle to start from.
  const snap = () => {
    const el = box.current;
    if (el) prev.current = { height: el.getBoundingClientRect().height, items: new Map([...shots(el)].map(([id, x]) => [id, x.shot])) };
  };
  const toggle = () => {
    snap();
    store.getState().setGroupExpanded(stack.key, !stack.expanded);
  };

  const topId = stack.rows[0].model.id;
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = prevState.current;
    prevState.current = { expanded: stack.expanded, count: stack.rows.length };
    const from = prev.current;
    el.getAnimations?.({ subtree: true }).forEach((a) => a.cancel());
    const items = shots(el);
    prev.current = { height: el.offsetHeight, items: new Map([...items].map(([id, x]) => [id, x.shot])) };
    // Animate on a toggle only; a change of the card count cancels it.
    if (before.expanded === stack.expanded || before.count !== stack.rows.length || !from || reducedMotion() || !el.animate) return;
    const timing = { duration: deckAnimMs, easing: EASE };
    el.animate([{ height: `${from.height}px` }, { height: `${el.offsetHeight}px` }], timing);
    // Each card moves from where it was drawn to where it is now; a card that was not drawn
    // (beyond the deck's three) grows out of the top card.
    const topFrom = from.items.get(topId);
    for (const [id, { node, shot }] of items) {
      const was = from.items.get(id) ?? (topFrom ? { ...topFrom, opacity: "0" } : null);
      if (!was || shot.rect.width === 0 || shot.rect.height === 0) continue;
      const dx = was.rect.x - shot.rect.x;
      const dy = was.rect.y - shot.rect.y;
      const sx = was.rect.width / shot.rect.width;
      const sy = was.rect.height / shot.rect.height;
      if (dx === 0 && dy === 0 && sx === 1 && sy === 1 && was.opacity === shot.opacity) continue;
      node.animate(
        [
          { transformOrigin: "0 0", transform: `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})`, opacity: was.opacity },
          { transformOrigin: "0 0", transform: "none", opacity: shot.opacity },
        ],
        timing,
      );
    }
  }, [stack.expanded, stack.rows.length, topId, deckAnimMs]);

  if (stack.rows.length === 1) return <ModelCard row={stack.rows[0]} />;
  const [top, ...rest] = stack.rows;
  const label = stack.expanded ? t("library.stack.collapse") : t("library.stack.expand");
  return (
    <div className={styles.stackWrap} data-testid="stack" data-stack={stack.key} data-expanded={stack.expanded ? "true" : "false"}>
      <button type="button" className={styles.rail} aria-label={label} aria-expanded={stack.expanded} data-testid="stack-rail" onClick={toggle} />
      <div
        ref={box}
        className={cx(styles.deck, stack.expanded ? styles.deckOpen : styles.deckClosed)}
        style={stack.expanded ? undefined : ({ "--peek": `${DECK_OFFSETS[Math.min(rest.length, DECK_OFFSETS.length) - 1][1]}px` } as CSSProperties)}
        onClick={(e) => {
          if (e.target === e.currentTarget) toggle();
        }}
      >
        <div className={styles.deckTop} data-deck-item={top.model.id}>
          <ModelCard row={top} stack={{ count: stack.rows.length, active: stack.active, expanded: stack.expanded, onToggle: toggle }} />
        </div>
        {stack.expanded
          ? rest.map((r) => (
              <div key={r.model.id} data-deck-item={r.model.id}>
                <ModelCard row={r} />
              </div>
            ))
          : rest.slice(0, DECK_OFFSETS.length).map((r, i) => (
              <div
                key={r.model.id}
                className={styles.deckBehind}
                data-deck-item={r.model.id}
                inert
                aria-hidden="true"
                style={{ "--dx": `${DECK_OFFSETS[i][0]}px`, "--dy": `${DECK_OFFSETS[i][1]}px`, zIndex: 3 - i } as CSSProperties}
              >
                <ModelCard row={r} />
              </div>
            ))}
      </div>
    </div>
  );
}
