// The page's engine side against the real back end (quillberg-http-host) with qb-sim as daemon and
// engine: load progress, online state, served chat requests, a stop and a crash, and the run's
// tokens in usage.json exactly once.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { expectEventually, expectSteady, launchBrowser, shot } from "./lib.mjs";
import { configDir, setSettingsLang, standSkipFor, startStand, waitFor } from "./engineStand.mjs";

const skip = standSkipFor("the engine browser test");
const MODEL = "Demo-Dense-0.5B";

describe("engine side against quillberg-http-host and qb-sim", { skip }, () => {
  let stand;
  let browser;
  let base;
  let daemonUrl;
  const usageFile = () => join(configDir(stand.home), "usage.json");

  before(async () => {
    // About 5 s of loading at qb-sim's time scale, so the page sees the load phases.
    stand = await startStand({ model: MODEL, prefix: "qb-e2e-engine-", loadMs: 25000, daemon: true });
    ({ base, daemonUrl } = stand);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await stand?.close();
  });

  const command = (name, args) => stand.command(name, args);
  const engine = (path, init) => stand.engineFetch(path, init);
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
  async function startAndServe(page) {
    const models = await command("scan_models");
    const m = models.find((x) => x.id === MODEL);
    assert.ok(m, "seeded model listed");
    await command("engine_start", {
      modelPath: m.path,
      port: stand.enginePort,
      extraArgs: ["--max-running-requests", "4", "--cors-origins", base.replace(/\/$/, "")],
    });
    await waitFor(async () => (await dot(page)) === "loading", "the page shows the engine loading", 15000);
    await shot(page, "engine-loading-en.png");
    await waitFor(async () => (await dot(page)) === "online", "the page shows the engine online", 20000);
    for (const q of ["hello", "a table please", "/echo counted exactly once"]) await chat(q);
    const stats = await (await engine("/v1/stats")).json();
    return { in: stats.requests.prompt_tokens_total, out: stats.requests.completion_tokens_total };
  }

  it("counts a stopped run's tokens exactly once", async () => {
    const page = await browser.newPage();
    await page.goto(stand.pageUrl);
    await page.getByTestId("shell-root").waitFor();
    const before = counted();
    const totals = await startAndServe(page);
    // Let the live statistics count part of the run, then stop: the receipt seals the rest.
    await waitFor(() => counted().in > before.in, "the live statistics counted the run", 20000);
    // Stop from the page, as a user does: its stop transaction folds the stop's receipt and acknowledges it.
    await page.locator(`[data-testid="model-card"][data-model-id="${MODEL}"]`).first().getByRole("button", { name: "Stop" }).click();
    await waitFor(async () => (await dot(page)) === "offline", "the page shows the engine offline", 15000);
    // A count over the run's is the duplicate this test guards against: the message shows it.
    await expectEventually(() => counted(), { in: before.in + totals.in, out: before.out + totals.out }, { message: "usage.json holds the run" });
    // A duplicate could only come from the receipt folded again: once it is acknowledged, the
    // count must stay as it is.
    await waitFor(async () => (await command("accounting_pending")).receipts.length === 0, "the stop's receipt acknowledged", 20000);
    await expectSteady(counted, { in: before.in + totals.in, out: before.out + totals.out }, { message: "the run counted once" });
    await shot(page, "engine-stopped-en.png");
    await page.close();
  });

  it("counts a crashed run's tokens exactly once after the receipt is replayed", async () => {
    const page = await browser.newPage();
    await page.goto(stand.pageUrl);
    await page.getByTestId("shell-root").waitFor();
    const before = counted();
    const totals = await startAndServe(page);
    const r = await fetch(`${daemonUrl}/_sim/engine/crash`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ code: 1 }),
    });
    assert.ok(r.ok, "crash fault accepted");
    await expectEventually(() => counted(), { in: before.in + totals.in, out: before.out + totals.out }, { message: "usage.json holds the crashed run" });
    await waitFor(async () => (await command("accounting_pending")).receipts.length === 0, "the crash's receipt acknowledged", 20000);
    await expectSteady(counted, { in: before.in + totals.in, out: before.out + totals.out }, { message: "the crashed run counted once" });
    await shot(page, "engine-crash-en.png");
    await page.close();
  });

  it("shows the savings chip and breakdown in both languages", async () => {
    writeFileSync(
      usageFile(),
      JSON.stringify({ version: 2, cursor: null, models: { "Qwen3.6-35B-A3B-NVFP4": { in: 14600000, out: 3800000 } }, appliedReceiptIds: [] }, null, 2),
    );
    const settingsFile = join(configDir(stand.home), "desktop.json");
    for (const [lang, heading] of [
      ["en", /Cost saved/],
      ["zh", /节省的费用/],
    ]) {
      await setSettingsLang(settingsFile, lang);
      const page = await browser.newPage();
      await page.goto(stand.pageUrl);
      await page.getByTestId("savings-chip").waitFor();
      await waitFor(async () => (await page.getByTestId("savings-chip").textContent()).includes("$9.26"), "savings chip total");
      await page.getByTestId("savings-chip").click();
      await page.getByRole("dialog", { name: "Cost saved" }).waitFor();
      await expectEventually(() => page.getByTestId("savings-popover").textContent(), heading);
      await shot(page, `engine-savings-${lang}.png`);
      await page.close();
    }
  });
});
