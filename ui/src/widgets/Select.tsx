import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { cx } from "../theme/cx";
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
  return hit ? hit.label : placeholder ?? value;
}

const ROW_STAGGER_MS = 20;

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
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const items = options.map(toOption);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const pick = (o: SelectOption) => {
    if (o.disabled) return;
    onChange(o.value);
    setOpen(false);
  };

  return (
    <div ref={root} className={cx(styles.selRoot, styles[`sel${size[0]!.toUpperCase()}${size.slice(1)}`])} data-testid={testId}>
      <button
        type="button"
        className={styles.selButton}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={ariaLabel}
        disabled={disabled}
        data-testid={testId ? `${testId}-button` : undefined}
        onClick={() => setOpen((v) => !v)}
      >
        {dot && <span className={styles.selDot} style={{ background: dot }} />}
        {prefix && <span className={styles.selPrefix}>{prefix}</span>}
        <span className={styles.selValue}>{selectLabel(items, value, placeholder)}</span>
        <svg className={cx(styles.selChevron, open && styles.selChevronOpen)} width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path d="M6 9l6 6 6-6" />
        </svg>
      </button>
      {open && (
        <ul
          id={listId}
          role="listbox"
          className={cx(styles.selList, direction === "up" && styles.selUp)}
          style={{ minWidth, maxHeight }}
          data-testid={testId ? `${testId}-list` : undefined}
        >
          {items.length === 0 && <li className={styles.selEmpty}>{emptyText}</li>}
          {items.map((o, i) => {
            const selected = o.value === value;
            return (
              <li
                key={o.value}
                role="option"
                aria-selected={selected}
                aria-disabled={o.disabled || undefined}
                className={cx(styles.selRow, selected && styles.selSelected, o.disabled && styles.selDisabled)}
                style={{ animationDelay: `${i * ROW_STAGGER_MS}ms` }}
                onClick={() => pick(o)}
              >
                {o.dot && <span className={styles.selDot} style={{ background: o.dot }} />}
                <span className={styles.selLabel}>{o.label}</span>
                {o.meta && <span className={styles.selMeta}>{o.meta}</span>}
                <span className={styles.selMark} aria-hidden="true">{selected ? "✓" : ""}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
