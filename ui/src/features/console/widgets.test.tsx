import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { GaugeRing, StatCard } from "./widgets";

describe("GaugeRing", () => {
  it("draws the application's share over a tint of the total, and names it in the hover centre", () => {
    const { container } = render(
      <GaugeRing testId="g" label="GPU VRAM" unit="GPU 1" pct={90} sub="21.6 / 24.0 GiB" appPct={40} appLabel="App 40%" detail="9.6 GiB · 40%" />,
    );
    const arcs = [...container.querySelectorAll("circle")].map((c) => c.style.stroke);
    expect(arcs).toEqual(["var(--track)", "color-mix(in srgb, var(--warn) 30%, transparent)", "var(--warn)"]);
    expect(screen.getByTestId("g-centre").textContent).toBe("90%App 40%");
    expect(screen.getByTestId("g-detail").textContent).toBe("Quillberg9.6 GiB · 40%");
    expect(screen.getByTestId("g-unit").textContent).toBe("GPU 1");
  });

  it("without a share draws the total alone, and nothing at 0 %", () => {
    const { container, rerender } = render(<GaugeRing testId="g" label="CPU util" pct={12} sub="" />);
    expect([...container.querySelectorAll("circle")].map((c) => c.style.stroke)).toEqual(["var(--track)", "var(--accent)"]);
    expect(screen.queryByTestId("g-detail")).toBeNull();
    rerender(<GaugeRing testId="g" label="CPU util" pct={0} sub="" />);
    expect(container.querySelectorAll("circle")).toHaveLength(1);
  });
});

describe("StatCard", () => {
  it("shows the block at its right", () => {
    render(<StatCard testId="c" label="This launch" value="$0.12" sub="Qwen" aside={<span>Input 1.2K</span>} />);
    expect(screen.getByTestId("c").textContent).toBe("This launch$0.12QwenInput 1.2K");
  });
});
