// The page's engine side against the real back end (quillberg-http-host) with qb-sim as daemon and
// engine: load progress, online state, served chat requests, a stop and a crash, and the run's
// tokens in usage.json exactly once.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { artefactPath, deadPort, DIST_DIR, launchBrowser } from "./lib.mjs";

const HOST_BIN = process.env.QB_HTTP_HOST_BIN;
const SIM_BIN = process.env.QB_SIM_BIN;
const skip = !HOST_BIN
  ? "QB_HTTP_HOST_BIN is not set: the engine browser test needs the built quillberg-http-host"
  : !SIM_BIN
    ? "QB_SIM_BIN is not set: the engine browser test needs the built qb-sim (tools/qb-sim/qb)"
    : false;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);
const MODEL = "Demo-Dense-0.5B";

describe("engine side against quillberg-http-host and qb-sim", { skip }, () => {
  let home;
  let daemon;
  let host;
  let base;
  let browser;
  let daemonUrl;
  let enginePort;
  const usageFile = () => join(home, "config", "quillberg", "usage.json");
  const env = () => ({
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    QUILLBERG_MODELS_DIR: join(home, "models"),
    QUILLBERG_QB_BIN: SIM_BIN,
    QUILLBERG_DAEMON_URL: daemonUrl,
    QUILLBERG_NO_KERNEL_WARMUP: "1",
    QBSIM_TIME_SCALE: "0.2",
    QBSIM_TOKEN_MS: "1",
    // About 5 s of loading at this scale, so the page sees the load phases.
    QBSIM_LOAD_MS: "25000",
    QBSIM_CONTROL: "1",
  });

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "qb-e2e-engine-"));
    mkdirSync(join(home, "config", "quillberg"), { recursive: true });
    const seeded = spawnSync(SIM_BIN, ["sim", "seed-models", join(home, "models")], { encoding: "utf8" });
    assert.equal(seeded.status, 0, seeded.stderr);
    const daemonPort = Number(await deadPort());
    enginePort = Number(await deadPort());
    daemonUrl = `http://127.0.0.1:${daemonPort}`;
    writeFileSync(
      join(home, "config", "quillberg", "desktop.json"),
      JSON.stringify({ version: 2, lang: "en", enginePort, daemon_port: daemonPort, onboardingDone: true }),
    );
    daemon = spawn(SIM_BIN, ["daemon", "--host", "127.0.0.1", "--port", String(daemonPort), "--sim-control", "--state-dir", join(home, "daemon-state")], {
      env: env(),
      stdio: "ignore",
    });
    await waitForAsync(async () => (await fetch(`${daemonUrl}/health`)).ok, "qb-sim daemon up");
    host = spawn(HOST_BIN, ["--listen", "127.0.0.1:0", "--token", TOKEN, "--dist", DIST_DIR], {
      env: env(),
      stdio: ["ignore", "pipe", "inherit"],
    });
    const lines = createInterface({ input: host.stdout });
    base = await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error("http host did not report its address")), 15000);
      host.once("exit", (code) => fail(new Error(`http host exited early (${code})`)));
      lines.once("line", (line) => {
        clearTimeout(timer);
        const m = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(line.trim());
        if (m) ok(m[1]);
        else fail(new Error("unexpected first line: " + line));
      });
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const p of [host, daemon]) {
      if (p && p.exitCode === null) {
        p.kill("SIGTERM");
        await new Promise((ok) => p.once("exit", ok));
      }
    }
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const command = async (name, args = {}) => {
    const res = await fetch(`${base}api/cmd/${name}`, {
      method: "POST",
      headers: { "content-type": "application/json", "X-Quillberg-Token": TOKEN },
      body: JSON.stringify(args),
    });
    const body = await res.json().catch(() => null);
    if (!res.ok) throw new Error(body?.error ?? `${name} failed (${res.status})`);
    return body;
  };
  const engine = (path, init) => fetch(`http://127.0.0.1:${enginePort}${path}`, init);
  const chat = async (content) => {
    const r = await engine("/v1/chat/completions", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ model: MODEL, messages: [{ role: "user", content }], max_tokens: 48, stream: false }),
    });
    assert.equal(r.status, 200);
    return (await r.json()).usage;
  };
  const dot = (page) => page.getByTestId("api-dot").getAttribute("data-state");
  const counted = () => {
    try {
      return JSON.parse(readFileSync(usageFile(), "utf8")).models?.[MODEL] ?? { in: 0, out: 0 };
    } catch {
      return { in: 0, out: 0 };
    }
  };

  /** Starts the model (the models screen builds these arguments), returns the engine's totals after a few requests. */
  async function startAndServe(t, page) {
    const models = await command("scan_models");
    const m = models.find((x) => x.id === MODEL);
    assert.ok(m, "seeded model listed");
    try {
      await command("engine_start", { modelPath: m.path, port: enginePort, extraArgs: ["--max-running-requests", "4", "--cors-origins", base.replace(/\/$/, "")] });
    } catch (err) {
      if (/Command engine_start not found/.test(String(err.message))) {
        t.skip("the back end has no engine_start yet: run this test once the engine commands are merged");
        return null;
      }
      throw err;
    }
    await waitForAsync(async () => (await dot(page)) === "loading", "the page shows the engine loading", 15000);
    await page.screenshot({ path: artefactPath("engine-loading-en.png") });
    await waitForAsync(async () => (await dot(page)) === "online", "the page shows the engine online", 20000);
    for (const q of ["hello", "a table please", "/echo counted exactly once"]) await chat(q);
    const stats = await (await engine("/v1/stats")).json();
    return { in: stats.requests.prompt_tokens_total, out: stats.requests.completion_tokens_total };
  }

  it("counts a stopped run's tokens exactly once", async (t) => {
    const page = await browser.newPage();
    await page.goto(`${base}?token=${TOKEN}`);
    await page.getByTestId("shell-root").waitFor();
    const before = counted();
    const totals = await startAndServe(t, page);
    if (!totals) return page.close();
    // Let the live statistics count part of the run, then stop: the receipt seals the rest.
    await new Promise((r) => setTimeout(r, 1500));
    // Stop from the page, as a user does: its stop transaction folds the stop's receipt and acknowledges it.
    await page.locator(`[data-testid="model-card"][data-model-id="${MODEL}"]`).first().getByRole("button", { name: "Stop" }).click();
    await waitForAsync(async () => (await dot(page)) === "offline", "the page shows the engine offline", 15000);
    await waitForAsync(() => counted().in === before.in + totals.in, "usage.json holds the run", 20000);
    // Give a duplicate count every chance to appear.
    await new Promise((r) => setTimeout(r, 4000));
    assert.deepEqual(counted(), { in: before.in + totals.in, out: before.out + totals.out });
    assert.equal((await command("accounting_pending")).receipts.length, 0);
    await page.screenshot({ path: artefactPath("engine-stopped-en.png") });
    await page.close();
  });

  it("counts a crashed run's tokens exactly once after the receipt is replayed", async (t) => {
    const page = await browser.newPage();
    await page.goto(`${base}?token=${TOKEN}`);
    await page.getByTestId("shell-root").waitFor();
    const before = counted();
    const totals = await startAndServe(t, page);
    if (!totals) return page.close();
    const r = await fetch(`${daemonUrl}/_sim/engine/crash`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ code: 1 }),
    });
    assert.ok(r.ok, "crash fault accepted");
    await waitForAsync(() => counted().in === before.in + totals.in, "usage.json holds the crashed run", 20000);
    await new Promise((r) => setTimeout(r, 4000));
    assert.deepEqual(counted(), { in: before.in + totals.in, out: before.out + totals.out });
    assert.equal((await command("accounting_pending")).receipts.length, 0);
    await page.screenshot({ path: artefactPath("engine-crash-en.png") });
    await page.close();
  });

  it("shows the savings chip and breakdown in both languages", async () => {
    writeFileSync(
      usageFile(),
      JSON.stringify({ version: 2, cursor: null, models: { "Qwen3.6-35B-A3B-NVFP4": { in: 14600000, out: 3800000 } }, appliedReceiptIds: [] }, null, 2),
    );
    const settingsFile = join(home, "config", "quillberg", "desktop.json");
    for (const [lang, heading] of [["en", /Cost saved/], ["zh", /节省的费用/]]) {
      const doc = JSON.parse(readFileSync(settingsFile, "utf8"));
      writeFileSync(settingsFile, JSON.stringify({ ...doc, lang }));
      const page = await browser.newPage();
      await page.goto(`${base}?token=${TOKEN}`);
      await page.getByTestId("savings-chip").waitFor();
      await waitForAsync(async () => (await page.getByTestId("savings-chip").textContent()).includes("$9.26"), "savings chip total");
      await page.getByTestId("savings-chip").click();
      await page.getByRole("dialog", { name: "Cost saved" }).waitFor();
      assert.match(await page.getByTestId("savings-popover").textContent(), heading);
      await page.screenshot({ path: artefactPath(`engine-savings-${lang}.png`) });
      await page.close();
    }
  });
});

async function waitForAsync(cond, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      if (await cond()) return;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("timed out waiting for " + what + (last ? ` (${last.message})` : ""));
}


