// The Console's cache card against quillberg-http-host with qb-sim's engine: ranges from the
// engine's limits, Apply's clamped body, the profile saved from the re-read status, no refusal of
// its own over the budget, the sliding-window pool; and the browser preview without a geometry.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { attrOf, deadPort, expectEventually, launchBrowser, presetStorage, shot, startStaticServer } from "./lib.mjs";
import { standSkip, startStand, waitFor } from "./engineStand.mjs";

const MODEL = "Demo-MoE-2B-A0.4B";
const GIB = 2 ** 30;

describe("Cache card against quillberg-http-host and qb-sim", { skip: standSkip }, () => {
  let stand;
  let browser;
  let initial;
  before(async () => {
    stand = await startStand({ model: MODEL });
    await stand.startEngine();
    initial = (await (await stand.engineFetch("/v1/cache/status")).json()).geometry;
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stand?.close();
  });

  /** The engine's geometry as it started, with `patch` merged in (null removes a key). */
  async function engineGeometry(patch = {}) {
    const reset = { ...initial, limits: { ...initial.limits }, unit_bytes: { ...initial.unit_bytes } };
    const r = await stand.sim("/_sim/config", { rebuild: "ok", geometry: { ...reset, ...patch } });
    assert.ok(r.ok);
  }
  async function openCard() {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(stand.pageUrl);
    await page.getByTestId("shell-root").waitFor();
    await page.locator('nav [data-section="running"]').click();
    await page.getByTestId("model-running").waitFor();
    const card = page.getByTestId("cache-card");
    await card.waitFor();
    return { page, card, errors };
  }
  const text = (page, id) => page.getByTestId(id).innerText();
  const rangeOf = async (page, key) => {
    const input = page.getByTestId(`slider-${key}-input`);
    await input.waitFor();
    return { min: Number(await input.getAttribute("min")), max: Number(await input.getAttribute("max")) };
  };
  const waitRange = (page, key, want) =>
    waitFor(async () => JSON.stringify(await rangeOf(page, key)) === JSON.stringify(want), `${key} range ${JSON.stringify(want)}`);
  const rebuilds = async () => {
    const { bodies } = await (await stand.engineFetch("/_sim/bodies")).json();
    return bodies.filter((b) => b.path === "/v1/cache/rebuild").map((b) => JSON.parse(b.body));
  };
  const savedProfiles = () => JSON.parse(readFileSync(stand.settingsPath, "utf8")).cacheProfiles ?? {};
  const status = (page) => page.getByTestId("cache-state").getAttribute("data-status");
  const waitStatus = (page, want, ms = 10000) => waitFor(async () => (await status(page)) === want, `status ${want}`, ms);

  it("keeps the sliders within the engine's limits and sends the agent preset clamped", async () => {
    await engineGeometry({ limits: { ...initial.limits, kv_tokens: { min: 1024, max: 32768 }, moe_experts: { min: 64, max: 96 } } });
    const { page, card, errors } = await openCard();
    await waitRange(page, "moe", { min: 64, max: 96 });
    await waitRange(page, "kv", { min: 1024, max: 32768 });
    assert.match(await text(page, "cache-chips"), /MoE/);
    assert.doesNotMatch(await text(page, "cache-chips"), /SWA|Mamba|sample/);
    assert.match(await text(page, "slider-moe-vram"), /^\d+\.\d\d? GiB$/);
    // Each preset carries its description; picking one leaves unapplied changes.
    assert.match(await text(page, "preset-agent"), /Agent\s+KV maxed \(≥ 50K\) · MoE 2 layers · for agent long-context/);
    const before = (await rebuilds()).length;
    await page.getByTestId("preset-agent").click();
    await waitStatus(page, "dirty");
    await expectEventually(() => text(page, "cache-state"), "Unapplied changes");
    await expectEventually(attrOf(page.getByTestId("preset-agent"), "aria-pressed"), "true");
    await page.getByTestId("cache-apply").click();
    await waitStatus(page, "synced");
    const sent = (await rebuilds()).slice(before);
    // 51200 tokens are drafted; the engine gets its maximum, and experts within 64-96.
    assert.deepEqual(sent, [{ num_pages: 2048, moe_cache_size: 64, mode: "if_idle" }]);
    await waitFor(() => savedProfiles()[MODEL]?.kvSize === 32768, "the engine's geometry saved for the model");
    assert.deepEqual(savedProfiles()[MODEL], { kvSize: 32768, moeExperts: 64, swaTokens: 2048, mambaSlots: 16 });
    await waitFor(async () => (await text(page, "slider-kv-value")) === "32K tokens", "the KV slider at the engine's 32K");
    await shot(card, "cache-card-en.png");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("asks the engine even over the budget and shows the engine's answer", async () => {
    await engineGeometry({ cache_budget_bytes: 64 * 2 ** 20 });
    await stand.sim("/_sim/config", { rebuild: "engine-error" });
    const { page } = await openCard();
    const estimate = page.getByTestId("cache-estimate");
    await waitFor(async () => /over deployable budget/.test(await estimate.innerText()), "over the budget");
    assert.match(await estimate.innerText(), /\/ 0\.06 GiB/);
    const before = (await rebuilds()).length;
    await page.getByTestId("preset-chat").click();
    await page.getByTestId("cache-apply").click();
    const err = page.getByTestId("cache-error");
    await err.waitFor();
    await expectEventually(attrOf(err, "data-kind"), "engine");
    await expectEventually(err, /CUDA error: out of memory while resizing the cache/);
    assert.equal((await rebuilds()).length, before + 1);
    await page.getByRole("button", { name: "Got it" }).click();
    await err.waitFor({ state: "detached" });
    await waitStatus(page, "dirty");
    await page.close();
  });

  it("sizes the sliding-window pool by its page up to the KV cache and sends its pages", async () => {
    await engineGeometry({
      swa_page_size: 16,
      num_swa_pages: 256,
      limits: { ...initial.limits, kv_tokens: { min: 1024, max: 65536 }, swa_tokens: { min: 1024, max: 65536 } },
      unit_bytes: { ...initial.unit_bytes, swa_per_token: 4096 },
      cache_budget_bytes: 8 * GIB,
    });
    const { page } = await openCard();
    // The coding marker inside the 64K range picks 50K tokens.
    await page.getByTestId("slider-kv-marker").click();
    await waitFor(async () => (await text(page, "slider-kv-value")) === "50K tokens", "the marker's 50K");
    await page.getByTestId("preset-min").click();
    // The pool tops at the KV cache drafted (4K), not at the KV maximum.
    await waitRange(page, "swa", { min: 1024, max: 4096 });
    const swa = page.getByTestId("slider-swa-input");
    await swa.fill("2048");
    await waitFor(async () => (await text(page, "slider-swa-value")) === "2K tokens", "pool 2K");
    const before = (await rebuilds()).length;
    await page.getByTestId("cache-apply").click();
    await waitStatus(page, "synced");
    const sent = (await rebuilds()).slice(before);
    assert.deepEqual(sent, [{ num_pages: 256, moe_cache_size: 16, num_swa_pages: 128, mode: "if_idle" }]);
    await page.close();
  });

  it("takes a screenshot of the card in Chinese", async () => {
    await engineGeometry();
    await stand.setLang("zh");
    const { page, card } = await openCard();
    await waitFor(async () => /缓存配置/.test(await card.innerText()), "the card in Chinese");
    await page.getByTestId("preset-chat").click();
    await waitFor(async () => (await text(page, "cache-state")) === "有未应用的更改", "unapplied changes in Chinese");
    await shot(card, "cache-card-zh.png");
    await page.close();
    await stand.setLang("en");
  });
});

describe("Cache card in the browser preview", () => {
  let server;
  let browser;
  before(async () => {
    server = await startStaticServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it("applies a preset without a geometry and keeps the expert count the user set", async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await presetStorage(page, { "qds-lang": "en", "qds-engine-port": await deadPort() });
    await page.goto(server.url);
    await page.locator('nav [data-section="running"]').click();
    const moe = page.getByTestId("slider-moe-input");
    await moe.waitFor();
    assert.deepEqual([await moe.getAttribute("min"), await moe.getAttribute("max")], ["0", "128"]);
    const status = () => page.getByTestId("cache-state").getAttribute("data-status");
    await page.getByTestId("preset-chat").click();
    await waitFor(async () => (await status()) === "dirty", "the preset drafted");
    // Without expert bounds a preset sets the KV cache only.
    await expectEventually(() => moe.inputValue(), "32");
    // The preview's apply is short: the page records each status as it shows, so a poll slowed
    // by a busy machine cannot miss "applying".
    await page.evaluate(() => {
      const seen = (window.__qbCacheStates = []);
      const note = () => {
        const s = document.querySelector('[data-testid="cache-state"]')?.getAttribute("data-status");
        if (s !== seen.at(-1)) seen.push(s);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-status"] });
    });
    await page.getByTestId("cache-apply").click();
    await waitFor(async () => (await page.evaluate(() => window.__qbCacheStates)).includes("applying"), "the preview applying");
    await waitFor(async () => (await status()) === "synced", "the preview's apply done", 10000);
    assert.equal(await page.getByTestId("cache-error").count(), 0);
    await shot(page.getByTestId("cache-card"), "cache-card-preview-en.png");
    await page.close();
  });
});
