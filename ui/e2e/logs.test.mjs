// The Logs page: in mock mode (demo logs, detail dialog, selection and copy) and against
// quillberg-http-host with qb-sim's engine (request log paging, an engine restart, clear).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { countOf, deadPort, expectEventually, launchBrowser, PLAYWRIGHT_MS, presetStorage, shot, startStaticServer } from "./lib.mjs";
import { chat, standSkip, startStand, waitFor } from "./engineStand.mjs";

const MODEL = "Demo-Dense-0.5B";
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openLogs(url, storage) {
  const page = await browser.newPage();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  if (storage) await presetStorage(page, storage);
  await page.goto(url);
  await page.getByTestId("shell-root").waitFor();
  await page.locator('nav [data-section="logs"]').click();
  await page.getByTestId("logs-page").waitFor();
  return page;
}
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

describe("Logs page in mock mode", () => {
  let server;
  let enginePort;
  before(async () => {
    server = await startStaticServer();
    enginePort = await deadPort();
  });
  after(async () => server?.close());

  it("opens a request's detail, copies it, and copies selected rows of both tabs", async () => {
    const page = await openLogs(server.url, { "qds-lang": "en", "qds-engine-port": enginePort });
    const rows = page.getByTestId("api-row");
    await expectEventually(countOf(rows), 10);
    const tones = await page.locator("[data-tone]").evaluateAll((els) => els.map((e) => `${e.textContent}:${e.dataset.tone}`));
    assert.ok(tones.includes("429:warn") && tones.includes("500:danger"), tones.join(","));
    assert.equal(await page.getByTestId("logs-copy").count(), 0, "the request tab has no Copy button");
    await shot(page, "logs-api-en.png");
    await rows.first().click();
    const dialog = page.getByRole("dialog", { name: "Request detail" });
    await dialog.waitFor();
    await expectEventually(dialog, /Endpoint[\s\S]*Tokens[\s\S]*Stream[\s\S]*metadata only/);
    await page.getByTestId("detail-copy").click();
    await page.getByText("Copied to clipboard").waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    // Ctrl+C copies selected request rows even without a Copy button.
    await rows.nth(0).click();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await rows.nth(2).click({ modifiers: ["Shift"] });
    await expectEventually(countOf(page.locator("[data-selected]")), 3, { message: "the Shift-click selected three rows" });
    assert.equal(await page.getByRole("dialog").count(), 0, "a Shift-click selects, it opens no detail");
    await page.keyboard.press("Control+c");
    await waitFor(async () => (await clipboard(page)).split("\n").length === 3, "three request lines copied");

    await page.getByRole("tab", { name: /Server status/ }).click();
    const lines = page.getByTestId("server-line");
    await expectEventually(countOf(lines), 41);
    await lines.nth(1).click();
    await lines.nth(4).click({ modifiers: ["Shift"] });
    await page.keyboard.press("Control+c");
    await waitFor(async () => (await clipboard(page)).split("\n").length === 4, "four server lines copied");
    assert.match((await clipboard(page)).split("\n")[0], /^\[\d\d:\d\d:\d\d\] \S*\/[A-Z]+ {2}/);
    await page.getByTestId("logs-copy").click();
    await waitFor(async () => (await clipboard(page)).split("\n").length === 41, "the whole server log copied");
    await shot(page, "logs-server-en.png");
    // Switching tabs clears the selection; Clear empties the shown tab.
    await page.getByRole("tab", { name: /API requests/ }).click();
    await expectEventually(countOf(page.locator("[data-selected]")), 0, { message: "the selection cleared" });
    await page.getByRole("tab", { name: /Server status/ }).click();
    await page.getByTestId("logs-clear").click();
    await expectEventually(countOf(lines), 0, { message: "the server log cleared" });
    await page.close();
  });

  it("shows the Logs page in Chinese", async () => {
    const page = await openLogs(server.url, { "qds-lang": "zh", "qds-engine-port": enginePort });
    await expectEventually(() => page.getAttribute("html", "lang"), "zh-CN");
    await shot(page, "logs-api-zh.png");
    await page.getByTestId("segmented").locator("button").nth(1).click();
    await shot(page, "logs-server-zh.png");
    await page.close();
  });
});

describe("Logs page against quillberg-http-host and qb-sim", { skip: standSkip }, () => {
  let stand;
  before(async () => {
    stand = await startStand({ model: MODEL });
    await stand.startEngine();
  });
  after(async () => stand?.close());

  it("pages the request log, restarts its cursor with the engine, and clears", async () => {
    for (const q of ["hello", "again"]) await chat(stand, q, MODEL);
    const page = await openLogs(stand.pageUrl);
    const rows = page.getByTestId("api-row");
    await waitFor(async () => (await rows.count()) === 2, "the two served requests", 10000);
    assert.ok((await stand.sim("/_sim/requests", { add: 250 })).ok);
    // 100 a poll: the table fills over three polls.
    const seen = new Set();
    await waitFor(
      async () => {
        seen.add(await rows.count());
        return seen.has(252);
      },
      "250 more rows",
      15000,
    );
    assert.ok(
      [...seen].some((n) => n > 2 && n < 252),
      `filled in steps, saw ${[...seen].join(",")}`,
    );
    await shot(page, "logs-api-live-en.png");

    // An engine whose log starts again from 0: the page's cursor resets and new entries show.
    const reset = page.waitForResponse((r) => r.url().includes("/v1/requests?since=0"), { timeout: PLAYWRIGHT_MS });
    assert.ok((await stand.sim("/_sim/requests", { restart: true })).ok);
    await reset;
    await chat(stand, "after restart", MODEL);
    await waitFor(async () => (await rows.count()) === 253, "the entry after the restart", 10000);
    await expectEventually(rows.first(), /chat\/completions/);

    await page.getByTestId("logs-clear").click();
    await expectEventually(countOf(rows), 0, { message: "the request log cleared" });
    await chat(stand, "only me", MODEL);
    await waitFor(async () => (await rows.count()) === 1, "only the new request after Clear", 10000);
    await page.close();
  });

  it("shows the daemon's engine records in the server log", async () => {
    await stand.stopEngine();
    await stand.startDaemon();
    const page = await openLogs(stand.pageUrl);
    await stand.command("engine_start", { modelPath: stand.modelPath, port: stand.enginePort, extraArgs: [] });
    await page.getByRole("tab", { name: /Server status/ }).click();
    await waitFor(async () => /API server is ready to serve/.test(await page.getByTestId("server-log").innerText()), "the engine's ready line", 20000);
    const text = await page.getByTestId("server-log").innerText();
    assert.doesNotMatch(text, /GET \/health|GET \/v1\/stats/);
    await page.close();
  });
});
