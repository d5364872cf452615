import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { freshApp, withApp } from "../../../tests/app";
import { clearModeGlobals, installFakeBridge } from "../../../tests/fakes";
import type { ModelEntry } from "../../domain/library/modelList";
import { AppsPage } from "./AppsPage";

const model = { id: "m", name: "Qwen 7B", type: "CHAT", quant: "Q4", params: "", size: 4, ctx: 0, status: "running", path: "/m" } as ModelEntry;

beforeEach(() => clearModeGlobals());
afterEach(() => clearModeGlobals());

describe("Apps page in the desktop", () => {
  it("offers Launch only with a running model, and names the model in the summary", async () => {
    const bridge = installFakeBridge({
      apps_status: () => [
        { id: "claude", installed: true },
        { id: "openclaw", installed: false },
      ],
      running_apps: () => [],
      launch_app: () => null,
    });
    const app = freshApp();
    app.store.setState({ lang: "en", models: [] });
    render(withApp(app, <AppsPage />));
    const claude = await screen.findByTestId("app-card-claude");
    const launch = within(claude).getByRole("button", { name: "Launch" }) as HTMLButtonElement;
    expect(launch.disabled).toBe(true);
    expect(screen.getByText("Start a model in the Library, then drive these coding agents with it")).toBeTruthy();
    // Desktop: Install is offered for a missing tool.
    await waitFor(() =>
      expect((within(screen.getByTestId("app-card-openclaw")).getByRole("button", { name: "Install" }) as HTMLButtonElement).disabled).toBe(false),
    );

    act(() => app.store.setState({ models: [model] }));
    expect(screen.getByText("Drive these coding agents with your local Qwen 7B, one click")).toBeTruthy();
    const ready = within(claude).getByRole("button", { name: "Launch" }) as HTMLButtonElement;
    expect(ready.disabled).toBe(false);
    fireEvent.click(ready);
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "launch_app")).toBe(true));
    expect(screen.getByRole("button", { name: "Browse" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
  });
});
