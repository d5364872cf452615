import { useLayoutEffect, useRef, type CSSProperties } from "react";
import { useT } from "../../i18n/useT";
import { useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import type { StackVm } from "./libraryViewModel";
import { ModelCard } from "./ModelCard";
import styles from "./Models.module.css";

export const DECK_OFFSETS: readonly [number, number][] = [
  [8, 12],
  [14, 20],
  [18, 26],
];
export const DECK_ANIM_MS = 300;
const EASE = "cubic-bezier(.2,.8,.2,1)";

const reducedMotion = () => typeof window !== "undefined" && !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;

/** One stack of quantisations: a deck while collapsed, a list with 10 px gaps while expanded. */
export function StackDeck({ stack }: { stack: StackVm }) {
  const t = useT();
  const store = useStoreApi();
  const box = useRef<HTMLDivElement>(null);
  const prevHeight = useRef<number | null>(null);
  const prevState = useRef({ expanded: stack.expanded, count: stack.rows.length });
  const toggle = () => store.getState().setGroupExpanded(stack.key, !stack.expanded);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = prevState.current;
    prevState.current = { expanded: stack.expanded, count: stack.rows.length };
    const from = prevHeight.current;
    prevHeight.current = el.offsetHeight;
    // Animate the height on a toggle only; a change of the card count cancels it.
    if (before.expanded === stack.expanded || before.count !== stack.rows.length || from === null || reducedMotion()) {
      el.getAnimations?.().forEach((a) => a.cancel());
      return;
    }
    el.animate?.([{ height: `${from}px` }, { height: `${el.offsetHeight}px` }], { duration: DECK_ANIM_MS, easing: EASE });
  }, [stack.expanded, stack.rows.length]);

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
        <div className={styles.deckTop}>
          <ModelCard row={top} stack={{ count: stack.rows.length, active: stack.active, expanded: stack.expanded, onToggle: toggle }} />
        </div>
        {stack.expanded
          ? rest.map((r) => <ModelCard key={r.model.id} row={r} />)
          : rest.slice(0, DECK_OFFSETS.length).map((r, i) => (
              <div
                key={r.model.id}
                className={styles.deckBehind}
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
