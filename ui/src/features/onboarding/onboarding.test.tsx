import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { freshPageEachTest } from "../../../tests/fakes";
import type { AppDeps } from "../../store/appState";
import { AppProvider } from "../../store/context";
import { createAppDeps, createAppStore } from "../../app/createAppStore";
import { GuidedTour } from "./GuidedTour";
import { OnboardingWizard } from "./OnboardingWizard";
import { FINISH } from "../../domain/tour";

declare const __APP_VERSION__: string;

freshPageEachTest({ lang: "en" });

/** A store over a scripted back end; `mode` "http" gives the wizard its probe and disk figures. */
function rig(api: Record<string, (...a: never[]) => unknown> = {}, mode: "http" | "mock" = "mock") {
  const base = createAppDeps();
  const deps: AppDeps = {
    ...base,
    runtime: { ...base.runtime, mode },
    api: { ...base.api, ...Object.fromEntries(Object.entries(api).map(([k, f]) => [k, vi.fn(f)])) } as AppDeps["api"],
  };
  const store = createAppStore(deps);
  const save = vi.fn();
  store.setState({ scheduleSettingsSave: save, flushSettingsSave: vi.fn(async () => undefined) });
  return { store, deps, save };
}

describe("onboarding and tour actions", () => {
  it.each<[string, { engineInstallNeeded: boolean; tourDoneVersion: string | null }, "install" | "tour" | "nothing"]>([
    ["engine missing", { engineInstallNeeded: true, tourDoneVersion: null }, "install"],
    ["tour never finished", { engineInstallNeeded: false, tourDoneVersion: null }, "tour"],
    ["tour finished before", { engineInstallNeeded: false, tourDoneVersion: "0.1.0" }, "nothing"],
  ])("closing the wizard with %s opens the %s", (_n, state, want) => {
    const { store, save } = rig();
    const openEngineInstall = vi.fn();
    store.setState({ ...state, onboardingOpen: true, openEngineInstall } as never);
    store.getState().closeOnboarding();
    expect(store.getState().onboardingOpen).toBe(false);
    expect(save).toHaveBeenCalled();
    expect(openEngineInstall).toHaveBeenCalledTimes(want === "install" ? 1 : 0);
    expect(store.getState().tourStop).toBe(want === "tour" ? 0 : null);
  });

  it("the tour remembers and restores the sidebar and the Models filter, and records the version", () => {
    const { store, save } = rig();
    store.setState({ sidebarUser: "collapsed", filter: "downloaded", query: "qwen", section: "logs", tourForceOpen: "savings", tourNavLit: false });
    store.getState().startTour();
    expect(store.getState()).toMatchObject({
      tourStop: 0,
      sidebarUser: "expanded",
      filter: "all",
      query: "",
      section: "library",
      tourForceOpen: null,
      tourNavLit: true,
    });
    store.getState().setTourStop(FINISH);
    // Restart from the finish card keeps what the first start saved.
    store.getState().startTour();
    store.getState().endTour();
    expect(store.getState()).toMatchObject({
      tourStop: null,
      sidebarUser: "collapsed",
      filter: "downloaded",
      query: "qwen",
      tourDoneVersion: __APP_VERSION__,
      tourNavLit: true,
    });
    expect(save).toHaveBeenCalled();
  });

  it("finishing applies a chosen directory and a changed endpoint before closing", async () => {
    const { store, deps } = rig({ modelsDirInfo: async () => ({ path: "/big/models", source: "settings" }), scanModels: async () => [] }, "http");
    store.setState({ onboardingOpen: true, hfEndpoint: "", tourDoneVersion: "x" });
    await store.getState().finishOnboarding({ dir: "/big/models", endpoint: "https://mirror.example" });
    expect(store.getState()).toMatchObject({
      modelsDirOverride: "/big/models",
      modelsDir: "/big/models",
      hfEndpoint: "https://mirror.example",
      onboardingOpen: false,
    });
    expect(deps.api.scanModels).toHaveBeenCalled();
  });

  it("finishing goes through the Settings page's actions, and only for what changed", async () => {
    const { store } = rig();
    const applyModelsDir = vi.fn(async () => undefined);
    const setHfEndpoint = vi.fn();
    store.setState({ onboardingOpen: true, hfEndpoint: "https://same", tourDoneVersion: "x", applyModelsDir, setHfEndpoint } as never);
    await store.getState().finishOnboarding({ dir: null, endpoint: "https://same" });
    expect(applyModelsDir).not.toHaveBeenCalled();
    expect(setHfEndpoint).not.toHaveBeenCalled();
    store.setState({ onboardingOpen: true });
    await store.getState().finishOnboarding({ dir: "/d", endpoint: "" });
    expect(applyModelsDir).toHaveBeenCalledWith("/d");
    expect(setHfEndpoint).toHaveBeenCalledWith("");
  });
});

function mountWizard(r: ReturnType<typeof rig>) {
  render(
    <AppProvider app={{ store: r.store, deps: r.deps }}>
      <OnboardingWizard />
    </AppProvider>,
  );
  act(() => r.store.getState().openOnboarding());
}

describe("the wizard", () => {
  it.each([
    ["a Chinese system", ["zh-CN"], "en-US", "zh"],
    ["an English web view and no system list", [], "en-GB", "en"],
    ["a C.UTF-8 locale, which names no language", [], "c", null],
    ["a German system", ["de-DE"], "de-DE", null],
  ])("badges the language of %s as the system's", (_name, tags, nav, badged) => {
    (window as unknown as Record<string, unknown>).__QB_SYSTEM_LANGS__ = tags;
    vi.spyOn(window.navigator, "language", "get").mockReturnValue(nav);
    try {
      mountWizard(rig());
      const badge = (key: string) => screen.getByTestId(`onboarding-lang-${key}`).textContent?.includes("from your system");
      expect({ zh: badge("zh"), en: badge("en") }).toEqual({ zh: badged === "zh", en: badged === "en" });
    } finally {
      delete (window as unknown as Record<string, unknown>).__QB_SYSTEM_LANGS__;
    }
  });

  it("walks three steps: language at once, the directory with its drive, the source the probe preselects", async () => {
    let answerProbe!: (v: unknown) => void;
    const r = rig(
      {
        probeReachability: () => new Promise((ok) => (answerProbe = ok)),
        pathDiskSpace: async () => ({ free: 120 * 2 ** 30, total: 500 * 2 ** 30 }),
        modelsDirInfo: async () => ({ path: "/picked", source: "settings" }),
        scanModels: async () => [],
      },
      "http",
    );
    r.store.setState({ modelsDir: "/home/u/.quillberg/models", tourDoneVersion: "x", chooseFolder: vi.fn(async () => "/picked") } as never);
    mountWizard(r);
    expect(r.deps.api.probeReachability).toHaveBeenCalledWith(["https://huggingface.co/", "https://hf-mirror.com/"], 3000);
    fireEvent.click(screen.getByTestId("onboarding-lang-zh"));
    expect(r.store.getState().lang).toBe("zh");
    screen.getByText("选择语言");
    fireEvent.click(screen.getByTestId("onboarding-lang-en"));
    fireEvent.click(screen.getByTestId("onboarding-next"));

    expect((screen.getByTestId("onboarding-dir") as HTMLInputElement).value).toBe("/home/u/.quillberg/models");
    await screen.findByText("120 GB / 500 GB");
    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await waitFor(() => expect((screen.getByTestId("onboarding-dir") as HTMLInputElement).value).toBe("/picked"));
    expect(r.store.getState().chooseFolder).toHaveBeenCalledWith("/home/u/.quillberg/models");
    // the free-space read follows the folder's render: wait for it as for the field
    await waitFor(() => expect(r.deps.api.pathDiskSpace).toHaveBeenLastCalledWith("/picked"));
    fireEvent.click(screen.getByTestId("onboarding-next"));

    screen.getByText("Checking which source responds…");
    await act(async () => answerProbe([700, 120]));
    screen.getByText("Preselected by connectivity: Mainland China mirror");
    expect(screen.getByTestId("onboarding-source-mirror").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByTestId("onboarding-source-mirror").textContent).toContain("responds faster");
    // Escape and the backdrop do not close it: only finishing does.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    fireEvent.click(screen.getByTestId("dialog-backdrop"));
    expect(r.store.getState().onboardingOpen).toBe(true);
    fireEvent.click(screen.getByTestId("onboarding-step-1"));
    expect(screen.getByTestId("onboarding").dataset.step).toBe("1");
    fireEvent.click(screen.getByTestId("onboarding-step-3"));
    fireEvent.click(screen.getByTestId("onboarding-finish"));
    await waitFor(() => expect(r.store.getState().onboardingOpen).toBe(false));
    expect(r.store.getState()).toMatchObject({ hfEndpoint: "https://hf-mirror.com", modelsDirOverride: "/picked" });
    expect(screen.queryByTestId("onboarding")).toBeNull();
  });

  it.each<[string, string, (() => void) | null, unknown, string]>([
    ["a hand-picked Custom before the probe answers stays", "", () => fireEvent.click(screen.getByTestId("onboarding-source-custom")), [900, 100], "custom"],
    ["an endpoint already set counts as picked by hand", "https://hf-mirror.com", null, [100, 900], "mirror"],
    ["the hub keeps its place when the mirror leads by 250 ms or less", "", null, [400, 200], "official"],
    ["a failed probe leaves the choice and shows no winner", "", null, new Error("unknown command"), "official"],
  ])("%s", async (_n, endpoint, act1, probeAnswer, want) => {
    let answerProbe!: (v: unknown) => void;
    let failProbe!: (e: unknown) => void;
    const r = rig(
      { probeReachability: () => new Promise((ok, no) => ((answerProbe = ok), (failProbe = no))), pathDiskSpace: async () => ({ free: 0, total: 0 }) },
      "http",
    );
    r.store.setState({ hfEndpoint: endpoint });
    mountWizard(r);
    fireEvent.click(screen.getByTestId("onboarding-step-3"));
    act1?.();
    await act(async () => (probeAnswer instanceof Error ? failProbe(probeAnswer) : answerProbe(probeAnswer)));
    expect(screen.getByTestId(`onboarding-source-${want}`).getAttribute("aria-checked")).toBe("true");
    if (probeAnswer instanceof Error) expect(screen.queryByTestId("onboarding-probe")).toBeNull();
  });

  it("in mock mode asks nothing of a back end, stores a trimmed custom address and reopens afresh", async () => {
    const r = rig({ probeReachability: async () => [1, 1], pathDiskSpace: async () => ({ free: 1, total: 2 }) });
    r.store.setState({ tourDoneVersion: "x" });
    mountWizard(r);
    fireEvent.click(screen.getByTestId("onboarding-next"));
    expect((screen.getByTestId("onboarding-dir") as HTMLInputElement).value).toBe("~/.quillberg/models");
    expect(screen.queryByTestId("onboarding-disk")).toBeNull();
    fireEvent.click(screen.getByTestId("onboarding-next"));
    expect(screen.queryByTestId("onboarding-probe")).toBeNull();
    fireEvent.click(screen.getByTestId("onboarding-source-custom"));
    fireEvent.change(screen.getByTestId("onboarding-custom"), { target: { value: "  https://my.hub  " } });
    fireEvent.click(screen.getByTestId("onboarding-finish"));
    await waitFor(() => expect(r.store.getState().onboardingOpen).toBe(false));
    expect(r.store.getState().hfEndpoint).toBe("https://my.hub");
    expect(r.deps.api.probeReachability).not.toHaveBeenCalled();
    expect(r.deps.api.pathDiskSpace).not.toHaveBeenCalled();
    act(() => r.store.getState().openOnboarding());
    expect(screen.getByTestId("onboarding").dataset.step).toBe("1");
  });
});

describe("the tour overlay", () => {
  function mountTour(anchors: string[]) {
    const r = rig();
    for (const a of anchors) {
      const el = document.createElement("div");
      el.dataset.tour = a;
      document.body.appendChild(el);
    }
    render(
      <AppProvider app={{ store: r.store, deps: r.deps }}>
        <GuidedTour />
      </AppProvider>,
    );
    return r;
  }
  afterEach(() => document.querySelectorAll("[data-tour]").forEach((el) => el.remove()));
  const key = (k: string) => act(() => void fireEvent.keyDown(window, { key: k }));
  const stop = (r: ReturnType<typeof rig>) => r.store.getState().tourStop;

  it("moves with the keys, shows each stop's section, dims the navigation at the savings stop, and ends from the finish card", async () => {
    const r = mountTour(["nav", "cost", "costPopover", "recs", "import", "cache", "composer", "api", "launch", "logs", "guide"]);
    act(() => r.store.getState().startTour());
    await screen.findByText("Click to switch pages — everything lives in this column.");
    key("ArrowLeft");
    expect(stop(r)).toBe(0);
    key("ArrowRight");
    expect(r.store.getState()).toMatchObject({ tourStop: 1, tourForceOpen: "savings", tourNavLit: false, section: "library" });
    key("ArrowRight");
    key("ArrowRight");
    key("ArrowRight");
    expect(r.store.getState()).toMatchObject({ tourStop: 4, tourForceOpen: null, tourNavLit: true, section: "running" });
    key("ArrowLeft");
    expect(stop(r)).toBe(3);
    // The card stays hidden until placed, which jsdom's empty layout still does after a moment.
    fireEvent.click(screen.getByTestId("tour-card").querySelector('[aria-label="10"]')!);
    expect(r.store.getState()).toMatchObject({ tourStop: 9, section: "settings" });
    expect(screen.getByTestId("tour-next").textContent).toBe("Done");
    fireEvent.click(screen.getByTestId("tour-next"));
    expect(stop(r)).toBe(FINISH);
    expect(r.store.getState()).toMatchObject({ section: "library", tourNavLit: false });
    screen.getByText("Guide complete");
    key("ArrowLeft");
    expect(stop(r)).toBe(9);
    key("Escape");
    expect(stop(r)).toBe(FINISH);
    fireEvent.click(screen.getByRole("button", { name: "Restart" }));
    expect(stop(r)).toBe(0);
    fireEvent.click(screen.getByText("Skip guide"));
    key("Enter");
    expect(r.store.getState()).toMatchObject({ tourStop: null, tourDoneVersion: __APP_VERSION__ });
    expect(screen.queryByTestId("tour")).toBeNull();
  });

  it("skips a stop whose anchor is missing, with a warning, in the direction of travel", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const r = mountTour(["nav", "cost", "recs", "cache"]);
    act(() => r.store.getState().startTour());
    act(() => r.store.getState().setTourStop(2));
    key("ArrowRight");
    await waitFor(() => expect(stop(r)).toBe(4));
    expect(warn).toHaveBeenCalledWith("tour: stop 4 (import) has no anchor on this page — skipping");
    key("ArrowLeft");
    await waitFor(() => expect(stop(r)).toBe(2));
    key("ArrowRight");
    await waitFor(() => expect(stop(r)).toBe(4));
    key("ArrowRight");
    // Stops 6-10 have no anchors here: the tour runs through to the finish card.
    await waitFor(() => expect(stop(r)).toBe(FINISH));
    expect(warn.mock.calls.map((c) => String(c[0]).replace(/ \(.*/, ""))).toContain("tour: stop 10");
  });

  it("keeps focus in the card: on Next once placed, Tab wrapping inside, and back where it was when the tour ends", async () => {
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const r = mountTour(["nav", "cost", "costPopover", "recs", "import", "cache", "composer", "api", "launch", "logs", "guide"]);
    act(() => r.store.getState().startTour());
    const card = screen.getByTestId("tour-card");
    // Focus moves in an effect after the commit that shows the card placed, so the wait is for
    // both: a loaded machine runs that effect well after the attribute is seen.
    const next = screen.getByTestId("tour-next");
    await waitFor(() => {
      expect(card.dataset.placed).toBe("true");
      expect(document.activeElement).toBe(next);
    });
    fireEvent.keyDown(next, { key: "Tab" });
    expect(document.activeElement).toBe(card.querySelector('[aria-label="1"]'));
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(next);
    // Enter reaches the focused Next, and the next card takes focus once placed.
    fireEvent.click(next);
    expect(stop(r)).toBe(1);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("tour-next")));
    key("Escape");
    expect(screen.getByTestId("tour-finish").getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement?.textContent).toBe("Confirm");
    key("Enter");
    expect(stop(r)).toBeNull();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
