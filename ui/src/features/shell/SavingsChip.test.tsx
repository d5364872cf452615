import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../../tests/app";
import { freshPageEachTest } from "../../../tests/fakes";
import { SavingsChip } from "./SavingsChip";
import { DEFAULT_TIMINGS } from "../../timings/timings";

function fresh() {
  const app = freshApp();
  return { app, useStore: app.store, render: (ui: React.ReactElement) => render(withApp(app, ui)) };
}

freshPageEachTest();

describe("savings chip", () => {
  it("shows the total, opens the breakdown and closes on Escape after its animation", async () => {
    const { useStore, render } = fresh();
    useStore.setState({
      lang: "en",
      usage: {
        byModel: { "Qwen3.6-35B-A3B-NVFP4": { in: 14_600_000, out: 3_800_000 }, "Mystery-1B": { in: 10, out: 0 } },
        cursor: null,
        appliedReceiptIds: [],
      },
    });
    vi.useFakeTimers();
    render(<SavingsChip />);
    expect(screen.getByTestId("savings-chip").textContent).toBe("$Saved$9.26");
    fireEvent.click(screen.getByTestId("savings-chip"));
    const dialog = screen.getByRole("dialog", { name: "Cost saved" });
    expect(screen.getAllByTestId("savings-row").map((r) => r.textContent)).toEqual(["QQwen3.6-35B-A3B14.6M3.8M$9.26", "MMystery-1B100—"]);
    expect(dialog.textContent).toContain("vs. reference hosted API input / output cost");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.getByTestId("savings-popover")).toBeTruthy();
    // A click during the closing animation keeps it open.
    fireEvent.click(screen.getByTestId("savings-chip"));
    act(() => void vi.advanceTimersByTime(DEFAULT_TIMINGS.popoverCloseMs));
    expect(screen.getByTestId("savings-popover")).toBeTruthy();
    fireEvent.click(screen.getByTestId("savings-backdrop"));
    act(() => void vi.advanceTimersByTime(DEFAULT_TIMINGS.popoverCloseMs));
    expect(screen.queryByTestId("savings-popover")).toBeNull();
  });

  it("an empty ledger shows $0.00 and the empty text; the tour holds it open without a backdrop", async () => {
    const { useStore, render } = fresh();
    useStore.setState({ lang: "en", usage: { byModel: {}, cursor: null, appliedReceiptIds: [] }, tourForceOpen: "savings" });
    render(<SavingsChip />);
    expect(screen.getByTestId("savings-chip").textContent).toContain("$0.00");
    expect(screen.getByTestId("savings-popover").getAttribute("data-tour")).toBe("costPopover");
    expect(screen.getByText("No usage tracked yet")).toBeTruthy();
    expect(screen.queryByTestId("savings-backdrop")).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByTestId("savings-popover")).toBeTruthy();
  });

  it("opens from the keyboard with focus inside, and Escape closes it and gives focus back to the chip", async () => {
    const { useStore, render } = fresh();
    useStore.setState({ lang: "en", usage: { byModel: {}, cursor: null, appliedReceiptIds: [] } });
    const user = userEvent.setup();
    render(<SavingsChip />);
    const chip = screen.getByTestId("savings-chip");
    await user.tab();
    expect(document.activeElement).toBe(chip);
    await user.keyboard(" ");
    const popover = screen.getByRole("dialog", { name: "Cost saved" });
    expect(chip.getAttribute("aria-expanded")).toBe("true");
    expect(popover.contains(document.activeElement)).toBe(true);
    await user.keyboard("{Escape}");
    // Still there while its closing animation plays, then gone with focus back on the chip.
    expect(popover.className).toContain("closing");
    await waitFor(() => expect(screen.queryByTestId("savings-popover")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(chip));
    expect(chip.getAttribute("aria-expanded")).toBe("false");
    await user.keyboard("{Enter}");
    expect(screen.getByTestId("savings-popover")).toBeTruthy();
  });

  it("held open by the tour it takes neither focus nor Escape", () => {
    const { useStore, render } = fresh();
    useStore.setState({ lang: "en", usage: { byModel: {}, cursor: null, appliedReceiptIds: [] } });
    render(
      <>
        <button type="button">tour card</button>
        <SavingsChip />
      </>,
    );
    const card = screen.getByRole("button", { name: "tour card" });
    card.focus();
    act(() => useStore.setState({ tourForceOpen: "savings" }));
    expect(document.activeElement).toBe(card);
    fireEvent.keyDown(card, { key: "Escape" });
    expect(screen.getByTestId("savings-popover").className).not.toContain("closing");
  });
});
