// @vitest-environment node
// The page's engine calls against the engine stand-in's `qb serve` (set QB_SIM_BIN to the built qb).
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { cacheGeometryOf, fetchCacheGeometry, fetchHealth, fetchRequests, fetchStats, getJson, postCacheRebuild } from "./engineApi";
import { emptyLedger, foldUsageSample, sampleFromStats } from "./ledger";
import { StatsPoller } from "./livePolling";

const BIN = process.env.QB_SIM_BIN;
const ORIGIN = "http://page.test";

async function freePort(): Promise<number> {
  const srv = createServer();
  await new Promise<void>((ok) => srv.listen(0, "127.0.0.1", ok));
  const port = (srv.address() as { port: number }).port;
  await new Promise((ok) => srv.close(ok));
  return port;
}

describe.skipIf(!BIN)("engine HTTP API against qb serve", () => {
  let dir: string;
  let child: ChildProcess;
  let base: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qb-page-sim-"));
    mkdirSync(join(dir, "demo-model"));
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    child = spawn(BIN!, ["serve", "--model", join(dir, "demo-model"), "--port", String(port), "--cors-origins", ORIGIN], {
      env: { ...process.env, QBSIM_TIME_SCALE: "0.05", QBSIM_TOKEN_MS: "1" },
      stdio: "ignore",
    });
    const end = Date.now() + 10_000;
    for (;;) {
      try {
        if ((await fetchHealth(base)).status !== "loading") break;
      } catch {
        // not listening yet
      }
      if (Date.now() > end) throw new Error("qb serve did not become ready");
      await new Promise((r) => setTimeout(r, 50));
    }
  });

  afterAll(() => {
    child?.kill("SIGKILL");
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const chat = (content: string) =>
    fetch(`${base}/v1/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: ORIGIN },
      body: JSON.stringify({ model: "demo", messages: [{ role: "user", content }], max_tokens: 64, stream: false }),
    }).then((r) => r.json() as Promise<{ usage: { prompt_tokens: number; completion_tokens: number } }>);

  it("reads the fields the page relies on, and the ledger matches the engine's totals", async () => {
    const h = await fetchHealth(base);
    expect(h).toMatchObject({ status: "ok", maintenance: null });
    expect(typeof h.instance_id).toBe("string");
    let ledger = emptyLedger();
    const poller = new StatsPoller({
      onStats: (a) => (ledger = foldUsageSample(ledger, sampleFromStats(a))),
      fetcher: (endpoint, o) => getJson(`${endpoint}/v1/stats`, o),
      // A poll that times out is dropped (the product tries at its next tick): on a busy machine
      // the sanitized engine may answer later than the product's limit.
      timeoutMs: 30_000,
    });
    poller.setEngine({ endpoint: base, instanceId: h.instance_id ?? null });
    let served = { in: 0, out: 0 };
    for (const q of ["hello", "a table please", "/echo counted once"]) {
      const r = await chat(q);
      served = { in: served.in + r.usage.prompt_tokens, out: served.out + r.usage.completion_tokens };
      await poller.poll();
      await poller.poll();
    }
    const s = await fetchStats(base);
    expect(s.model?.id).toBe("demo-model");
    expect(s.requests).toMatchObject({ prompt_tokens_total: served.in, completion_tokens_total: served.out, completed: 3 });
    expect(ledger.byModel["demo-model"]).toEqual(served);
    expect(ledger.cursor?.instanceId).toBe(h.instance_id);

    const log = await fetchRequests(base, 0);
    expect(log.entries?.map((e) => e.path)).toEqual(["/v1/chat/completions", "/v1/chat/completions", "/v1/chat/completions"]);
    expect(log.entries?.[0].ts?.length).toBeGreaterThanOrEqual(19);
    expect(log.next_cursor).toBeGreaterThan(0);
    expect((await fetchRequests(base, log.next_cursor!)).entries).toEqual([]);
  });

  it("reads the cache geometry and rebuilds it", async () => {
    const g = await fetchCacheGeometry(base);
    expect(g).toMatchObject({ page_size: 16, limits: { kv_tokens: {} }, unit_bytes: {}, reasoning: { gears: expect.any(Array) } });
    const r = await postCacheRebuild(base, { num_pages: 256 });
    expect(r.ok).toBe(true);
    const after = cacheGeometryOf(await getJson(`${base}/v1/cache/status`));
    expect(after?.num_pages).toBe(256);
  });

  it("answers CORS for the listed origin only", async () => {
    const ok = await fetch(`${base}/health`, { headers: { Origin: ORIGIN } });
    expect(ok.headers.get("access-control-allow-origin")).toBe(ORIGIN);
    const other = await fetch(`${base}/health`, { headers: { Origin: "http://evil.test" } });
    expect(other.headers.get("access-control-allow-origin")).toBeNull();
  });
});
