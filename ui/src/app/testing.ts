// Stand-ins for the engine feature's tests: a store with the engine slice, a scripted back end,
// a scripted engine HTTP server (as a fetcher) and an event emitter.
import { vi, type Mock } from "vitest";
import type { AccountingReceipt, ScannedModel, StopResult } from "../api/types";
import type { BackendApi } from "../api/backend";
import type { AppDeps } from "../store/appState";
import { APP_SLICES, createAppDeps, createAppStore } from "./createAppStore";
import type { ModelEntry } from "../domain/library/modelList";
import type { BridgeApi, BridgeEvents } from "../domain/engine/bridge";
import type { Fetcher } from "../domain/engine/engineApi";
import { emptyLedger } from "../domain/engine/ledger";
import { engineSlice, engineSliceWith, type EngineApi } from "../features/engine/engineSlice";

/** The bridge's and the engine slice's commands, and those the other features' start-up sends. */
type AllApi = BridgeApi & EngineApi & Pick<BackendApi, "engineInstallStatus" | "engineUpdateStatus" | "modelsDirInfo" | "catalogOverride">;
export type FakeApi = { [K in keyof AllApi]: AllApi[K] & Mock<AllApi[K]> };

export function fakeApi(over: Partial<Record<keyof AllApi, (...a: never[]) => unknown>> = {}) {
  const state = { file: null as string | null, pending: [] as AccountingReceipt[], acked: [] as string[] };
  const base: Record<string, (...a: never[]) => unknown> = {
    engineInstallStatus: async () => ({ bundled: false, needs_install: false }),
    engineUpdateStatus: async () => ({ known: false, update_available: false }),
    engineVersion: async () => "0.2.0",
    loadUsage: async () => state.file,
    saveUsage: async (json: string) => {
      state.file = json;
      return null;
    },
    accountingPending: async () => ({ receipts: state.pending.filter((r) => !state.acked.includes(r.receiptId)) }),
    accountingAck: async (id: string) => {
      state.acked.push(id);
      return null;
    },
    engineStop: async (): Promise<StopResult> => ({ stopped: true, already: false, accounting: null }),
    engineGpuArgSupported: async () => true,
    modelsDirPath: async () => "/models",
    modelsDirInfo: async () => ({ path: "/models", source: null }),
    engineBackend: async () => ({ kind: "daemon", daemonUrl: "http://127.0.0.1:19000", os: "linux" }),
    daemonLaunchFailure: async () => null,
    qbPresent: async () => true,
    catalogOverride: async () => null,
    hardwareSnapshot: async () => {
      throw new Error("no hardware");
    },
    scanModels: async () => [],
    engineStatus: async () => ({ running: false }),
    warmupMark: async () => null,
  };
  const api: Record<string, ReturnType<typeof vi.fn>> = {};
  for (const [k, f] of Object.entries({ ...base, ...over })) api[k] = vi.fn(f as (...a: unknown[]) => unknown);
  return { api: api as unknown as FakeApi, state };
}

export function makeStore(api: EngineApi, opts: { fetcher?: Fetcher; hasBackend?: boolean; models?: ModelEntry[] } = {}) {
  const deps = { ...createAppDeps(), api: api as unknown as AppDeps["api"] };
  const engine = engineSliceWith({ api, hasBackend: () => opts.hasBackend ?? true, httpMode: () => false, fetcher: opts.fetcher });
  const store = createAppStore(
    deps,
    APP_SLICES.map((slice) => (slice === engineSlice ? engine : slice)),
  );
  store.setState({ models: opts.models ?? [], usage: emptyLedger(), serverLogs: [], logs: [], chatMsgs: [] });
  return store;
}

type Route = (url: URL) => unknown | Promise<unknown>;

/** An engine answering by path; a route may throw (connection refused) or return a Response. */
export function fakeEngine(routes: Record<string, Route> = {}) {
  const hits: string[] = [];
  const fetcher: Fetcher = async (input, init) => {
    const url = new URL(input);
    hits.push(url.pathname + url.search);
    const route = routes[url.pathname];
    if (!route) throw new TypeError("fetch failed");
    if (init?.signal?.aborted) throw new Error("aborted");
    const body = await route(url);
    if (body instanceof Response) return body;
    return new Response(JSON.stringify(body), { status: 200 });
  };
  return { routes, hits, fetcher };
}

export function fakeEvents() {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const resolvers: (() => void)[] = [];
  let hold = false;
  const sub =
    (name: string) =>
    (h: (p: never) => void): Promise<() => void> => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      const off = () => handlers.get(name)!.delete(h as (p: unknown) => void);
      handlers.get(name)!.add(h as (p: unknown) => void);
      if (!hold) return Promise.resolve(off);
      return new Promise((ok) => resolvers.push(() => ok(off)));
    };
  const events: BridgeEvents = {
    onEngineLog: sub("engine-log"),
    onEngineExit: sub("engine-exit"),
    onAccountingReceipt: sub("accounting-receipt"),
    onEngineLifecycleError: sub("engine-lifecycle-error"),
    onDaemonLaunchFailed: sub("daemon-launch-failed"),
    onDaemonStopRequested: sub("daemon-stop-requested"),
  };
  return {
    events,
    emit: (name: string, payload: unknown) => handlers.get(name)?.forEach((h) => h(payload)),
    count: (name: string) => handlers.get(name)?.size ?? 0,
    /** Subscriptions made while held resolve only on release. */
    holdSubscriptions: () => (hold = true),
    release: () => resolvers.splice(0).forEach((r) => r()),
  };
}

/** A model of the store's list: a 10 GiB chat model named by its id, with nothing on disk unless said otherwise. */
export const model = (id: string, status: ModelEntry["status"], over: Partial<ModelEntry> = {}): ModelEntry => ({
  id,
  name: id,
  type: "CHAT",
  quant: "NVFP4",
  params: "",
  size: 10,
  ctx: 4096,
  status,
  ...over,
});

/** A model as a folder scan reports it: a converted checkpoint of 1 GiB unless said otherwise. */
export const scannedModel = (id: string, over: Partial<ScannedModel> = {}): ScannedModel => ({
  id,
  name: id,
  path: `/models/${id}`,
  format: "qbw",
  arch: null,
  quant: null,
  ctx: null,
  sizeBytes: 2 ** 30,
  imported: false,
  fit: null,
  moe: null,
  license: null,
  paramCount: null,
  convertible: false,
  ...over,
});
