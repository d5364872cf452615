// The newcomer's first run against the real back end (quillberg-http-host) with qb-sim's daemon and
// its demo models: start a demo model from the Models page, ask a question on the Chat page, see a
// streamed reply with reasoning and Markdown, stop the model, and find the run's tokens in
// usage.json exactly once. Screenshots in both languages.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { countOf, expectEventually, expectSteady, launchBrowser, PLAYWRIGHT_MS, shot } from "./lib.mjs";
import { configDir, standSkipFor, startStand, waitFor } from "./engineStand.mjs";

const skip = standSkipFor("the demo-path browser test");
// Seeded by `qb sim seed-models`, already converted: startable straight from its card.
const MODEL = "Demo-Dense-0.5B-QBW";

describe("demo path: Models page, Chat page and usage against quillberg-http-host and qb-sim", { skip }, () => {
  let stand;
  let browser;
  const usageFile = () => join(configDir(stand.home), "usage.json");

  before(async () => {
    stand = await startStand({ model: MODEL, prefix: "qb-e2e-demo-", loadMs: 5000, daemon: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await stand?.close();
  });

  const command = (name, args) => stand.command(name, args);
  const engine = (path) => stand.engineFetch(path);
  const counted = () => {
    try {
      return JSON.parse(readFileSync(usageFile(), "utf8")).models ?? {};
    } catch {
      return {};
    }
  };
  const card = (page) => page.locator(`[data-testid="model-card"][data-model-id="${MODEL}"]`).first();
  const status = (page) => card(page).getAttribute("data-status");
  const open = async () => {
    const page = await browser.newPage();
    await page.goto(stand.pageUrl);
    await page.getByTestId("library-page").waitFor();
    await card(page).waitFor({ timeout: PLAYWRIGHT_MS });
    return page;
  };

  it("starts a demo model, chats with it, stops it and counts the run once", async () => {
    assert.deepEqual(counted(), {});
    const page = await open();
    await shot(page, "demo-models-en.png");
    await card(page).getByRole("button", { name: "Start" }).click();
    await page.waitForFunction(
      (id) => /Loading · \d+%/.test(document.querySelector(`[data-model-id="${id}"] [data-testid="row-status"]`)?.textContent ?? ""),
      MODEL,
      { timeout: PLAYWRIGHT_MS },
    );
    await waitFor(async () => (await status(page)) === "running", "the demo model running", 30000);
    await waitFor(async () => (await page.getByTestId("api-dot").getAttribute("data-state")) === "online", "the engine online", 15000);

    await page.locator('button[data-section="chat"]').click();
    await page.getByTestId("chat-page").waitFor();
    await page.getByTestId("chat-input").fill("What is a quantised model? Answer with a table please.");
    await page.getByTestId("chat-input").press("Enter");
    // Reasoning arrives first (the demo engine's default gear thinks), then the Markdown answer.
    await page.getByTestId("thinking").waitFor({ timeout: PLAYWRIGHT_MS });
    await page.getByTestId("msg-stats").waitFor({ timeout: PLAYWRIGHT_MS });
    const asst = page.getByTestId("msg-asst").last();
    await expectEventually(page.getByTestId("thinking-label"), /^Thinking/);
    await expectEventually(countOf(asst.locator("table tr")), (n) => n >= 2, { message: "the reply's Markdown table rendered" });
    await expectEventually(asst.getByTestId("msg-stats"), /\d+ tokens/);
    await shot(page, "demo-chat-en.png");

    const stats = await (await engine("/v1/stats")).json();
    const totals = { in: stats.requests.prompt_tokens_total, out: stats.requests.completion_tokens_total };
    assert.ok(totals.in > 0 && totals.out > 0, "the engine served the page's request");

    await page.locator('button[data-section="library"]').click();
    await card(page).getByRole("button", { name: "Stop" }).click();
    await waitFor(async () => (await status(page)) === "stopped", "the demo model stopped", 30000);
    await waitFor(() => counted()[MODEL]?.in === totals.in, "usage.json holds the run", 20000);
    // A duplicate could only come from the stop's receipt folded again: once it is acknowledged,
    // the count must stay as it is.
    await waitFor(async () => (await command("accounting_pending")).receipts.length === 0, "the stop's receipt acknowledged", 20000);
    await expectSteady(counted, { [MODEL]: totals }, { message: "the run counted once" });
    await page.close();
  });

  it("shows the demo models and the conversation in Chinese", async () => {
    await stand.setLang("zh");
    const page = await open();
    await expectEventually(() => page.getAttribute("html", "lang"), "zh-CN");
    await page.evaluate(() => document.fonts.ready);
    await shot(page, "demo-models-zh.png");
    await page.locator('button[data-section="chat"]').click();
    await page.getByTestId("msg-asst").last().locator("table").waitFor({ timeout: PLAYWRIGHT_MS });
    await shot(page, "demo-chat-zh.png");
    await page.close();
  });
});
