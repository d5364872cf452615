// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { BenchRec, EngineBackend } from "../../api/types";
import { translate, type TextValues } from "../../i18n/translate";
import type { EngineApplied } from "../../domain/engine/types";
import type { ModelEntry } from "../../domain/library/modelList";
import { snapshot } from "../../domain/hardware/testHw";
import {
  benchProgressText,
  benchVerdicts,
  checkProxyUrl,
  dirtyParts,
  gpuPicker,
  keyReleasesPin,
  portTextValid,
  proxyChip,
  proxyTestOutcome,
  readProxyDetect,
  spiedSection,
  uiSizeIndex,
  unusedSystemProxy,
  verdictText,
  type DirtyState,
} from "./settingsView";

const t = (id: string, v?: TextValues) => translate("en", id, v);

describe("port edit text", () => {
  it.each([
    ["1919", true],
    ["1024", true],
    ["65535", true],
    ["80", false],
    ["1023", false],
    ["65536", false],
    ["", false],
    ["8080 ", false],
    ["+8080", false],
    ["8e3", false],
    ["08080", true],
  ])("%j valid: %s", (text, ok) => expect(portTextValid(text)).toBe(ok));
});

describe("proxy address check", () => {
  it.each([
    ["", "empty"],
    ["   ", "empty"],
    // scheme comes before anything else, even an empty rest
    ["ftp://", "scheme"],
    ["ftp://127.0.0.1:21", "scheme"],
    ["HTTP://127.0.0.1:8080", "valid"],
    ["127.0.0.1:7890", "valid"],
    ["socks5://127.0.0.1", "port"],
    ["socks5h://proxy.lan:1080/", "valid"],
    ["socks4a://proxy.lan:1080", "valid"],
    ["http://", "host"],
    ["http://host:80/path", "host"],
    ["http://:8080", "host"],
    ["http://a b:8080", "host"],
    ["http://user:p@ss@proxy.lan:3128", "valid"],
    ["http://user:pw@", "host"],
    ["http://a:b:8080", "host"],
    ["http://[::1]:8080", "valid"],
    ["http://[::1]", "port"],
    ["http://[::1]x", "port"],
    ["http://[::1:8080", "host"],
    ["http://[fe80::g]:80", "host"],
    ["http://proxy.lan:", "port"],
    ["http://proxy.lan:abc", "port"],
    ["http://proxy.lan:0", "port"],
    ["http://proxy.lan:65536", "port"],
    ["http://proxy.lan:65535", "valid"],
  ])("%j → %s", (text, want) => expect(checkProxyUrl(text)).toBe(want));
});

const applied: EngineApplied = {
  concurrency: 4,
  moeMode: "auto",
  cpuThreads: 0,
  memoryRatio: 0.85,
  gpuUuids: [],
  enginePort: 1919,
  serverHost: "127.0.0.1",
  corsOrigins: "a",
  extraArgs: "",
};
const UUIDS = ["GPU-aaaaaaaa-0", "GPU-bbbbbbbb-1"];

function dirtyState(over: Partial<DirtyState> = {}): DirtyState {
  return {
    engineApplied: applied,
    enginePort: 1919,
    serverHost: "127.0.0.1",
    corsOrigins: "a",
    concurrency: 4,
    moeMode: "auto",
    cpuThreads: 0,
    memoryRatio: 0.85,
    extraArgs: "",
    gpuUuids: [],
    hw: null,
    engineBackend: null,
    engineGpuArgProbe: null,
    engineConn: "offline",
    engineStats: null,
    ...over,
  };
}

describe("dirty rule", () => {
  const remote: EngineBackend = { kind: "daemon", daemonUrl: "http://10.1.2.3:19000", os: "linux" };
  it.each([
    ["nothing changed", {}, "http", { service: false, engine: false }],
    ["port changed", { enginePort: 8080 }, "http", { service: true, engine: false }],
    ["cors changed", { corsOrigins: "b" }, "http", { service: true, engine: false }],
    ["extra args changed", { extraArgs: "--x 1" }, "http", { service: false, engine: true }],
    ["memory ratio changed", { memoryRatio: 0.9 }, "http", { service: false, engine: true }],
    ["gpu picked on a two-GPU machine", { hw: snapshot([24, 24], 64, 0, UUIDS), gpuUuids: [UUIDS[1]!] }, "http", { service: false, engine: true }],
    [
      "gpu picked but the engine has no --gpu and none was applied",
      { hw: snapshot([24, 24], 64, 0, UUIDS), gpuUuids: [UUIDS[1]!], engineGpuArgProbe: false },
      "http",
      { service: false, engine: false },
    ],
    [
      "gpu picked while the daemon runs elsewhere",
      { hw: snapshot([24, 24], 64, 0, UUIDS), gpuUuids: [UUIDS[1]!], engineBackend: remote },
      "http",
      { service: false, engine: false },
    ],
    [
      "gpu list counts while the applied one is not empty",
      { hw: snapshot([24, 24], 64, 0, UUIDS), engineGpuArgProbe: false, engineApplied: { ...applied, gpuUuids: [UUIDS[0]!] } },
      "http",
      { service: false, engine: true },
    ],
    ["one GPU, no choice: nothing in force", { hw: snapshot([24], 64, 0, UUIDS) }, "http", { service: false, engine: false }],
  ] as const)("%s", (_n, over, mode, want) => {
    const d = dirtyParts(dirtyState(over as Partial<DirtyState>), mode);
    expect({ service: d.service, engine: d.engine }).toEqual(want);
    expect(d.any).toBe(want.service || want.engine);
  });
});

describe("GPU picker", () => {
  const models: ModelEntry[] = [];
  const running: ModelEntry[] = [{ id: "m", name: "m", type: "CHAT", quant: "", params: "", size: 1, ctx: 1, status: "running" }];
  const base = (over: Partial<DirtyState> & { models?: ModelEntry[] } = {}) => ({ ...dirtyState(over), models: over.models ?? models });

  it("offers Engine default first only with exactly one GPU", () => {
    const one = gpuPicker(base({ hw: snapshot([24], 64, 0, UUIDS) }), "http", true, t);
    expect(one.options.map((o) => o.value)).toEqual(["", UUIDS[0]]);
    expect(one.options[0]).toMatchObject({ label: "Engine default", meta: "no --gpu passed" });
    expect(one.value).toBe("");
    const two = gpuPicker(base({ hw: snapshot([24, 16], 64, 0, UUIDS) }), "http", true, t);
    expect(two.options.map((o) => o.value)).toEqual(UUIDS);
    // No choice: the GPU the engine would use.
    expect(two.value).toBe(UUIDS[0]);
  });

  it("labels, disables and marks options", () => {
    const hw = snapshot([24, 0, 12], 64, 0, [UUIDS[0]!, UUIDS[1]!, ""]);
    const p = gpuPicker(base({ hw, gpuUuids: [UUIDS[0]!], models: running }), "http", true, t);
    expect(p.options.map((o) => [o.value, o.label, !!o.disabled, o.meta ?? ""])).toEqual([
      [UUIDS[0], "#0 · RTX 4090 · 24 GiB", false, "running"],
      [UUIDS[1], "#1 · RTX 4080 · —", true, ""],
      ["i:2", "#2 · RTX 4070 · 12 GiB", true, ""],
    ]);
  });

  it.each([
    ["local engine, support unknown", null, null, "settings.gpu.desc", false],
    ["engine without --gpu", null, false, "settings.gpu.unsupported", true],
    ["daemon on another host", { kind: "daemon", daemonUrl: "http://gpu-box:19000", os: "linux" }, null, "settings.gpu.remote", true],
    ["daemon on this host", { kind: "daemon", daemonUrl: "http://LOCALHOST:19000", os: "linux" }, true, "settings.gpu.desc", false],
  ] as const)("%s", (_n, backend, probe, desc, disabled) => {
    const p = gpuPicker(
      base({ hw: snapshot([24, 24], 64, 0, UUIDS), engineBackend: backend as EngineBackend | null, engineGpuArgProbe: probe }),
      "http",
      true,
      t,
    );
    expect(p.desc).toBe(desc);
    expect(p.disabled).toBe(disabled);
  });

  it("shows the chosen GPU, and flags one that is no longer there", () => {
    const hw = snapshot([24, 24], 64, 0, UUIDS);
    expect(gpuPicker(base({ hw, gpuUuids: [UUIDS[1]!] }), "http", true, t)).toMatchObject({ value: UUIDS[1], missing: false });
    const gone = gpuPicker(base({ hw, gpuUuids: ["GPU-cccccccc-9"] }), "http", true, t);
    expect(gone.missing).toBe(true);
    expect(gone.options.some((o) => o.value === gone.value)).toBe(false);
  });
});

describe("bench", () => {
  const rec = (format: string, backend: string, ratio: number | null): BenchRec => ({ format, backend, ratio });
  it("merges the recommendations of one format", () => {
    const v = benchVerdicts([
      rec("mxfp4_triton", "hybrid", 2.4),
      rec("mxfp4_triton", "hybrid", 1.7),
      rec("fp8_block", "hybrid", null),
      rec("fp8_block", "cpu", 3.1),
      rec("nvfp4", "offload", null),
    ]);
    expect(v.map(verdictText)).toEqual(["mxfp4 → hybrid (1.7×)", "fp8 → offload (3.1×)", "nvfp4 → offload (—)"]);
  });

  it("writes progress without the dtype marker", () => {
    expect(benchProgressText({ done: 3, total: 8, label: "dtype: fp8_block" })).toBe("fp8_block (3/8)");
  });
});

describe("proxy chip and rows", () => {
  const found = readProxyDetect({
    entries: [{ key: "HTTPS_PROXY", value: "http://10.0.0.1:3128", source: "env", unsupported: false }],
    effective: "http://10.0.0.1:3128",
    pac: false,
  });
  const none = readProxyDetect({ entries: [], effective: null, pac: false });
  it.each([
    ["off", "", null, "settings.proxy.tag.off", "neutral"],
    ["system", "", null, "settings.proxy.system", "neutral"],
    ["system", "", found, "settings.proxy.tag.system", "success"],
    ["system", "", none, "settings.proxy.tag.systemNone", "neutral"],
    ["custom", " ", null, "settings.proxy.tag.customEmpty", "warn"],
    ["custom", "socks5://h", null, "settings.proxy.tag.customInvalid", "warn"],
    ["custom", "127.0.0.1:7890", none, "settings.proxy.tag.customInvalid", "warn"],
    ["custom", "127.0.0.1:7890", null, "settings.proxy.tag.custom", "info"],
    ["custom", "127.0.0.1:7890", found, "settings.proxy.tag.custom", "info"],
  ] as const)("%s %j", (mode, url, detect, id, tone) => expect(proxyChip(mode, url, detect)).toEqual({ id, tone }));

  it("names a usable system proxy while off", () => {
    expect(unusedSystemProxy(found)).toBe("http://10.0.0.1:3128");
    expect(
      unusedSystemProxy(readProxyDetect({ entries: [{ key: "AutoConfigURL", value: "x", source: "system", unsupported: true }], effective: null, pac: true })),
    ).toBeNull();
    expect(
      unusedSystemProxy(
        readProxyDetect({ entries: [{ key: "all_proxy", value: "socks5://h:1", source: "env", unsupported: false }], effective: null, pac: false }),
      ),
    ).toBe("socks5://h:1");
    expect(readProxyDetect("nope")).toBeNull();
  });

  it.each([
    [{ ok: true, status: 200, ms: 42, reason: "ok" }, "200 · 42 ms", null],
    [{ ok: true, status: 404, ms: 12_500, reason: "ok" }, "404 · 13s", null],
    [{ ok: false, status: 503, ms: 3, reason: "http" }, "server error 503", null],
    [{ ok: false, status: 0, ms: 3, reason: "proxyAuth" }, "proxy rejected the credentials", "Check the username and password."],
    [{ ok: false, status: 0, ms: 3, reason: "cert" }, "certificate not trusted", /root certificate/],
    [{ ok: false, status: 0, ms: 3, reason: "refused" }, "connection failed", null],
    [{ ok: false, status: 0, ms: 3, reason: "weird" }, "connection failed", null],
    [{ ok: false, status: 0, ms: 3, reason: "timeout" }, "connection timed out", null],
  ])("test row %j", (row, text, hint) => {
    const out = proxyTestOutcome({ host: "h", kind: "models", ...row }, t);
    expect(out.text).toBe(text);
    if (hint instanceof RegExp) expect(out.hint).toMatch(hint);
    else expect(out.hint).toBe(hint);
  });
});

describe("section navigation", () => {
  const secs = [
    { key: "service", top: 100 },
    { key: "engine", top: 139 },
    { key: "proxy", top: 141 },
  ];
  it.each([
    [100, false, "engine"],
    [200, false, "proxy"],
    [50, false, null],
    [50, true, "proxy"],
  ])("area top %d, at end %s → %s", (top, atEnd, want) => expect(spiedSection(secs, top, atEnd)).toBe(want));

  it.each([
    ["PageDown", "DIV", null, true],
    ["ArrowDown", "INPUT", null, false],
    ["ArrowUp", "TEXTAREA", null, false],
    [" ", "BUTTON", null, false],
    [" ", "DIV", null, true],
    ["End", "LI", "option", false],
    ["a", "DIV", null, false],
  ])("%j on %s releases: %s", (key, tagName, role, want) =>
    expect(keyReleasesPin(key, { tagName, getAttribute: (n) => (n === "role" ? role : null) })).toBe(want),
  );
});

describe("UI size", () => {
  it.each([
    [1, 3],
    [0.7, 0],
    [1.3, 5],
    [2, 6],
  ])("%d → step %d", (scale, idx) => expect(uiSizeIndex(scale)).toBe(idx));
});
