// The timings object reaches the page: from the window slot to the slices and the components.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../tests/app";
import { clearModeGlobals } from "../../tests/fakes";
import { SavingsChip } from "../features/shell/SavingsChip";
import { createAppDeps } from "./createAppStore";
import { DEFAULT_TIMINGS, TIMINGS_SLOT } from "../timings/timings";

const slot = window as unknown as Record<string, unknown>;

beforeEach(() => {
  localStorage.clear();
  clearModeGlobals();
});
afterEach(() => {
  delete slot[TIMINGS_SLOT];
  vi.useRealTimers();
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
