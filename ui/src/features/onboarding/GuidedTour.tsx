// The guided tour's overlay: a click-blocking layer, a dimming layer with holes around the stop's
// anchors, and the card beside them; the finish card ends it.
import * as D from "@radix-ui/react-dialog";
import { FocusScope } from "@radix-ui/react-focus-scope";
import { useCallback, useEffect, useRef, useState } from "react";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { useTimings } from "../../timings/TimingsContext";
import { Button, Icons } from "../../widgets";
import { CARD_WIDTH, grow, HOLE_RADIUS, cardNeedsPlacing, holesMoved, mergeBoxes, placeCard, scrollOffsetFor, stopBody, TOUR_STOPS, type Box } from "./tour";
import { FINISH } from "../../domain/tour";
import styles from "./GuidedTour.module.css";

export function GuidedTour() {
  const store = useStoreApi();
  const stop = useAppStore((s) => s.tourStop);
  // Which way the user is moving, so a stop without anchors is skipped in that direction.
  const dir = useRef<1 | -1>(1);

  const go = useCallback(
    (next: number) => {
      const cur = store.getState().tourStop ?? 0;
      dir.current = next < cur ? -1 : 1;
      store.getState().setTourStop(Math.max(0, Math.min(next, FINISH)));
    },
    [store],
  );

  useEffect(() => {
    if (stop === null) return;
    const s = store.getState();
    if (stop >= FINISH) {
      s.setSection("library");
      s.setTourForceOpen(null);
      s.setTourNavLit(false);
      return;
    }
    const def = TOUR_STOPS[stop];
    s.setSection(def.section);
    s.setTourForceOpen(def.forceOpen ?? null);
    s.setTourNavLit(!def.dimNav);
  }, [stop, store]);

  const running = stop !== null;
  useEffect(() => {
    if (!running) return;
    const onKey = (e: KeyboardEvent) => {
      const cur = store.getState().tourStop;
      if (cur === null) return;
      let handled = true;
      if (cur >= FINISH) {
        if (e.key === "Escape" || e.key === "Enter") store.getState().endTour();
        else if (e.key === "ArrowLeft") go(FINISH - 1);
        else handled = false;
      } else if (e.key === "Escape") go(FINISH);
      else if (e.key === "ArrowRight") go(cur + 1);
      else if (e.key === "ArrowLeft") {
        if (cur > 0) go(cur - 1);
      } else handled = false;
      if (handled) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [running, store, go]);

  // Focus goes back, once the tour is over, to what had it when the tour began.
  useEffect(() => {
    if (!running) return;
    const before = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    return () => {
      if (before?.isConnected) before.focus({ preventScroll: true });
    };
  }, [running]);

  const skipMissing = useCallback(
    (from: number) => {
      const back = dir.current === -1 && from > 0;
      if (!back) dir.current = 1;
      store.getState().setTourStop(back ? from - 1 : from + 1);
    },
    [store],
  );

  if (stop === null) return null;
  if (stop >= FINISH) return <FinishCard onRestart={() => go(0)} />;
  return <StopView key={stop} stop={stop} go={go} onMissing={skipMissing} />;
}

// The tour places focus itself, as its cards come and go.
const keep = (e: Event) => e.preventDefault();

/** The nearest ancestor that scrolls vertically. */
function scrollArea(el: Element): HTMLElement | null {
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    const oy = getComputedStyle(p).overflowY;
    if ((oy === "auto" || oy === "scroll") && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}

function bringIntoView(el: Element) {
  const area = scrollArea(el);
  if (!area) return;
  const r = el.getBoundingClientRect();
  const a = area.getBoundingClientRect();
  const top = scrollOffsetFor({ top: r.top, height: r.height }, { top: a.top, height: area.clientHeight, scrollTop: area.scrollTop });
  if (Math.abs(top - area.scrollTop) >= 1) area.scrollTop = top;
}

const animationsOf = (el: Element): Animation[] => (typeof el.getAnimations === "function" ? el.getAnimations() : []);

/** A fixed element being animated is measured where it lays out, not where its transform shows it. */
function measure(el: HTMLElement): Box {
  if (getComputedStyle(el).position === "fixed" && animationsOf(el).length > 0) {
    return { left: el.offsetLeft, top: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight };
  }
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

/** Finite animations running on the anchors or their ancestors. */
function finiteAnimations(els: readonly Element[]): Animation[] {
  const seen = new Set<Animation>();
  for (const el of els) {
    for (let p: Element | null = el; p; p = p.parentElement) {
      for (const a of animationsOf(p)) {
        const end = a.effect?.getComputedTiming().endTime;
        if (a.playState === "running" && typeof end === "number" && Number.isFinite(end)) seen.add(a);
      }
    }
  }
  return [...seen];
}

function StopView({ stop, go, onMissing }: { stop: number; go: (n: number) => void; onMissing: (from: number) => void }) {
  const t = useT();
  const { runtime } = useDeps();
  const { holeWaitMs, cardDelayMs } = useTimings();
  const def = TOUR_STOPS[stop];
  const [holes, setHoles] = useState<Box[]>([]);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  // Set once the card has been shown in its first place, so later moves glide and that one does not.
  const [glides, setGlides] = useState(false);
  const [run, setRun] = useState(0);
  const holesRef = useRef<Box[]>([]);
  const lastPlaced = useRef<Box | null>(null);
  const card = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onResize = () => setRun((n) => n + 1);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  useEffect(() => {
    let over = false;
    let fired = false;
    const compute = () => {
      if (over) return;
      const els = def.anchors.flatMap((a) => [...document.querySelectorAll<HTMLElement>(`[data-tour="${a}"]`)]);
      if (els.length === 0) {
        console.warn(`tour: stop ${stop + 1} (${def.anchors.join(", ")}) has no anchor on this page — skipping`);
        onMissing(stop);
        return;
      }
      els.forEach(bringIntoView);
      const boxes = els.map((el) => grow(measure(el), def.pad));
      const next = def.oneHole ? [mergeBoxes(boxes)] : boxes;
      if (holesMoved(holesRef.current, next)) {
        holesRef.current = next;
        setHoles(next);
      }
      const moving = finiteAnimations(els);
      if (moving.length > 0) {
        void Promise.all(moving.map((a) => a.finished.catch(() => undefined))).then(() => !over && setRun((n) => n + 1));
      }
    };
    const once = () => {
      if (fired) return;
      fired = true;
      compute();
    };
    let f2 = 0;
    const f1 = requestAnimationFrame(() => {
      f2 = requestAnimationFrame(once);
    });
    const timer = setTimeout(once, holeWaitMs);
    return () => {
      over = true;
      cancelAnimationFrame(f1);
      cancelAnimationFrame(f2);
      clearTimeout(timer);
    };
  }, [def, stop, run, onMissing, holeWaitMs]);

  useEffect(() => {
    if (holes.length === 0) return;
    const timer = setTimeout(() => {
      const hole = holes[0];
      if (!cardNeedsPlacing(lastPlaced.current, hole)) return;
      lastPlaced.current = hole;
      setPos(placeCard(hole, def.side, card.current?.offsetHeight ?? 0, { width: window.innerWidth, height: window.innerHeight }));
    }, cardDelayMs);
    return () => clearTimeout(timer);
  }, [holes, def.side, cardDelayMs]);

  useEffect(() => {
    if (!pos || glides) return;
    // Two frames: the first is the one that lays the card out in its place.
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setGlides(true));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [pos, glides]);

  // The card is hidden until placed, and a hidden button takes no focus: Next gets it then.
  useEffect(() => {
    if (!pos || card.current?.contains(document.activeElement)) return;
    card.current?.querySelector<HTMLElement>('[data-testid="tour-next"]')?.focus({ preventScroll: true });
  }, [pos]);

  const last = stop === TOUR_STOPS.length - 1;
  return (
    <div data-testid="tour" data-stop={stop}>
      <div className={cx(styles.blocker, styles.belowTitleBar)} onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.preventDefault()} />
      <svg className={styles.dim} aria-hidden="true">
        <defs>
          <mask id="qb-tour-holes">
            <rect width="100%" height="100%" fill="white" />
            {holes.map((h, i) => (
              <rect key={i} x={h.left} y={h.top} width={h.width} height={h.height} rx={HOLE_RADIUS} fill="black" />
            ))}
          </mask>
        </defs>
        <rect width="100%" height="100%" className={styles.shade} mask="url(#qb-tour-holes)" />
        {holes.map((h, i) => (
          <rect key={i} data-testid="tour-hole" x={h.left} y={h.top} width={h.width} height={h.height} rx={HOLE_RADIUS} className={styles.ring} />
        ))}
      </svg>
      {/* Tab stays among the card's controls; the page around stays readable, as the card
          points into it. */}
      <FocusScope asChild trapped loop onMountAutoFocus={keep} onUnmountAutoFocus={keep}>
        <div
          ref={card}
          role="dialog"
          aria-label={t(def.title)}
          data-testid="tour-card"
          data-placed={pos ? "true" : "false"}
          className={cx(styles.card, pos && styles.placed, glides && styles.glides)}
          style={{ width: CARD_WIDTH, left: pos?.left ?? 0, top: pos?.top ?? 0 }}
        >
          <div className={styles.head}>
            <span className={styles.where}>{t(def.where)}</span>
            <span className={styles.dots}>
              {TOUR_STOPS.map((_, i) => (
                <button
                  key={i}
                  type="button"
                  aria-label={String(i + 1)}
                  aria-current={i === stop ? "step" : undefined}
                  className={cx(styles.dot, i === stop && styles.dotOn)}
                  onClick={() => go(i)}
                />
              ))}
            </span>
          </div>
          <div className={styles.title}>{t(def.title)}</div>
          <div className={styles.body}>{t(stopBody(def, runtime.mode === "desktop"))}</div>
          <div className={styles.actions}>
            <Button variant="ghost" size="sm" onClick={() => go(FINISH)}>
              {t("tour.skip")}
            </Button>
            <Button variant="primary" size="sm" data-testid="tour-next" onClick={() => go(stop + 1)}>
              {last ? t("tour.done") : t("tour.next")}
            </Button>
          </div>
        </div>
      </FocusScope>
    </div>
  );
}

function FinishCard({ onRestart }: { onRestart: () => void }) {
  const t = useT();
  const store = useStoreApi();
  // A modal dialog that never closes by itself: the tour's own keys decide what Escape and Enter
  // do, and a click beside it ends nothing.
  return (
    <D.Root open onOpenChange={() => undefined}>
      <div data-testid="tour" data-stop={FINISH}>
        <D.Overlay className={cx(styles.blocker, styles.belowTitleBar, styles.finishBackdrop)} />
        <D.Content asChild aria-modal="true" aria-describedby={undefined} onCloseAutoFocus={keep}>
          <div role="dialog" aria-label={t("tour.finish.title")} data-testid="tour-finish" className={styles.finish}>
            <span className={styles.check}>
              <Icons.check size={22} />
            </span>
            <div className={styles.finishTitle}>{t("tour.finish.title")}</div>
            <div className={styles.body}>{t("tour.finish.body")}</div>
            <div className={styles.finishActions}>
              <Button variant="secondary" onClick={onRestart}>
                {t("tour.finish.restart")}
              </Button>
              <Button autoFocus variant="primary" onClick={() => store.getState().endTour()}>
                {t("tour.finish.ok")}
              </Button>
            </div>
          </div>
        </D.Content>
      </div>
    </D.Root>
  );
}
