import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { clearModeGlobals } from "../../../tests/fakes";
import { freshApp, withApp } from "../../../tests/app";
import { LibraryPage } from "./LibraryPage";
import { ModelDetailDrawer } from "./ModelDetailDrawer";

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("qds-lang", "en");
  clearModeGlobals();
});

describe("LibraryPage", () => {
  it("draws the demo library and opens the drawer from a card, not from its buttons", () => {
    const app = freshApp();
    render(withApp(app, <><LibraryPage /><ModelDetailDrawer /></>));
    expect(screen.getByTestId("library-summary").textContent).toBe("3 local models · 1 running · 1 downloading · 314.6 GiB used");
    const gemma = screen.getAllByTestId("model-card").find((c) => c.dataset.modelId === "gemma4")!;
    fireEvent.click(within(gemma).getByRole("button", { name: "Start" }));
    expect(app.store.getState().detailId).toBeNull();
    expect(app.store.getState().models.find((m) => m.id === "gemma4")?.status).toBe("loading");
    fireEvent.click(gemma);
    expect(screen.getByTestId("detail-drawer").dataset.modelId).toBe("gemma4");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByTestId("detail-drawer")).toBeNull();
    act(() => app.store.getState().stop());
  });
});
