// The newcomer's first run against the real back end (quillberg-http-host) with qb-sim's daemon and
// its demo models: start a demo model from the Models page, ask a question on the Chat page, see a
// streamed reply with reasoning and Markdown, stop the model, and find the run's tokens in
// usage.json exactly once. Screenshots in both languages.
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
  ? "QB_HTTP_HOST_BIN is not set: the demo-path browser test needs the built quillberg-http-host"
  : !SIM_BIN
    ? "QB_SIM_BIN is not set: the demo-path browser test needs the built qb-sim (tools/qb-sim/qb)"
    : false;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);
// Seeded by `qb sim seed-models`, already converted: startable straight from its card.
const MODEL = "Demo-Dense-0.5B-QBW";

describe("demo path: Models page, Chat page and usage against quillberg-http-host and qb-sim", { skip }, () => {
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
    QBSIM_LOAD_MS: "5000",
    QBSIM_CONTROL: "1",
  });

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "qb-e2e-demo-"));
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
  const engine = (path) => fetch(`http://127.0.0.1:${enginePort}${path}`);
  const counted = () => {
    try {
      return JSON.parse(readFileSync(usageFile(), "utf8")).models ?? {};
    } catch {
      return {};
    }
  };
  const settingsFile = () => join(home, "config", "quillberg", "desktop.json");
  const setLang = (lang) => {
    const doc = JSON.parse(readFileSync(settingsFile(), "utf8"));
    writeFileSync(settingsFile(), JSON.stringify({ ...doc, lang }));
  };
  const card = (page) => page.locator(`[data-testid="model-card"][data-model-id="${MODEL}"]`).first();
  const status = (page) => card(page).getAttribute("data-status");
  const open = async () => {
    const page = await browser.newPage();
    await page.goto(`${base}?token=${TOKEN}`);
    await page.getByTestId("library-page").waitFor();
    await card(page).waitFor({ timeout: 15000 });
    return page;
  };

  it("starts a demo model, chats with it, stops it and counts the run once", async () => {
    assert.deepEqual(counted(), {});
    const page = await open();
    await page.screenshot({ path: artefactPath("demo-models-en.png") });
    await card(page).getByRole("button", { name: "Start" }).click();
    await page.waitForFunction(
      (id) => /Loading · \d+%/.test(document.querySelector(`[data-model-id="${id}"] [data-testid="row-status"]`)?.textContent ?? ""),
      MODEL,
      { timeout: 15000 },
    );
    await waitForAsync(async () => (await status(page)) === "running", "the demo model running", 30000);
    await waitForAsync(async () => (await page.getByTestId("api-dot").getAttribute("data-state")) === "online", "the engine online", 15000);

    await page.locator('button[data-section="chat"]').click();
    await page.getByTestId("chat-page").waitFor();
    await page.getByTestId("chat-input").fill("What is a quantised model? Answer with a table please.");
    await page.getByTestId("chat-input").press("Enter");
    // Reasoning arrives first (the demo engine's default gear thinks), then the Markdown answer.
    await page.getByTestId("thinking").waitFor({ timeout: 15000 });
    await page.getByTestId("msg-stats").waitFor({ timeout: 30000 });
    const asst = page.getByTestId("msg-asst").last();
    assert.match(await page.getByTestId("thinking-label").innerText(), /^Thinking/);
    assert.ok((await asst.locator("table tr").count()) >= 2, "the reply's Markdown table rendered");
    assert.match(await asst.getByTestId("msg-stats").innerText(), /\d+ tokens/);
    await page.screenshot({ path: artefactPath("demo-chat-en.png") });

    const stats = await (await engine("/v1/stats")).json();
    const totals = { in: stats.requests.prompt_tokens_total, out: stats.requests.completion_tokens_total };
    assert.ok(totals.in > 0 && totals.out > 0, "the engine served the page's request");

    await page.locator('button[data-section="library"]').click();
    await card(page).getByRole("button", { name: "Stop" }).click();
    await waitForAsync(async () => (await status(page)) === "stopped", "the demo model stopped", 30000);
    await waitForAsync(() => counted()[MODEL]?.in === totals.in, "usage.json holds the run", 20000);
    // Give a duplicate count every chance to appear.
    await new Promise((r) => setTimeout(r, 4000));
    assert.deepEqual(counted(), { [MODEL]: totals });
    assert.equal((await command("accounting_pending")).receipts.length, 0);
    await page.close();
  });

  it("shows the demo models and the conversation in Chinese", async () => {
    setLang("zh");
    const page = await open();
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artefactPath("demo-models-zh.png") });
    await page.locator('button[data-section="chat"]').click();
    await page.getByTestId("msg-asst").last().locator("table").waitFor({ timeout: 15000 });
    await page.screenshot({ path: artefactPath("demo-chat-zh.png") });
    await page.close();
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


