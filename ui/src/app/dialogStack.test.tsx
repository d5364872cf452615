// Dialogs of one screen opened over another screen's drawer, as the shell stacks them.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { freshPageEachTest } from "../../tests/fakes";
import { freshApp, withApp } from "../../tests/app";
import { LibraryPage } from "../features/models/LibraryPage";
import { ModelDetailDrawer } from "../features/models/ModelDetailDrawer";
import { DeleteDialog } from "../features/library-ops/LibraryOpsDialogs";

freshPageEachTest({ lang: "en" });

describe("a dialog over the model drawer", () => {
  it("gives Escape to a dialog opened over the drawer first, then focus back to the drawer's button", async () => {
    const app = freshApp();
    render(
      withApp(
        app,
        <>
          <LibraryPage />
          <ModelDetailDrawer />
          <DeleteDialog />
        </>,
      ),
    );
    fireEvent.click(screen.getAllByTestId("model-card").find((c) => c.dataset.modelId === "gemma4")!);
    const drawer = screen.getByTestId("detail-drawer");
    expect(drawer.getAttribute("aria-modal")).toBe("true");
    const del = within(drawer).getByRole("button", { name: "Delete" });
    del.focus();
    fireEvent.click(del);
    const dialog = screen.getByTestId("delete-dialog");
    fireEvent.keyDown(document.activeElement ?? document, { key: "Escape" });
    expect(screen.queryByTestId("delete-dialog")).toBeNull();
    expect(dialog.isConnected).toBe(false);
    expect(screen.getByTestId("detail-drawer")).toBe(drawer);
    await waitFor(() => expect(document.activeElement).toBe(del));
    fireEvent.keyDown(del, { key: "Escape" });
    expect(screen.queryByTestId("detail-drawer")).toBeNull();
    act(() => app.store.getState().stop());
  });
});
