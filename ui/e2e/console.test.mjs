// The Console against quillberg-http-host with qb-sim's engine: live figures that follow served
// requests, and a cache apply with each rebuild outcome; screenshots in both languages.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { attrOf, expectEventually, launchBrowser, PLAYWRIGHT_MS, shot } from "./lib.mjs";
import { chat, standSkip, startStand, waitFor } from "./engineStand.mjs";

const MODEL = "Demo-MoE-2B-A0.4B";

describe("Console against quillberg-http-host and qb-sim", { skip: standSkip }, () => {
  let stand;
  let browser;
  before(async () => {
    stand = await startStand({ model: MODEL });
    await stand.startEngine();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stand?.close();
  });

  async function openConsole() {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(stand.pageUrl);
    await page.getByTestId("shell-root").waitFor();
    await page.locator('nav [data-section="running"]').click();
    await page.getByTestId("model-running").waitFor({ timeout: PLAYWRIGHT_MS });
    return { page, errors };
  }
  const text = (page, id) => page.getByTestId(id).innerText();
  // The seconds of the running chip's uptime as the page writes it ("42s", "3m 5s", "2h 14m");
  // null for none.
  const UPTIME = /(?:Running|运行中) · (?:(\d+)h )?(?:(\d+)m ?)?(?:(\d+)s)?\n/;
  const uptimeSecs = async (page) => {
    const m = UPTIME.exec(await text(page, "model-running"));
    return m && (m[1] ?? m[2] ?? m[3]) !== undefined ? Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3] ?? 0) : null;
  };
  // The uptime shown is the engine's, and grows with it.
  async function uptimeGrows(page) {
    await expectEventually(
      () => uptimeSecs(page),
      (v) => v !== null && v > 0,
      { message: "an uptime in seconds" },
    );
    const first = await uptimeSecs(page);
    await expectEventually(
      () => uptimeSecs(page),
      (v) => v > first,
      { message: `the uptime growing past ${first}s` },
    );
  }

  it("takes screenshots in Chinese", async () => {
    await stand.setLang("zh");
    const { page } = await openConsole();
    await waitFor(async () => /控制台/.test(await text(page, "console-page")), "the Console in Chinese");
    // The adopted engine's uptime, in the page's language.
    await expectEventually(() => text(page, "console-summary"), /已运行 (\d+h )?(\d+m ?)?(\d+s)? · 共 \d+ 次请求$/);
    await expectEventually(() => text(page, "model-running"), /\n运行中 · \d/);
    await uptimeGrows(page);
    await shot(page, "console-live-zh.png", { fullPage: true });
    // Closed first: a save the Chinese page still had pending would put its language back.
    await page.close();
    await stand.setLang("en");
  });

  it("shows live figures that change as the engine serves requests", async () => {
    const { page, errors } = await openConsole();
    const reqs0 = Number((await text(page, "live-reqs")).replace(/\D/g, ""));
    for (const q of ["hello", "a table please", "some code"]) await chat(stand, q, MODEL);
    await waitFor(async () => Number((await text(page, "live-reqs")).replace(/\D/g, "")) >= reqs0 + 3, "request count follows the engine", 8000);
    await expectEventually(
      async () => (await text(page, "live-tps")).trim(),
      (v) => v !== "0.0",
      { message: "a throughput once served" },
    );
    await expectEventually(() => text(page, "live-ttft"), /\d+ ms/);
    await expectEventually(() => text(page, "console-summary"), new RegExp(`^${MODEL}.* · up (\\d+h )?(\\d+m ?)?(\\d+s)? · \\d+ requests total$`));
    await expectEventually(() => text(page, "model-running"), /\nRunning · \d/);
    await uptimeGrows(page);
    // The MoE model's geometry drives the sliders: its expert slider and the exact budget.
    await page.getByTestId("slider-moe").waitFor();
    await waitFor(async () => /\/ 8\.00 GiB/.test(await text(page, "cache-estimate")), "exact estimate against the engine's budget");
    await shot(page, "console-live-en.png", { fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const [mode, kind] of [
    ["409", "busy"],
    ["503-busy", "serving"],
    ["loading", "loading"],
    ["504", "timeout"],
    ["timeout-body", "timeout"],
    ["engine-error", "engine"],
    ["drop", "network"],
  ]) {
    it(`explains a rebuild that fails with ${mode}`, async () => {
      assert.ok((await stand.sim("/_sim/config", { rebuild: mode })).ok);
      const { page } = await openConsole();
      await page.getByTestId("preset-min").click();
      await page.getByTestId("cache-apply").click();
      const err = page.getByTestId("cache-error");
      await err.waitFor({ timeout: PLAYWRIGHT_MS });
      await expectEventually(attrOf(err, "data-kind"), kind);
      if (mode === "409") await shot(page, "console-cache-error-en.png");
      await page.keyboard.press("Escape");
      await page.close();
    });
  }

  it("applies a cache config, sends the sized body and shows it synced", async () => {
    assert.ok((await stand.sim("/_sim/config", { rebuild: "ok" })).ok);
    const { page } = await openConsole();
    await page.getByTestId("preset-min").click();
    await page.getByTestId("cache-apply").click();
    await waitFor(async () => (await text(page, "cache-state")).includes("Synced"), "Synced after the rebuild", 10000);
    const { bodies } = await (await stand.engineFetch("/_sim/bodies")).json();
    const sent = JSON.parse(bodies.filter((b) => b.path === "/v1/cache/rebuild").at(-1).body);
    assert.deepEqual(sent, { num_pages: 256, moe_cache_size: 16, mode: "if_idle" });
    await page.close();
  });
});
