// The pollers that follow the engine: health (which also gates live accounting), stats, the
// request log and the cache geometry; and the machine's hardware, polled from the page's start. A tick that finds its previous request still running skips,
// so a period shorter than a slow answer never overlaps itself (or lists request-log entries twice).
import { errorText } from "../../api/client";
import { fetchCacheGeometry, fetchHealth, fetchRequests, getJson, type StatsAnswer } from "./engineApi";
import type { BridgeContext } from "./bridgeContext";
import { LiveAccountingGate, StatsPoller, type EngineTarget } from "./livePolling";
import { loadFraction } from "./loadProgress";
import { adoptServedModel } from "../library/modelList";
import { clockTime } from "./serverLog";

export interface EnginePollers {
  healthPoll(): Promise<void>;
  /** The engine's polls, once the usage ledger is in. */
  startTimers(): void;
  /** The hardware poll, from the page's start (the sidebar's figures need nothing else). */
  startHardwarePoll(): void;
}

/** Wraps a poll so that a call while the previous one runs answers that one instead of starting anew. */
export function singleFlight(poll: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  return () => {
    if (running) return running;
    const p = poll().finally(() => {
      if (running === p) running = null;
    });
    running = p;
    return p;
  };
}

export function createPollers(ctx: BridgeContext): EnginePollers {
  const { store, st, api, fetcher, tm, log, accounting, live, endpointNow, ctxFor, every } = ctx;
  const poller = new StatsPoller({
    timeoutMs: tm.engineGetTimeoutMs,
    onStats: (a) => onStats(a),
    fetcher: (endpoint, o) => getJson<StatsAnswer>(`${endpoint}/v1/stats`, { ...o, fetcher }),
  });
  const gate = new LiveAccountingGate({
    legacyRefreshMs: tm.legacyRefreshMs,
    fence: () => poller.setEngine(null),
    replayPending: (t: EngineTarget) => accounting.replayPendingReceipts(ctxFor(t.endpoint)),
    activate: (t: EngineTarget) => poller.setEngine(t),
  });
  const unregisterFence = accounting.registerStatsFence(() => gate.invalidate());
  ctx.onDispose(() => {
    poller.dispose();
    unregisterFence();
  });
  const activeModel = ctx.activeModel;

  let outage = false;
  let lastReapKey: string | null = null;
  // When the current run of failed health polls began (null while the engine answers).
  let failingSince: number | null = null;
  let daemonAsked = false;

  const healthPoll = singleFlight(healthOnce);
  const requestLogTick = singleFlight(requestLogOnce);
  const cacheTick = singleFlight(cacheOnce);
  const hardwareTick = singleFlight(hardwareOnce);

  // Each answer replaces the whole snapshot: a daemon's part the answer leaves out (null, or
  // absent) shows as unavailable, never as the last one that came.
  async function hardwareOnce(): Promise<void> {
    try {
      const hw = await api.hardwareSnapshot();
      if (live()) st().setHw(hw);
    } catch {
      // tried again at the next tick
    }
  }

  async function healthOnce(): Promise<void> {
    if (!live()) return;
    const endpoint = endpointNow();
    const gen = gate.version();
    let h: Awaited<ReturnType<typeof fetchHealth>>;
    try {
      h = await fetchHealth(endpoint, { fetcher, timeoutMs: tm.engineGetTimeoutMs });
    } catch {
      if (!live() || endpointNow() !== endpoint) return;
      failingSince ??= Date.now();
      if (Date.now() - failingSince >= tm.daemonGraceMs) void askDaemon();
      if (st().engineConn === "online") outage = true;
      gate.invalidate();
      const s = st();
      const settled = s.engineConn === "offline" && s.enginePhase === null && s.engineMaintenance === null && s.engineStats === null;
      if (s.engineConn !== "loading" && !settled) {
        store.setState({ engineConn: "offline", enginePhase: null, engineMaintenance: null, engineStats: null });
      }
      if (outage) {
        try {
          await accounting.replayPendingReceipts(ctxFor(endpoint));
          if (live()) outage = false;
        } catch {
          log.warn("usage: offline accounting replay failed");
        }
      }
      return;
    }
    if (!live() || endpointNow() !== endpoint) return;
    h = h ?? {};
    failingSince = null;
    // An engine that answers is not behind a dead daemon.
    if (st().daemonUnreachable) store.setState({ daemonUnreachable: false });

    if (h.status === "loading") {
      gate.invalidate();
      const phase = h.phase || "other";
      const pct = loadFraction(h);
      store.setState((s) => ({
        engineConn: "loading",
        enginePhase: phase,
        engineMaintenance: null,
        loadSample: {
          phase,
          doneBytes: Number(h.progress?.done_bytes ?? 0),
          totalBytes: Number(h.progress?.total_bytes ?? 0),
        },
        models: s.models.some((m) => m.status === "loading")
          ? s.models.map((m) => (m.status === "loading" ? { ...m, loadProgress: pct ?? undefined } : m))
          : s.models,
      }));
      return;
    }

    if (h.status === "error") {
      if (st().restartPendingGen !== null) return;
      gate.invalidate();
      const message = h.message || "engine error";
      st().pushServerLog({ time: clockTime(), src: "health", level: "ERROR", text: message });
      const wasOffline = st().engineConn === "offline";
      const active = activeModel();
      store.setState((s) => ({
        engineConn: "offline",
        enginePhase: null,
        engineMaintenance: null,
        engineStats: null,
        models: s.models.map((m) =>
          m.status === "running" || m.status === "loading" ? { ...m, status: "stopped", loadProgress: undefined, uptime: undefined } : m,
        ),
      }));
      if (!wasOffline && active && !st().oomAlert) {
        st().setOomAlert({ kind: "engine", modelId: active.id, modelName: active.name, detail: message });
      }
      const key = `${h.instance_id ?? ""}:${st().enginePid ?? ""}`;
      if (key !== ":" && key !== lastReapKey) {
        lastReapKey = key;
        void reapDeadEngine();
      }
      return;
    }

    if (st().restartPendingGen !== null) return;

    if (h.maintenance === "stopping") {
      gate.invalidate();
      store.setState({ engineMaintenance: "stopping", engineStats: null });
      return;
    }

    try {
      const ok = await gate.activate({ endpoint, instanceId: h.instance_id ?? null }, gen);
      if (!ok || !live()) return;
    } catch {
      log.warn("usage: live accounting replay failed");
      return;
    }
    outage = false;
    if (endpointNow() !== endpoint) {
      gate.invalidate();
      return;
    }
    const wasOnline = st().engineConn === "online";
    const loadingIds = st()
      .models.filter((m) => m.status === "loading")
      .map((m) => m.id);
    store.setState((s) => ({
      engineConn: "online",
      enginePhase: null,
      engineMaintenance: h.maintenance ?? null,
      restartPendingGen: null,
      models:
        loadingIds.length > 0
          ? s.models.map((m) => (m.status === "loading" ? { ...m, status: "running", uptime: "just-now", loadProgress: undefined } : m))
          : s.models,
    }));
    for (const id of loadingIds) api.warmupMark(id).catch(() => undefined);
    if (h.version) st().setEngineVersion(h.version);
    if (!wasOnline) {
      void statsTick();
      void cacheTick();
    }
  }

  /**
   * The engine has not answered for the grace while the page shows it running or loading, and no
   * exit came: when its daemon does not answer either, both are gone (the engine dies with its
   * daemon), so the page stops showing them as alive. A daemon that answers leaves things be.
   */
  async function askDaemon(): Promise<void> {
    // Mock mode has no daemon to ask, and sends no back-end command.
    if (ctx.mode === "mock") return;
    // After the tray's stop the daemon's end is looked for even with no model left running, so
    // the chip shows it gone.
    const idle = () => {
      const s = st();
      return s.daemonUnreachable || s.restartPendingGen !== null || s.engineStopPending || (!activeModel() && !s.daemonStopAsked);
    };
    if (daemonAsked || idle()) return;
    daemonAsked = true;
    let gone = false;
    try {
      await api.accountingPending();
    } catch (err) {
      gone = errorText(err).startsWith("daemon-unreachable:");
    } finally {
      daemonAsked = false;
    }
    if (!gone || !live() || failingSince === null || idle()) return;
    st().markDaemonGone();
  }

  /** Only the local backend kind reaps a dead engine; this back end never reports it. */
  async function reapDeadEngine(): Promise<void> {
    if (st().engineBackend?.kind !== "local") return;
    store.setState({ engineStopPending: true });
    try {
      await st().stopEngineForLifecycle();
    } catch (err) {
      log.error("engine reap after backend death failed", err);
    } finally {
      store.setState({ engineStopPending: false });
    }
  }

  function onStats(answer: StatsAnswer): void {
    if (!live()) return;
    st().setEngineStats(answer);
    const s = st();
    if (s.models.some((m) => m.status === "running" || m.status === "loading")) return;
    const id = answer.model?.id;
    if (!id) return;
    const models = adoptServedModel(s.models, { id }, "running");
    const found = models.find((m) => m.status === "running");
    if (models === s.models || !found) return;
    store.setState(found.outsideFolder ? { models } : { models, lastActiveId: found.id });
  }

  function statsTick(): Promise<void> {
    if (!live() || st().engineConn !== "online") return Promise.resolve();
    return poller.poll();
  }

  async function requestLogOnce(): Promise<void> {
    if (!live() || st().engineConn !== "online") return;
    const since = st().logCursor;
    try {
      const r = await fetchRequests(endpointNow(), since, { fetcher, timeoutMs: tm.engineGetTimeoutMs });
      if (!live()) return;
      const next = typeof r?.next_cursor === "number" ? r.next_cursor : since;
      if (next < st().logCursor) {
        store.setState({ logCursor: 0 });
        return;
      }
      const entries = Array.isArray(r?.entries) ? r.entries : [];
      if (entries.length === 0) store.setState({ logCursor: next });
      else st().appendApiLogs(entries, next);
    } catch {
      // tried again at the next tick
    }
  }

  async function cacheOnce(): Promise<void> {
    if (!live() || st().engineConn !== "online") return;
    try {
      const g = await fetchCacheGeometry(endpointNow(), { fetcher, timeoutMs: tm.engineGetTimeoutMs });
      if (live() && g) st().setCacheGeometry(g);
    } catch {
      // tried again at the next tick
    }
  }

  function startTimers(): void {
    void healthPoll();
    every(() => void healthPoll(), tm.healthPeriodMs);
    every(() => st().tickLoadPct(), tm.loadTickMs);
    every(() => void statsTick(), tm.statsPeriodMs);
    every(() => void requestLogTick(), tm.requestLogPeriodMs);
    every(() => void cacheTick(), tm.cachePeriodMs);
  }

  function startHardwarePoll(): void {
    void hardwareTick();
    every(() => void hardwareTick(), tm.hwPeriodMs);
  }

  return { healthPoll, startTimers, startHardwarePoll };
}
