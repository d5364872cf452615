import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { freshApp, withApp } from "../../../tests/app";
import { installFakeBridge, type FakeBridge, freshPageEachTest } from "../../../tests/fakes";
import { ProxyCard } from "./ProxyCard";
import { DEFAULT_TIMINGS } from "../../timings/timings";
import { ServiceCard } from "./SettingsCards";

freshPageEachTest();

const count = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;

function desktopApp(answers: Record<string, (args?: object) => unknown>) {
  const fake = installFakeBridge({ save_settings: () => null, ...answers });
  const app = freshApp();
  app.store.getState().armSettingsSave({});
  app.store.setState({ lang: "en" });
  return { fake, app };
}

describe("proxy card", () => {
  it("saves at once and detects again 700 ms after the last proxy edit, clearing old test rows", async () => {
    vi.useFakeTimers();
    const detect = { entries: [], effective: "http://127.0.0.1:7890", pac: false };
    const rows = [{ host: "hub", kind: "models", ok: true, status: 200, ms: 5, reason: "ok" }];
    const { fake, app } = desktopApp({ proxy_detect: () => detect, proxy_test: () => rows });
    render(withApp(app, <ProxyCard hasBackend />));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(count(fake, "proxy_detect")).toBe(1);

    fireEvent.click(screen.getByTestId("proxy-test"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByTestId("proxy-results").textContent).toMatch(/200 · 5 ms/);
    // The test saved first and started a detection of its own.
    expect([count(fake, "save_settings"), count(fake, "proxy_detect")]).toEqual([1, 2]);

    fireEvent.click(screen.getByRole("tab", { name: "Custom" }));
    for (const ch of ["1", "12", "127.0.0.1:7890"]) {
      fireEvent.change(screen.getByTestId("proxy-url"), { target: { value: ch } });
      await act(() => vi.advanceTimersByTimeAsync(300));
    }
    expect(screen.queryByTestId("proxy-results")).toBeNull();
    expect(count(fake, "proxy_detect")).toBe(2);
    // The setters' own debounced save has run by now; the re-detection waits for 700 ms of quiet.
    await act(() => vi.advanceTimersByTimeAsync(DEFAULT_TIMINGS.proxyRedetectMs - 300 - 1));
    expect([count(fake, "save_settings"), count(fake, "proxy_detect")]).toEqual([2, 2]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect([count(fake, "save_settings"), count(fake, "proxy_detect")]).toEqual([3, 3]);
    expect(screen.getByTestId("proxy-chip").textContent).toBe("Custom");
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect([count(fake, "save_settings"), count(fake, "proxy_detect")]).toEqual([3, 3]);
  });

  it("shows no rows when the test fails, and a failed detection falls back to the plain chip", async () => {
    const { app } = desktopApp({
      proxy_detect: () => {
        throw "registry unreadable";
      },
      proxy_test: () => {
        throw "serialisation failed";
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(withApp(app, <ProxyCard hasBackend />));
    fireEvent.click(screen.getByTestId("proxy-test"));
    await vi.waitFor(() => expect(screen.getByTestId("proxy-test").textContent).toBe("Test connection"), { timeout: 10_000 });
    expect(screen.queryByTestId("proxy-results")).toBeNull();
    expect(screen.getByTestId("proxy-chip").textContent).toBe("System");
  });
});

describe("port field", () => {
  it("stores a valid port on leaving, keeps the error for an invalid one and follows the stored port", () => {
    const { app } = desktopApp({});
    render(withApp(app, <ServiceCard />));
    const port = screen.getByTestId("engine-port") as HTMLInputElement;
    fireEvent.change(port, { target: { value: "12ab" } });
    fireEvent.blur(port);
    expect(screen.getByTestId("engine-port-error").textContent).toBe("Port must be between 1024–65535");
    expect(port.getAttribute("aria-invalid")).toBe("true");
    expect(app.store.getState().enginePort).toBe(1919);
    act(() => port.focus());
    fireEvent.change(port, { target: { value: "4000" } });
    fireEvent.keyDown(port, { key: "Enter" });
    expect(app.store.getState().enginePort).toBe(4000);
    expect(screen.queryByTestId("engine-port-error")).toBeNull();
    act(() => app.store.getState().discardEngineChanges());
    expect(port.value).toBe("1919");
  });
});
