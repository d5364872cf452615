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

const isPlainObject = (v: unknown): v is Doc => v !== null && typeof v === "object" && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function parseCacheProfiles(v: unknown): Record<string, CacheProfile> {
  const out: Record<string, CacheProfile> = {};
  if (!isPlainObject(v)) return out;
  for (const [id, p] of Object.entries(v)) {
    if (id === "" || !isPlainObject(p)) continue;
    const { kvSize, moeExperts, swaTokens, mambaSlots } = p;
    if ([kvSize, moeExperts, swaTokens, mambaSlots].every((n) => isFiniteNumber(n) && n > 0)) {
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

/** What a setting's reader may ask of the whole document. */
interface DocFacts {
  /** Written before the current version (or without one). */
  legacy: boolean;
}

/** A setting's pieces: its key in the document, how a stored value is checked, how one is written. */
interface SettingPieces<F extends keyof AppState, S extends keyof AppState> {
  key: string;
  /** The store field a valid stored value loads into. */
  field: F;
  /** The value to load, or undefined when the stored one is missing or invalid (the field keeps its own). */
  read(stored: unknown, doc: DocFacts): AppState[F] | undefined;
  /** The value to store, or undefined to leave the key out of the document. */
  write(value: AppState[S]): unknown;
}

/** A setting of the document; `from` is the store field it is saved from. */
interface Setting<F extends keyof AppState, S extends keyof AppState> extends SettingPieces<F, S> {
  from: S;
}

/** A setting saved from the field it loads into. */
const setting = <F extends keyof AppState>(pieces: SettingPieces<F, F>): Setting<F, F> => ({ ...pieces, from: pieces.field });
/** A setting saved from another field than the one it loads into. */
const savedFrom = <F extends keyof AppState, S extends keyof AppState>(from: S, pieces: SettingPieces<F, S>): Setting<F, S> => ({ ...pieces, from });

// Readers.
const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const finite = (v: unknown): number | undefined => (isFiniteNumber(v) ? v : undefined);
const port = (v: unknown): number | undefined => parsePort(v) ?? undefined;
const flag = (v: unknown): boolean | undefined => (typeof v === "boolean" ? v : undefined);
const onlyTrue = (v: unknown): true | undefined => (v === true ? true : undefined);
const idOrNull = (v: unknown): string | null | undefined => (typeof v === "string" || v === null ? v : undefined);
/** A folder: an empty or missing one is none. */
const folder = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const oneOf =
  <T extends string>(values: readonly T[]) =>
  (v: unknown): T | undefined =>
    values.find((x) => x === v);
const GPU_UUID_RE = /^GPU-[0-9a-f-]{8,}$/i;
const isGpuList = (v: unknown): v is string[] => Array.isArray(v) && v.every((u) => typeof u === "string" && GPU_UUID_RE.test(u));

// Writers.
const always = <T>(v: T): T => v;
const whenSet = (v: string | null | undefined): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const whenTrue = (v: boolean): true | undefined => (v === true ? true : undefined);

/**
 * Every setting of desktop.json, in the order a fresh document lists them (after "version").
 * A new setting is one entry here; the document's reader, writer and source follow from it.
 */
const SETTINGS = [
  setting({ key: "enginePort", field: "enginePort", read: port, write: always }),
  setting({
    key: "daemon_port",
    field: "daemonPort",
    // Documents before the current version saved the old default: it is not a choice.
    read: (v, doc) => {
      const p = parsePort(v);
      return p !== null && !(doc.legacy && p === LEGACY_DAEMON_PORT) ? p : undefined;
    },
    write: always,
  }),
  setting({ key: "serverHost", field: "serverHost", read: text, write: always }),
  setting({ key: "corsOrigins", field: "corsOrigins", read: text, write: always }),
  setting({ key: "extraArgs", field: "extraArgs", read: text, write: always }),
  setting({ key: "concurrency", field: "concurrency", read: finite, write: always }),
  setting({ key: "moeMode", field: "moeMode", read: oneOf<MoeMode>(["auto", "hybrid", "offload", "cpu"]), write: always }),
  setting({ key: "cpuThreads", field: "cpuThreads", read: finite, write: always }),
  setting({
    key: "memoryRatio",
    field: "memoryRatio",
    read: (v) => (isFiniteNumber(v) && v >= 0.5 && v <= 0.95 ? v : undefined),
    write: always,
  }),
  setting({
    key: "gpuUuids",
    field: "gpuUuids",
    read: (v) => (isGpuList(v) ? [...v] : undefined),
    write: (v) => (v.length > 0 ? [...v] : undefined),
  }),
  setting({ key: "hf_endpoint", field: "hfEndpoint", read: text, write: whenSet }),
  setting({ key: "hf_token", field: "hfToken", read: text, write: whenSet }),
  setting({
    key: "proxy_mode",
    field: "proxyMode",
    read: oneOf<ProxyMode>(["off", "system", "custom"]),
    write: (v) => (v !== "system" ? v : undefined),
  }),
  setting({ key: "proxy_url", field: "proxyUrl", read: text, write: whenSet }),
  setting({ key: "proxy_username", field: "proxyUsername", read: text, write: whenSet }),
  setting({ key: "proxy_password", field: "proxyPassword", read: text, write: whenSet }),
  setting({ key: "autostart", field: "autostart", read: flag, write: whenTrue }),
  setting({ key: "lang", field: "lang", read: (v) => (isLang(v) ? v : undefined), write: always }),
  setting({ key: "theme", field: "mode", read: oneOf(["dark", "light"]), write: always }),
  setting({ key: "lastActiveId", field: "lastActiveId", read: idOrNull, write: (v) => v ?? null }),
  // The open conversation is saved; the next start reads it as the last one.
  savedFrom("activeSessionId", { key: "lastSessionId", field: "lastSessionId", read: idOrNull, write: (v) => v ?? null }),
  setting({ key: "models_dir", field: "modelsDirOverride", read: folder, write: whenSet }),
  setting({ key: "agentWorkDir", field: "agentWorkDir", read: folder, write: whenSet }),
  setting({ key: "updateIgnoredVersion", field: "updateIgnoredVersion", read: text, write: whenSet }),
  setting({
    key: "releaseChannel",
    field: "releaseChannel",
    read: oneOf(["beta", "stable"]),
    write: (v) => (v === "beta" ? "beta" : undefined),
  }),
  setting({ key: "tourDoneVersion", field: "tourDoneVersion", read: text, write: whenSet }),
  setting({ key: "convertGateSuppressed", field: "convertGateSuppressed", read: onlyTrue, write: whenTrue }),
  setting({ key: "setupWizardPending", field: "onboardingOpen", read: onlyTrue, write: whenTrue }),
  setting({
    key: "cacheProfiles",
    field: "cacheProfiles",
    read: (v) => (v === undefined ? undefined : parseCacheProfiles(v)),
    write: (v) => {
      const profiles = v ?? {};
      if (Object.keys(profiles).length === 0) return undefined;
      const copy: Record<string, CacheProfile> = {};
      for (const [id, p] of Object.entries(profiles)) copy[id] = { ...p };
      return copy;
    },
  }),
];

function readSetting<F extends keyof AppState, S extends keyof AppState>(patch: SettingsPatch, s: Setting<F, S>, raw: Doc, doc: DocFacts): void {
  const v = s.read(raw[s.key], doc);
  if (v !== undefined) patch[s.field] = v;
}

function writeSetting<F extends keyof AppState, S extends keyof AppState>(doc: Doc, s: Setting<F, S>, source: Pick<AppState, S>): void {
  const v = s.write(source[s.from]);
  if (v === undefined) delete doc[s.key];
  else doc[s.key] = v;
}

/** Validated store values and the loaded object. Throws when the text is not JSON. */
export function parseSettings(text: string): { patch: SettingsPatch; raw: Doc } {
  const parsed: unknown = JSON.parse(text);
  const raw: Doc = isPlainObject(parsed) ? parsed : {};
  const patch: SettingsPatch = {};
  const doc: DocFacts = { legacy: !(isFiniteNumber(raw.version) && raw.version >= SETTINGS_VERSION) };
  for (const s of SETTINGS) readSetting(patch, s, raw, doc);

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
export type SettingsSource = Pick<AppState, (typeof SETTINGS)[number]["from"]>;

/**
 * The document text: the loaded object's keys keep their places (unknown ones untouched),
 * known keys are written or removed by their settings, new ones follow in table order.
 */
export function serializeSettings(loaded: Doc, s: SettingsSource): string {
  const doc: Doc = { ...loaded, version: SETTINGS_VERSION };
  for (const setting of SETTINGS) writeSetting(doc, setting, s);
  return JSON.stringify(doc, null, 2);
}
