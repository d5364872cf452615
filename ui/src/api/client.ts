// One command and one event in each run mode. Everything else reaches the back end through here.
import { bridgeObject, type Unlisten } from "../bridge/ipc";
import { MOCK_EVENT_PREFIX } from "../bridge/constants";
import { runMode } from "./runMode";

/** Text of a command failure: an Error's message, else the value as text. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

let serveToken: string | null | undefined;

/** Access token of the http-mode server, taken from the page address (`?token=`). */
function httpToken(): string | null {
  if (serveToken !== undefined) return serveToken;
  serveToken = null;
  try {
    const t = new URLSearchParams(window.location.search).get("token");
    if (t) serveToken = t;
  } catch {
    // no location: no token
  }
  return serveToken;
}

async function invokeHttp(name: string, args?: object): Promise<unknown> {
  const headers: Record<string, string> = { "content-type": "application/json" };
  const token = httpToken();
  if (token) headers["x-qb-token"] = token;
  const res = await fetch("/api/cmd/" + name, {
    method: "POST",
    headers,
    body: JSON.stringify(args ?? {}),
  });
  const text = await res.text();
  let body: unknown = null;
  if (text !== "") {
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
  }
  if (!res.ok) {
    if (body !== null && typeof body === "object" && !Array.isArray(body) && "error" in body) {
      throw new Error(String((body as { error: unknown }).error));
    }
    throw new Error(`${name} failed (${res.status})`);
  }
  return body;
}

/** Sends one command; resolves to its JSON result. Never retries. */
export function invokeCommand<T = unknown>(name: string, args?: object): Promise<T> {
  if (runMode() === "desktop") {
    const ipc = bridgeObject();
    if (!ipc) return Promise.reject(new Error("desktop bridge not available"));
    return ipc.invoke(name, args) as Promise<T>;
  }
  return invokeHttp(name, args) as Promise<T>;
}

let eventSource: EventSource | null = null;

function sharedEventSource(): EventSource {
  if (!eventSource) {
    const token = httpToken();
    const url = token ? "/api/events?token=" + encodeURIComponent(token) : "/api/events";
    // Never closed: reconnection is left to the EventSource itself.
    eventSource = new EventSource(url);
  }
  return eventSource;
}

/** Subscribes to one back-end event; resolves to the function that ends the subscription. */
export async function listenEvent<T = unknown>(
  name: string,
  handler: (payload: T) => void,
): Promise<Unlisten> {
  const mode = runMode();
  if (mode === "desktop") {
    const ipc = bridgeObject();
    if (!ipc) throw new Error("desktop bridge not available");
    return ipc.listen(name, handler as (p: unknown) => void);
  }
  if (mode === "http") {
    const es = sharedEventSource();
    const listener = (ev: Event) => {
      const data = (ev as MessageEvent).data;
      let value: unknown = null;
      try {
        value = JSON.parse(typeof data === "string" ? data : "");
      } catch {
        value = null;
      }
      handler(value as T);
    };
    es.addEventListener(name, listener);
    return () => es.removeEventListener(name, listener);
  }
  const type = MOCK_EVENT_PREFIX + name;
  const listener = (ev: Event) => handler((ev as CustomEvent).detail as T);
  window.addEventListener(type, listener);
  return () => window.removeEventListener(type, listener);
}

/** Forgets the shared event stream and token (tests only). */
export function resetClientForTests(): void {
  eventSource = null;
  serveToken = undefined;
}
