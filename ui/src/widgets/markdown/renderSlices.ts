// Rendering a long reply in slices, so no display frame freezes: a reply shows a range of its
// finished blocks and grows it by what the frame's budget allows. The budget is one per message
// list, shared by its replies, and learns what a character costs from the slices it measured.
import { createContext } from "react";
import { flushSync } from "react-dom";

/** Milliseconds of rendering per display frame, leaving the rest of the frame to layout and paint. */
export const FRAME_BUDGET_MS = 24;
/**
 * A first guess of the cost per character, until slices are measured: a cautious one, as the
 * first blocks of a kind (code, math, tables) also pay for their parsers' first runs.
 */
export const INITIAL_MS_PER_CHAR = 0.2;
/** Slices smaller than a short block say more about fixed costs than about characters. */
export const MIN_SAMPLE_CHARS = 60;
/**
 * How long after a stream's last render its reply's waiting blocks are left to its next one:
 * longer than the time between two hand-overs, so they fill in with it instead of in frames of
 * their own (each frame that changes the reply lays out and paints its visible part again).
 */
export const LIVE_HOLD_MS = 100;

/** Rendered finished blocks: `[from, to)`; the live tail shows only once `to` reaches the end. */
export interface Shown {
  from: number;
  to: number;
}

/**
 * Grows the shown range within `maxChars`: first down the blocks appended since (a stream's new
 * text, where the reader is), then up from the first shown one (an opened reply fills upwards
 * from its end, which is what the reader sees). With `atLeastOne`, one block is taken even over
 * the budget, so a reply always moves on.
 */
export function growShown(lengths: readonly number[], shown: Shown, maxChars: number, atLeastOne: boolean): Shown & { chars: number } {
  let { from, to } = shown;
  let chars = 0;
  const fits = (len: number) => chars + len <= maxChars || (atLeastOne && chars === 0 && from === shown.from && to === shown.to);
  while (to < lengths.length && fits(lengths[to]!)) chars += lengths[to++]!;
  if (to === lengths.length) while (from > 0 && fits(lengths[from - 1]!)) chars += lengths[--from]!;
  return { from, to, chars };
}

/** The cost per character after a slice of `chars` took `ms`; half the old guess, half the new. */
export function nextRate(rate: number, chars: number, ms: number): number {
  if (chars < MIN_SAMPLE_CHARS || !(ms >= 0)) return rate;
  const sample = Math.min(1, Math.max(1e-4, ms / chars));
  return rate / 2 + sample / 2;
}

/**
 * A reply waiting for a later frame: `run` shows up to `maxChars` more (at least one block when
 * `first`) and answers how many it took and whether more is left.
 */
export interface SliceJob {
  run(maxChars: number, first: boolean): { took: number; more: boolean };
  /** Where the reply is on the page: the lower ones go first, the reader is at the bottom. */
  el: Element | null;
}

export interface RenderBudget {
  /** Characters the current frame may still render. */
  charsLeft(): number;
  /** A render outside the budget's own frames took `chars` now; `committed` closes it. */
  began(chars: number): void;
  /** A streamed reply rendered its next text now: its next render fills in what waits. */
  live(): void;
  committed(): void;
  /** Runs `job` in the next frame (and the ones after, while it takes nothing); answers a cancel. */
  later(job: SliceJob): () => void;
}

const below = (a: SliceJob, b: SliceJob): number => {
  if (!a.el || !b.el || a.el === b.el) return 0;
  return a.el.compareDocumentPosition(b.el) & Node.DOCUMENT_POSITION_PRECEDING ? -1 : 1;
};

export function createRenderBudget(
  frameMs = FRAME_BUDGET_MS,
  raf: (cb: () => void) => unknown = (cb) => requestAnimationFrame(cb),
  now: () => number = () => performance.now(),
): RenderBudget {
  let rate = INITIAL_MS_PER_CHAR;
  let spentMs = 0;
  let ticking = false;
  let open: { start: number; chars: number } | null = null;
  // Whether a render of the page's own (a stream's next text) took from the budget since the
  // last frame: it has grown the replies then, and another commit would lay the frame out twice.
  let grown = false;
  let liveAt = -Infinity;
  const jobs = new Set<SliceJob>();

  const frame = () => {
    ticking = false;
    spentMs = 0;
    if (jobs.size === 0) return;
    if (grown || now() - liveAt < LIVE_HOLD_MS) {
      grown = false;
      tick();
      return;
    }
    const list = [...jobs].sort(below);
    jobs.clear();
    const t0 = now();
    let chars = 0;
    let first = true;
    // One synchronous commit for every reply's slice, measured whole, before this frame paints.
    flushSync(() => {
      for (const job of list) {
        const { took, more } = job.run(Math.max(0, (frameMs - chars * rate) / rate), first);
        // A reply that took something asks again after its commit; one that could not waits on.
        if (took === 0 && more) jobs.add(job);
        chars += took;
        first &&= took === 0;
      }
    });
    const ms = now() - t0;
    rate = nextRate(rate, chars, ms);
    spentMs = ms;
    tick();
  };
  const tick = () => {
    if (ticking) return;
    ticking = true;
    raf(frame);
  };

  return {
    charsLeft: () => Math.max(0, (frameMs - spentMs) / rate),
    began(chars) {
      open = open ? { start: open.start, chars: open.chars + chars } : { start: now(), chars };
      spentMs += chars * rate;
      grown = true;
      tick();
    },
    live() {
      liveAt = now();
    },
    committed() {
      if (!open) return;
      const ms = now() - open.start;
      rate = nextRate(rate, open.chars, ms);
      spentMs = Math.max(spentMs, ms);
      open = null;
    },
    later(job) {
      jobs.add(job);
      tick();
      return () => jobs.delete(job);
    },
  };
}

/** The message list's budget; a reply outside one makes its own. */
export const RenderBudgetContext = createContext<RenderBudget | null>(null);
