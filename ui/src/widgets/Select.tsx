import { useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";
import { cx } from "../theme/cx";
import { useTimings } from "../timings/TimingsContext";
import styles from "./Select.module.css";

export interface SelectOption {
  value: string;
  label: string;
  dot?: string;
  meta?: string;
  disabled?: boolean;
}

export type SelectItem = string | SelectOption;

export const toOption = (o: SelectItem): SelectOption => (typeof o === "string" ? { value: o, label: o } : o);

/** The button's text: the selected option's label, else the placeholder, else the raw value. */
export function selectLabel(options: readonly SelectItem[], value: string, placeholder?: string): string {
  const hit = options.map(toOption).find((o) => o.value === value);
  return hit ? hit.label : (placeholder ?? value);
}

/** The next option that can be picked from `from` in steps of `step` (±1), or `from` when there is none. */
function stepEnabled(items: readonly SelectOption[], from: number, step: 1 | -1): number {
  for (let i = from + step; i >= 0 && i < items.length; i += step) if (!items[i]!.disabled) return i;
  return from;
}

const firstEnabled = (items: readonly SelectOption[]) => stepEnabled(items, -1, 1);
const lastEnabled = (items: readonly SelectOption[]) => stepEnabled(items, items.length, -1);

/**
 * The option a key moves the active one to in an open list, or null for a key that moves
 * nothing: arrows step over disabled options and stop at the ends, Home and End go to the ends.
 */
export function moveActive(items: readonly SelectOption[], active: number, key: string): number | null {
  const pick = (i: number) => (i >= 0 && i < items.length ? i : null);
  switch (key) {
    case "ArrowDown":
      return pick(active < 0 ? firstEnabled(items) : stepEnabled(items, active, 1));
    case "ArrowUp":
      return pick(active < 0 ? lastEnabled(items) : stepEnabled(items, active, -1));
    case "Home":
      return pick(firstEnabled(items));
    case "End":
      return pick(lastEnabled(items));
    default:
      return null;
  }
}

/** Typed letters within this long of each other make one search. */
export const TYPEAHEAD_MS = 600;

/**
 * The option typed text jumps to: the next enabled one after `active` whose label starts with
 * it, wrapping round; one letter typed again steps through the options starting with it. Null
 * when none matches.
 */
export function typeahead(items: readonly SelectOption[], active: number, typed: string): number | null {
  const want = typed.toLocaleLowerCase();
  if (!want) return null;
  // "aaa" is the third option starting with "a", not one starting with "aaa".
  const repeated = [...want].every((c) => c === want[0]);
  const needle = repeated ? want[0]! : want;
  // A longer search may stay on the active option; a new letter moves past it.
  const start = repeated ? active + 1 : Math.max(active, 0);
  for (let k = 0; k < items.length; k++) {
    const i = (start + k + items.length) % items.length;
    const o = items[i]!;
    if (!o.disabled && o.label.toLocaleLowerCase().startsWith(needle)) return i;
  }
  return null;
}

/** Room kept between the list and the edge of what shows it. */
const EDGE_GAP = 8;
/** The list's distance from its button. */
const LIST_GAP = 4;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface ListPlacement {
  /** "left": starts under the button's left edge; "right": ends under its right edge; "shift": moved by `shift` from the left edge. */
  align: "left" | "right" | "shift";
  shift: number;
  up: boolean;
  maxWidth: number;
  maxHeight: number;
}

/**
 * Where the list goes so that it shows whole inside `bounds` (the window, narrowed by any
 * clipping ancestor): below (or above) the button as asked, flipped when the other side has
 * more room; left-aligned with the button, else right-aligned, else pushed in from the edge.
 */
export function placeList(button: Box, list: { width: number; height: number }, bounds: Box, direction: "down" | "up", maxHeight: number): ListPlacement {
  const roomX = Math.max(0, bounds.right - bounds.left - 2 * EDGE_GAP);
  const width = Math.min(list.width, roomX);
  let align: ListPlacement["align"] = "left";
  let shift = 0;
  if (button.left + width > bounds.right - EDGE_GAP) {
    if (button.right - width >= bounds.left + EDGE_GAP) align = "right";
    else {
      align = "shift";
      shift = bounds.left + EDGE_GAP - button.left;
    }
  }
  const below = bounds.bottom - button.bottom - LIST_GAP - EDGE_GAP;
  const above = button.top - bounds.top - LIST_GAP - EDGE_GAP;
  const want = Math.min(list.height, maxHeight);
  let up = direction === "up";
  if (up && want > above && below > above) up = false;
  else if (!up && want > below && above > below) up = true;
  const room = Math.max(0, up ? above : below);
  return { align, shift, up, maxWidth: roomX, maxHeight: Math.min(maxHeight, room) };
}

/** The part of the window that no scrolling or clipping ancestor of `el` hides. */
function visibleBounds(el: HTMLElement): Box {
  const b: Box = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    const cs = getComputedStyle(p);
    if (cs.overflowX === "visible" && cs.overflowY === "visible") continue;
    const r = p.getBoundingClientRect();
    // The client box (inside the borders, without the scroll bars), taken from the element's own
    // pixels to the window's: the interface zoom scales one and not the other.
    const zx = p.offsetWidth > 0 ? r.width / p.offsetWidth : 1;
    const zy = p.offsetHeight > 0 ? r.height / p.offsetHeight : 1;
    const left = r.left + p.clientLeft * zx;
    const top = r.top + p.clientTop * zy;
    if (cs.overflowX !== "visible") {
      b.left = Math.max(b.left, left);
      b.right = Math.min(b.right, left + p.clientWidth * zx);
    }
    if (cs.overflowY !== "visible") {
      b.top = Math.max(b.top, top);
      b.bottom = Math.min(b.bottom, top + p.clientHeight * zy);
    }
  }
  return b;
}

function placementStyle(p: ListPlacement | null, minWidth: number | undefined, maxHeight: number): CSSProperties {
  // Until measured the list lays out where it would open, unseen, so its natural size is known.
  if (!p) return { minWidth, maxHeight, visibility: "hidden" };
  const x: CSSProperties = p.align === "right" ? { left: "auto", right: 0 } : { left: p.shift };
  return { ...x, minWidth: minWidth === undefined ? undefined : Math.min(minWidth, p.maxWidth), maxWidth: p.maxWidth, maxHeight: p.maxHeight };
}

/** A drop-down list: a button showing the choice and a list below (or above) it. */
export function Select({
  value,
  options,
  onChange,
  placeholder,
  dot,
  prefix,
  size = "md",
  direction = "down",
  minWidth,
  maxHeight = 280,
  emptyText,
  disabled = false,
  testId,
  ariaLabel,
}: {
  value: string;
  options: readonly SelectItem[];
  onChange: (value: string) => void;
  placeholder?: string;
  dot?: string;
  prefix?: ReactNode;
  size?: "md" | "sm";
  direction?: "down" | "up";
  minWidth?: number;
  maxHeight?: number;
  emptyText?: string;
  disabled?: boolean;
  testId?: string;
  ariaLabel?: string;
}) {
  const [open, setOpen] = useState(false);
  const { rowStaggerMs } = useTimings();
  const [place, setPlace] = useState<ListPlacement | null>(null);
  const [active, setActive] = useState(-1);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const typed = useRef({ text: "", at: 0 });
  const listId = useId();
  const nameId = useId();
  const valueId = useId();
  const items = options.map(toOption);
  const optionId = (i: number) => `${listId}-${i}`;

  /** Opens the list with `at` active (the chosen option unless a key asks for an end). */
  const openAt = (at: "chosen" | "first" | "last") => {
    const chosen = items.findIndex((o) => o.value === value && !o.disabled);
    setActive(at === "first" ? firstEnabled(items) : at === "last" ? lastEnabled(items) : chosen >= 0 ? chosen : firstEnabled(items));
    typed.current = { text: "", at: 0 };
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus({ preventScroll: true });
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // Focus inside the widget goes back to its button; focus elsewhere stays where it is.
      const inside = root.current?.contains(document.activeElement) ?? false;
      setOpen(false);
      if (inside) button.current?.focus({ preventScroll: true });
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  // Placed before the open list is first painted, and placed again whenever what it depends on
  // changes: a null placement lays the list out unseen at its natural size, then measures it.
  useLayoutEffect(() => {
    setPlace(null);
  }, [open, direction, maxHeight, options.length]);
  useLayoutEffect(() => {
    const btn = root.current;
    const ul = list.current;
    if (!open || place !== null || !btn || !ul) return;
    // Window pixels for the placement, the list's own CSS pixels for its style: they differ by
    // the interface zoom.
    const b = btn.getBoundingClientRect();
    const z = btn.offsetWidth > 0 && b.width > 0 ? b.width / btn.offsetWidth : 1;
    const natural = { width: ul.getBoundingClientRect().width, height: (ul.scrollHeight + (ul.offsetHeight - ul.clientHeight)) * z };
    const p = placeList(b, natural, visibleBounds(btn), direction, maxHeight * z);
    setPlace({ ...p, shift: p.shift / z, maxWidth: p.maxWidth / z, maxHeight: p.maxHeight / z });
  }, [open, place, direction, maxHeight]);
  useEffect(() => {
    if (!open) return;
    const again = () => setPlace(null);
    window.addEventListener("resize", again);
    return () => window.removeEventListener("resize", again);
  }, [open]);

  // The list takes focus once it shows (a list laid out unseen for measuring cannot hold it),
  // and again after a re-placement took it away.
  useEffect(() => {
    const ul = list.current;
    if (!open || !place || !ul) return;
    const at = document.activeElement;
    if (at === ul) return;
    if (at === null || at === document.body || (root.current?.contains(at) ?? false)) ul.focus({ preventScroll: true });
  }, [open, place]);
  useEffect(() => {
    if (open && active >= 0) document.getElementById(`${listId}-${active}`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, listId]);

  const pick = (o: SelectOption, refocus: boolean) => {
    if (o.disabled) return;
    onChange(o.value);
    close(refocus);
  };

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey || open) return;
    // Enter and Space open through the button's own click.
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      openAt(e.key === "ArrowUp" && !items.some((o) => o.value === value) ? "last" : "chosen");
    }
  };

  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const moved = moveActive(items, active, e.key);
    if (moved !== null) {
      e.preventDefault();
      setActive(moved);
      return;
    }
    // A space inside a typed search belongs to the search.
    const searching = Date.now() - typed.current.at <= TYPEAHEAD_MS && typed.current.text !== "";
    if (e.key === "Enter" || (e.key === " " && !searching)) {
      e.preventDefault();
      const o = items[active];
      if (o) pick(o, true);
      return;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      // Escape belongs to the list here, not to a dialog around it.
      e.nativeEvent.stopImmediatePropagation();
      close(true);
      return;
    }
    if (e.key === "Tab") {
      setOpen(false);
      return;
    }
    if (e.key.length === 1) {
      e.preventDefault();
      const now = Date.now();
      const text = now - typed.current.at > TYPEAHEAD_MS ? e.key : typed.current.text + e.key;
      typed.current = { text, at: now };
      const hit = typeahead(items, active, text);
      if (hit !== null) setActive(hit);
    }
  };

  return (
    <div ref={root} className={cx(styles.selRoot, styles[`sel${size[0]!.toUpperCase()}${size.slice(1)}`])} data-testid={testId}>
      <button
        type="button"
        className={styles.selButton}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        // Named by its label and then its value: a reader hears "GPU, Engine default".
        aria-labelledby={ariaLabel ? `${nameId} ${valueId}` : undefined}
        disabled={disabled}
        ref={button}
        data-testid={testId ? `${testId}-button` : undefined}
        onClick={() => (open ? close(false) : openAt("chosen"))}
        onKeyDown={onButtonKey}
      >
        {ariaLabel && (
          <span id={nameId} hidden>
            {ariaLabel}
          </span>
        )}
        {dot && <span className={styles.selDot} style={{ background: dot }} />}
        {prefix && <span className={styles.selPrefix}>{prefix}</span>}
        {/* A space between prefix and value for what reads the text (the flex row draws none). */}
        {prefix && " "}
        <span id={valueId} className={styles.selValue}>
          {selectLabel(items, value, placeholder)}
        </span>
        <svg
          className={cx(styles.selChevron, open && styles.selChevronOpen)}
          width="14"
          height="14"
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth="2"
          strokeLinecap="round"
          strokeLinejoin="round"
          aria-hidden="true"
        >
          <path d="M6 9l6 6 6-6" />
        </svg>
      </button>
      {open && (
        <ul
          id={listId}
          role="listbox"
          ref={list}
          tabIndex={-1}
          aria-labelledby={ariaLabel ? nameId : undefined}
          aria-activedescendant={active >= 0 && active < items.length ? optionId(active) : undefined}
          onKeyDown={onListKey}
          onBlur={(e) => {
            // Focus moved on out of the widget (a click elsewhere closes it through mousedown).
            if (e.relatedTarget && !root.current?.contains(e.relatedTarget)) setOpen(false);
          }}
          className={cx(styles.selList, (place ? place.up : direction === "up") && styles.selUp)}
          style={placementStyle(place, minWidth, maxHeight)}
          data-align={place?.align}
          data-testid={testId ? `${testId}-list` : undefined}
        >
          {items.length === 0 && (
            <li role="option" aria-selected={false} aria-disabled="true" className={styles.selEmpty}>
              {emptyText}
            </li>
          )}
          {items.map((o, i) => {
            const selected = o.value === value;
            return (
              <li
                key={o.value}
                id={optionId(i)}
                role="option"
                aria-selected={selected}
                aria-disabled={o.disabled || undefined}
                className={cx(styles.selRow, selected && styles.selSelected, i === active && styles.selActive, o.disabled && styles.selDisabled)}
                style={{ animationDelay: `${i * rowStaggerMs}ms` }}
                onMouseEnter={() => !o.disabled && setActive(i)}
                onClick={() => pick(o, true)}
              >
                {o.dot && <span className={styles.selDot} style={{ background: o.dot }} />}
                <span className={styles.selLabel}>{o.label}</span>
                {o.meta && <span className={styles.selMeta}>{o.meta}</span>}
                <span className={styles.selMark} aria-hidden="true">
                  {selected ? "✓" : ""}
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
