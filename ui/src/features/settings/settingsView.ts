// What the Settings page shows, computed from the store: validators, the dirty rule, the GPU
// picker, the proxy chip and rows, the bench lines. Pure functions so the rules test alone.
import type { RunMode } from "../../bridge/runMode";
import type { BenchProfile, BenchRec, GpuInfo, HardwareSnapshot, ProxyDetect } from "../../api/types";
import type { TextId, Translate } from "../../i18n/translate";
import type { EngineApplied } from "../../domain/engine/types";
import type { ModelEntry } from "../../domain/library/modelList";
import type { ProxyMode } from "../../domain/settingsDefaults";
import type { Tone } from "../../theme/tone";
import { formatDuration } from "../../domain/library/format";
import { isLocalDaemon } from "../../domain/engine/engineAddress";
import { displayGpu, effectiveGpuUuids, gpuSelectionActive, gpuSelectionSupported, type GpuSelState } from "../../domain/library/fit";
import { pickGpus, primaryGpu, shortGpuName } from "../../domain/hardware/gpuPick";
import { GIB } from "../../domain/units";

// ---- ports ----

export const PORT_MIN = 1024;
export const PORT_MAX = 65535;

/** A port edit text is valid when it is all digits and 1024-65535. */
export function portTextValid(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const n = Number(text);
  return n >= PORT_MIN && n <= PORT_MAX;
}

// ---- proxy address ----

export type ProxyCheck = "empty" | "scheme" | "host" | "port" | "valid";
const PROXY_SCHEMES: readonly string[] = ["http", "https", "socks4", "socks4a", "socks5", "socks5h"];

/** Checks a custom proxy address in a fixed order: empty, scheme, host, port. */
export function checkProxyUrl(text: string): ProxyCheck {
  const t = text.trim();
  if (t === "") return "empty";
  const sep = t.indexOf("://");
  const scheme = sep >= 0 ? t.slice(0, sep).toLowerCase() : "http";
  const rest = (sep >= 0 ? t.slice(sep + 3) : t).replace(/\/+$/, "");
  if (!PROXY_SCHEMES.includes(scheme)) return "scheme";
  if (rest === "" || rest.includes("/")) return "host";
  const hostPort = rest.slice(rest.lastIndexOf("@") + 1);
  let host: string;
  let port: string | null;
  if (hostPort.startsWith("[")) {
    const close = hostPort.indexOf("]");
    if (close < 0) return "host";
    host = hostPort.slice(1, close);
    if (!/^[0-9a-fA-F:.]+$/.test(host)) return "host";
    const after = hostPort.slice(close + 1);
    if (after === "") port = null;
    else if (after.startsWith(":")) port = after.slice(1);
    else return "port";
  } else {
    const colon = hostPort.lastIndexOf(":");
    host = colon >= 0 ? hostPort.slice(0, colon) : hostPort;
    port = colon >= 0 ? hostPort.slice(colon + 1) : null;
    if (host.includes(":")) return "host";
  }
  if (host === "" || /\s/.test(host)) return "host";
  if (port === null || !/^\d+$/.test(port)) return "port";
  const n = Number(port);
  return n >= 1 && n <= 65535 ? "valid" : "port";
}

export const PROXY_ERROR_TEXT: Record<"scheme" | "host" | "port", TextId> = {
  scheme: "settings.proxy.err.scheme",
  host: "settings.proxy.err.host",
  port: "settings.proxy.err.port",
};

// ---- proxy detection and test ----

// The answer's type is the client's; the page's readers below check it.
export type { ProxyDetect } from "../../api/types";

/** The detection answer in the shape the page reads; anything else counts as no answer. */
export function readProxyDetect(v: unknown): ProxyDetect | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const entries = Array.isArray(o.entries)
    ? o.entries
        .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
        .map((e) => ({
          key: String(e.key ?? ""),
          value: String(e.value ?? ""),
          source: String(e.source ?? ""),
          unsupported: e.unsupported === true,
        }))
    : [];
  return { entries, effective: typeof o.effective === "string" && o.effective !== "" ? o.effective : null, pac: o.pac === true };
}

export function proxyChip(mode: ProxyMode, url: string, detect: ProxyDetect | null): { id: TextId; tone: Tone } {
  if (mode === "off") return { id: "settings.proxy.tag.off", tone: "neutral" };
  if (mode === "system") {
    if (!detect) return { id: "settings.proxy.system", tone: "neutral" };
    return detect.effective ? { id: "settings.proxy.tag.system", tone: "success" } : { id: "settings.proxy.tag.systemNone", tone: "neutral" };
  }
  const check = checkProxyUrl(url);
  if (check === "empty") return { id: "settings.proxy.tag.customEmpty", tone: "warn" };
  if (check !== "valid" || (detect && !detect.effective)) return { id: "settings.proxy.tag.customInvalid", tone: "warn" };
  return { id: "settings.proxy.tag.custom", tone: "info" };
}

const SYSTEM_PROXY_KEYS = ["https_proxy", "all_proxy", "http_proxy", "proxyserver"];

/** The usable proxy the system offers while the page's own mode is off, if any. */
export function unusedSystemProxy(detect: ProxyDetect | null): string | null {
  const hit = detect?.entries.find((e) => !e.unsupported && SYSTEM_PROXY_KEYS.includes(e.key.toLowerCase()));
  return hit ? hit.value : null;
}

export interface ProxyTestRow {
  host: string;
  kind: string;
  ok: boolean;
  status: number;
  ms: number;
  reason: string;
}

export function readProxyTest(v: unknown): ProxyTestRow[] | null {
  if (!Array.isArray(v)) return null;
  return v
    .filter((r): r is Record<string, unknown> => !!r && typeof r === "object")
    .map((r) => ({
      host: String(r.host ?? ""),
      kind: String(r.kind ?? ""),
      ok: r.ok === true,
      status: typeof r.status === "number" ? r.status : 0,
      ms: typeof r.ms === "number" ? r.ms : 0,
      reason: String(r.reason ?? ""),
    }));
}

const REASON_TEXT: Record<string, TextId> = {
  cert: "settings.proxy.reason.cert",
  proxy: "settings.proxy.reason.proxy",
  proxyAuth: "settings.proxy.reason.proxyAuth",
  dns: "settings.proxy.reason.dns",
  refused: "settings.proxy.reason.refused",
  timeout: "settings.proxy.reason.timeout",
};

/** One test row's outcome text, its tone and the advice line some failures add. */
export function proxyTestOutcome(row: ProxyTestRow, t: Translate): { text: string; ok: boolean; hint: string | null } {
  if (row.ok) return { text: `${row.status} · ${formatDuration(row.ms)}`, ok: true, hint: null };
  const text = row.reason === "http" ? t("settings.proxy.reason.http", { status: row.status }) : t(REASON_TEXT[row.reason] ?? "settings.proxy.reason.refused");
  const hint = row.reason === "cert" ? t("settings.proxy.certHint") : row.reason === "proxyAuth" ? t("settings.proxy.authHint") : null;
  return { text, ok: false, hint };
}

export const PROXY_KIND_TEXT: Record<string, TextId> = {
  engine: "settings.proxy.kind.engine",
  models: "settings.proxy.kind.models",
  update: "settings.proxy.kind.update",
};

// ---- dirty rule ----

export interface DirtyState extends GpuSelState {
  engineApplied: EngineApplied;
  enginePort: number;
  serverHost: string;
  corsOrigins: string;
  concurrency: number;
  moeMode: string;
  cpuThreads: number;
  memoryRatio: number;
  extraArgs: string;
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Which cards hold changes the running engine has not taken yet. */
export function dirtyParts(s: DirtyState, mode: RunMode): { service: boolean; engine: boolean; any: boolean } {
  const a = s.engineApplied;
  const service = a.enginePort !== s.enginePort || a.serverHost !== s.serverHost || a.corsOrigins !== s.corsOrigins;
  const gpuCounts = gpuSelectionActive(s, mode) || a.gpuUuids.length > 0;
  const engine =
    a.concurrency !== s.concurrency ||
    a.moeMode !== s.moeMode ||
    a.cpuThreads !== s.cpuThreads ||
    a.memoryRatio !== s.memoryRatio ||
    a.extraArgs !== s.extraArgs ||
    (gpuCounts && !sameList(a.gpuUuids, s.gpuUuids));
  return { service, engine, any: service || engine };
}

export const engineActiveIn = (models: readonly ModelEntry[]) => models.some((m) => m.status === "running" || m.status === "loading");

// ---- GPU picker ----

export interface GpuOption {
  value: string;
  label: string;
  meta?: string;
  dot?: string;
  disabled?: boolean;
}

export const gpuOptionValue = (g: GpuInfo) => (g.uuid ? g.uuid : `i:${g.index}`);

export function gpuOptionLabel(g: GpuInfo): string {
  const gib = Math.round(g.vramTotalBytes / GIB);
  return [`#${g.index}`, shortGpuName(g.name), gib > 0 ? `${gib} GiB` : "—"].join(" · ");
}

/** The options, "Engine default" first only on a one-GPU machine; the running GPU is marked. */
export function gpuOptions(hw: HardwareSnapshot | null, runningUuid: string | null, t: Translate): GpuOption[] {
  const gpus = hw?.gpus ?? [];
  const out: GpuOption[] = [];
  if (gpus.length === 1) out.push({ value: "", label: t("settings.gpu.auto"), meta: t("settings.gpu.autoMeta") });
  for (const g of gpus) {
    const running = runningUuid !== null && g.uuid !== "" && g.uuid.toLowerCase() === runningUuid.toLowerCase();
    out.push({
      value: gpuOptionValue(g),
      label: gpuOptionLabel(g),
      ...(running ? { dot: "var(--success)", meta: t("settings.gpu.running") } : {}),
      disabled: !g.uuid || !(g.vramTotalBytes > 0),
    });
  }
  return out;
}

export interface GpuPicker {
  options: GpuOption[];
  value: string;
  missing: boolean;
  disabled: boolean;
  desc: TextId;
  selected: GpuInfo | null;
}

export function gpuPicker(s: GpuSelState & { models: readonly ModelEntry[] }, mode: RunMode, hasBackend: boolean, t: Translate): GpuPicker {
  const gpus = s.hw?.gpus ?? [];
  const possible = gpuSelectionSupported(s, mode);
  const remote = hasBackend && !isLocalDaemon(s.engineBackend);
  const desc: TextId = remote ? "settings.gpu.remote" : possible ? "settings.gpu.desc" : "settings.gpu.unsupported";
  const running = engineActiveIn(s.models) ? (displayGpu(s, mode)?.uuid ?? null) : null;
  const options = gpuOptions(s.hw, running || null, t);
  let value = "";
  if (gpus.length === 1 && s.gpuUuids.length === 0) value = "";
  else if (possible && s.gpuUuids.length > 0) value = s.gpuUuids[0]!;
  else value = primaryGpu(s.hw, effectiveGpuUuids(s, mode))?.uuid ?? "";
  const missing = s.gpuUuids.length > 0 && !gpus.some((g) => g.uuid !== "" && s.gpuUuids.some((u) => u.toLowerCase() === g.uuid.toLowerCase()));
  // The budget line follows the GPU the engine would run on.
  const selected = pickGpus(s.hw, effectiveGpuUuids(s, mode))[0] ?? null;
  return { options, value, missing, disabled: !possible, desc, selected };
}

/** Picking an option: the empty value means no --gpu at all. */
export const gpuPickToList = (value: string): string[] => (value === "" ? [] : [value]);

// ---- bench ----

const FORMAT_NAMES: Record<string, string> = { mxfp4_triton: "mxfp4", fp8_block: "fp8" };

export interface BenchVerdict {
  format: string;
  backend: string;
  ratio: number | null;
}

/** One verdict per weight format: a shared backend when all agree, else "offload"; the smallest ratio. */
export function benchVerdicts(recs: readonly BenchRec[]): BenchVerdict[] {
  const byFormat = new Map<string, BenchVerdict>();
  for (const r of recs) {
    const ratio = typeof r.ratio === "number" && Number.isFinite(r.ratio) ? r.ratio : null;
    const prev = byFormat.get(r.format);
    if (!prev) {
      byFormat.set(r.format, { format: r.format, backend: r.backend, ratio });
      continue;
    }
    if (prev.backend !== r.backend) prev.backend = "offload";
    if (ratio !== null && (prev.ratio === null || ratio < prev.ratio)) prev.ratio = ratio;
  }
  return [...byFormat.values()];
}

export const verdictText = (v: BenchVerdict) => `${FORMAT_NAMES[v.format] ?? v.format} → ${v.backend} (${v.ratio === null ? "—" : `${v.ratio.toFixed(1)}×`})`;

export const benchProgressText = (p: { done: number; total: number; label: string }) => `${p.label.split("dtype:").join("").trim()} (${p.done}/${p.total})`;

export const benchProfileText = (p: BenchProfile, t: Translate) =>
  `${p.gpu} · ${t("settings.moeCeilings", { cpu: p.cpuStreamGbs.toFixed(0), pcie: p.pcieH2dGbs.toFixed(0), threshold: p.threshold })}`;

// ---- sizes ----

export const UI_SIZE_STEPS: readonly number[] = [0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5];

/** Nearest step of the size slider for a stored zoom factor. */
export function uiSizeIndex(scale: number): number {
  let best = 0;
  UI_SIZE_STEPS.forEach((s, i) => {
    if (Math.abs(s - scale) < Math.abs(UI_SIZE_STEPS[best]! - scale)) best = i;
  });
  return best;
}

/** Sum of the sizes (GiB) of the models that are on disk, one decimal. */
export const usedGib = (models: readonly ModelEntry[]) =>
  models
    .filter((m) => !!m.path)
    .reduce((n, m) => n + (m.size || 0), 0)
    .toFixed(1);

// ---- navigation ----

export const NAV_NARROW_PX = 830;
export const SPY_OFFSET_PX = 40;

/** The spied section: the last whose top is within 40 px of the area's top; the last one at the end. */
export function spiedSection(sections: readonly { key: string; top: number }[], areaTop: number, atEnd: boolean): string | null {
  if (sections.length === 0) return null;
  if (atEnd) return sections[sections.length - 1]!.key;
  let hit: string | null = null;
  for (const s of sections) if (s.top - areaTop <= SPY_OFFSET_PX) hit = s.key;
  return hit;
}

/** Keys that release a pinned navigation entry, unless the focus is in a text field. */
export const PIN_RELEASE_KEYS: ReadonlySet<string> = new Set(["PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "]);

export function keyReleasesPin(
  key: string,
  target: { tagName?: string; isContentEditable?: boolean; getAttribute?: (n: string) => string | null } | null,
): boolean {
  if (!PIN_RELEASE_KEYS.has(key)) return false;
  const tag = (target?.tagName ?? "").toUpperCase();
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target?.isContentEditable) return false;
  const role = target?.getAttribute?.("role") ?? "";
  if (role === "listbox" || role === "option" || role === "combobox") return false;
  if (key === " " && (tag === "BUTTON" || tag === "A")) return false;
  return true;
}
