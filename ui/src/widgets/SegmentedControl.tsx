import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { cx } from "../theme/cx";
import styles from "./SegmentedControl.module.css";
import { tabRowKeys } from "./tabKeys";

export interface SegmentItem {
  key: string;
  label: ReactNode;
  icon?: ReactNode;
  count?: number;
}

/** Position of the active key; 0 when it is not among the items. */
export function activeIndex(items: readonly SegmentItem[], active: string): number {
  const i = items.findIndex((it) => it.key === active);
  return i < 0 ? 0 : i;
}

export function SegmentedControl({
  items,
  active,
  onPick,
  itemWidth = 96,
  itemHeight = 36,
  orientation = "horizontal",
  variant = "default",
  autoWidth = false,
  ariaLabel,
  panelId,
}: {
  items: SegmentItem[];
  active: string;
  onPick: (key: string) => void;
  itemWidth?: number;
  itemHeight?: number;
  orientation?: "horizontal" | "vertical";
  variant?: "default" | "underline";
  autoWidth?: boolean;
  ariaLabel?: string;
  /** The panel the tabs show, where there is one. */
  panelId?: string;
}) {
  const idx = activeIndex(items, active);
  const vertical = orientation === "vertical";
  const auto = autoWidth && !vertical;
  const underline = variant === "underline";
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const [measured, setMeasured] = useState<{ left: number; width: number } | null>(null);

  useLayoutEffect(() => {
    if (!auto) return;
    const el = refs.current[idx];
    if (el) setMeasured({ left: el.offsetLeft, width: el.offsetWidth });
  }, [auto, idx, items]);

  const trackClass = underline ? styles.underlineTrack : cx(styles.track, vertical && styles.vertical);
  const indStyle: React.CSSProperties = {};
  if (auto) {
    if (measured) Object.assign(indStyle, { left: measured.left, width: measured.width, transform: "none" });
    else indStyle.visibility = "hidden";
    if (!underline) indStyle.height = itemHeight;
  } else if (vertical) {
    Object.assign(indStyle, { width: `calc(100% - 8px)`, height: itemHeight, transform: `translateY(${idx * itemHeight}px)` });
  } else {
    Object.assign(indStyle, {
      width: itemWidth,
      height: underline ? 2 : itemHeight,
      left: underline ? 0 : 4,
      transform: `translateX(${idx * itemWidth}px)`,
    });
  }

  return (
    <div
      role="tablist"
      aria-label={ariaLabel}
      aria-orientation={vertical ? "vertical" : undefined}
      className={trackClass}
      data-testid="segmented"
      onKeyDown={tabRowKeys((i) => onPick(items[i]!.key), orientation)}
    >
      <div className={underline ? styles.underlineIndicator : styles.indicator} data-testid="segmented-indicator" data-index={idx} style={indStyle} />
      {items.map((it, i) => {
        const isActive = i === idx;
        const itemClass = cx(styles.item, underline && styles.underlineItem, isActive && styles.active);
        const itemStyle: React.CSSProperties = {
          ...(auto ? null : vertical ? { height: itemHeight, justifyContent: "flex-start", gap: 10 } : { width: itemWidth, justifyContent: "center" }),
          ...(!underline && !vertical ? { height: itemHeight } : null),
        };
        return (
          <button
            key={it.key}
            ref={(el) => {
              refs.current[i] = el;
            }}
            role="tab"
            aria-selected={isActive}
            aria-controls={panelId}
            tabIndex={isActive ? 0 : -1}
            type="button"
            className={itemClass}
            style={itemStyle}
            onClick={() => onPick(it.key)}
          >
            {it.icon && <span className={styles.itemIcon}>{it.icon}</span>}
            <span>{it.label}</span>
            {it.count !== undefined && <span className={styles.count}>{it.count}</span>}
          </button>
        );
      })}
    </div>
  );
}
