import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { markerTipPos, RangeSlider, sliderFill, stepIndex } from "./RangeSlider";

const base = { label: "KV", unit: "tokens", testId: "s", format: (v: number) => String(v), step: 1 };

describe("RangeSlider", () => {
  it.each([
    [0, "top-start"],
    [25, "top-start"],
    [25.1, "top"],
    [74.9, "top"],
    [75, "top-end"],
    [100, "top-end"],
  ])("a marker at %s%% places its tip %s", (p, want) => expect(markerTipPos(p)).toBe(want));
  it.each([
    [[1024, 2048, 4096], 2048, 1],
    [[1024, 2048, 4096], 3000, 2],
    [[1024, 2048, 4096], 9999, 0],
    [[1024, 2048], 1, 0],
  ])("steps %j put %i at index %i", (steps, v, want) => expect(stepIndex(steps, v)).toBe(want));
  it("keeps the thumb inside the track at both ends", () => {
    expect(sliderFill(0)).toBe("calc(7px + (100% - 14px) * 0)");
    expect(sliderFill(2)).toBe("calc(7px + (100% - 14px) * 1)");
  });

  it("moves through steps by index and marks the steps up to the current one", () => {
    const onChange = vi.fn();
    const { container } = render(
      <RangeSlider {...base} value={2048} min={0} max={0} steps={[1024, 2048, 4096, 8192]} ticks={["1K", "2K", "4K", "8K"]} onChange={onChange} />,
    );
    const input = screen.getByTestId("s-input") as HTMLInputElement;
    expect([input.min, input.max, input.value]).toEqual(["0", "3", "1"]);
    fireEvent.change(input, { target: { value: "3" } });
    expect(onChange).toHaveBeenLastCalledWith(8192);
    const marks = [...container.querySelectorAll("span[aria-hidden='true']")].filter((m) => m.getAttribute("style")?.includes("left"));
    expect(marks).toHaveLength(4);
    expect(screen.getByText("2K").className).not.toBe(screen.getByText("4K").className);
  });

  it("clamps a plain range, and its marker shows only within the range and sets its value", () => {
    const onChange = vi.fn();
    const { rerender } = render(<RangeSlider {...base} value={200} min={0} max={100} marker={{ at: 50, tip: "half" }} onChange={onChange} />);
    expect(screen.getByTestId("s-value").textContent).toBe("100 tokens");
    fireEvent.click(screen.getByTestId("s-marker"));
    expect(onChange).toHaveBeenLastCalledWith(50);
    rerender(<RangeSlider {...base} value={20} min={0} max={100} marker={{ at: 120, tip: "far" }} onChange={onChange} />);
    expect(screen.queryByTestId("s-marker")).toBeNull();
    rerender(<RangeSlider {...base} value={20} min={0} max={100} marker={{ at: 100, tip: "end" }} onChange={onChange} />);
    expect(screen.getByTestId("s-marker")).toBeTruthy();
  });

  it("is inert when disabled", () => {
    render(<RangeSlider {...base} value={3} min={0} max={10} disabled marker={{ at: 5, tip: "m" }} onChange={() => {}} />);
    expect((screen.getByTestId("s-input") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByTestId("s-marker") as HTMLButtonElement).disabled).toBe(true);
  });
});
