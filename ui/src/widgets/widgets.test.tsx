import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Button } from "./Button";
import { ProgressBar, clampPct } from "./ProgressBar";
import { SegmentedControl, activeIndex } from "./SegmentedControl";
import { Select, selectLabel, TYPEAHEAD_MS } from "./Select";
import { tabTarget } from "./tabKeys";
import { Toggle } from "./Toggle";
import { UsageBar } from "./HoverPopover";

describe("ProgressBar", () => {
  it.each([
    [140, 100],
    [-5, 0],
    [NaN, 0],
    [Infinity, 0],
    [undefined, 0],
    [42.5, 42.5],
  ])("%s → %s%%", (pct, want) => {
    expect(clampPct(pct)).toBe(want);
    const { unmount } = render(<ProgressBar pct={pct as number} />);
    expect(screen.getByTestId("progress-fill").style.width).toBe(`${want}%`);
    unmount();
  });

  it("draws two running bars when indeterminate", () => {
    const { container } = render(<ProgressBar indeterminate />);
    expect(container.querySelectorAll('[data-testid="progress-running"]')).toHaveLength(2);
  });
});

describe("UsageBar", () => {
  // Shares are drawn in half-percent steps as a clip: a poll's small change then draws nothing,
  // and a larger one a single repaint.
  it.each([
    [38.24, 10, "inset(0 62% 0 0 round 999px)", "inset(0 90% 0 0 round 999px)"],
    [38.26, 50, "inset(0 61.5% 0 0 round 999px)", "inset(0 61.5% 0 0 round 999px)"],
    [140, null, "inset(0 0% 0 0 round 999px)", null],
    [NaN, 5, "inset(0 100% 0 0 round 999px)", null],
    [-5, 0, "inset(0 100% 0 0 round 999px)", null],
  ])("used %s%%, the application's %s%%", (used, app, usedClip, appClip) => {
    const { container, unmount } = render(<UsageBar usedPct={used} appPct={app} />);
    const [u, a] = [...container.querySelectorAll("span")] as HTMLElement[];
    expect([u.style.clipPath, a?.style.clipPath ?? null]).toEqual([usedClip, appClip]);
    // A width would lay the bar out again at each change.
    for (const el of [u, a].filter(Boolean)) expect(el.style.width).toBe("");
    unmount();
  });
});

describe("SegmentedControl", () => {
  const items = [
    { key: "a", label: "A" },
    { key: "b", label: "B", count: 3 },
  ];
  it("puts the indicator under the first item for an unknown key", () => {
    expect(activeIndex(items, "zzz")).toBe(0);
    render(<SegmentedControl items={items} active="zzz" onPick={() => {}} />);
    const ind = screen.getByTestId("segmented-indicator");
    expect(ind.dataset.index).toBe("0");
    expect(ind.style.transform).toBe("translateX(0px)");
  });
  it("moves the indicator by the item width and reports picks", () => {
    const onPick = vi.fn();
    render(<SegmentedControl items={items} active="b" onPick={onPick} itemWidth={80} />);
    expect(screen.getByTestId("segmented-indicator").style.transform).toBe("translateX(80px)");
    fireEvent.click(screen.getByText("A"));
    expect(onPick).toHaveBeenCalledWith("a");
  });
});

describe("tab rows from the keyboard", () => {
  it.each([
    ["right steps on", "ArrowRight", 0, "horizontal", 1],
    ["right wraps round at the end", "ArrowRight", 2, "horizontal", 0],
    ["left wraps round at the start", "ArrowLeft", 0, "horizontal", 2],
    ["Home", "Home", 2, "horizontal", 0],
    ["End", "End", 0, "horizontal", 2],
    ["down in a horizontal row moves nothing", "ArrowDown", 0, "horizontal", null],
    ["down in a vertical row steps on", "ArrowDown", 1, "vertical", 2],
    ["up in a vertical row steps back", "ArrowUp", 1, "vertical", 0],
    ["right in a vertical row moves nothing", "ArrowRight", 1, "vertical", null],
  ] as const)("%s", (_what, key, at, orientation, want) => {
    expect(tabTarget(key, at, 3, orientation)).toBe(want);
  });

  it("is one Tab stop; an arrow focuses and selects the next tab, which controls the panel", () => {
    const items = [
      { key: "a", label: "A" },
      { key: "b", label: "B" },
      { key: "c", label: "C" },
    ];
    const Row = () => {
      const [active, setActive] = useState("b");
      return <SegmentedControl items={items} active={active} onPick={setActive} panelId="p" ariaLabel="Filter" />;
    };
    render(<Row />);
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => t.tabIndex)).toEqual([-1, 0, -1]);
    expect(tabs.every((t) => t.getAttribute("aria-controls") === "p")).toBe(true);
    tabs[1]!.focus();
    fireEvent.keyDown(tabs[1]!, { key: "ArrowRight" });
    expect(document.activeElement).toBe(tabs[2]);
    expect(tabs.map((t) => t.getAttribute("aria-selected"))).toEqual(["false", "false", "true"]);
    expect(tabs.map((t) => t.tabIndex)).toEqual([-1, -1, 0]);
    fireEvent.keyDown(tabs[2]!, { key: "Home" });
    expect(document.activeElement).toBe(tabs[0]);
    expect(tabs[0]!.getAttribute("aria-selected")).toBe("true");
  });
});

describe("Button", () => {
  it("stays clickable when busy without disabled, and shows a spinner", () => {
    const onClick = vi.fn();
    render(
      <Button busy onClick={onClick}>
        Go
      </Button>,
    );
    const b = screen.getByRole("button");
    fireEvent.click(b);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(b.querySelector("svg.spin")).not.toBeNull();
    // The busy look replaces the variant's, hover included.
    expect(b.classList.contains("secondary")).toBe(false);
    expect(getComputedStyle(b).cursor).toBe("wait");
  });
  it("drops the hover class when disabled and keeps a caller's class after it", () => {
    const { rerender } = render(
      <Button variant="primary" className="x">
        Go
      </Button>,
    );
    expect(screen.getByRole("button").className).toMatch(/ primary x$/);
    rerender(
      <Button variant="primary" className="x" disabled>
        Go
      </Button>,
    );
    const b = screen.getByRole("button");
    // Hover rules apply only to enabled buttons; the caller's class stays last.
    expect(b.className).toMatch(/ x$/);
    expect(getComputedStyle(b).color).toBe("var(--text-4)");
  });
});

describe("Select", () => {
  const options = ["plain", { value: "b", label: "Bravo", meta: "note" }, { value: "c", label: "Charlie", disabled: true }];

  it("shows the selected label, else the placeholder, else the raw value", () => {
    expect(selectLabel(options, "b")).toBe("Bravo");
    expect(selectLabel(options, "plain")).toBe("plain");
    expect(selectLabel(options, "zz", "Pick one")).toBe("Pick one");
    expect(selectLabel(options, "zz")).toBe("zz");
  });

  it("opens a list box, ignores disabled rows, picks and closes; an outside press closes it", () => {
    const onChange = vi.fn();
    render(
      <div>
        <span data-testid="outside">x</span>
        <Select testId="s" value="b" options={options} onChange={onChange} />
      </div>,
    );
    const button = screen.getByTestId("s-button");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(button);
    const rows = screen.getAllByRole("option");
    expect(rows.map((r) => r.getAttribute("aria-selected"))).toEqual(["false", "true", "false"]);
    fireEvent.click(rows[2]!);
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.click(rows[0]!);
    expect(onChange).toHaveBeenCalledWith("plain");
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByTestId("outside"));
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  const GEARS = [
    { value: "off", label: "Off" },
    { value: "low", label: "Low" },
    { value: "mid", label: "Medium", disabled: true },
    { value: "high", label: "High" },
    { value: "max", label: "Maximum" },
  ];
  const activeLabel = () => {
    const list = screen.getByRole("listbox");
    const id = list.getAttribute("aria-activedescendant");
    return id ? document.getElementById(id)?.textContent?.replace("✓", "") : null;
  };

  it("works from the keyboard: open on an arrow, move, jump by letter, pick, and focus back on the button", () => {
    const onChange = vi.fn();
    render(<Select testId="g" ariaLabel="Thinking" value="low" options={GEARS} onChange={onChange} />);
    const button = screen.getByTestId("g-button");
    button.focus();
    fireEvent.keyDown(button, { key: "ArrowDown" });
    const list = screen.getByRole("listbox");
    expect(document.activeElement).toBe(list);
    expect(activeLabel()).toBe("Low");
    // Medium is disabled: the arrow passes it.
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(activeLabel()).toBe("High");
    fireEvent.keyDown(list, { key: "End" });
    expect(activeLabel()).toBe("Maximum");
    fireEvent.keyDown(list, { key: "Home" });
    expect(activeLabel()).toBe("Off");
    // Letters typed apart are two searches; typed together, one.
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      fireEvent.keyDown(list, { key: "m" });
      expect(activeLabel()).toBe("Maximum");
      vi.setSystemTime(Date.now() + TYPEAHEAD_MS + 1);
      fireEvent.keyDown(list, { key: "h" });
      expect(activeLabel()).toBe("High");
      vi.setSystemTime(Date.now() + TYPEAHEAD_MS + 1);
      fireEvent.keyDown(list, { key: "o" });
      fireEvent.keyDown(list, { key: "f" });
      expect(activeLabel()).toBe("Off");
      // A space inside a search is part of it, not a pick.
      fireEvent.keyDown(list, { key: " " });
      expect(screen.getByRole("listbox")).toBeTruthy();
      vi.setSystemTime(Date.now() + TYPEAHEAD_MS + 1);
      fireEvent.keyDown(list, { key: "h" });
    } finally {
      vi.useRealTimers();
    }
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.keyDown(list, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("high");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it.each([
    ["Space picks", " ", ["max"], true],
    ["Escape closes without a pick", "Escape", [], true],
  ])("%s and focus goes back to the button", (_what, key, picked, refocused) => {
    const onChange = vi.fn();
    render(<Select testId="g" ariaLabel="Thinking" value="max" options={GEARS} onChange={onChange} />);
    const button = screen.getByTestId("g-button");
    button.focus();
    fireEvent.click(button);
    const list = screen.getByRole("listbox");
    expect(document.activeElement).toBe(list);
    fireEvent.keyDown(list, { key });
    expect(onChange.mock.calls.map((c) => c[0] as string)).toEqual(picked);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement === button).toBe(refocused);
  });

  it("opens on ArrowUp at the last row when nothing is chosen", () => {
    render(<Select testId="g" value="" placeholder="Pick" options={GEARS} onChange={() => {}} />);
    fireEvent.keyDown(screen.getByTestId("g-button"), { key: "ArrowUp" });
    expect(activeLabel()).toBe("Maximum");
  });

  it("names its button by its label and the chosen value", () => {
    const { rerender } = render(<Select testId="gpu" ariaLabel="GPU" value="d" options={[{ value: "d", label: "Engine default" }]} onChange={() => {}} />);
    expect(screen.getByRole("button", { name: "GPU Engine default" })).toBeTruthy();
    rerender(<Select testId="gpu" ariaLabel="GPU" value="x" placeholder="None" options={[{ value: "d", label: "Engine default" }]} onChange={() => {}} />);
    expect(screen.getByRole("button", { name: "GPU None" })).toBeTruthy();
  });

  it("shows the empty-list text without options", () => {
    render(<Select testId="e" value="" options={[]} emptyText="Nothing here" onChange={() => {}} />);
    fireEvent.click(screen.getByTestId("e-button"));
    expect(screen.getByRole("listbox").textContent).toBe("Nothing here");
  });
});

describe("Toggle", () => {
  it("is a switch that reports the flipped state", () => {
    const onChange = vi.fn();
    render(<Toggle on={false} onChange={onChange} label="Launch at login" />);
    const sw = screen.getByRole("switch", { name: "Launch at login" });
    expect(sw.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(true);
  });
});
