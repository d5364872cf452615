// The first-run wizard's rules, free of React: the download sources, the reachability winner and
// the disk figures.
import { DEFAULT_TIMINGS } from "../../timings/timings";
import { GIB } from "../../domain/units";

/** Public hub and its mirror. Tests point both at loopback servers through `__QB_HUB_SOURCES__`. */
export const HUB_URL = "https://huggingface.co";
export const MIRROR_URL = "https://hf-mirror.com";

export interface HubSources {
  hub: string;
  mirror: string;
}

export function hubSources(win: unknown = typeof window === "undefined" ? undefined : window): HubSources {
  const o = (win as { __QB_HUB_SOURCES__?: Partial<HubSources> } | undefined)?.__QB_HUB_SOURCES__;
  const pick = (v: unknown, d: string) => (typeof v === "string" && /^https?:\/\//.test(v) ? v.replace(/\/+$/, "") : d);
  return { hub: pick(o?.hub, HUB_URL), mirror: pick(o?.mirror, MIRROR_URL) };
}

export const hostOf = (url: string): string => {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
};

export type MirrorChoice = "official" | "mirror" | "custom";
export type Winner = "official" | "mirror" | null;

/** The choice shown when the wizard opens, from the endpoint in force. */
export function initialChoice(hfEndpoint: string, src: HubSources): { choice: MirrorChoice; custom: string; byHand: boolean } {
  if (hfEndpoint === "") return { choice: "official", custom: "", byHand: false };
  if (hfEndpoint.replace(/\/+$/, "") === src.mirror) return { choice: "mirror", custom: "", byHand: true };
  return { choice: "custom", custom: hfEndpoint, byHand: true };
}

/** The endpoint stored for a choice: empty for the public hub. */
export function endpointFor(choice: MirrorChoice, custom: string, src: HubSources): string {
  if (choice === "mirror") return src.mirror;
  if (choice === "custom") return custom.trim();
  return "";
}

/** The probe's URLs, in the order its answer follows. */
export const probeUrls = (src: HubSources): string[] => [`${src.hub}/`, `${src.mirror}/`];

/**
 * The faster source from the probe's latencies (negative = unreachable): none when both failed,
 * the mirror when only it answered, else the mirror only when it leads the hub by more than
 * `leadMs`.
 */
export function probeWinner(answer: unknown, leadMs = DEFAULT_TIMINGS.mirrorLeadMs): Winner {
  if (!Array.isArray(answer) || answer.length < 2) return null;
  const ms = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : -1);
  const hub = ms(answer[0]);
  const mirror = ms(answer[1]);
  if (hub < 0 && mirror < 0) return null;
  if (hub < 0) return "mirror";
  return mirror >= 0 && mirror + leadMs < hub ? "mirror" : "official";
}

/** "GB" figures of the disk: one decimal below 10, whole numbers above. */
export function gbText(bytes: number): string {
  const v = bytes / GIB;
  return v < 10 ? v.toFixed(1) : String(Math.round(v));
}

export interface DiskFigures {
  free: string;
  total: string;
  /** Used share, 0-100. */
  usedPct: number;
}

export function diskFigures(space: unknown): DiskFigures | null {
  const s = space as { free?: unknown; total?: unknown } | null;
  const total = typeof s?.total === "number" ? s.total : 0;
  const free = typeof s?.free === "number" ? Math.max(0, Math.min(s.free, total)) : 0;
  if (!(total > 0)) return null;
  return { free: gbText(free), total: gbText(total), usedPct: ((total - free) / total) * 100 };
}
