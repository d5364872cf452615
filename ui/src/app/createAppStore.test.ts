import { describe, expect, it, vi } from "vitest";
import { installFakeBridge, freshPageEachTest } from "../../tests/fakes";
import { defineSlice } from "../store/appState";
import { APP_SLICES, createAppDeps, createAppStore } from "./createAppStore";

function freshStore() {
  return { useStore: createAppStore() };
}

freshPageEachTest();

describe("initial values", () => {
  it.each([
    [{ "qds-ui-scale": "2.5" }, "uiScale", 1],
    [{ "qds-ui-scale": "abc" }, "uiScale", 1],
    [{ "qds-ui-scale": "0.7" }, "uiScale", 0.7],
    [{ "qds-ui-scale": "2" }, "uiScale", 2],
    [{ "qds-engine-port": "80" }, "enginePort", 1919],
    [{ "qds-engine-port": "8080" }, "enginePort", 8080],
    [{ "qds-engine-port": "8080.5" }, "enginePort", 1919],
    [{ "qds-mode": "light" }, "mode", "light"],
    [{ "qds-mode": "blue" }, "mode", "dark"],
    [{ "qds-lang": "en" }, "lang", "en"],
    [{ "qds-autostart": "1" }, "autostart", true],
    [{ "qds-autostart": "yes" }, "autostart", false],
    [{ "qds-last-model": "gemma4" }, "lastActiveId", "gemma4"],
    [{ "qds-server-host": "0.0.0.0" }, "serverHost", "0.0.0.0"],
  ] as const)("%j → %s = %j", async (keys, field, want) => {
    for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v);
    const { useStore } = freshStore();
    expect(useStore.getState()[field]).toEqual(want);
  });

  it("takes the browser-storage engine values into engineApplied too", async () => {
    localStorage.setItem("qds-engine-port", "2020");
    localStorage.setItem("qds-extra-args", "--x 1");
    const { useStore } = freshStore();
    const s = useStore.getState();
    expect(s.engineApplied).toMatchObject({
      concurrency: 4,
      moeMode: "auto",
      cpuThreads: 0,
      memoryRatio: 0.85,
      gpuUuids: [],
      enginePort: 2020,
      serverHost: "127.0.0.1",
      extraArgs: "--x 1",
    });
    expect(s.engineApplied.corsOrigins).toBe(s.corsOrigins);
  });

  it("starts with demo data in mock mode and empty lists with a back end", async () => {
    const mock = freshStore().useStore.getState();
    expect(mock.models.map((m) => m.id)).toEqual(["qwen36", "gemma4", "deepseek4", "minimax", "glm47"]);
    expect(mock.logs).toHaveLength(10);
    expect(mock.serverLogs).toHaveLength(41);
    expect(mock.chatMsgs).toHaveLength(3);
    expect(Object.keys(mock.usage.byModel)).toHaveLength(4);

    installFakeBridge();
    const real = freshStore().useStore.getState();
    expect([real.models, real.logs, real.serverLogs, real.chatMsgs]).toEqual([[], [], [], []]);
    expect(real.usage).toEqual({ byModel: {}, cursor: null, appliedReceiptIds: [] });
    expect(real.cacheDraft).toEqual({ kvSize: 8192, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 });
    expect(real).toMatchObject({
      daemonPort: 19000,
      section: "library",
      updatePhase: "idle",
      releaseChannel: "stable",
      tourNavLit: true,
      sessionsOpen: true,
      maxTok: 32768,
    });
  });
});

describe("shell actions", () => {
  it("writes qds-mode and qds-lang in mock mode, qds-ui-scale in every mode", async () => {
    const { useStore } = freshStore();
    const s = useStore.getState();
    s.setMode("light");
    s.setLang("en");
    s.setUiScale(1.25);
    expect([localStorage.getItem("qds-mode"), localStorage.getItem("qds-lang"), localStorage.getItem("qds-ui-scale")]).toEqual(["light", "en", "1.25"]);

    localStorage.clear();
    installFakeBridge();
    const desk = freshStore().useStore.getState();
    desk.setMode("light");
    desk.setUiScale(0.8);
    expect(localStorage.getItem("qds-mode")).toBeNull();
    expect(localStorage.getItem("qds-ui-scale")).toBe("0.8");
  });

  it("shows a second toast for a full 2.2 s", async () => {
    vi.useFakeTimers();
    const { useStore } = freshStore();
    useStore.getState().showToast("one");
    vi.advanceTimersByTime(900);
    useStore.getState().showToast("two");
    vi.advanceTimersByTime(2199);
    expect(useStore.getState().toast).toBe("two");
    vi.advanceTimersByTime(1);
    expect(useStore.getState().toast).toBeNull();
  });

  it("toggles the sidebar (null counts as expanded) and closes menus on navigation", async () => {
    const { useStore } = freshStore();
    const s = useStore.getState();
    s.toggleSidebar();
    expect(useStore.getState().sidebarUser).toBe("collapsed");
    s.toggleSidebar();
    expect(useStore.getState().sidebarUser).toBe("expanded");
    useStore.setState({ openMenuId: "m1" });
    s.setSection("logs");
    expect(useStore.getState()).toMatchObject({ section: "logs", openMenuId: null });
  });

  it("leaves the state object alone when closing menus that are already closed", async () => {
    const { useStore } = freshStore();
    const before = useStore.getState();
    before.closeMenus();
    expect(useStore.getState()).toBe(before);
  });
});

describe("subscriptions", () => {
  it("sets cacheRestoreFor once when a model goes from loading to running", async () => {
    const { useStore } = freshStore();
    const base = useStore.getState().models;
    const loading = base.map((m) => (m.id === "gemma4" ? { ...m, status: "loading" as const } : { ...m, status: "stopped" as const }));
    useStore.setState({ models: loading });
    const writes: unknown[] = [];
    const realSet = useStore.setState;
    const spy = vi.spyOn(useStore, "setState").mockImplementation((partial, replace) => {
      if (partial && typeof partial === "object" && "cacheRestoreFor" in partial) writes.push(partial.cacheRestoreFor);
      return (realSet as (p: unknown, r?: boolean) => void)(partial, replace as boolean | undefined);
    });
    const running = loading.map((m) => (m.id === "gemma4" ? { ...m, status: "running" as const } : m));
    useStore.setState({ models: running });
    // The same transition seen again does not write the field a second time.
    useStore.setState({ models: loading });
    useStore.setState({ models: running.map((m) => ({ ...m })) });
    spy.mockRestore();
    expect(writes).toEqual(["gemma4"]);
  });

  it("asks the conversion queue for the next job when the list stops being busy", async () => {
    const { useStore } = freshStore();
    const dequeue = vi.fn();
    useStore.setState({ maybeDequeueConvert: dequeue });
    const models = useStore.getState().models;
    expect(models.some((m) => m.status === "running")).toBe(true);
    useStore.setState({ models: models.map((m) => ({ ...m, status: m.status === "running" ? "stopped" : m.status })) });
    expect(dequeue).toHaveBeenCalledTimes(1);
    useStore.setState({ models: [...useStore.getState().models] });
    expect(dequeue).toHaveBeenCalledTimes(1);
  });
});

describe("store factory", () => {
  it("gives every store its own state and timers", () => {
    vi.useFakeTimers();
    const a = createAppStore();
    const b = createAppStore();
    a.getState().showToast("a");
    vi.advanceTimersByTime(1000);
    b.getState().showToast("b");
    vi.advanceTimersByTime(1200);
    expect([a.getState().toast, b.getState().toast]).toEqual([null, "b"]);
    a.getState().toggleSidebar();
    expect(b.getState().sidebarUser).toBeNull();
  });

  it("composes the slices it is given and installs their reactions", () => {
    const seen: string[] = [];
    const extra = defineSlice<{ extraCount: number; bump(): void }>(
      (set, get) => ({ extraCount: 0, bump: () => set({ extraCount: (get() as unknown as { extraCount: number }).extraCount + 1 } as never) }),
      [(store) => store.subscribe((s) => seen.push(String((s as unknown as { extraCount: number }).extraCount)))],
    );
    const store = createAppStore(createAppDeps(), [...APP_SLICES, extra]);
    const s = store.getState() as unknown as { extraCount: number; bump(): void; section: string };
    expect(s.section).toBe("library");
    s.bump();
    expect(seen).toEqual(["1"]);
  });

  it("refuses a key that two slices define, naming it", () => {
    const twin = defineSlice(() => ({ maybeDequeueConvert: () => {} }));
    expect(() => createAppStore(createAppDeps(), [...APP_SLICES, twin])).toThrow('two slices define the store key "maybeDequeueConvert"');
    const sameTwice = defineSlice(() => ({ extraFlag: true }));
    expect(() => createAppStore(createAppDeps(), [sameTwice, sameTwice])).toThrow('"extraFlag"');
  });
});
