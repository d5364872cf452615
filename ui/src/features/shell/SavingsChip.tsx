// The title bar's savings chip and its breakdown popover.
import * as P from "@radix-ui/react-popover";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore } from "../../store/context";
import { useTimings } from "../../timings/TimingsContext";
import { ModelLogo } from "../../widgets/ModelLogo";
import { logoMark } from "../../domain/library/catalog";
import { buildSavingsView, popoverPlacement, POPOVER_WIDTH } from "../../domain/engine/savings";
import s from "./SavingsChip.module.css";

const ORIGIN_BOX = { x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => ({}) };
const WINDOW_ORIGIN = { current: { getBoundingClientRect: () => ORIGIN_BOX } } as const;

const RowLogo = ({ name, id }: { name: string; id: string }) => <ModelLogo mark={logoMark({ id, name })} size={24} />;

export function SavingsChip({ Logo = RowLogo }: { Logo?: (p: { name: string; id: string }) => ReactNode }) {
  const t = useT();
  const usage = useAppStore((st) => st.usage);
  const forced = useAppStore((st) => st.tourForceOpen === "savings");
  const view = useMemo(() => buildSavingsView(usage), [usage]);
  const { popoverCloseMs } = useTimings();
  const [open, setOpen] = useState(false);
  const [closing, setClosing] = useState(false);
  const [place, setPlace] = useState({ top: 0, left: 0, arrowLeft: 14 });
  const chip = useRef<HTMLButtonElement>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shown = open || forced;

  const cancelClose = () => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = null;
    setClosing(false);
  };
  const startClose = useCallback(() => {
    if (closeTimer.current !== null) return;
    setClosing(true);
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      setClosing(false);
      setOpen(false);
    }, popoverCloseMs);
  }, [popoverCloseMs]);
  useEffect(
    () => () => {
      if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    },
    [],
  );

  const measure = useCallback(() => {
    const r = chip.current?.getBoundingClientRect();
    if (r) setPlace(popoverPlacement(r, window.innerWidth));
  }, []);
  useLayoutEffect(() => {
    if (!shown) return;
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [shown, measure]);

  const onChip = () => {
    if (!open) setOpen(true);
    else if (closing) cancelClose();
    else startClose();
  };

  // The popover's own look and placement (popoverPlacement, fixed to the window); held open by
  // the tour it is only shown, otherwise it is the primitive's popover: focus moves in and comes
  // back to the chip, Escape and a click away start the closing animation.
  const popover = (
    <div
      role="dialog"
      aria-label="Cost saved"
      data-testid="savings-popover"
      data-tour={forced ? "costPopover" : undefined}
      className={[s.popover, closing && !forced ? s.closing : "", forced ? s.forced : ""].join(" ")}
      style={{ top: place.top, left: place.left, width: POPOVER_WIDTH }}
    >
      <span className={s.arrow} style={{ left: place.arrowLeft }} />
      <div className={s.head}>
        <div>
          <div className={s.label}>{t("savings.total.full")}</div>
          <div className={s.big} data-testid="savings-total">
            {view.totalStr}
          </div>
        </div>
        <div className={s.inout}>
          <span>{t("savings.col.in")}</span>
          <b>{view.totalInStr}</b>
          <span>{t("savings.col.out")}</span>
          <b>{view.totalOutStr}</b>
        </div>
      </div>
      {view.rows.length === 0 ? (
        <div className={s.empty}>{t("savings.empty")}</div>
      ) : (
        <table className={s.table}>
          <thead>
            <tr>
              <th />
              <th />
              <th>{t("savings.col.in")}</th>
              <th>{t("savings.col.out")}</th>
              <th>{t("savings.col.saved")}</th>
            </tr>
          </thead>
          <tbody>
            {view.rows.map((r) => (
              <tr key={r.id} data-testid="savings-row">
                <td style={{ width: 32, textAlign: "left" }}>
                  <Logo name={r.model.name} id={r.model.id} />
                </td>
                <td className={s.name} title={r.name}>
                  {r.name}
                </td>
                <td>{r.inStr}</td>
                <td>{r.outStr}</td>
                <td className={r.priced ? undefined : s.unpriced}>{r.priced ? r.usdStr : "—"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className={s.footnote}>{t("savings.footnote")}</div>
    </div>
  );

  return (
    <P.Root open={open && !forced} onOpenChange={(next) => !next && startClose()}>
      {/* The primitive's positioner is pinned to the window's origin, so the popover's own fixed
          coordinates stay window coordinates. */}
      <P.Anchor virtualRef={WINDOW_ORIGIN} />
      <P.Trigger asChild>
        <button
          ref={chip}
          type="button"
          data-testid="savings-chip"
          data-tour="cost"
          data-tip={t("savings.tip")}
          data-tip-pos="bottom"
          aria-expanded={shown}
          aria-haspopup="dialog"
          className={s.chip}
          onClick={(e) => {
            // The chip's own toggle, which also cancels a closing animation.
            e.preventDefault();
            onChip();
          }}
        >
          <span className={s.coin} aria-hidden="true">
            $
          </span>
          {t("savings.saved")}
          <span className={s.total}>{view.totalStr}</span>
        </button>
      </P.Trigger>
      {forced && popover}
      {open && !forced && (
        <>
          <div className={s.backdrop} data-testid="savings-backdrop" onClick={startClose} />
          <P.Content asChild avoidCollisions={false} align="start">
            {popover}
          </P.Content>
        </>
      )}
    </P.Root>
  );
}
