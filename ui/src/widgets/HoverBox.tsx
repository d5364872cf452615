import { createElement, useState, type CSSProperties, type HTMLAttributes } from "react";
import { mergeStyles } from "../theme/styleText";

export interface HoverBoxProps extends HTMLAttributes<HTMLElement> {
  as?: string;
  hoverStyle?: CSSProperties;
  focusStyle?: CSSProperties;
  pressedStyle?: CSSProperties;
}

/** Merges hover, focus and pressed styles over its own style, in that order. */
export function HoverBox({ as = "div", style, hoverStyle, focusStyle, pressedStyle, ...rest }: HoverBoxProps) {
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  const [pressed, setPressed] = useState(false);
  return createElement(as, {
    ...rest,
    style: mergeStyles(style, hover && hoverStyle, focus && focusStyle, pressed && pressedStyle),
    onMouseEnter: (e: React.MouseEvent<HTMLElement>) => {
      setHover(true);
      rest.onMouseEnter?.(e);
    },
    onMouseLeave: (e: React.MouseEvent<HTMLElement>) => {
      setHover(false);
      setPressed(false);
      rest.onMouseLeave?.(e);
    },
    onMouseDown: (e: React.MouseEvent<HTMLElement>) => {
      setPressed(true);
      rest.onMouseDown?.(e);
    },
    onMouseUp: (e: React.MouseEvent<HTMLElement>) => {
      setPressed(false);
      rest.onMouseUp?.(e);
    },
    onFocus: (e: React.FocusEvent<HTMLElement>) => {
      setFocus(true);
      rest.onFocus?.(e);
    },
    onBlur: (e: React.FocusEvent<HTMLElement>) => {
      setFocus(false);
      rest.onBlur?.(e);
    },
  });
}
