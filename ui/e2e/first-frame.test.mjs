// The Models screen's first frame against quillberg-http-host: a fresh load, with a saved language
// other than the browser's, shows the folder's models in the first frame it paints (for a folder
// that really is empty, the catalog alone), never a list without them that fills a moment later;
// and the list stays through a language switch. Every frame of the load is recorded.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { deadPort, expectEventually, launchBrowser, shot } from "./lib.mjs";
import { hostSkip, setSettingsLang } from "./engineStand.mjs";
import { startHost } from "./hostStand.mjs";

const skip = hostSkip("the first frame browser test");
const MODELS = 60;
const PREFIX = "Frame";

function safetensors() {
  const header = Buffer.from(JSON.stringify({ "w.weight": { dtype: "BF16", shape: [4, 4], data_offsets: [0, 32] } }));
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(header.length));
  return Buffer.concat([len, header, Buffer.alloc(32)]);
}

/** A folder of `count` small models, each its own family. */
function modelsFolder(root, name, count) {
  const dir = join(root, name);
  mkdirSync(dir);
  for (let i = 0; i < count; i++) {
    const model = join(dir, `${PREFIX}${String.fromCharCode(65 + (i % 26))}${Math.floor(i / 26)}-7B`);
    mkdirSync(model);
    writeFileSync(join(model, "config.json"), JSON.stringify({ model_type: "llama", max_position_embeddings: 8192 }));
    writeFileSync(join(model, "model.safetensors"), safetensors());
  }
  return dir;
}

/**
 * Installed before the page's scripts: notes, at every change of the page and at every frame,
 * what the Models screen shows while the page is let into layout: how many of its cards are the
 * folder's models (the rest are the catalog's, shown before any scan). A mutation observer runs
 * before the frame that shows its change is painted, so every state a frame draws is among those noted.
 */
function recordFrames(prefix) {
  const seen = [];
  window.__qbFrames = seen;
  let last = "";
  const look = () => {
    const root = document.getElementById("root");
    if (!root || root.style.display === "none" || !root.firstChild) return;
    const list = document.querySelector('[data-testid="model-list"]');
    if (!list) return;
    const cards = [...list.querySelectorAll('[data-testid="model-card"]')];
    const state = { folder: cards.filter((c) => c.dataset.modelId?.startsWith(prefix)).length, cards: cards.length };
    const key = JSON.stringify(state);
    if (key === last) return;
    last = key;
    seen.push({ ...state, at: Math.round(performance.now()) });
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["style"] });
  const frame = () => {
    look();
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

describe("the Models screen's first frame, against quillberg-http-host", { skip }, () => {
  let root;
  let browser;
  const hosts = {};
  before(async () => {
    root = mkdtempSync(join(tmpdir(), "qb-e2e-first-frame-"));
    browser = await launchBrowser();
    for (const [name, count] of [
      ["full", MODELS],
      ["empty", 0],
    ]) {
      const dir = modelsFolder(root, name, count);
      hosts[name] = await startHost({
        settings: { version: 2, lang: "zh", enginePort: Number(await deadPort()), onboardingDone: true },
        env: { QUILLBERG_MODELS_DIR: dir },
      });
    }
  });
  after(async () => {
    await browser?.close();
    for (const host of Object.values(hosts)) await host.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  /**
   * Opens the page in a browser whose language is English. With `hold`, the scan's answer is
   * held back until the saved settings have reached the page and the page has shown itself or
   * had its fonts in (the order of a load on a busy machine: the settings first, the scan after).
   */
  async function open(host, { hold }) {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.addInitScript(recordFrames, PREFIX);
    if (hold) {
      const settingsRead = page.waitForResponse((r) => r.url().includes("/api/cmd/load_settings")).then((r) => r.finished());
      await page.route("**/api/cmd/scan_models", async (route) => {
        const answer = await route.fetch();
        await settingsRead;
        const shown = page.waitForFunction(() => {
          const r = document.getElementById("root");
          return !!r?.firstChild && r.style.display !== "none";
        });
        const settled = page.evaluate(() => document.fonts.ready.then(() => new Promise((ok) => setTimeout(ok, 0))));
        await Promise.race([shown, settled]).catch(() => undefined);
        await route.fulfill({ response: answer }).catch(() => undefined);
      });
    }
    await page.goto(host.url);
    await page.getByTestId("library-page").waitFor();
    return { page, errors };
  }

  const frames = (page) => page.evaluate(() => window.__qbFrames);
  // What a frame must show: every model of the folder (and, for an empty one, the catalog alone).
  const listShown = (want) => (f) => f.folder === want && f.cards > 0;

  for (const [folder, hold, want] of [
    ["full", true, MODELS],
    ["full", false, MODELS],
    ["empty", true, 0],
  ]) {
    it(`paints the ${folder} folder's ${want} models from the first frame on (scan ${hold ? "after the settings" : "as it comes"})`, async () => {
      const host = hosts[folder];
      await setSettingsLang(host.settingsFile, "zh");
      const { page, errors } = await open(host, { hold });
      await expectEventually(async () => (await frames(page)).some(listShown(want)), true, { message: "the folder's list on the Models screen" });
      const seen = await frames(page);
      assert.ok(seen.length > 0, "frames of the Models screen were recorded");
      assert.deepEqual(
        seen.filter((f) => !listShown(want)(f)),
        [],
        `every frame shows the folder's ${want} models: ${JSON.stringify(seen)}`,
      );
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  it("keeps the list through a language switch and back on the Models screen", async () => {
    const host = hosts.full;
    await setSettingsLang(host.settingsFile, "zh");
    const { page, errors } = await open(host, { hold: false });
    await expectEventually(async () => (await frames(page)).some(listShown(MODELS)), true, { message: "the models on the Models screen" });
    await page.locator('nav [data-section="settings"]').click();
    await page.getByRole("tab", { name: "English" }).click();
    await page.locator('nav [data-section="library"]').click();
    await page.locator('nav [data-section="library"]', { hasText: "Models" }).waitFor();
    await page.getByTestId("library-page").waitFor();
    await shot(page, "first-frame-after-switch-en.png");
    const seen = await frames(page);
    assert.deepEqual(
      seen.filter((f) => !listShown(MODELS)(f)),
      [],
      `every frame of the Models screen shows its models: ${JSON.stringify(seen)}`,
    );
    assert.deepEqual(errors, []);
    await page.close();
  });
});
