import type { ReactNode } from "react";
import { css, mergeStyles } from "../theme/styleText";

export type Tone = "neutral" | "success" | "info" | "warn" | "danger" | "accent";
const toneVar = (tone: Tone) => (tone === "neutral" ? "var(--neutral)" : `var(--${tone})`);

const CHIP_SIZES = {
  md: "font-size:11px; padding:4px 9px; border-radius:6px;",
  sm: "font-size:10px; letter-spacing:0.08em; padding:2px 7px; border-radius:5px;",
  xs: "font-size:9.5px; letter-spacing:0.06em; color:var(--text-3); padding:1px 6px; border-radius:4px; flex-shrink:0;",
};

export function Chip({
  children,
  tone = "neutral",
  size = "md",
  tip,
  tipPos,
}: {
  children: ReactNode;
  tone?: Tone;
  size?: keyof typeof CHIP_SIZES;
  tip?: string;
  tipPos?: string;
}) {
  const toned =
    tone === "neutral"
      ? null
      : css(
          `color:${toneVar(tone)}; background:color-mix(in srgb, ${toneVar(tone)} 12%, transparent); border-color:color-mix(in srgb, ${toneVar(tone)} 24%, transparent);`,
        );
  return (
    <span
      data-tip={tip}
      data-tip-pos={tip ? tipPos : undefined}
      style={mergeStyles(
        css(
          "display:inline-flex; align-items:center; gap:5px; font-family:var(--font-mono); font-weight:500; color:var(--text-2); background:var(--surface-2); border:1px solid var(--chip-border); white-space:nowrap;",
        ),
        css(CHIP_SIZES[size]),
        toned,
      )}
    >
      {children}
    </span>
  );
}

export function StatusPill({
  tone = "neutral",
  label,
  dot = true,
  mono = false,
  tip,
}: {
  tone?: Tone;
  label: ReactNode;
  dot?: boolean;
  mono?: boolean;
  tip?: string;
}) {
  const c = toneVar(tone);
  const [bgPct, borderPct] = mono ? [11, 22] : [13, 26];
  const look =
    tone === "neutral"
      ? css("color:var(--text-2); background:var(--surface-2); border:1px solid var(--border-2);")
      : css(
          `color:${c}; background:color-mix(in srgb, ${c} ${bgPct}%, transparent); border:1px solid color-mix(in srgb, ${c} ${borderPct}%, transparent);`,
        );
  const form = mono
    ? css("font-family:var(--font-mono); font-size:10.5px; letter-spacing:0.04em; gap:5px; padding:3px 9px;")
    : css("font-size:12px; font-weight:500; gap:6px; padding:4px 11px;");
  const dotSize = mono ? 5 : 6;
  return (
    <span
      data-tip={tip}
      style={mergeStyles(css("display:inline-flex; align-items:center; border-radius:999px; white-space:nowrap;"), form, look)}
    >
      {dot && (
        <span
          style={{ width: dotSize, height: dotSize, borderRadius: "50%", background: c, flexShrink: 0 }}
        />
      )}
      {label}
    </span>
  );
}
