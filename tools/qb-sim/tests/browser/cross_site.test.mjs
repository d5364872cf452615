// A web page in the user's browser against the demo daemon, in Debian's Chromium: a page of
// another origin and a DNS-rebinding page must not stop it or start an engine.
// Run: QBSIM_BIN=<build>/tools/qb-sim/qb node --test tools/qb-sim/tests/browser/cross_site.test.mjs
// (playwright-core comes from ui/node_modules: `cd ui && npm ci` first).
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
const { chromium } = createRequire(join(REPO, "ui", "package.json"))("playwright-core");
const QB = process.env.QBSIM_BIN ?? join(REPO, "build-test", "tools", "qb-sim", "qb");
const CHROMIUM = process.env.QB_CHROMIUM ?? "/usr/bin/chromium";

async function freePort() {
  const srv = createServer();
  await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
  const { port } = srv.address();
  await new Promise((ok) => srv.close(ok));
  return port;
}

/** GET or POST from node itself, with a correct Host header. */
async function call(port, method, path, body) {
  const r = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body,
  });
  return { status: r.status, json: await r.json().catch(() => null) };
}

let daemon, daemonPort, attacker, attackerPort, browser, home;

before(async () => {
  home = mkdtempSync(join(tmpdir(), "qbsim-cross-site-"));
  daemonPort = await freePort();
  daemon = spawn(QB, ["daemon", "--host", "127.0.0.1", "--port", String(daemonPort), "--sim-control"], {
    env: { ...process.env, HOME: home, QBSIM_TIME_SCALE: "0.05" },
    stdio: "ignore",
  });
  for (let i = 0; i < 200; i++) {
    try {
      if ((await call(daemonPort, "GET", "/health")).status === 200) break;
    } catch {}
    await new Promise((ok) => setTimeout(ok, 50));
  }
  // The other site: a page whose script posts to the daemon as a page can without CORS.
  attacker = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((ok) => attacker.listen(0, "127.0.0.1", ok));
  attackerPort = attacker.address().port;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [`--host-resolver-rules=MAP rebind.test 127.0.0.1`],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((ok) => attacker?.close(ok) ?? ok());
  daemon?.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
});

async function assertDaemonUntouched() {
  const health = await call(daemonPort, "GET", "/health");
  assert.equal(health.status, 200, "the daemon still answers");
  const status = await call(daemonPort, "GET", "/engine/status");
  assert.equal(status.json.running, false, "no engine was started");
  const state = await call(daemonPort, "GET", "/_sim/journal?path=/shutdown");
  assert.deepEqual(state.json.entries, [], "no shutdown request was accepted");
}

test("a page of another origin cannot stop the daemon or start an engine", async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${attackerPort}/`);
  const sent = await page.evaluate(async (port) => {
    const base = `http://127.0.0.1:${port}`;
    const out = [];
    for (const [path, body] of [
      ["/engine/start", JSON.stringify({ model: "/tmp/x", port: 1 })],
      ["/shutdown", "{}"],
      ["/_sim/crash", "{}"],
    ]) {
      // "Simple" requests: no preflight, text/plain, answers unreadable (opaque).
      out.push(await fetch(base + path, { method: "POST", mode: "no-cors", body }).then(
        (r) => r.type,
        () => "failed",
      ));
    }
    return out;
  }, daemonPort);
  await page.close();
  await assertDaemonUntouched();
  assert.deepEqual(sent, ["opaque", "opaque", "opaque"], "the browser did send the requests");
});

test("a rebinding page (its name now resolving to loopback) is refused", async () => {
  const page = await browser.newPage();
  const nav = await page.goto(`http://rebind.test:${daemonPort}/health`);
  assert.equal(nav.status(), 403, "a foreign Host gets nothing, not even /health");
  const statuses = await page.evaluate(async () => {
    const out = [];
    for (const path of ["/shutdown", "/engine/start"]) {
      // Same origin for the page, so it may send JSON and read the answer.
      const r = await fetch(path, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ model: "/tmp/x", port: 1 }),
      });
      out.push(r.status);
    }
    return out;
  });
  assert.deepEqual(statuses, [403, 403]);
  await page.close();
  await assertDaemonUntouched();
});
