import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { freshPageEachTest } from "../../tests/fakes";

// Each test gets its own module graph, so no screen's code has been fetched before it starts.
async function freshShell() {
  vi.resetModules();
  const [{ freshApp, withApp }, { Shell }] = await Promise.all([import("../../tests/app"), import("./Shell")]);
  const app = freshApp();
  render(withApp(app, <Shell />));
  return app.store;
}

freshPageEachTest();

describe("screens whose code is fetched on their first showing", () => {
  it.each([
    ["running", "console-page"],
    ["chat", "chat-page"],
    ["apps", "apps-page"],
    ["logs", "logs-page"],
    ["settings", "settings-page"],
  ])("shows %s inside the shell once its code has arrived", async (section, testId) => {
    await freshShell();
    await screen.findByTestId("library-page");
    const entry = document.querySelector(`button[data-section="${section}"]`);
    expect(entry).not.toBeNull();
    fireEvent.click(entry!);
    // The shell and the section stay; only the content area waits.
    expect(screen.getByTestId("main").dataset.section).toBe(section);
    expect(screen.getByTestId("sidebar")).toBeTruthy();
    await screen.findByTestId(testId, {}, { timeout: 20_000 });
    expect(screen.queryByTestId("library-page")).toBeNull();
  });

  it("draws the sidebar from the one screen table, each entry with its view", async () => {
    await freshShell();
    const { SCREEN_KEYS, isLazySection } = await import("./screens");
    const shown = [...document.querySelectorAll("nav button[data-section]")].map((b) => b.getAttribute("data-section"));
    expect(shown).toEqual(SCREEN_KEYS);
    // The first screen ships in the main script; every other has code fetched on its first showing.
    expect(SCREEN_KEYS.filter((k) => !isLazySection(k))).toEqual(["library"]);
  });

  it("starts the tour on a screen not fetched yet without skipping its stop", async () => {
    const store = await freshShell();
    await screen.findByTestId("library-page");
    // The Console's cache card, the first stop on a screen other than the Models list.
    store.getState().setTourStop(4);
    await screen.findByTestId("console-page", {}, { timeout: 20_000 });
    await screen.findByTestId("tour-next", {}, { timeout: 20_000 });
    await waitFor(() => expect(document.querySelector('[data-tour="cache"]')).not.toBeNull());
    expect(store.getState().tourStop).toBe(4);
  });
});
