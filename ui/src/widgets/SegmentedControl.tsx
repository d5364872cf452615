import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { css, mergeStyles } from "../theme/styleText";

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
}: {
  items: SegmentItem[];
  active: string;
  onPick: (key: string) => void;
  itemWidth?: number;
  itemHeight?: number;
  orientation?: "horizontal" | "vertical";
  variant?: "default" | "underline";
  autoWidth?: boolean;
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

  const track = underline
    ? css("position:relative; display:inline-flex; border-bottom:1px solid var(--border);")
    : mergeStyles(
        css("position:relative; display:inline-flex; padding:4px; background:var(--surface-2); border:1px solid var(--border-2); border-radius:10px;"),
        vertical ? css("flex-direction:column;") : null,
      );

  let indicator: React.CSSProperties;
  if (underline) {
    indicator = css("position:absolute; bottom:-1px; height:2px; background:var(--accent);");
  } else {
    indicator = css(
      "position:absolute; top:4px; left:4px; background:var(--surface); border:1px solid var(--border-2); border-radius:7px; box-shadow:0 1px 2px rgba(0,0,0,.12);",
    );
  }
  const indStyle: React.CSSProperties = { ...indicator };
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
    <div role="tablist" style={track} data-testid="segmented">
      <div className="qb-seg-ind" data-testid="segmented-indicator" data-index={idx} style={indStyle} />
      {items.map((it, i) => {
        const isActive = i === idx;
        const itemStyle = mergeStyles(
          css(
            "position:relative; z-index:1; display:inline-flex; align-items:center; gap:6px; background:transparent; border:none; cursor:pointer; font-weight:500; white-space:nowrap; font-family:var(--font-ui);",
          ),
          underline ? css("font-size:13px; padding:9px 12px;") : css("font-size:12.5px; padding:8px 14px;"),
          css(isActive ? "color:var(--text);" : "color:var(--text-2);"),
          auto ? null : vertical ? { height: itemHeight, justifyContent: "flex-start", gap: 10 } : { width: itemWidth, justifyContent: "center" },
          !underline && !vertical ? { height: itemHeight } : null,
        );
        return (
          <button
            key={it.key}
            ref={(el) => {
              refs.current[i] = el;
            }}
            role="tab"
            aria-selected={isActive}
            type="button"
            style={itemStyle}
            onClick={() => onPick(it.key)}
          >
            {it.icon && <span style={css("display:inline-flex; width:16px; height:16px; align-items:center; justify-content:center;")}>{it.icon}</span>}
            <span>{it.label}</span>
            {it.count !== undefined && (
              <span style={mergeStyles(css("font-family:var(--font-mono); font-size:11px; margin-left:5px;"), { color: isActive ? "var(--text-3)" : "var(--text-4)" })}>
                {it.count}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
