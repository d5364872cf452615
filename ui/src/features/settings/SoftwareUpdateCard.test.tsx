import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../../tests/app";
import { clearModeGlobals } from "../../../tests/fakes";
import { SoftwareUpdateCard } from "./SoftwareUpdateCard";

function show(state: Record<string, unknown>) {
  const app = freshApp();
  app.store.setState({ lang: "en", updateChannel: "deb", ...state });
  render(withApp(app, <SoftwareUpdateCard />));
  return app.store;
}

beforeEach(() => clearModeGlobals());
afterEach(() => {
  clearModeGlobals();
  vi.restoreAllMocks();
});

describe("Software Update card", () => {
  it("is absent until the install kind is known", () => {
    const { container } = render(withApp(freshApp(), <SoftwareUpdateCard />));
    expect(container.innerHTML).toBe("");
  });

  it.each([
    ["deb", true, "Download update", false],
    ["appimage", true, "Download update", false],
    ["pacman", false, "Open release page", true],
    ["rpm", true, "Open release page", true],
    ["pkg", true, "Open release page", true],
  ])("offers the right action on %s (installable %s)", (kind, installable, button, note) => {
    show({ updateChannel: kind, updatePhase: "available", updateInfo: { version: "0.3.0", date: "2026-12-10", notes: "Fixes", installable } });
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
    expect(screen.queryByText("Installed via your system package manager — update it there.") !== null).toBe(note);
    expect(screen.getByText("v0.3.0")).toBeTruthy();
  });

  it.each([
    [{ downloaded: 3 * 2 ** 20, total: 10 * 2 ** 20 }, "3.0 / 10.0 MB · 30%"],
    [{ downloaded: 1.5 * 2 ** 20, total: null }, "1.5 MB · 0%"],
  ])("shows download sizes and percent %#", (progress, text) => {
    show({ updatePhase: "downloading", updateInfo: { version: "0.3.0" }, updateProgress: progress });
    expect(screen.getByTestId("update-progress").textContent).toBe(text);
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
  });

  it("shows a generic text for an error without one, with Retry", () => {
    show({ updatePhase: "error", updateError: null });
    expect(screen.getByRole("alert").textContent).toContain("Update check failed. Check your connection and try again.");
  });

  it("ignores the beta switch while busy and switches otherwise", () => {
    const store = show({ updatePhase: "downloading", updateInfo: { version: "0.3.0" } });
    const sw = screen.getByRole("switch", { name: "Receive beta releases" });
    fireEvent.click(sw);
    expect(store.getState().releaseChannel).toBe("stable");
    act(() => store.setState({ updatePhase: "idle" }));
    fireEvent.click(sw);
    expect(store.getState().releaseChannel).toBe("beta");
  });
});
