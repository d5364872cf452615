import type { ButtonHTMLAttributes, CSSProperties } from "react";
import { css, mergeStyles } from "../theme/styleText";
import { Spinner } from "./Spinner";

export type ButtonVariant =
  | "primary"
  | "secondary"
  | "ghost"
  | "outline"
  | "accent"
  | "accentOutline"
  | "danger"
  | "dangerSolid"
  | "dangerOutline";
export type ButtonSize = "md" | "sm" | "icon";

const VARIANTS: Record<ButtonVariant, { style: string; hover: string }> = {
  primary: { style: "color:var(--primary-fg); background:var(--primary); border:none;", hover: "qb-primary-btn" },
  secondary: { style: "color:var(--text); background:var(--surface-2); border:1px solid var(--border-2);", hover: "qb-soft" },
  ghost: { style: "color:var(--text-2); background:transparent; border:none;", hover: "qb-ghost" },
  outline: { style: "color:var(--text-2); background:transparent; border:1px solid var(--border-2);", hover: "qb-ghost" },
  accent: {
    style: "color:var(--accent); background:color-mix(in srgb, var(--accent) 13%, transparent); border:1px solid color-mix(in srgb, var(--accent) 28%, transparent);",
    hover: "qb-accent-out",
  },
  accentOutline: {
    style: "color:var(--accent); background:transparent; border:1px solid color-mix(in srgb, var(--accent) 30%, transparent);",
    hover: "qb-accent-out",
  },
  danger: {
    style: "color:var(--danger); background:color-mix(in srgb, var(--danger) 13%, transparent); border:1px solid color-mix(in srgb, var(--danger) 26%, transparent);",
    hover: "qb-danger-out",
  },
  dangerSolid: { style: "color:var(--knob); background:var(--danger); border:1px solid var(--danger);", hover: "qb-brighten" },
  dangerOutline: {
    style: "color:var(--danger); background:transparent; border:1px solid color-mix(in srgb, var(--danger) 26%, transparent);",
    hover: "qb-danger-out",
  },
};

const SIZES: Record<ButtonSize, string> = {
  md: "font-size:13px; border-radius:8px; padding:8px 14px;",
  sm: "font-size:12.5px; border-radius:7px; padding:6px 12px;",
  icon: "width:32px; height:32px; font-size:15px; border-radius:8px; padding:0;",
};

const BASE =
  "display:inline-flex; align-items:center; justify-content:center; gap:8px; font-weight:500; white-space:nowrap; cursor:pointer; line-height:1.2;";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  busy?: boolean;
}

export function Button({
  variant = "secondary",
  size = "md",
  busy = false,
  disabled = false,
  className,
  style,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  const v = VARIANTS[variant] ?? VARIANTS.secondary;
  let look: CSSProperties;
  let hover = "";
  if (busy) {
    look = css("color:var(--text-2); background:var(--surface-3); border:none; cursor:wait;");
  } else if (disabled) {
    look =
      variant === "primary" || variant === "dangerSolid"
        ? css("color:var(--text-4); background:var(--surface-2); border:none; cursor:not-allowed;")
        : mergeStyles(css(v.style), css("color:var(--text-4); cursor:not-allowed;"));
  } else {
    look = css(v.style);
    hover = v.hover;
  }
  const cls = [hover, className].filter(Boolean).join(" ") || undefined;
  return (
    <button
      type={type}
      disabled={disabled}
      aria-busy={busy || undefined}
      className={cls}
      style={mergeStyles(css(BASE), css(SIZES[size]), look, style)}
      {...rest}
    >
      {busy && <Spinner size={12} />}
      {children}
    </button>
  );
}
