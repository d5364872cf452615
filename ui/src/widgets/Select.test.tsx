import { describe, expect, it } from "vitest";
import { moveActive, placeList, typeahead, type Box, type SelectOption } from "./Select";

const box = (left: number, top: number, width: number, height: number): Box => ({ left, top, right: left + width, bottom: top + height });
const WINDOW: Box = { left: 0, top: 0, right: 1280, bottom: 800 };

describe("placeList", () => {
  // Button boxes are 200 × 34; the list is 300 × 120 unless said otherwise.
  it.each([
    ["fits under the button: left-aligned", box(100, 100, 200, 34), { width: 300, height: 120 }, WINDOW, "left", 0],
    // The GPU picker at the right of the Settings row: x 1008-1308 would leave the window.
    ["would pass the right edge: ends under the button's right edge", box(1008, 300, 200, 34), { width: 300, height: 120 }, WINDOW, "right", 0],
    [
      "fits neither way: pushed in from the left edge",
      box(40, 100, 60, 34),
      { width: 300, height: 120 },
      { left: 0, top: 0, right: 320, bottom: 800 },
      "shift",
      -32,
    ],
    [
      "a clipping ancestor narrows the room like the window does",
      box(900, 100, 200, 34),
      { width: 300, height: 120 },
      { left: 230, top: 40, right: 1150, bottom: 800 },
      "right",
      0,
    ],
  ])("%s", (_what, button, list, bounds, align, shift) => {
    const p = placeList(button, list, bounds, "down", 280);
    expect(p.align).toBe(align);
    expect(p.shift).toBe(shift);
  });

  it("keeps a list wider than the room within it", () => {
    const p = placeList(box(40, 100, 60, 34), { width: 500, height: 100 }, { left: 0, top: 0, right: 320, bottom: 800 }, "down", 280);
    expect(p.maxWidth).toBe(304);
    expect(p.align).toBe("shift");
  });

  // Button 34 px high at `top`; rows: what, top, asked direction, list height, window height, up, max height.
  it.each([
    ["room below: opens down as asked", 100, "down", 200, 800, false, 280],
    ["near the bottom with more room above: flips up", 700, "down", 200, 800, true, 280],
    ["asked up near the top: flips down", 30, "up", 200, 800, false, 280],
    ["asked up with room: opens up", 500, "up", 200, 800, true, 280],
    // Neither side holds it: the larger side, the height cut to that side's room (it scrolls).
    ["short room both ways: the larger side, cut to fit", 200, "down", 250, 400, true, 188],
    ["a short list near the bottom still fits below", 700, "down", 40, 800, false, 54],
  ] as const)("%s", (_what, top, direction, height, vh, up, maxHeight) => {
    const p = placeList(box(100, top, 200, 34), { width: 300, height }, { left: 0, top: 0, right: 1280, bottom: vh }, direction, 280);
    expect(p.up).toBe(up);
    expect(p.maxHeight).toBe(maxHeight);
  });
});

// Rows 1 and 4 are disabled: a key never lands on them.
const ROWS: SelectOption[] = ["Alpha", "Bravo", "Beta", "Charlie", "Blue", "Delta"].map((label, i) => ({ value: label, label, disabled: i === 1 || i === 4 }));

describe("moveActive", () => {
  it.each([
    ["down steps over a disabled row", 0, "ArrowDown", 2],
    ["down stops at the last row", 5, "ArrowDown", 5],
    ["up steps over a disabled row", 2, "ArrowUp", 0],
    ["up stops at the first row", 0, "ArrowUp", 0],
    ["down from no active row: the first", -1, "ArrowDown", 0],
    ["up from no active row: the last", -1, "ArrowUp", 5],
    ["Home", 3, "Home", 0],
    ["End", 0, "End", 5],
    ["another key moves nothing", 2, "x", null],
  ] as const)("%s", (_what, from, key, want) => {
    expect(moveActive(ROWS, from, key)).toBe(want);
  });

  it("finds no row in a list of disabled rows only, nor in an empty one", () => {
    const off = ROWS.map((o) => ({ ...o, disabled: true }));
    for (const key of ["ArrowDown", "ArrowUp", "Home", "End"]) {
      expect(moveActive(off, -1, key)).toBeNull();
      expect(moveActive([], -1, key)).toBeNull();
    }
  });

  it("ends at the last enabled row when the last rows are disabled", () => {
    const rows = ROWS.map((o, i) => ({ ...o, disabled: i >= 4 }));
    expect(moveActive(rows, -1, "End")).toBe(3);
    expect(moveActive(rows, 3, "ArrowDown")).toBe(3);
  });
});

describe("typeahead", () => {
  it.each([
    ["a letter: the next row starting with it, disabled ones skipped", 0, "b", 2],
    ["case does not matter", 0, "C", 3],
    ["the same letter again steps on, wrapping round", 2, "b", 2],
    ["from the last row it wraps to the first", 5, "a", 0],
    ["a repeated letter is still that letter", 0, "bb", 2],
    ["a longer search may stay on the active row", 2, "be", 2],
    ["a longer search finds the row it spells", 0, "de", 5],
    ["nothing starts with it", 0, "z", null],
    ["only a disabled row starts with it", 0, "bl", null],
    ["nothing typed", 0, "", null],
  ] as const)("%s", (_what, active, typed, want) => {
    expect(typeahead(ROWS, active, typed)).toBe(want);
  });
});
