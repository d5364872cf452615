import { describe, expect, it } from "vitest";
import { cardNeedsPlacing, holesMoved, mergeBoxes, placeCard, scrollOffsetFor, stopBody, TOUR_STOPS, type Box } from "./tour";
import { diskFigures, endpointFor, gbText, hubSources, initialChoice, probeWinner } from "./wizardLogic";
import { GIB } from "../../domain/units";

const SRC = { hub: "https://hub.example", mirror: "https://mirror.example" };

describe("reachability winner", () => {
  // The mirror must lead by more than 250 ms; -1 is unreachable.
  it.each<[string, unknown, string | null]>([
    ["mirror far ahead", [500, 200], "mirror"],
    ["mirror ahead by exactly 250", [450, 200], "official"],
    ["mirror ahead by less than 250", [400, 200], "official"],
    ["mirror slower", [120, 300], "official"],
    ["only the hub answers", [300, -1], "official"],
    ["only the mirror answers", [-1, 900], "mirror"],
    ["neither answers", [-1, -1], null],
    ["malformed answer", { hub: 1 }, null],
    ["short answer", [100], null],
    ["non-number latency counts as failed", [null, 200], "mirror"],
  ])("%s: %j → %s", (_name, answer, want) => {
    expect(probeWinner(answer)).toBe(want);
  });
});

describe("download source choice", () => {
  it.each<[string, ReturnType<typeof initialChoice>]>([
    ["", { choice: "official", custom: "", byHand: false }],
    ["https://mirror.example", { choice: "mirror", custom: "", byHand: true }],
    ["https://mirror.example/", { choice: "mirror", custom: "", byHand: true }],
    ["http://10.0.0.5:8080", { choice: "custom", custom: "http://10.0.0.5:8080", byHand: true }],
  ])("opens on %j as %j", (endpoint, want) => {
    expect(initialChoice(endpoint, SRC)).toEqual(want);
  });

  it.each<[Parameters<typeof endpointFor>[0], string, string]>([
    ["official", "ignored", ""],
    ["mirror", "", "https://mirror.example"],
    ["custom", "  https://my.hub/  ", "https://my.hub/"],
  ])("stores %s as %j", (choice, custom, want) => {
    expect(endpointFor(choice, custom, SRC)).toBe(want);
  });

  it("takes test addresses from the window only when they are web addresses", () => {
    expect(hubSources({ __QB_HUB_SOURCES__: { hub: "http://127.0.0.1:5000/", mirror: "javascript:alert(1)" } })).toEqual({
      hub: "http://127.0.0.1:5000",
      mirror: "https://hf-mirror.com",
    });
    expect(hubSources(undefined).hub).toBe("https://huggingface.co");
  });
});

describe("disk figures", () => {
  it.each<[number, string]>([
    [0, "0.0"],
    [9.94 * GIB, "9.9"],
    [9.96 * GIB, "10.0"],
    [10 * GIB, "10"],
    [931.4 * GIB, "931"],
  ])("%d bytes read %s GB", (bytes, want) => {
    expect(gbText(bytes)).toBe(want);
  });

  it("are shown only for a drive with a size, with the used share", () => {
    expect(diskFigures({ free: 0, total: 0 })).toBeNull();
    expect(diskFigures(null)).toBeNull();
    expect(diskFigures({ free: 25 * GIB, total: 100 * GIB })).toEqual({ free: "25", total: "100", usedPct: 75 });
  });
});

describe("tour geometry", () => {
  const win = { width: 1200, height: 800 };
  const hole: Box = { left: 400, top: 300, width: 200, height: 100 };
  it.each<[Parameters<typeof placeCard>[1], Box, { left: number; top: number }]>([
    ["right", hole, { left: 614, top: 294 }],
    ["left", hole, { left: 86, top: 294 }],
    ["top", hole, { left: 380, top: 136 }],
    ["bottom", hole, { left: 380, top: 414 }],
    // Clamped 12 px inside the window.
    ["left", { left: 100, top: 2, width: 50, height: 50 }, { left: 12, top: 12 }],
    ["bottom", { left: 1100, top: 700, width: 80, height: 60 }, { left: 888, top: 638 }],
    ["right", { left: 1000, top: 100, width: 100, height: 40 }, { left: 888, top: 94 }],
  ])("a %s card beside %j sits at %j", (side, box, want) => {
    expect(placeCard(box, side, 150, win)).toEqual(want);
  });

  it("merges anchors into one hole and replaces holes only on a half-pixel move", () => {
    expect(
      mergeBoxes([
        { left: 10, top: 20, width: 30, height: 10 },
        { left: 0, top: 25, width: 20, height: 40 },
      ]),
    ).toEqual({ left: 0, top: 20, width: 40, height: 45 });
    expect(holesMoved([hole], [{ ...hole, left: 400.4 }])).toBe(false);
    expect(holesMoved([hole], [{ ...hole, height: 100.5 }])).toBe(true);
    expect(holesMoved([], [hole])).toBe(true);
    expect(holesMoved([hole], [hole, hole])).toBe(true);
  });

  it("places the card again only after the hole moved 24 px", () => {
    expect(cardNeedsPlacing(null, hole)).toBe(true);
    expect(cardNeedsPlacing(hole, { ...hole, top: 323 })).toBe(false);
    expect(cardNeedsPlacing(hole, { ...hole, top: 324 })).toBe(true);
    expect(cardNeedsPlacing(hole, { ...hole, width: 176 })).toBe(true);
  });

  it.each<[string, { top: number; height: number }, { top: number; height: number; scrollTop: number }, number]>([
    ["centres one that fits", { top: 900, height: 100 }, { top: 100, height: 600, scrollTop: 0 }, 550],
    ["puts a tall one 16 px below the top", { top: 900, height: 800 }, { top: 100, height: 600, scrollTop: 200 }, 984],
    ["never scrolls above the start", { top: 120, height: 40 }, { top: 100, height: 600, scrollTop: 0 }, 0],
  ])("scrolling %s", (_n, el, area, want) => {
    expect(scrollOffsetFor(el, area)).toBe(want);
  });

  it("has ten stops; only the import stop words itself differently off the desktop", () => {
    expect(TOUR_STOPS.map((s) => s.anchors.join("+"))).toEqual([
      "nav",
      "costPopover+cost",
      "recs",
      "import",
      "cache",
      "composer",
      "api",
      "launch",
      "logs",
      "guide",
    ]);
    expect(TOUR_STOPS.filter((s) => stopBody(s, false) !== stopBody(s, true)).map((s) => s.anchors[0])).toEqual(["import"]);
  });
});
