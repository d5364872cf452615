// The guided tour's stops and its geometry, free of React. Stops are 0-9; FINISH (in the domain,
// since other screens read it) is the card that ends the tour.
import type { TextId } from "../../i18n/translate";

export const CARD_WIDTH = 300;
export const CARD_GAP = 14;
export const EDGE_MARGIN = 12;
export const HOLE_RADIUS = 12;
/** A hole box is replaced only when it moved at least this far. */
export const HOLE_EPSILON = 0.5;
/** The card is placed again only when the first hole moved at least this far. */
export const CARD_REPLACE_PX = 24;
/** When an anchor is taller than its scroll area, its top goes this far below the area's top. */
export const SCROLL_TOP_GAP = 16;

export type Side = "right" | "left" | "top" | "bottom";

export interface TourStop {
  anchors: string[];
  section: string;
  where: TextId;
  title: TextId;
  body: TextId;
  /** Body outside the desktop run mode, where it differs. */
  bodyWeb?: TextId;
  side: Side;
  pad: number;
  /** The popover held open while the stop shows. */
  forceOpen?: "savings";
  /** All anchors under one hole. */
  oneHole?: boolean;
  /** The navigation stays under the dimming layer. */
  dimNav?: boolean;
}

export const TOUR_STOPS: readonly TourStop[] = [
  { anchors: ["nav"], section: "library", where: "tour.where.sidebar", title: "tour.nav.title", body: "tour.nav.body", side: "right", pad: 8 },
  {
    anchors: ["costPopover", "cost"],
    section: "library",
    where: "tour.where.titlebar",
    title: "tour.cost.title",
    body: "tour.cost.body",
    side: "left",
    pad: 6,
    forceOpen: "savings",
    oneHole: true,
    dimNav: true,
  },
  { anchors: ["recs"], section: "library", where: "nav.library", title: "tour.download.title", body: "tour.download.body", side: "bottom", pad: 8 },
  {
    anchors: ["import"],
    section: "library",
    where: "nav.library",
    title: "tour.import.title",
    body: "tour.import.body",
    bodyWeb: "tour.import.bodyWeb",
    side: "top",
    pad: 8,
  },
  { anchors: ["cache"], section: "running", where: "nav.running", title: "tour.cache.title", body: "tour.cache.body", side: "left", pad: 6 },
  { anchors: ["composer"], section: "chat", where: "nav.chat", title: "tour.chat.title", body: "tour.chat.body", side: "top", pad: 6 },
  { anchors: ["api"], section: "apps", where: "nav.apps", title: "tour.api.title", body: "tour.api.body", side: "bottom", pad: 6 },
  { anchors: ["launch"], section: "apps", where: "nav.apps", title: "tour.launch.title", body: "tour.launch.body", side: "right", pad: 8 },
  { anchors: ["logs"], section: "logs", where: "nav.logs", title: "tour.logs.title", body: "tour.logs.body", side: "bottom", pad: 8 },
  { anchors: ["guide"], section: "settings", where: "nav.settings", title: "tour.settings.title", body: "tour.settings.body", side: "bottom", pad: 6 },
];

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const grow = (b: Box, pad: number): Box => ({ left: b.left - pad, top: b.top - pad, width: b.width + 2 * pad, height: b.height + 2 * pad });

export function mergeBoxes(boxes: readonly Box[]): Box {
  const left = Math.min(...boxes.map((b) => b.left));
  const top = Math.min(...boxes.map((b) => b.top));
  const right = Math.max(...boxes.map((b) => b.left + b.width));
  const bottom = Math.max(...boxes.map((b) => b.top + b.height));
  return { left, top, width: right - left, height: bottom - top };
}

const far = (a: Box, b: Box, d: number) =>
  Math.abs(a.left - b.left) >= d || Math.abs(a.top - b.top) >= d || Math.abs(a.width - b.width) >= d || Math.abs(a.height - b.height) >= d;

/** Whether the new holes differ from the shown ones enough to replace them. */
export function holesMoved(prev: readonly Box[], next: readonly Box[]): boolean {
  return prev.length !== next.length || next.some((b, i) => far(prev[i], b, HOLE_EPSILON));
}

/** Whether the card must be placed again: never placed, or the first hole moved 24 px or more. */
export function cardNeedsPlacing(lastHole: Box | null, hole: Box): boolean {
  return lastHole === null || far(lastHole, hole, CARD_REPLACE_PX);
}

/** The card's corner beside the hole, kept 12 px inside the window. */
export function placeCard(hole: Box, side: Side, cardHeight: number, win: { width: number; height: number }): { left: number; top: number } {
  let left: number;
  let top: number;
  switch (side) {
    case "right":
      left = hole.left + hole.width + CARD_GAP;
      top = hole.top - 6;
      break;
    case "left":
      left = hole.left - CARD_WIDTH - CARD_GAP;
      top = hole.top - 6;
      break;
    case "top":
      left = hole.left - 20;
      top = hole.top - cardHeight - CARD_GAP;
      break;
    default:
      left = hole.left - 20;
      top = hole.top + hole.height + CARD_GAP;
  }
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));
  return {
    left: clamp(left, EDGE_MARGIN, win.width - CARD_WIDTH - EDGE_MARGIN),
    top: clamp(top, EDGE_MARGIN, win.height - cardHeight - EDGE_MARGIN),
  };
}

/**
 * The scroll offset that brings an element into its scroll area: centred when it fits, else its
 * top 16 px below the area's top. Offsets are the element's and area's tops on screen.
 */
export function scrollOffsetFor(el: { top: number; height: number }, area: { top: number; height: number; scrollTop: number }): number {
  const within = el.top - area.top + area.scrollTop;
  const want = el.height <= area.height ? within - (area.height - el.height) / 2 : within - SCROLL_TOP_GAP;
  return Math.max(0, want);
}

/** The body text of a stop in a run mode. */
export const stopBody = (stop: TourStop, desktop: boolean): TextId => (!desktop && stop.bodyWeb ? stop.bodyWeb : stop.body);
