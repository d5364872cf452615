import type { ButtonHTMLAttributes } from "react";
import { cx } from "../theme/cx";
import styles from "./Button.module.css";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "outline" | "accent" | "accentOutline" | "danger" | "dangerSolid" | "dangerOutline";
export type ButtonSize = "md" | "sm" | "icon";

const VARIANTS: readonly ButtonVariant[] = ["primary", "secondary", "ghost", "outline", "accent", "accentOutline", "danger", "dangerSolid", "dangerOutline"];

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  busy?: boolean;
}

/** Class names of a button's look; the caller's class comes last. */
export function buttonClass(variant: ButtonVariant, size: ButtonSize, busy: boolean, className?: string): string {
  const v = VARIANTS.includes(variant) ? variant : "secondary";
  return cx(styles.button, styles[size], busy ? styles.busy : styles[v], className);
}

export function Button({ variant = "secondary", size = "md", busy = false, disabled = false, className, children, type = "button", ...rest }: ButtonProps) {
  return (
    <button type={type} disabled={disabled} aria-busy={busy || undefined} className={buttonClass(variant, size, busy, className)} {...rest}>
      {busy && <Spinner size={12} />}
      {children}
    </button>
  );
}
