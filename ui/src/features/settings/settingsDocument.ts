// The settings document (desktop.json): its defaults, parsing and serialising. Pure functions;
// the save chain that writes it is the settings slice's.
import { isLang } from "../../i18n/translate";
import { parsePort } from "../../store/browserStorage";
import { settingsDefaults } from "../../domain/settingsDefaults";
import { LEGACY_DAEMON_PORT } from "../../domain/engine/engineAddress";
import type { CacheProfile, EngineApplied } from "../../domain/engine/types";
import type { MoeMode, ProxyMode } from "../../domain/settingsDefaults";
import type { AppState } from "../../store/appState";

export const SETTINGS_VERSION = 2;

export type SettingsPatch = Partial<AppState>;
export type Doc = Record<string, unknown>;

const GPU_UUID_RE = /^GPU-[0-9a-f-]{8,}$/i;
const MOE_MODES: readonly string[] = ["auto", "hybrid", "offload", "cpu"];
const PROXY_MODES: readonly string[] = ["off", "system", "custom"];

const isPlainObject = (v: unknown): v is Doc => v !== null && typeof v === "object" && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function parseCacheProfiles(v: unknown): Record<string, CacheProfile> {
  const out: Record<string, CacheProfile> = {};
  if (!isPlainObject(v)) return out;
  for (const [id, p] of Object.entries(v)) {
    if (id === "" || !isPlainObject(p)) continue;
    const { kvSize, moeExperts, swaTokens, mambaSlots } = p;
    const nums = [kvSize, moeExperts, swaTokens, mambaSlots];
    if (nums.every((n) => isFiniteNumber(n) && n > 0)) {
      out[id] = {
        kvSize: kvSize as number,
        moeExperts: moeExperts as number,
        swaTokens: swaTokens as number,
        mambaSlots: mambaSlots as number,
      };
    }
  }
  return out;
}

/** Validated store values and the loaded object. Throws when the text is not JSON. */
export function parseSettings(text: string): { patch: SettingsPatch; raw: Doc } {
  const parsed: unknown = JSON.parse(text);
  const raw: Doc = isPlainObject(parsed) ? parsed : {};
  const patch: SettingsPatch = {};
  const legacy = !(isFiniteNumber(raw.version) && raw.version >= SETTINGS_VERSION);

  const enginePort = parsePort(raw.enginePort);
  if (enginePort !== null) patch.enginePort = enginePort;
  const daemonPort = parsePort(raw.daemon_port);
  if (daemonPort !== null && !(legacy && daemonPort === LEGACY_DAEMON_PORT)) patch.daemonPort = daemonPort;
  if (typeof raw.serverHost === "string") patch.serverHost = raw.serverHost;
  if (typeof raw.corsOrigins === "string") patch.corsOrigins = raw.corsOrigins;
  if (typeof raw.extraArgs === "string") patch.extraArgs = raw.extraArgs;
  if (isFiniteNumber(raw.concurrency)) patch.concurrency = raw.concurrency;
  if (typeof raw.moeMode === "string" && MOE_MODES.includes(raw.moeMode)) patch.moeMode = raw.moeMode as MoeMode;
  if (isFiniteNumber(raw.cpuThreads)) patch.cpuThreads = raw.cpuThreads;
  if (isFiniteNumber(raw.memoryRatio) && raw.memoryRatio >= 0.5 && raw.memoryRatio <= 0.95) {
    patch.memoryRatio = raw.memoryRatio;
  }
  if (Array.isArray(raw.gpuUuids) && raw.gpuUuids.every((u) => typeof u === "string" && GPU_UUID_RE.test(u))) {
    patch.gpuUuids = [...(raw.gpuUuids as string[])];
  }
  if (typeof raw.hf_endpoint === "string") patch.hfEndpoint = raw.hf_endpoint;
  if (typeof raw.hf_token === "string") patch.hfToken = raw.hf_token;
  if (typeof raw.proxy_mode === "string" && PROXY_MODES.includes(raw.proxy_mode)) {
    patch.proxyMode = raw.proxy_mode as ProxyMode;
  }
  if (typeof raw.proxy_url === "string") patch.proxyUrl = raw.proxy_url;
  if (typeof raw.proxy_username === "string") patch.proxyUsername = raw.proxy_username;
  if (typeof raw.proxy_password === "string") patch.proxyPassword = raw.proxy_password;
  if (typeof raw.autostart === "boolean") patch.autostart = raw.autostart;
  if (isLang(raw.lang)) patch.lang = raw.lang;
  if (raw.theme === "dark" || raw.theme === "light") patch.mode = raw.theme;
  if (typeof raw.lastActiveId === "string" || raw.lastActiveId === null) patch.lastActiveId = raw.lastActiveId;
  if (typeof raw.lastSessionId === "string" || raw.lastSessionId === null) patch.lastSessionId = raw.lastSessionId;
  patch.modelsDirOverride = typeof raw.models_dir === "string" && raw.models_dir !== "" ? raw.models_dir : null;
  patch.agentWorkDir = typeof raw.agentWorkDir === "string" && raw.agentWorkDir !== "" ? raw.agentWorkDir : null;
  if (typeof raw.updateIgnoredVersion === "string") patch.updateIgnoredVersion = raw.updateIgnoredVersion;
  if (raw.releaseChannel === "beta" || raw.releaseChannel === "stable") patch.releaseChannel = raw.releaseChannel;
  if (typeof raw.tourDoneVersion === "string") patch.tourDoneVersion = raw.tourDoneVersion;
  if (raw.convertGateSuppressed === true) patch.convertGateSuppressed = true;
  if (raw.setupWizardPending === true) patch.onboardingOpen = true;
  if ("cacheProfiles" in raw) patch.cacheProfiles = parseCacheProfiles(raw.cacheProfiles);

  const d = settingsDefaults;
  const applied: EngineApplied = {
    concurrency: patch.concurrency ?? d.concurrency,
    moeMode: patch.moeMode ?? d.moeMode,
    cpuThreads: patch.cpuThreads ?? d.cpuThreads,
    memoryRatio: patch.memoryRatio ?? d.memoryRatio,
    gpuUuids: patch.gpuUuids ? [...patch.gpuUuids] : [...d.gpuUuids],
    enginePort: patch.enginePort ?? d.enginePort,
    serverHost: patch.serverHost ?? d.serverHost,
    corsOrigins: patch.corsOrigins ?? d.corsOrigins,
    extraArgs: patch.extraArgs ?? d.extraArgs,
  };
  patch.engineApplied = applied;
  return { patch, raw };
}

/** Store fields the document is built from. */
export type SettingsSource = Pick<
  AppState,
  | "enginePort"
  | "daemonPort"
  | "serverHost"
  | "corsOrigins"
  | "extraArgs"
  | "concurrency"
  | "moeMode"
  | "cpuThreads"
  | "memoryRatio"
  | "gpuUuids"
  | "hfEndpoint"
  | "hfToken"
  | "proxyMode"
  | "proxyUrl"
  | "proxyUsername"
  | "proxyPassword"
  | "autostart"
  | "lang"
  | "mode"
  | "lastActiveId"
  | "activeSessionId"
  | "modelsDirOverride"
  | "agentWorkDir"
  | "updateIgnoredVersion"
  | "releaseChannel"
  | "tourDoneVersion"
  | "convertGateSuppressed"
  | "onboardingOpen"
  | "cacheProfiles"
>;

const nonEmpty = (s: string | null | undefined): s is string => typeof s === "string" && s !== "";

/**
 * The document text: the loaded object's keys keep their places (unknown ones untouched),
 * known keys are written or removed by their conditions, new ones follow in table order.
 */
export function serializeSettings(loaded: Doc, s: SettingsSource): string {
  const doc: Doc = { ...loaded };
  const put = (key: string, when: boolean, value: () => unknown) => {
    if (when) doc[key] = value();
    else delete doc[key];
  };
  put("version", true, () => SETTINGS_VERSION);
  put("enginePort", true, () => s.enginePort);
  put("daemon_port", true, () => s.daemonPort);
  put("serverHost", true, () => s.serverHost);
  put("corsOrigins", true, () => s.corsOrigins);
  put("extraArgs", true, () => s.extraArgs);
  put("concurrency", true, () => s.concurrency);
  put("moeMode", true, () => s.moeMode);
  put("cpuThreads", true, () => s.cpuThreads);
  put("memoryRatio", true, () => s.memoryRatio);
  put("gpuUuids", s.gpuUuids.length > 0, () => [...s.gpuUuids]);
  put("hf_endpoint", nonEmpty(s.hfEndpoint), () => s.hfEndpoint);
  put("hf_token", nonEmpty(s.hfToken), () => s.hfToken);
  put("proxy_mode", s.proxyMode !== "system", () => s.proxyMode);
  put("proxy_url", nonEmpty(s.proxyUrl), () => s.proxyUrl);
  put("proxy_username", nonEmpty(s.proxyUsername), () => s.proxyUsername);
  put("proxy_password", nonEmpty(s.proxyPassword), () => s.proxyPassword);
  put("autostart", s.autostart === true, () => true);
  put("lang", true, () => s.lang);
  put("theme", true, () => s.mode);
  put("lastActiveId", true, () => s.lastActiveId ?? null);
  put("lastSessionId", true, () => s.activeSessionId ?? null);
  put("models_dir", nonEmpty(s.modelsDirOverride), () => s.modelsDirOverride);
  put("agentWorkDir", nonEmpty(s.agentWorkDir), () => s.agentWorkDir);
  put("updateIgnoredVersion", nonEmpty(s.updateIgnoredVersion), () => s.updateIgnoredVersion);
  put("releaseChannel", s.releaseChannel === "beta", () => "beta");
  put("tourDoneVersion", nonEmpty(s.tourDoneVersion), () => s.tourDoneVersion);
  put("convertGateSuppressed", s.convertGateSuppressed === true, () => true);
  put("setupWizardPending", s.onboardingOpen === true, () => true);
  const profiles = s.cacheProfiles ?? {};
  put("cacheProfiles", Object.keys(profiles).length > 0, () => {
    const copy: Record<string, CacheProfile> = {};
    for (const [id, p] of Object.entries(profiles)) copy[id] = { ...p };
    return copy;
  });
  return JSON.stringify(doc, null, 2);
}
