// The headless host's event stream (text/event-stream) read through fetch, so the token travels
// in its header like every command: EventSource can set no header and would need a cookie.

export interface StreamEvent {
  event: string;
  data: string;
}

/** Splits event-stream text into events; chunks may end anywhere, even inside a line. */
export class EventStreamParser {
  private buffer = "";
  private event = "";
  private data: string[] = [];

  push(chunk: string): StreamEvent[] {
    this.buffer += chunk;
    const out: StreamEvent[] = [];
    for (;;) {
      const nl = this.buffer.search(/\r\n|\r|\n/);
      if (nl < 0) break;
      // A lone CR at the very end may be the first half of CRLF: wait for the next chunk.
      if (this.buffer[nl] === "\r" && nl === this.buffer.length - 1) break;
      const line = this.buffer.slice(0, nl);
      this.buffer = this.buffer.slice(nl + (this.buffer.startsWith("\r\n", nl) ? 2 : 1));
      this.line(line, out);
    }
    return out;
  }

  private line(line: string, out: StreamEvent[]): void {
    if (line === "") {
      if (this.data.length > 0) out.push({ event: this.event || "message", data: this.data.join("\n") });
      this.event = "";
      this.data = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.event = value;
    else if (field === "data") this.data.push(value);
  }
}

export interface EventStreamOptions {
  url: string;
  headers: Record<string, string>;
  fetch: typeof fetch;
  onEvent: (ev: StreamEvent) => void;
  /** Wait before reconnecting after the stream ends or fails. */
  retryMs: number;
}

/** Reads the stream until closed, reconnecting after each end; answers the function that closes it. */
export function openEventStream(opts: EventStreamOptions): () => void {
  const abort = new AbortController();
  let retry: ReturnType<typeof setTimeout> | null = null;

  const connect = async () => {
    retry = null;
    try {
      const res = await opts.fetch(opts.url, { headers: opts.headers, signal: abort.signal, cache: "no-store" });
      if (res.ok && res.body) {
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        const parser = new EventStreamParser();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          for (const ev of parser.push(decoder.decode(value, { stream: true }))) opts.onEvent(ev);
        }
      }
    } catch {
      // ended or refused: reconnect below unless closed
    }
    if (!abort.signal.aborted) retry = setTimeout(() => void connect(), opts.retryMs);
  };
  void connect();

  return () => {
    abort.abort();
    if (retry !== null) clearTimeout(retry);
    retry = null;
  };
}
