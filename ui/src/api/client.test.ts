import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearModeGlobals, installFakeBridge, streamingFetch, stubFetch } from "../../tests/fakes";
import { createBackendApi } from "./backend";
import { errorText } from "./client";
import { EventStreamParser } from "./eventStream";
import { createRuntime } from "./runtime";
import { hasBackendIn } from "../bridge/runMode";

/** A runtime made now, over the window's globals, with the old module-level names. */
async function freshModules() {
  const runtime = createRuntime();
  return {
    runMode: () => runtime.mode,
    hasBackend: () => hasBackendIn(runtime.mode),
    isDesktop: () => runtime.mode === "desktop",
    invokeCommand: runtime.client.invoke,
    listenEvent: runtime.client.listen,
    errorText,
    BackendApi: createBackendApi(runtime.client),
    client: runtime.client,
  };
}

beforeEach(() => {
  clearModeGlobals();
});
afterEach(() => {
  vi.unstubAllGlobals();
  clearModeGlobals();
  window.history.replaceState(null, "", "/");
  sessionStorage.clear();
});

describe("run mode", () => {
  it("is desktop when the bridge object and __QB_SERVE__ are both present", async () => {
    installFakeBridge();
    (window as unknown as Record<string, unknown>).__QB_SERVE__ = true;
    const m = await freshModules();
    expect(m.runMode()).toBe("desktop");
    expect(m.hasBackend()).toBe(true);
    expect(m.isDesktop()).toBe(true);
  });

  it("is decided once: a later __QB_SERVE__ changes nothing", async () => {
    const m = await freshModules();
    expect(m.runMode()).toBe("mock");
    (window as unknown as Record<string, unknown>).__QB_SERVE__ = 1;
    expect(m.runMode()).toBe("mock");
    expect(m.hasBackend()).toBe(false);
  });

  it("is http with a truthy __QB_SERVE__ only", async () => {
    (window as unknown as Record<string, unknown>).__QB_SERVE__ = true;
    const m = await freshModules();
    expect(m.runMode()).toBe("http");
    expect(m.isDesktop()).toBe(false);
  });
});

describe("desktop commands and events", () => {
  it("passes results and plain-string rejections through unchanged", async () => {
    const fake = installFakeBridge({ scan_models: () => [{ id: "a" }] });
    const m = await freshModules();
    await expect(m.invokeCommand("scan_models")).resolves.toEqual([{ id: "a" }]);
    await expect(m.invokeCommand("nope", { x: 1 })).rejects.toBe("Command nope not found");
    expect(fake.calls).toEqual([
      { cmd: "scan_models", args: undefined },
      { cmd: "nope", args: { x: 1 } },
    ]);
    expect(m.errorText("Command nope not found")).toBe("Command nope not found");
    expect(m.errorText(new Error("boom"))).toBe("boom");
  });

  it("delivers event payloads and unsubscribes", async () => {
    const fake = installFakeBridge();
    const m = await freshModules();
    const got: unknown[] = [];
    const off = await m.listenEvent("engine-exit", (p) => got.push(p));
    fake.emit("engine-exit", { code: 3 });
    off();
    fake.emit("engine-exit", { code: 4 });
    expect(got).toEqual([{ code: 3 }]);
  });

  it("sends the argument shapes the back end reads", async () => {
    const answer = () => null;
    const fake = installFakeBridge({
      engine_stop: answer,
      set_tray_labels: answer,
      import_model: answer,
      engine_start: answer,
      download_model: answer,
      engine_gpu_arg_supported: answer,
      launch_app: answer,
      bench_bw: answer,
      probe_reachability: answer,
    });
    const { BackendApi } = await freshModules();
    await BackendApi.engineStop();
    await BackendApi.engineStop(true);
    await BackendApi.setTrayLabels({ show: "s", stopDaemon: "d", quit: "q", forceQuit: "f" });
    await BackendApi.importModel("/src");
    await BackendApi.engineStart("/m", 1919);
    await BackendApi.downloadModel({ id: "x", repo: "o/r", totalBytes: 1.5 * 2 ** 30 + 0.4 });
    await BackendApi.engineGpuArgSupported();
    await BackendApi.launchApp("codex", "http://127.0.0.1:1919");
    await BackendApi.benchBw();
    await BackendApi.probeReachability(["https://a"], 3000.6);
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["engine_stop", {}],
      ["engine_stop", { force: true }],
      ["set_tray_labels", { labels: { show: "s", stopDaemon: "d", quit: "q", forceQuit: "f" } }],
      ["import_model", { sourceDir: "/src", name: null }],
      ["engine_start", { modelPath: "/m", port: 1919, extraArgs: [] }],
      ["download_model", { id: "x", repo: "o/r", revision: null, files: null, totalBytes: 1610612736 }],
      ["engine_gpu_arg_supported", { force: false }],
      ["launch_app", { tool: "codex", server: "http://127.0.0.1:1919", cwd: null }],
      ["bench_bw", { args: null }],
      ["probe_reachability", { urls: ["https://a"], timeoutMs: 3001 }],
    ]);
  });
});

describe("http commands", () => {
  beforeEach(() => {
    (window as unknown as Record<string, unknown>).__QB_SERVE__ = true;
  });

  it.each([
    { status: 500, body: '{"error":"x"}', want: "x" },
    { status: 500, body: "<html>oops</html>", want: "scan_models failed (500)" },
    { status: 502, body: "", want: "scan_models failed (502)" },
    { status: 400, body: '{"error":42}', want: "42" },
    { status: 404, body: '["error"]', want: "scan_models failed (404)" },
  ])("status $status with $body fails with '$want'", async ({ status, body, want }) => {
    stubFetch(() => ({ status, body }));
    const m = await freshModules();
    await expect(m.invokeCommand("scan_models")).rejects.toThrow(new Error(want));
  });

  it("posts JSON to /api/cmd/<name> and resolves bodies (empty → null)", async () => {
    const calls = stubFetch((url) => (url.endsWith("/load_settings") ? { status: 200, body: "" } : { status: 200, body: '{"ok":1}' }));
    const m = await freshModules();
    await expect(m.invokeCommand("load_settings")).resolves.toBeNull();
    await expect(m.invokeCommand("read_dir", { path: "/" })).resolves.toEqual({ ok: 1 });
    expect(calls[0].url).toBe("/api/cmd/load_settings");
    expect(calls[0].init.method).toBe("POST");
    expect((calls[0].init.headers as Record<string, string>)["content-type"]).toBe("application/json");
    expect(calls[0].init.body).toBe("{}");
    expect(calls[1].init.body).toBe('{"path":"/"}');
  });

  it("does not send tray labels outside the desktop", async () => {
    const calls = stubFetch(() => ({ status: 200, body: "null" }));
    const { BackendApi } = await freshModules();
    await expect(BackendApi.setTrayLabels({ show: "", stopDaemon: "", quit: "", forceQuit: "" })).resolves.toBeNull();
    expect(calls).toHaveLength(0);
  });

  it("shares one event stream across subscriptions; ending one leaves the others", async () => {
    const stream = streamingFetch();
    const m = await freshModules();
    const got: unknown[][] = Array.from({ length: 10 }, () => []);
    const offs = [];
    for (let i = 0; i < 10; i++) offs.push(await m.listenEvent("engine-log", (p) => got[i].push(p)));
    expect(stream.requests).toHaveLength(1);
    expect(stream.requests[0].url).toBe("/api/events");
    offs[0]();
    await stream.send('event: engine-log\ndata: {"line":"a"}\n\n');
    await stream.send("event: engine-log\ndata: not json\n\n");
    expect(got[0]).toEqual([]);
    for (let i = 1; i < 10; i++) expect(got[i]).toEqual([{ line: "a" }, null]);
    expect(stream.aborted()).toBe(false);
    m.client.close();
    expect(stream.aborted()).toBe(true);
  });
});

describe("http token", () => {
  beforeEach(() => {
    (window as unknown as Record<string, unknown>).__QB_SERVE__ = true;
  });

  it("is taken from the address once, removed from it, and sent only in its header", async () => {
    window.history.replaceState(null, "", "/?gpus=2&token=s3cret#x");
    const calls = stubFetch(() => ({ status: 200, body: "null" }));
    const m = await freshModules();
    expect(window.location.search).toBe("?gpus=2");
    expect(window.location.hash).toBe("#x");
    // A later address with another token changes nothing: the client holds the first.
    window.history.replaceState(null, "", "/?token=other");
    await m.invokeCommand("load_settings");
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers["X-Quillberg-Token"]).toBe("s3cret");
    expect(Object.keys(headers).filter((k) => k.toLowerCase() !== "content-type")).toEqual(["X-Quillberg-Token"]);
    expect(calls[0].url).toBe("/api/cmd/load_settings");
    expect(JSON.stringify(calls[0].init)).not.toContain("credentials");
  });

  it("opens the event stream with the header and no token in its address, and reconnects after an end", async () => {
    vi.useFakeTimers();
    try {
      window.history.replaceState(null, "", "/?token=abc");
      const stream = streamingFetch();
      const runtime = createRuntime({ streamRetryMs: 50 });
      const got: unknown[] = [];
      await runtime.client.listen("download-done", (p) => got.push(p));
      await vi.waitFor(() => expect(stream.requests).toHaveLength(1), { timeout: 10_000 });
      expect(stream.requests[0].url).toBe("/api/events");
      expect((stream.requests[0].init.headers as Record<string, string>)["X-Quillberg-Token"]).toBe("abc");
      await stream.send('event: download-done\r\ndata: {"id":"m"}\r\n\r\n');
      stream.end();
      await vi.advanceTimersByTimeAsync(49);
      expect(stream.requests).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(stream.requests).toHaveLength(2);
      await stream.send('event: download-done\ndata: {"id":"n"}\n\n');
      expect(got).toEqual([{ id: "m" }, { id: "n" }]);
      runtime.client.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps the token for a reload of the same tab only", async () => {
    window.history.replaceState(null, "", "/?token=tab1");
    await freshModules();
    // The reload: no token in the address any more.
    const calls = stubFetch(() => ({ status: 200, body: "null" }));
    const m = await freshModules();
    await m.invokeCommand("load_settings");
    expect((calls[0].init.headers as Record<string, string>)["X-Quillberg-Token"]).toBe("tab1");
    sessionStorage.clear();
    const fresh = await freshModules();
    await fresh.invokeCommand("load_settings");
    expect((calls[1].init.headers as Record<string, string>)["X-Quillberg-Token"]).toBeUndefined();
  });

  it("leaves the address alone outside http mode", async () => {
    delete (window as unknown as Record<string, unknown>).__QB_SERVE__;
    window.history.replaceState(null, "", "/?token=abc");
    await freshModules();
    expect(window.location.search).toBe("?token=abc");
  });
});

describe("event stream text", () => {
  it("splits events at any chunk boundary, joins data lines, skips comments", () => {
    const text = ': hello\nevent: a\ndata: {"x":\ndata: 1}\n\nevent: b\r\ndata: two\r\n\r\ndata: plain\n\n';
    const want = [
      { event: "a", data: '{"x":\n1}' },
      { event: "b", data: "two" },
      { event: "message", data: "plain" },
    ];
    for (let size = 1; size <= text.length; size++) {
      const p = new EventStreamParser();
      const out = [];
      for (let i = 0; i < text.length; i += size) out.push(...p.push(text.slice(i, i + size)));
      expect(out, `chunks of ${size}`).toEqual(want);
    }
  });
});

describe("mock events", () => {
  it("listens to qb-mock: window events and hands over the detail", async () => {
    const m = await freshModules();
    const got: unknown[] = [];
    const off = await m.listenEvent("download-done", (p) => got.push(p));
    window.dispatchEvent(new CustomEvent("qb-mock:download-done", { detail: { id: "m" } }));
    off();
    window.dispatchEvent(new CustomEvent("qb-mock:download-done", { detail: { id: "n" } }));
    expect(got).toEqual([{ id: "m" }]);
  });
});
