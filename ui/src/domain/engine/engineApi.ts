// What the page sends to the engine's own HTTP API and the answer fields it relies on.
import { DEFAULT_TIMINGS } from "../../timings/timings";

export const REQUEST_LOG_LIMIT = 100;

export type Fetcher = (input: string, init?: RequestInit) => Promise<Response>;

export interface GetOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
  fetcher?: Fetcher;
}

export class EngineHttpError extends Error {
  constructor(readonly status: number) {
    super(`HTTP ${status}`);
    this.name = "EngineHttpError";
  }
}

const defaultFetcher: Fetcher = (input, init) => fetch(input, init);

/** GET with a time limit (1500 ms unless given) and the caller's abort signal; non-2xx fails. */
export async function getJson<T>(url: string, o: GetOptions = {}): Promise<T> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), o.timeoutMs ?? DEFAULT_TIMINGS.engineGetTimeoutMs);
  const onAbort = () => ctl.abort();
  if (o.signal) {
    if (o.signal.aborted) ctl.abort();
    else o.signal.addEventListener("abort", onAbort, { once: true });
  }
  try {
    const res = await (o.fetcher ?? defaultFetcher)(url, { method: "GET", signal: ctl.signal });
    if (!res.ok) throw new EngineHttpError(res.status);
    return (await res.json()) as T;
  } finally {
    clearTimeout(timer);
    o.signal?.removeEventListener("abort", onAbort);
  }
}

export interface HealthAnswer {
  status?: string;
  phase?: string | null;
  progress?: { done_bytes?: number; total_bytes?: number } | null;
  message?: string | null;
  instance_id?: string | null;
  maintenance?: string | null;
  version?: string | null;
}

export interface StatsAnswer {
  model?: {
    id?: string;
    ctx?: number;
    sampling?: { temperature?: number; top_k?: number; top_p?: number } | null;
    moe?: boolean;
    attn?: string;
  } | null;
  instance_id?: string | null;
  uptime_s?: number;
  requests?: {
    prompt_tokens_total?: number;
    completion_tokens_total?: number;
    completed?: number;
    p95_ms?: number;
    ttft_mean_ms?: number;
  } | null;
  throughput?: { decode_tps?: number } | null;
  vram_bytes?: number;
  kv?: { used_pages?: number; total_pages?: number; page_size?: number } | null;
  gpus?: { uuid?: string }[] | null;
}

export interface RequestRecord {
  ts?: string;
  status?: number;
  method?: string;
  path?: string;
  model?: string | null;
  duration_ms?: number;
  prompt_tokens?: number;
  completion_tokens?: number;
  stream?: boolean;
  error?: string;
}

export interface RequestsAnswer {
  entries?: RequestRecord[];
  next_cursor?: number;
}

export type CacheGeometry = Record<string, unknown>;

export const fetchHealth = (base: string, o?: GetOptions) => getJson<HealthAnswer>(`${base}/health`, o);
export const fetchStats = (base: string, o?: GetOptions) => getJson<StatsAnswer>(`${base}/v1/stats`, o);
export const fetchRequests = (base: string, since: number, o?: GetOptions) =>
  getJson<RequestsAnswer>(`${base}/v1/requests?since=${since}&limit=${REQUEST_LOG_LIMIT}`, o);

const CACHE_FIELDS_BESIDE_GEOMETRY = ["limits", "unit_bytes", "cache_budget_bytes", "reasoning"] as const;

/**
 * The geometry of a cache status answer. Engines differ in where they put the limits, unit costs,
 * budget and reasoning gears: inside `geometry` wins, the top level fills what it lacks.
 */
export function cacheGeometryOf(answer: unknown): CacheGeometry | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const g = a.geometry;
  if (!g || typeof g !== "object" || Array.isArray(g)) return null;
  const out: CacheGeometry = { ...(g as CacheGeometry) };
  for (const k of CACHE_FIELDS_BESIDE_GEOMETRY) {
    if ((out[k] === undefined || out[k] === null) && a[k] !== undefined && a[k] !== null) out[k] = a[k];
  }
  return out;
}

export async function fetchCacheGeometry(base: string, o?: GetOptions): Promise<CacheGeometry | null> {
  return cacheGeometryOf(await getJson<unknown>(`${base}/v1/cache/status`, o));
}

export type RebuildFailure = "network" | "busy" | "serving" | "loading" | "timeout" | "engine";

export type RebuildResult =
  { ok: true; status: number; body: unknown } | { ok: false; kind: RebuildFailure; status: number | null; body: unknown; message: string | null };

export function classifyRebuild(status: number | null, body: unknown): RebuildFailure {
  if (status === null) return "network";
  const b = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  if (status === 409) return "busy";
  if (b.status === "busy") return "serving";
  if (b.status === "loading") return "loading";
  if (b.status === "timeout" || status === 504) return "timeout";
  return "engine";
}

export async function postCacheRebuild(base: string, fields: Record<string, unknown>, fetcher: Fetcher = defaultFetcher): Promise<RebuildResult> {
  let res: Response;
  try {
    res = await fetcher(`${base}/v1/cache/rebuild`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ...fields, mode: "if_idle" }),
    });
  } catch {
    return { ok: false, kind: "network", status: null, body: null, message: null };
  }
  let body: unknown = null;
  try {
    const text = await res.text();
    body = text === "" ? null : JSON.parse(text);
  } catch {
    body = null;
  }
  if (res.ok) return { ok: true, status: res.status, body };
  const err = body && typeof body === "object" ? (body as Record<string, unknown>).error : undefined;
  return {
    ok: false,
    kind: classifyRebuild(res.status, body),
    status: res.status,
    body,
    message: typeof err === "string" ? err : null,
  };
}
