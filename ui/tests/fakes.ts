// Test stand-ins: a fake desktop bridge, a streaming fetch, a scripted fetch.
import { afterEach, beforeEach, vi } from "vitest";

export interface FakeBridge {
  calls: { cmd: string; args?: object }[];
  handlers: Map<string, Set<(p: unknown) => void>>;
  answers: Record<string, (args?: object) => unknown>;
  emit(event: string, payload: unknown): void;
}

/** Installs a fake `__QB_IPC__`; an answer function may throw a string to reject. */
export function installFakeBridge(answers: Record<string, (args?: object) => unknown> = {}): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    handlers: new Map(),
    answers,
    emit(event, payload) {
      for (const h of this.handlers.get(event) ?? []) h(payload);
    },
  };
  class Channel {
    constructor(public onmessage: (m: unknown) => void) {}
  }
  (window as unknown as Record<string, unknown>).__QB_IPC__ = {
    invoke(cmd: string, args?: object) {
      fake.calls.push({ cmd, args });
      const answer = fake.answers[cmd];
      if (!answer) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(answer(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event: string, handler: (p: unknown) => void) {
      if (!fake.handlers.has(event)) fake.handlers.set(event, new Set());
      fake.handlers.get(event)!.add(handler);
      return () => fake.handlers.get(event)!.delete(handler);
    },
    Channel,
  };
  return fake;
}

/** A fetch whose every answer is an open event stream the test writes to. */
export function streamingFetch() {
  const requests: { url: string; init: RequestInit }[] = [];
  let controller: ReadableStreamDefaultController<Uint8Array> | null = null;
  let signal: AbortSignal | null = null;
  const encoder = new TextEncoder();
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      signal = init.signal ?? null;
      const body = new ReadableStream<Uint8Array>({
        start(c) {
          controller = c;
        },
      });
      return new Response(body, { status: 200, headers: { "content-type": "text/event-stream" } });
    }),
  );
  const settle = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  return {
    requests,
    async send(text: string) {
      await settle();
      controller!.enqueue(encoder.encode(text));
      await settle();
    },
    end() {
      controller!.close();
    },
    aborted: () => signal?.aborted === true,
  };
}

export type FetchScript = (url: string, init: RequestInit) => { status: number; body: string };

export function stubFetch(script: FetchScript) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const { status, body } = script(url, init);
    return new Response(body === "" ? null : body, { status });
  });
  vi.stubGlobal("fetch", fn);
  return calls;
}

/** Clears the run-mode globals between tests. */
export function clearModeGlobals() {
  const w = window as unknown as Record<string, unknown>;
  delete w.__QB_IPC__;
  delete w.__QB_SERVE__;
  delete w.__QB_SYSTEM_LANGS__;
}

/**
 * Each test starts with empty storage (holding only `lang`, where given) and no run-mode globals,
 * and ends with real timers, its mocks restored and the globals cleared.
 */
export function freshPageEachTest({ lang }: { lang?: string } = {}) {
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
    document.documentElement.classList.remove("light");
    if (lang) localStorage.setItem("qds-lang", lang);
    clearModeGlobals();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    clearModeGlobals();
  });
}
