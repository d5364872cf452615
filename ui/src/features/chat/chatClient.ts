// The page talks to the engine's OpenAI-compatible chat endpoint directly: request body, the
// server-sent event reader, the plain JSON answer, errors, the abort watchdog and the frame batcher.
import type { ChatMessage } from "./sessions";
import { DEFAULT_TIMINGS } from "../../timings/timings";
import { formatDuration } from "../../domain/library/format";

export class ChatRequestError extends Error {
  code?: string;
  constructor(message: string, code?: string) {
    super(message);
    this.name = "ChatRequestError";
    if (code !== undefined) this.code = code;
  }
}

export interface ChatUsage {
  prompt_tokens?: number;
  completion_tokens?: number;
  [key: string]: unknown;
}

export interface ChatDelta {
  content: string;
  reasoning: string;
}

export interface ReasoningInfo {
  gears: string[];
  default?: string;
  kwargs?: Record<string, Record<string, unknown>>;
}

/** The reasoning info of a cache status geometry (or of the answer's top level). */
export function reasoningOf(geometry: unknown): ReasoningInfo | null {
  if (!geometry || typeof geometry !== "object") return null;
  const r = (geometry as { reasoning?: unknown }).reasoning;
  if (!r || typeof r !== "object") return null;
  const gears = (r as { gears?: unknown }).gears;
  if (!Array.isArray(gears)) return null;
  const def = (r as { default?: unknown }).default;
  const kwargs = (r as { kwargs?: unknown }).kwargs;
  return {
    gears: gears.filter((g): g is string => typeof g === "string"),
    ...(typeof def === "string" ? { default: def } : {}),
    ...(kwargs && typeof kwargs === "object" ? { kwargs: kwargs as ReasoningInfo["kwargs"] } : {}),
  };
}

/** The gear a request uses: none without gears, the chosen one when offered, else the default. */
export function effectiveGear(info: ReasoningInfo | null, chosen: string | null): string | null {
  if (!info || info.gears.length === 0) return null;
  if (chosen !== null && info.gears.includes(chosen)) return chosen;
  return info.default ?? null;
}

export interface ChatBodyOptions {
  systemPrompt: string;
  temp: number;
  topP: number;
  topK: number;
  maxTokens: number;
  stream: boolean;
  stopSeqs: string;
  templateKwargs: Record<string, unknown> | null;
}

export function splitStops(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function buildChatBody(model: string, messages: readonly Pick<ChatMessage, "role" | "content">[], o: ChatBodyOptions): Record<string, unknown> {
  const msgs: { role: string; content: string }[] = [];
  const sys = o.systemPrompt.trim();
  if (sys !== "") msgs.push({ role: "system", content: sys });
  for (const m of messages) msgs.push({ role: m.role === "asst" ? "assistant" : "user", content: m.content });
  const body: Record<string, unknown> = { model, messages: msgs, temperature: o.temp, top_p: o.topP };
  if (o.topK > 0) body.top_k = o.topK;
  body.max_tokens = o.maxTokens;
  body.stream = o.stream;
  const stop = splitStops(o.stopSeqs);
  if (stop.length > 0) body.stop = stop;
  if (o.templateKwargs && Object.keys(o.templateKwargs).length > 0) body.chat_template_kwargs = o.templateKwargs;
  if (o.stream) body.stream_options = { include_usage: true };
  return body;
}

/** Cuts server-sent events into their data texts; an unfinished block waits for more input. */
export class SseParser {
  private buf = "";

  push(chunk: string): string[] {
    this.buf += chunk;
    const out: string[] = [];
    const re = /\r?\n\r?\n/g;
    let start = 0;
    let m: RegExpExecArray | null;
    while ((m = re.exec(this.buf)) !== null) {
      const data = blockData(this.buf.slice(start, m.index));
      if (data !== null) out.push(data);
      start = m.index + m[0].length;
    }
    this.buf = this.buf.slice(start);
    return out;
  }
}

function blockData(block: string): string | null {
  const parts: string[] = [];
  for (const line of block.split(/\r?\n/)) {
    if (line.startsWith("data:")) parts.push(line.slice(5).replace(/^\s+/, ""));
  }
  return parts.length > 0 ? parts.join("\n") : null;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const firstChoice = (v: Record<string, unknown>): Record<string, unknown> | null => {
  const c = v.choices;
  return Array.isArray(c) && isObj(c[0]) ? c[0] : null;
};

export async function responseError(res: Response): Promise<ChatRequestError> {
  let text = "";
  try {
    text = await res.text();
  } catch {
    // the status alone then
  }
  try {
    const v: unknown = JSON.parse(text);
    if (isObj(v)) {
      if (typeof v.error === "string") return new ChatRequestError(v.error);
      if (isObj(v.error) && typeof v.error.message === "string") {
        return new ChatRequestError(v.error.message, typeof v.error.code === "string" ? v.error.code : undefined);
      }
    }
  } catch {
    // not JSON
  }
  return new ChatRequestError(`HTTP ${res.status}`);
}

function post(base: string, body: unknown, signal?: AbortSignal): Promise<Response> {
  return fetch(`${base}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal,
  });
}

/** Settles within the watchdog time once the signal fires, whatever the request does. */
export function withAbortWatchdog<T>(p: Promise<T>, signal: AbortSignal | undefined, ms = DEFAULT_TIMINGS.abortWatchdogMs): Promise<T> {
  if (!signal) return p;
  return new Promise<T>((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      timer = setTimeout(() => reject(new DOMException("chat request abort timed out", "AbortError")), ms);
    };
    if (signal.aborted) arm();
    else signal.addEventListener("abort", arm, { once: true });
    p.then(
      (v) => {
        if (timer !== null) clearTimeout(timer);
        signal.removeEventListener("abort", arm);
        resolve(v);
      },
      (e: unknown) => {
        if (timer !== null) clearTimeout(timer);
        signal.removeEventListener("abort", arm);
        reject(e);
      },
    );
  });
}

export interface StreamResult {
  usage: ChatUsage | null;
  finishReason: string | null;
  /** The stream said it was done ("[DONE]"); a stream that just stops was cut off. */
  done?: boolean;
}

/** Handles one event's data; answers the delta to hand on, if any. */
export function handleEventData(data: string, acc: StreamResult): ChatDelta | null {
  if (data === "[DONE]") {
    acc.done = true;
    return null;
  }
  const v: unknown = JSON.parse(data);
  if (!isObj(v)) return null;
  if (v.error !== undefined && v.error !== null) {
    const e = v.error;
    if (isObj(e)) {
      const msg = typeof e.message === "string" ? e.message : typeof e.type === "string" ? e.type : JSON.stringify(e);
      throw new ChatRequestError(msg, typeof e.code === "string" ? e.code : undefined);
    }
    throw new ChatRequestError(String(e));
  }
  if (isObj(v.usage)) acc.usage = v.usage as ChatUsage;
  const c = firstChoice(v);
  if (!c) return null;
  if (typeof c.finish_reason === "string" && c.finish_reason !== "") acc.finishReason = c.finish_reason;
  const d = isObj(c.delta) ? c.delta : null;
  if (!d) return null;
  const content = typeof d.content === "string" ? d.content : "";
  const reasoning = typeof d.reasoning_content === "string" ? d.reasoning_content : "";
  return content !== "" || reasoning !== "" ? { content, reasoning } : null;
}

async function readStream(base: string, body: unknown, onDelta: (d: ChatDelta) => void, signal?: AbortSignal): Promise<StreamResult> {
  const res = await post(base, body, signal);
  if (!res.ok) throw await responseError(res);
  if (!res.body) throw new ChatRequestError("no response body");
  const reader = res.body.getReader();
  const decoder = new TextDecoder("utf-8");
  const parser = new SseParser();
  const acc: StreamResult = { usage: null, finishReason: null };
  const handle = (events: string[]) => {
    for (const data of events) {
      const d = handleEventData(data, acc);
      if (d) onDelta(d);
    }
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      handle(parser.push(decoder.decode(value, { stream: true })));
    }
    handle(parser.push(decoder.decode()));
  } catch (err) {
    try {
      await reader.cancel();
    } catch {
      // already closed
    }
    throw err;
  }
  return acc;
}

export function streamChatCompletion(
  base: string,
  body: unknown,
  onDelta: (d: ChatDelta) => void,
  signal?: AbortSignal,
  watchdogMs = DEFAULT_TIMINGS.abortWatchdogMs,
): Promise<StreamResult> {
  return withAbortWatchdog(readStream(base, body, onDelta, signal), signal, watchdogMs);
}

export interface ChatAnswer extends StreamResult {
  content: string;
  reasoning: string;
}

async function readAnswer(base: string, body: unknown, signal?: AbortSignal): Promise<ChatAnswer> {
  const res = await post(base, body, signal);
  if (!res.ok) throw await responseError(res);
  const v: unknown = await res.json();
  const o = isObj(v) ? v : {};
  const c = firstChoice(o);
  const msg = c && isObj(c.message) ? c.message : {};
  return {
    content: typeof msg.content === "string" ? msg.content : "",
    reasoning: typeof msg.reasoning_content === "string" ? msg.reasoning_content : "",
    finishReason: c && typeof c.finish_reason === "string" ? c.finish_reason : null,
    usage: isObj(o.usage) ? (o.usage as ChatUsage) : null,
  };
}

export function fetchChatCompletion(base: string, body: unknown, signal?: AbortSignal, watchdogMs = DEFAULT_TIMINGS.abortWatchdogMs): Promise<ChatAnswer> {
  return withAbortWatchdog(readAnswer(base, body, signal), signal, watchdogMs);
}

export const isAbortError = (err: unknown): boolean => (err as { name?: unknown } | null)?.name === "AbortError";

export function isContextOverflow(err: unknown): boolean {
  if (!(err instanceof ChatRequestError)) return false;
  if (err.code === "context_length_exceeded") return true;
  return /context_length_exceeded|can serve at most|context length/i.test(err.message);
}

export type Truncation = NonNullable<ChatMessage["truncated"]>;

/**
 * Why a reply that ended on "length" stopped: E = applied KV size, C = model context,
 * T = the largest KV size the geometry allows, P = prompt tokens.
 */
export function lengthTruncation(maxTokens: number, kvApplied: number, modelCtx: number, kvMax: number, promptTokens: number): Truncation {
  const q = kvApplied > 0 ? kvApplied : modelCtx;
  if (q > 0 && maxTokens < q - promptTokens) return "maxtok";
  return kvMax > kvApplied ? "kv" : "ctxfull";
}

export const promptTruncation = (kvApplied: number, kvMax: number): Truncation => (kvMax > kvApplied ? "promptkv" : "promptfull");

export function statsLine(elapsedMs: number, usage: ChatUsage | null): string {
  const parts = [formatDuration(elapsedMs)];
  const n = typeof usage?.completion_tokens === "number" ? usage.completion_tokens : null;
  if (n !== null) {
    parts.push(`${n} tokens`);
    if (elapsedMs > 0) parts.push(`${(n / (elapsedMs / 1000)).toFixed(1)} tok/s`);
  }
  return parts.join(" · ");
}

export interface FrameBatcher {
  push(d: ChatDelta): void;
  flush(): void;
  /** Drops what was collected and any pending flush. */
  cancel(): void;
}

/**
 * The least time between two hand-overs on display frames: every third frame at 60 Hz, 20 a
 * second, which still reads as smoothly. Each hand-over lays out and paints the whole visible
 * part of the reply again (a fixed cost of several milliseconds whatever it brings) and parses
 * the live tail again: the fewer there are, the cheaper a stream.
 */
export const HANDOVER_GAP_MS = 45;
/**
 * A hand-over whose frame took longer than the gap (a long reply on a busy machine) spaces the
 * next ones by three such frames, up to this: the stream's frames then stay a third of the time
 * however heavy each one is, rather than following every token into a page that cannot keep up.
 */
export const HANDOVER_GAP_MAX_MS = 250;

/**
 * Collects deltas and hands them on in a display frame at least `HANDOVER_GAP_MS` after the last
 * hand-over (longer after a slow one), never in the frame right after one (that one only paints),
 * or every `frameMs` on a timer without frames.
 */
export function createFrameBatcher(onFlush: (d: ChatDelta) => void, frameMs = DEFAULT_TIMINGS.chatFlushMs): FrameBatcher {
  let content = "";
  let reasoning = "";
  let pending: (() => void) | null = null;
  // The time stamps of the last hand-over's frame and of the one right after it (which only paints).
  let last = -Infinity;
  let rest = -1;
  let gap = HANDOVER_GAP_MS;
  const raf = typeof requestAnimationFrame === "function" ? requestAnimationFrame : null;
  const run = () => {
    pending = null;
    if (content === "" && reasoning === "") return;
    const d = { content, reasoning };
    content = "";
    reasoning = "";
    onFlush(d);
  };
  const schedule = () => {
    if (raf) {
      // A frame's callbacks run in the order asked and share its time stamp, so the one asked
      // at a hand-over marks the next frame before a later push's callback runs in it.
      const step = (t: number) => {
        // A millisecond of slack: frame time stamps add up with rounding.
        if (t === rest || t - last + 1 < gap) {
          const id = raf(step);
          pending = () => cancelAnimationFrame(id);
          return;
        }
        last = t;
        run();
        raf((next) => {
          rest = next;
          const took = next - t;
          gap = took > HANDOVER_GAP_MS ? Math.min(HANDOVER_GAP_MAX_MS, 3 * took) : HANDOVER_GAP_MS;
        });
      };
      const id = raf(step);
      pending = () => cancelAnimationFrame(id);
    } else {
      const id = setTimeout(run, frameMs);
      pending = () => clearTimeout(id);
    }
  };
  return {
    push(d) {
      content += d.content;
      reasoning += d.reasoning;
      if (!pending) schedule();
    },
    flush() {
      pending?.();
      run();
    },
    cancel() {
      pending?.();
      pending = null;
      content = "";
      reasoning = "";
    },
  };
}

/** A UUID v4; WebKit offers randomUUID only in secure contexts. */
export function newSessionId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") {
    try {
      return c.randomUUID();
    } catch {
      // fall through to getRandomValues
    }
  }
  const b = new Uint8Array(16);
  if (c && typeof c.getRandomValues === "function") c.getRandomValues(b);
  else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
