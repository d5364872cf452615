// One command and one event in each run mode. Everything else reaches the back end through here.
// A client is made once by the app's runtime; it holds the http token and the shared event stream.
import { bridgeObject, type Unlisten } from "../bridge/ipc";
import { MOCK_EVENT_PREFIX, TOKEN_HEADER } from "../bridge/constants";
import { openEventStream, type StreamEvent } from "./eventStream";
import { DEFAULT_TIMINGS } from "../timings/timings";
import type { RunMode } from "../bridge/runMode";

/** Text of a command failure: an Error's message, else the value as text. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

export interface Client {
  readonly mode: RunMode;
  /** Sends one command; resolves to its JSON result. Never retries. */
  invoke<T = unknown>(name: string, args?: object): Promise<T>;
  /** Subscribes to one back-end event; resolves to the function that ends the subscription. */
  listen<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten>;
  /** Ends the http event stream (the app's end; tests). */
  close(): void;
}

export interface ClientOptions {
  mode: RunMode;
  /** The http host's token; sent in its header only, never in an address or a cookie. */
  token?: string | null;
  fetch?: typeof fetch;
  win?: Window;
  /** Wait before the event stream reconnects. */
  streamRetryMs?: number;
}

const EVENTS_PATH = "/api/events";
const COMMAND_PATH = "/api/cmd/";

function parseBody(text: string): unknown {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function createClient(opts: ClientOptions): Client {
  const { mode } = opts;
  const token = opts.token ?? null;
  const doFetch = (input: string, init: RequestInit) => (opts.fetch ?? fetch)(input, init);
  const win = opts.win ?? (typeof window === "undefined" ? undefined : window);
  const authHeaders = (): Record<string, string> => (token ? { [TOKEN_HEADER]: token } : {});

  async function invokeHttp(name: string, args?: object): Promise<unknown> {
    const res = await doFetch(COMMAND_PATH + name, {
      method: "POST",
      headers: { "content-type": "application/json", ...authHeaders() },
      body: JSON.stringify(args ?? {}),
    });
    const body = parseBody(await res.text());
    if (!res.ok) {
      if (body !== null && typeof body === "object" && !Array.isArray(body) && "error" in body) {
        throw new Error(String((body as { error: unknown }).error));
      }
      throw new Error(`${name} failed (${res.status})`);
    }
    return body;
  }

  // One stream for every subscription, opened at the first.
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  let closeStream: (() => void) | null = null;
  const dispatch = (ev: StreamEvent) => {
    const set = handlers.get(ev.event);
    if (!set || set.size === 0) return;
    const value = parseBody(ev.data);
    for (const h of [...set]) h(value);
  };
  const ensureStream = () => {
    if (closeStream) return;
    closeStream = openEventStream({
      url: EVENTS_PATH,
      headers: { accept: "text/event-stream", ...authHeaders() },
      fetch: doFetch as typeof fetch,
      onEvent: dispatch,
      retryMs: opts.streamRetryMs ?? DEFAULT_TIMINGS.streamRetryMs,
    });
  };

  return {
    mode,
    invoke<T>(name: string, args?: object): Promise<T> {
      if (mode === "desktop") {
        const ipc = bridgeObject();
        if (!ipc) return Promise.reject(new Error("desktop bridge not available"));
        return ipc.invoke(name, args) as Promise<T>;
      }
      return invokeHttp(name, args) as Promise<T>;
    },
    async listen<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
      if (mode === "desktop") {
        const ipc = bridgeObject();
        if (!ipc) throw new Error("desktop bridge not available");
        return ipc.listen(name, handler as (p: unknown) => void);
      }
      if (mode === "http") {
        const h = handler as (p: unknown) => void;
        if (!handlers.has(name)) handlers.set(name, new Set());
        handlers.get(name)!.add(h);
        ensureStream();
        return () => void handlers.get(name)?.delete(h);
      }
      const type = MOCK_EVENT_PREFIX + name;
      const listener = (ev: Event) => handler((ev as CustomEvent).detail as T);
      win?.addEventListener(type, listener);
      return () => win?.removeEventListener(type, listener);
    },
    close() {
      closeStream?.();
      closeStream = null;
    },
  };
}
