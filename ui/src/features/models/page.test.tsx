import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { freshPageEachTest } from "../../../tests/fakes";
import { freshApp, withApp } from "../../../tests/app";
import { LibraryPage } from "./LibraryPage";
import { ModelDetailDrawer } from "./ModelDetailDrawer";
import { EngineFailureDialog } from "./ModelDialogs";

freshPageEachTest({ lang: "en" });

describe("LibraryPage", () => {
  it("draws the demo library and opens the drawer from a card, not from its buttons", () => {
    const app = freshApp();
    render(
      withApp(
        app,
        <>
          <LibraryPage />
          <ModelDetailDrawer />
        </>,
      ),
    );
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

  it("the engine failure dialog copies the server log as the Logs page does, and says so", async () => {
    const app = freshApp();
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (s: string) => void written.push(s) } });
    render(withApp(app, <EngineFailureDialog />));
    act(() =>
      app.store.setState({
        serverLogs: [
          { time: "10:11:44", src: "cmd", level: "INFO", text: "qb serve --model /m" },
          { time: "10:11:50", src: "stderr", level: "ERROR", text: "CUDA out of memory", count: 3 },
        ],
        oomAlert: { modelId: "m", modelName: "M", detail: "CUDA out of memory" },
      }),
    );
    fireEvent.click(screen.getByTestId("oom-copy-log"));
    await waitFor(() => expect(app.store.getState().toast).toBe("Copied to clipboard"));
    expect(written).toEqual(["[10:11:44] cmd/INFO  qb serve --model /m\n[10:11:50] stderr/ERROR  CUDA out of memory  (×3)"]);
    // The dialog stays open.
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    act(() => app.store.getState().stop());
  });

  it("takes keyboard focus into the drawer, keeps Tab inside it and gives focus back on close", async () => {
    const app = freshApp();
    render(
      withApp(
        app,
        <>
          <LibraryPage />
          <ModelDetailDrawer />
        </>,
      ),
    );
    const card = within(screen.getAllByTestId("model-card").find((c) => c.dataset.modelId === "qwen36")!).getByTestId("card-open");
    card.focus();
    fireEvent.click(card);
    const drawer = screen.getByTestId("detail-drawer");
    expect(document.activeElement).toBe(drawer);
    const buttons = within(drawer)
      .getAllByRole("button")
      .filter((b) => !(b as HTMLButtonElement).disabled);
    const [first, last] = [buttons[0], buttons[buttons.length - 1]];
    last.focus();
    fireEvent.keyDown(last, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByTestId("detail-drawer")).toBeNull();
    // The primitive hands focus back once the drawer has gone, a task later.
    await waitFor(() => expect(document.activeElement).toBe(card));
    act(() => app.store.getState().stop());
  });

  it("closes the drawer on a click on its backdrop, not on one inside it", () => {
    const app = freshApp();
    render(
      withApp(
        app,
        <>
          <LibraryPage />
          <ModelDetailDrawer />
        </>,
      ),
    );
    fireEvent.click(screen.getAllByTestId("model-card")[0]);
    fireEvent.click(within(screen.getByTestId("detail-drawer")).getByTestId("detail-overview"));
    expect(screen.getByTestId("detail-drawer")).toBeTruthy();
    fireEvent.click(screen.getByTestId("drawer-backdrop"));
    expect(screen.queryByTestId("detail-drawer")).toBeNull();
    act(() => app.store.getState().stop());
  });
});

describe("cards for the keyboard and a screen reader", () => {
  const page = () => {
    const app = freshApp();
    render(
      withApp(
        app,
        <>
          <LibraryPage />
          <ModelDetailDrawer />
        </>,
      ),
    );
    return app;
  };

  it("puts no control inside another: a card is no button, its name opens it, its actions stand beside", () => {
    const app = page();
    const controls = [...document.querySelectorAll('button, [role="button"], a[href], [tabindex]:not([tabindex="-1"])')];
    const nested = controls.filter((c) => controls.some((o) => o !== c && o.contains(c)));
    expect(nested.map((c) => c.outerHTML.slice(0, 80))).toEqual([]);
    for (const testId of ["model-card", "rec-card"]) {
      const card = screen.getAllByTestId(testId)[0]!;
      expect(card.getAttribute("role")).toBeNull();
      expect(card.tabIndex).toBe(-1);
    }
    act(() => app.store.getState().stop());
  });

  it.each(["model-card", "rec-card"])("the name of a %s is a button named by the model that opens its details", (testId) => {
    const app = page();
    const card = screen.getAllByTestId(testId)[0]!;
    const open = within(card).getByTestId("card-open");
    expect(open.tagName).toBe("BUTTON");
    const name = open.textContent ?? "";
    expect(name).not.toBe("");
    expect(within(card).getByRole("button", { name })).toBe(open);
    fireEvent.click(open);
    expect(screen.getByTestId("detail-drawer").dataset.modelId).toBe(card.dataset.modelId);
    act(() => app.store.getState().stop());
  });
});
