import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../../tests/app";
import { installFakeBridge, freshPageEachTest } from "../../../tests/fakes";
import type { DriverGate } from "../../domain/engine/driverProblem";
import { selfUpdates } from "../../domain/update/updateView";
import { firstSection } from "./shellSlice";
import { Shell as ShellView } from "../../app/Shell";

async function freshShell() {
  const app = freshApp();
  const useStore = app.store;
  const Shell = () => withApp(app, <ShellView />);
  const setDriverGate = (gate: DriverGate) => useStore.getState().setDriverGate(gate);
  return { Shell, useStore, selfUpdates, setDriverGate };
}

freshPageEachTest();

// A fresh module graph per test (the shell pulls in the engine bridge too) is slow on a busy machine.
describe("shell in the desktop", () => {
  it("sends the tray labels after mount and on each language change, and zooms the web view", async () => {
    const fake = installFakeBridge({
      load_settings: () => JSON.stringify({ version: 2, lang: "en" }),
      save_settings: () => null,
      set_tray_labels: () => null,
      "plugin:webview|set_webview_zoom": () => null,
      "plugin:window|is_maximized": () => false,
    });
    const { Shell, useStore } = await freshShell();
    render(<Shell />);
    await waitFor(() => expect(useStore.getState().lang).toBe("en"));
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.cmd === "set_tray_labels").map((c) => c.args)).toContainEqual({
        labels: { show: "Show Quillberg", stopDaemon: "Stop daemon & engine", quit: "Quit", forceQuit: "Force quit" },
      }),
    );
    act(() => useStore.getState().setLang("zh"));
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.cmd === "set_tray_labels").at(-1)?.args).toEqual({
        labels: { show: "显示 Quillberg", stopDaemon: "停止 daemon 与引擎", quit: "退出", forceQuit: "强制退出" },
      }),
    );
    expect(screen.getByRole("button", { name: "模型库" })).toBeTruthy();
    // The navigation landmark and its library entry are named in the page's language.
    expect(screen.getByRole("navigation", { name: "主导航" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "模型库" }).getAttribute("aria-describedby")).toBeTruthy();
    act(() => useStore.getState().setUiScale(1.25));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "plugin:webview|set_webview_zoom").at(-1)?.args).toEqual({ value: 1.25 }));
  });

  it("warns once when re-labelling the tray fails", async () => {
    installFakeBridge({
      load_settings: () => null,
      save_settings: () => null,
      set_tray_labels: () => {
        throw "tray icon not found";
      },
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { Shell } = await freshShell();
    render(<Shell />);
    await waitFor(() => expect(warn).toHaveBeenCalledWith("tray: re-label failed", "tray icon not found"));
  });
});

// The shell draws the Models page (the demo library and the catalog) behind every case.
describe("shell in mock mode", () => {
  beforeEach(() => localStorage.setItem("qds-lang", "zh"));

  it("navigates, switches theme and shows the capped badge when collapsed", async () => {
    const { Shell, useStore } = await freshShell();
    render(<Shell />);
    fireEvent.click(screen.getByRole("button", { name: "日志" }));
    expect(useStore.getState().section).toBe("logs");
    expect(screen.getByTestId("main").dataset.section).toBe("logs");
    fireEvent.click(screen.getByTestId("theme-toggle"));
    expect(screen.getByTestId("shell-root").className).toBe("thm light");
    expect(document.documentElement.style.getPropertyValue("zoom") || (document.documentElement.style as unknown as { zoom: string }).zoom).toBe("1");

    const many = Array.from({ length: 120 }, (_, i) => ({ ...useStore.getState().models[0], id: "m" + i }));
    act(() => useStore.setState({ models: many }));
    expect(screen.getByTestId("nav-badge").textContent).toBe("120");
    fireEvent.click(screen.getByRole("button", { name: "收起侧边栏" }));
    expect(screen.getByTestId("nav-badge").textContent).toBe("99+");
  });

  it("confirms with the default labels, dismissing before the action runs", async () => {
    const { Shell, useStore } = await freshShell();
    render(<Shell />);
    const seen: unknown[] = [];
    act(() =>
      useStore.getState().requestConfirm({
        title: "T",
        body: "one.\n\ntwo.",
        confirmLabel: "Go",
        onConfirm: () => {
          seen.push(useStore.getState().confirm);
          useStore.getState().requestConfirm({ title: "Again", body: "b", confirmLabel: "OK", onConfirm: () => {} });
        },
      }),
    );
    // The dialogs' code comes when one is first wanted.
    const go = await screen.findByRole("button", { name: "Go" });
    expect(screen.getByRole("button", { name: "取消" })).toBeTruthy();
    expect(getComputedStyle(go).getPropertyValue("background")).toBe("var(--danger)");
    expect(getComputedStyle(screen.getByTestId("confirm-body")).whiteSpace).toBe("normal");
    fireEvent.click(go);
    expect(seen).toEqual([null]);
    expect(screen.getByRole("dialog", { name: "Again" })).toBeTruthy();
  });

  it("keeps line breaks in the error message and closes on the backdrop", async () => {
    const { Shell, useStore } = await freshShell();
    render(<Shell />);
    act(() => useStore.getState().showError("Boom", "line one\n\nline three"));
    const msg = await screen.findByTestId("error-message");
    expect(msg.textContent).toBe("line one\n\nline three");
    expect(getComputedStyle(msg).whiteSpace).toBe("pre-wrap");
    fireEvent.click(screen.getByTestId("dialog-backdrop"));
    expect(useStore.getState().errorModal).toBeNull();
  });

  it("shows only the driver row while there is a driver problem, then the engine-missing row", async () => {
    const { Shell, useStore, setDriverGate } = await freshShell();
    let problem: string | null = "driver too old";
    setDriverGate(() => problem);
    render(<Shell />);
    act(() => useStore.setState({ engineInstallNeeded: true, banner: "engine failed" }));
    const texts = () => [...screen.getByTestId("shell-root").querySelectorAll('[role="alert"], [role="status"]')].map((r) => r.textContent);
    expect(texts()).toEqual(["driver too old", "engine failed×"]);
    problem = null;
    act(() => useStore.setState({ banner: null }));
    expect(texts()).toEqual(["尚未安装 Quillberg 引擎。安装"]);
  });

  it("puts the theme on the whole document, where dialogs render, and keeps it for the next load", async () => {
    const { Shell } = await freshShell();
    render(<Shell />);
    expect(document.documentElement.classList.contains("light")).toBe(false);
    fireEvent.click(screen.getByTestId("theme-toggle"));
    expect(document.documentElement.classList.contains("light")).toBe(true);
    expect(localStorage.getItem("qb-shown-theme")).toBe("light");
    fireEvent.click(screen.getByTestId("theme-toggle"));
    expect(document.documentElement.classList.contains("light")).toBe(false);
    expect(localStorage.getItem("qb-shown-theme")).toBe("dark");
  });

  it("leaves an open dialog open on a press in the title bar, and closes it on a press on its backdrop", async () => {
    const { Shell, useStore } = await freshShell();
    render(<Shell />);
    act(() => useStore.getState().showError("Boom", "x"));
    const alert = await screen.findByRole("alertdialog", { name: "Boom" });
    // The dialog watches for presses outside it from the task after it opened.
    await waitFor(() => expect(alert.contains(document.activeElement)).toBe(true));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    fireEvent.pointerDown(screen.getByTestId("titlebar"));
    fireEvent.pointerDown(screen.getByTestId("titlebar").querySelector("button")!);
    expect(useStore.getState().errorModal).not.toBeNull();
    fireEvent.pointerDown(screen.getByTestId("dialog-backdrop"));
    expect(useStore.getState().errorModal).toBeNull();
  });

  it("keeps focus inside an open dialog, marks it modal and closes it on Escape", async () => {
    const { Shell, useStore } = await freshShell();
    render(<Shell />);
    act(() => useStore.getState().requestConfirm({ title: "Remove?", body: "b", confirmLabel: "Remove", onConfirm: () => {} }));
    const dialog = await screen.findByRole("dialog", { name: "Remove?" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
    // The page behind is out of reach while the dialog is open.
    expect(screen.getByTestId("sidebar").closest("[aria-hidden='true']")).not.toBeNull();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(useStore.getState().confirm).toBeNull();
    act(() => useStore.getState().showError("Boom", "x"));
    const alert = await screen.findByRole("alertdialog", { name: "Boom" });
    expect(alert.getAttribute("aria-modal")).toBe("true");
    await waitFor(() => expect(alert.contains(document.activeElement)).toBe(true));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(useStore.getState().errorModal).toBeNull();
  });

  it("picks the update banner text by install kind", async () => {
    const { selfUpdates } = await freshShell();
    expect(selfUpdates("deb", { version: "1" })).toBe(true);
    expect(selfUpdates("pacman", { version: "1", installable: false })).toBe(false);
    expect(selfUpdates("rpm", { version: "1" })).toBe(false);
    expect(selfUpdates(null, { version: "1" })).toBe(false);
  });
});

describe("the first screen", () => {
  // [run mode, the screen this window's page was on before it was loaded again, the first screen]
  it.each([
    ["desktop", null, "library"],
    ["desktop", "chat", "chat"],
    ["desktop", "settings", "settings"],
    ["desktop", "nowhere", "library"],
    ["desktop", "", "library"],
    ["http", "chat", "library"],
    ["mock", "logs", "library"],
  ] as const)("%s, was on %j: %s", (mode, kept, want) => {
    expect(firstSection(mode, kept, ["library", "chat", "settings", "logs"])).toBe(want);
  });

  it("brings the desktop page back on the screen it was on when it is loaded again, a new start on Models", async () => {
    installFakeBridge({ load_settings: () => null, save_settings: () => null });
    const before = freshApp().store;
    before.getState().setSection("chat");
    before.getState().setSection("logs");
    // The same window's page loaded again: its tab storage is still there.
    expect(freshApp().store.getState().section).toBe("logs");
    // A new start of the program: a new web view, no tab storage.
    sessionStorage.clear();
    expect(freshApp().store.getState().section).toBe("library");
  });
});
