import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../tests/app";
import { clearModeGlobals } from "../../tests/fakes";
import { SavingsChip } from "../features/engine/SavingsChip";
import { createAppDeps } from "../app/createAppStore";
import { DEFAULT_TIMINGS, resolveTimings, TIMINGS_SLOT } from "./timings";

const slot = window as unknown as Record<string, unknown>;

beforeEach(() => {
  localStorage.clear();
  clearModeGlobals();
});
afterEach(() => {
  delete slot[TIMINGS_SLOT];
  vi.useRealTimers();
});

describe("resolveTimings", () => {
  it.each<[string, unknown, Partial<Record<string, number>>]>([
    ["nothing", undefined, {}],
    ["null", null, {}],
    ["a number", 5, {}],
    ["a string", "toastMs=1", {}],
    ["an array", [1, 2], {}],
    ["a known key", { toastMs: 50 }, { toastMs: 50 }],
    ["zero", { healthPeriodMs: 0 }, { healthPeriodMs: 0 }],
    ["an unknown key", { toastMS: 50, bogusMs: 1 }, {}],
    ["a negative", { toastMs: -1 }, {}],
    ["NaN and infinity", { toastMs: Number.NaN, tickMs: Number.POSITIVE_INFINITY }, {}],
    ["a numeric string", { toastMs: "50" }, {}],
    ["an inherited key", Object.create({ toastMs: 50 }), {}],
    ["good and bad together", { toastMs: 50, tickMs: "x", cachePeriodMs: 200 }, { toastMs: 50, cachePeriodMs: 200 }],
  ])("%s", (_name, override, changed) => {
    const got = resolveTimings(override);
    expect(got).toEqual({ ...DEFAULT_TIMINGS, ...changed });
    expect(Object.keys(got).sort()).toEqual(Object.keys(DEFAULT_TIMINGS).sort());
  });

  it("never changes the defaults", () => {
    resolveTimings({ toastMs: 1 });
    expect(DEFAULT_TIMINGS.toastMs).toBe(2200);
    expect(Object.isFrozen(DEFAULT_TIMINGS)).toBe(true);
  });
});

describe("the page's timings", () => {
  it("come from the window slot, and a caller's own override wins over it", () => {
    expect(createAppDeps().timings).toEqual(DEFAULT_TIMINGS);
    slot[TIMINGS_SLOT] = { toastMs: 40, tickMs: 30, nope: 1 };
    expect(createAppDeps().timings).toEqual({ ...DEFAULT_TIMINGS, toastMs: 40, tickMs: 30 });
    expect(createAppDeps({ timings: { toastMs: 10 } }).timings).toEqual({ ...DEFAULT_TIMINGS, toastMs: 10, tickMs: 30 });
  });

  it("reach the slices: a shortened toast hides on time", () => {
    vi.useFakeTimers();
    const { store } = freshApp({ timings: { toastMs: 100 } });
    store.getState().showToast("hello");
    vi.advanceTimersByTime(99);
    expect(store.getState().toast).toBe("hello");
    vi.advanceTimersByTime(1);
    expect(store.getState().toast).toBeNull();
  });

  it("reach the components through the app's provider", () => {
    vi.useFakeTimers();
    const app = freshApp({ timings: { popoverCloseMs: 5 } });
    app.store.setState({ lang: "en" });
    render(withApp(app, <SavingsChip />));
    fireEvent.click(screen.getByTestId("savings-chip"));
    fireEvent.click(screen.getByTestId("savings-backdrop"));
    act(() => void vi.advanceTimersByTime(4));
    expect(screen.getByTestId("savings-popover")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByTestId("savings-popover")).toBeNull();
  });
});
