// Layout details of Settings, Apps and Chat in ordinary windows (1280 × 800 and 1024 × 700),
// against quillberg-http-host with qb-sim's engine: the GPU picker's list stays inside the window
// with nothing cut, a page opens at its top, the Apps cards carry their drawn marks, and the Chat
// rails either dock at full width or float over the messages, never cut. The two switches of the
// Settings page are compared in mock mode, where the update card shows without a desktop shell.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { attrOf, countOf, expectEventually, launchBrowser, presetStorage, shot, startStaticServer, showSection } from "./lib.mjs";
import { HOST_BIN, standSkip, startStand, waitFor } from "./engineStand.mjs";

const WINDOWS = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];
const LANGS = ["en", "zh"];
/** The page's own settings save debounce. */
const DEFAULT_SAVE_DEBOUNCE_MS = 500;

/** The built stand-in management library beside the host, which gives the host one demo GPU. */
const FAKE_NVML_DIR = process.env.QB_FAKE_NVML_DIR ?? (HOST_BIN ? join(dirname(HOST_BIN), "fake-nvml") : "");
const nvmlSkip =
  standSkip || (existsSync(join(FAKE_NVML_DIR, "libnvidia-ml.so.1")) ? false : `no fake NVML library in ${FAKE_NVML_DIR || "(unset)"}: set QB_FAKE_NVML_DIR`);

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openPage(url, viewport, storage = {}) {
  // The tests share one host and set its language between pages: the product's save debounce
  // keeps a page's last pick from being written after the page is gone, over the next language.
  const page = await browser.newPage({ viewport, timings: { settingsSaveDebounceMs: DEFAULT_SAVE_DEBOUNCE_MS } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await presetStorage(page, storage);
  // The host may answer slowly on a busy machine.
  await page.goto(url, { timeout: 60000 });
  await page.getByTestId("shell-root").waitFor();
  return { page, errors };
}

/**
 * What of `root` the user cannot see whole: every element with text (or an svg) must lie inside
 * the window, show its text without overflow, and be what the window shows at its left and
 * right ends (so no clipping ancestor, scroll bar or other layer hides a part of it).
 */
function hiddenParts(root) {
  return root.evaluate((el) => {
    const out = [];
    const leaves = [...el.querySelectorAll("*")].filter((e) => (e.children.length === 0 && e.textContent.trim() !== "") || e.tagName === "svg");
    for (const e of leaves) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const name = e.textContent.trim() || e.tagName;
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) out.push(`${name}: outside the window`);
      else if (e.tagName !== "svg" && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).display !== "inline") out.push(`${name}: text cut`);
      else {
        const y = r.top + r.height / 2;
        for (const x of [r.left + 1, r.right - 1]) {
          const hit = document.elementFromPoint(x, y);
          if (!hit || !(e === hit || e.contains(hit) || hit.contains(e))) out.push(`${name}: covered at x ${Math.round(x)}`);
        }
      }
    }
    return out;
  });
}

describe("Settings and Chat layout against quillberg-http-host", { skip: nvmlSkip }, () => {
  let stand;
  before(async () => {
    stand = await startStand({ env: { LD_LIBRARY_PATH: FAKE_NVML_DIR + (process.env.LD_LIBRARY_PATH ? ":" + process.env.LD_LIBRARY_PATH : "") } });
    await stand.startEngine();
  });
  after(async () => {
    await stand?.close();
  });

  for (const viewport of WINDOWS) {
    for (const lang of LANGS) {
      it(`shows the GPU picker's whole list inside a ${viewport.width} × ${viewport.height} window (${lang})`, async () => {
        await stand.setLang(lang);
        const { page, errors } = await openPage(stand.pageUrl, viewport);
        // The adopted engine runs the demo model on the demo GPU: its row carries "running".
        await page.locator('[data-testid="model-card"][data-status="running"]').first().waitFor();
        await showSection(page, "settings");
        const button = page.getByTestId("gpu-select-button");
        await button.click();
        const list = page.getByTestId("gpu-select-list");
        await page.waitForFunction(() => document.querySelector('[data-testid="gpu-select-list"]')?.style.visibility !== "hidden");
        const rows = list.getByRole("option");
        await waitFor(async () => (await rows.count()) === 2, "the default and the one GPU");
        await expectEventually(rows.nth(0), lang === "en" ? /Engine default[\s\S]*no --gpu passed[\s\S]*✓/ : /引擎默认[\s\S]*--gpu[\s\S]*✓/);
        await waitFor(async () => /RTX 4090 · 24 GiB[\s\S]*(running|运行中)/.test(await rows.nth(1).innerText()), "the running mark");

        const box = await list.boundingBox();
        const btn = await button.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `list x ${box.x}-${box.x + box.width} in ${viewport.width}`);
        assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, `list y ${box.y}-${box.y + box.height} in ${viewport.height}`);
        // The picker sits at the row's right end: its list ends under the button's right edge.
        assert.ok(Math.abs(box.x + box.width - (btn.x + btn.width)) < 1, "anchored to the button's right edge");
        assert.deepEqual(await hiddenParts(list), []);
        await shot(page, `settings-gpu-list-${viewport.width}-${lang}.png`);

        // With the window's bottom just under the button the list opens upwards, still whole.
        await page.keyboard.press("Escape");
        await list.waitFor({ state: "detached" });
        const at = await button.boundingBox();
        await page.setViewportSize({ width: viewport.width, height: Math.ceil(at.y + at.height + 24) });
        await page.waitForFunction((bottom) => {
          const b = document.querySelector('[data-testid="gpu-select-button"]').getBoundingClientRect();
          return Math.abs(b.bottom - bottom) < 1;
        }, at.y + at.height);
        await button.click({ noWaitAfter: true });
        await page.waitForFunction(() => document.querySelector('[data-testid="gpu-select-list"]')?.style.visibility === "");
        const up = await list.boundingBox();
        const btn2 = await button.boundingBox();
        assert.ok(up.y >= 0 && up.y + up.height <= btn2.y, `above its button: list ${JSON.stringify(up)}, button ${JSON.stringify(btn2)}`);
        assert.deepEqual(await hiddenParts(list), []);
        await rows.nth(0).click();
        await list.waitFor({ state: "detached" });
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }

  it("opens each page at its top, whatever the page before was scrolled to", async () => {
    await stand.setLang("en");
    const { page, errors } = await openPage(stand.pageUrl, WINDOWS[0]);
    const main = page.getByTestId("main");
    await showSection(page, "settings");
    await page.getByTestId("settings-nav-storage").click();
    await page.waitForFunction(() => document.querySelector('[data-testid="main"]').scrollTop > 200);
    await showSection(page, "apps");
    await page.waitForFunction(() => document.querySelector('[data-testid="main"]').scrollTop === 0);
    const title = await page.getByTestId("apps-page").locator("h1").boundingBox();
    const area = await main.boundingBox();
    assert.ok(title.y >= area.y, "the Apps title shows");
    // And back: Settings opens at its title, not at Storage.
    await main.evaluate((m) => m.scrollTo(0, m.scrollHeight));
    await showSection(page, "settings");
    await page.waitForFunction(() => document.querySelector('[data-testid="main"]').scrollTop === 0);
    await page.waitForFunction(() => document.querySelector('[data-testid^="settings-nav-"]')?.getAttribute("aria-current") === "true");
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const lang of LANGS) {
    it(`draws a mark on every Apps card (${lang})`, async () => {
      await stand.setLang(lang);
      const { page, errors } = await openPage(stand.pageUrl, WINDOWS[0]);
      await showSection(page, "apps");
      const logos = page.locator('[data-testid^="app-card-"] [data-brand]');
      await waitFor(async () => (await logos.count()) === 6, "six cards");
      for (const logo of await logos.all()) {
        const brand = await logo.getAttribute("data-brand");
        await expectEventually(attrOf(logo, "data-mark"), "drawn", { message: brand });
        await expectEventually(countOf(logo.locator("svg")), 1, { message: brand });
      }
      await page.mouse.move(0, 0);
      await shot(page, `apps-marks-${lang}.png`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  for (const viewport of WINDOWS) {
    for (const lang of LANGS) {
      it(`keeps both chat rails whole in a ${viewport.width} × ${viewport.height} window (${lang})`, async () => {
        await stand.setLang(lang);
        const { page, errors } = await openPage(stand.pageUrl, viewport);
        await page.locator('[data-testid="model-card"][data-status="running"]').first().waitFor();
        await showSection(page, "chat");
        await page.getByTestId("session-list").waitFor();
        await page.getByTestId("chat-params-toggle").click();
        const params = page.getByTestId("chat-params");
        await params.waitFor();
        // Full widths, whatever the window: 248 px of history, 280 px of parameters.
        await waitFor(
          async () => (await page.getByTestId("session-list").boundingBox()).width === 248 && (await params.boundingBox()).width === 280,
          "full rail widths",
        );
        // Both dock in 1280 px; in 1024 px the parameters float over the messages.
        const floating = viewport.width < 1280;
        await expectEventually(countOf(page.getByTestId("rail-float-params")), floating ? 1 : 0, { message: "the parameters float" });
        await page.waitForFunction(
          (want) => {
            const slot = document.querySelector('[data-testid="rail-slot-params"]');
            const rail = document.querySelector('[data-testid="chat-params"]');
            const r = rail.getBoundingClientRect();
            // Settled: the rail has slid into place at the window's right.
            return (
              slot.getBoundingClientRect().width === want &&
              Math.abs(
                r.right -
                  document.querySelector('[data-testid="main"]').getBoundingClientRect().left -
                  document.querySelector('[data-testid="main"]').clientWidth,
              ) < 1
            );
          },
          floating ? 0 : 280,
        );
        assert.equal((await page.getByTestId("rail-slot-sessions").boundingBox()).width, 248);
        assert.deepEqual(await hiddenParts(page.getByTestId("session-list")), []);
        assert.deepEqual(await hiddenParts(params), []);
        // The temperature marker is reachable: a click sets the recommended value.
        await page.getByTestId("param-temp").fill("0.2");
        await waitFor(async () => (await page.getByTestId("param-temp-value").innerText()) === "0.20", "temperature moved");
        const marker = page.getByTestId("param-temp-marker");
        const want = /([\d.]+)/.exec(await marker.getAttribute("aria-label"))[1];
        await marker.click();
        await waitFor(async () => (await page.getByTestId("param-temp-value").innerText()) === want, "the recommended temperature");
        await page.getByTestId("session-new").click();
        await shot(page, `chat-rails-${viewport.width}-${lang}.png`);

        // The model switcher's list stays in the window too.
        await page.getByTestId("chat-model-button").click();
        const models = page.getByTestId("chat-model-list");
        await page.waitForFunction(() => document.querySelector('[data-testid="chat-model-list"]')?.style.visibility === "");
        assert.deepEqual(await hiddenParts(models), []);
        await page.keyboard.press("Escape");
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }

  it("docks a floating rail again when the window grows, without a slide", async () => {
    await stand.setLang("en");
    const { page, errors } = await openPage(stand.pageUrl, WINDOWS[1]);
    await showSection(page, "chat");
    await page.getByTestId("chat-params-toggle").click();
    await page.getByTestId("rail-float-params").waitFor();
    await page.setViewportSize(WINDOWS[0]);
    await page.getByTestId("rail-float-params").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector('[data-testid="rail-slot-params"] [data-testid="chat-params"]') !== null);
    assert.equal((await page.getByTestId("rail-slot-params").boundingBox()).width, 280, "docked at once, no width transition");
    // Closing and opening again is what slides.
    await page.getByTestId("chat-params-toggle").click();
    await page.getByTestId("chat-params").waitFor({ state: "detached" });
    await page.getByTestId("chat-params-toggle").click();
    await page.waitForFunction(() => document.querySelector('[data-testid="rail-slot-params"]').getBoundingClientRect().width === 280);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("Settings switches in mock mode", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => server?.close());

  it("draws the beta switch and the login switch the same size", async () => {
    const { page, errors } = await openPage(server.url, WINDOWS[0], { "qds-lang": "en" });
    await showSection(page, "settings");
    const beta = page.getByRole("switch", { name: "Receive beta releases" });
    const login = page.getByRole("switch", { name: "Launch at login" });
    const [a, b] = [await beta.boundingBox(), await login.boundingBox()];
    assert.deepEqual([a.width, a.height], [40, 24]);
    assert.deepEqual([b.width, b.height], [40, 24]);
    await beta.click();
    await waitFor(async () => (await beta.getAttribute("aria-checked")) === "true", "beta on");
    assert.equal((await beta.boundingBox()).width, 40);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
