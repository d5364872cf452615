// Live statistics: the poller that follows one engine instance, and the gate that attaches it
// only after the pending receipts of that engine have been replayed.
import type { StatsAnswer } from "./engineApi";
import { DEFAULT_TIMINGS } from "../../timings/timings";

export interface EngineTarget {
  endpoint: string;
  instanceId: string | null;
}

const normId = (id: string | null | undefined) => (id && id.trim() !== "" ? id.trim() : null);

export type StatsFetcher = (endpoint: string, o: { signal: AbortSignal; timeoutMs: number }) => Promise<StatsAnswer>;

export interface StatsPollerOptions {
  onStats: (answer: StatsAnswer) => void;
  fetcher: StatsFetcher;
  timeoutMs?: number;
}

export class StatsPoller {
  private target: EngineTarget | null = null;
  private epoch = 0;
  private seq = 0;
  private lastHanded = 0;
  private inflight: { epoch: number; ctl: AbortController; promise: Promise<void> } | null = null;
  private disposed = false;

  constructor(private readonly o: StatsPollerOptions) {}

  setEngine(target: EngineTarget | null): void {
    if (this.disposed) return;
    const next = target ? { endpoint: target.endpoint, instanceId: normId(target.instanceId) } : null;
    const cur = this.target;
    if (cur === null && next === null) return;
    if (cur && next && cur.endpoint === next.endpoint && cur.instanceId === next.instanceId) return;
    this.inflight?.ctl.abort();
    this.inflight = null;
    this.target = next;
    this.epoch += 1;
  }

  poll(): Promise<void> {
    const target = this.target;
    if (this.disposed || !target) return Promise.resolve();
    if (this.inflight && this.inflight.epoch === this.epoch) return this.inflight.promise;
    const epoch = this.epoch;
    const seq = ++this.seq;
    const ctl = new AbortController();
    const timeoutMs = this.o.timeoutMs ?? DEFAULT_TIMINGS.engineGetTimeoutMs;
    const timer = setTimeout(() => ctl.abort(), timeoutMs);
    let promise: Promise<void> | null = null;
    promise = (async () => {
      // Let the caller record this request before anything can settle it.
      await Promise.resolve();
      try {
        let answer: StatsAnswer;
        try {
          answer = await this.o.fetcher(target.endpoint, { signal: ctl.signal, timeoutMs });
        } catch (err) {
          if (ctl.signal.aborted) throw new Error("stats request aborted");
          throw err;
        }
        if (this.disposed || epoch !== this.epoch || this.target !== target) return;
        if (seq <= this.lastHanded) return;
        if (target.instanceId !== null && normId(answer?.instance_id) !== target.instanceId) return;
        this.lastHanded = seq;
        this.o.onStats(answer);
      } catch {
        // a failed poll is tried again at the next tick
      } finally {
        clearTimeout(timer);
        if (this.inflight?.promise === promise) this.inflight = null;
      }
    })();
    this.inflight = { epoch, ctl, promise };
    return promise;
  }

  dispose(): void {
    this.inflight?.ctl.abort();
    this.inflight = null;
    this.target = null;
    this.disposed = true;
  }
}

export interface GateOptions {
  fence: () => void;
  replayPending: (target: EngineTarget) => Promise<void>;
  activate: (target: EngineTarget) => void;
  clock?: () => number;
  legacyRefreshMs?: number;
}

export const gateKey = (t: EngineTarget) => `${t.endpoint}\u0000${normId(t.instanceId) ?? ""}`;

export class LiveAccountingGate {
  private gen = 0;
  private wanted: string | null = null;
  private active: { key: string; at: number } | null = null;
  private inflight: { key: string; gen: number; promise: Promise<boolean> } | null = null;

  constructor(private readonly o: GateOptions) {}

  version(): number {
    return this.gen;
  }

  invalidate(): void {
    this.gen += 1;
    this.wanted = null;
    this.active = null;
    this.o.fence();
  }

  activate(target: EngineTarget, generation: number = this.gen): Promise<boolean> {
    if (generation !== this.gen) return Promise.resolve(false);
    const key = gateKey(target);
    const clock = this.o.clock ?? Date.now;
    if (this.wanted === key && this.active?.key === key) {
      const fresh = clock() - this.active.at < (this.o.legacyRefreshMs ?? DEFAULT_TIMINGS.legacyRefreshMs);
      if (normId(target.instanceId) !== null || fresh) return Promise.resolve(true);
      // Without instance ids a restarted engine looks the same: replay again now and then.
      this.gen += 1;
      this.active = null;
      this.o.fence();
    } else if (this.wanted !== key) {
      this.gen += 1;
      this.wanted = key;
      this.active = null;
      this.o.fence();
    }
    if (this.inflight && this.inflight.key === key && this.inflight.gen === this.gen) return this.inflight.promise;
    const myGen = this.gen;
    const promise = (async () => {
      await this.o.replayPending(target);
      if (this.gen !== myGen || this.wanted !== key) return false;
      this.o.activate(target);
      this.active = { key, at: clock() };
      return true;
    })();
    const entry = { key, gen: myGen, promise };
    this.inflight = entry;
    const forget = () => {
      if (this.inflight === entry) this.inflight = null;
    };
    promise.then(forget, forget);
    return promise;
  }
}
