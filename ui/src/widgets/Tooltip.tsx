// A hover and focus tooltip drawn in a portal: shown whole, outside any clipping container, and
// moved inside the window when it would cross an edge.
import * as Tip from "@radix-ui/react-tooltip";
import type { ReactElement, ReactNode } from "react";
import { useTimings } from "../timings/TimingsContext";
import styles from "./Tooltip.module.css";

export type TipPos = "top" | "bottom" | "left" | "right" | "top-start" | "top-end";

const PLACEMENT: Record<TipPos, { side: "top" | "bottom" | "left" | "right"; align: "start" | "center" | "end" }> = {
  top: { side: "top", align: "center" },
  bottom: { side: "bottom", align: "center" },
  left: { side: "left", align: "center" },
  right: { side: "right", align: "center" },
  "top-start": { side: "top", align: "start" },
  "top-end": { side: "top", align: "end" },
};

/** Wraps one focusable or hoverable element; without a label it renders the element alone. */
export function Tooltip({ label, pos = "top", children }: { label: ReactNode; pos?: TipPos; children: ReactElement }) {
  const { tipDelayMs, tipSkipDelayMs } = useTimings();
  if (label === undefined || label === null || label === "") return children;
  const { side, align } = PLACEMENT[pos] ?? PLACEMENT.top;
  return (
    <Tip.Provider delayDuration={tipDelayMs} skipDelayDuration={tipSkipDelayMs} disableHoverableContent>
      <Tip.Root>
        <Tip.Trigger asChild>{children}</Tip.Trigger>
        <Tip.Portal>
          <Tip.Content side={side} align={align} sideOffset={8} collisionPadding={8} className={styles.tip} data-testid="tooltip">
            {label}
            <Tip.Arrow className={styles.arrow} width={10} height={5} />
          </Tip.Content>
        </Tip.Portal>
      </Tip.Root>
    </Tip.Provider>
  );
}
