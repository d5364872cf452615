// The Models page in Chromium: mock mode (demo library, tabs, search, stacks, drawer, start) and
// against the real headless host (a fixture models directory, and the engine through qb-sim).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  attrOf,
  countOf,
  deadPort,
  expectEventually,
  installStoppedClock,
  launchBrowser,
  PLAYWRIGHT_MS,
  presetStorage,
  shot,
  startStaticServer,
} from "./lib.mjs";
import { setSettingsLang, startHost } from "./engineStand.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const cards = (page) => page.getByTestId("model-card");
const card = (page, id) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`).first();
const tab = (page, key) => page.locator(`[role="tab"][data-tab="${key}"]`);

describe("Models page in mock mode", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => {
    await server?.close();
  });

  async function open(query = "", storage = {}, { clock = false } = {}) {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // The engine pollers try the dead engine port; the browser reports each refused connection.
    page.on("console", (m) => m.type() === "error" && !m.text().includes("net::ERR_CONNECTION_REFUSED") && errors.push(m.text()));
    if (clock) await installStoppedClock(page);
    await presetStorage(page, { "qds-lang": "en", "qds-engine-port": await deadPort(), ...storage });
    await page.goto(server.url + query);
    await page.getByTestId("library-page").waitFor();
    return { page, errors };
  }

  it("lists the demo models and the catalog with counts, summary and recommendations, in both languages", async () => {
    const { page, errors } = await open();
    await expectEventually(() => page.getByRole("tab").allInnerTexts(), ["All 22", "Downloaded 3", "Downloading 1"]);
    await expectEventually(page.getByTestId("library-summary"), "3 local models · 1 running · 1 downloading · 314.6 GiB used");
    await expectEventually(countOf(page.getByTestId("rec-card")), 3);
    await expectEventually(page.getByTestId("rec-heading"), "For your hardware · 24 GiB VRAM · 64 GiB RAM");
    await expectEventually(attrOf(card(page, "qwen36"), "data-status"), "running");
    await expectEventually(card(page, "GLM-5.2-NVFP4").getByTestId("row-status"), /Insufficient RAM/);
    await shot(page, "models-en.png");
    await page.close();

    const zh = await open("", { "qds-lang": "zh" });
    await zh.page.evaluate(() => document.fonts.ready);
    await expectEventually(zh.page.getByTestId("library-summary"), /3/);
    assert.notEqual(await zh.page.getByRole("tab").first().innerText(), "All 22");
    // Chinese labels among the mono figures fall back to the bundled Chinese face, not to boxes.
    await expectEventually(() => zh.page.getByTestId("library-summary").evaluate((el) => getComputedStyle(el).fontFamily), /Noto Sans SC/);
    await shot(zh.page, "models-zh.png");
    await zh.page.close();
    assert.deepEqual(errors, []);
  });

  it("filters by tab and search; a search hides the recommendations and an unmatched one says so", async () => {
    const { page } = await open();
    await tab(page, "downloaded").click();
    await expectEventually(countOf(page.getByTestId("recs")), 0, { message: "no recommendations on the Downloaded tab" });
    await expectEventually(() => cards(page).evaluateAll((els) => els.map((e) => e.dataset.modelId)), ["qwen36", "gemma4", "deepseek4"]);
    await page.getByPlaceholder("Search models…").fill("qwen");
    await expectEventually(() => cards(page).evaluateAll((els) => els.map((e) => e.dataset.modelId)), ["qwen36"]);
    await tab(page, "downloading").click();
    await page.getByPlaceholder("Search models…").fill("");
    await expectEventually(() => cards(page).evaluateAll((els) => els.map((e) => e.dataset.modelId)), ["glm47"]);
    await tab(page, "all").click();
    await expectEventually(countOf(page.getByTestId("recs")), 1);
    await page.getByPlaceholder("Search models…").fill("gemma");
    await expectEventually(countOf(page.getByTestId("recs")), 0, { message: "a search hides the recommendations" });
    await page.getByPlaceholder("Search models…").fill("no such model");
    await page.getByTestId("library-empty").waitFor();
    await expectEventually(page.getByTestId("library-empty"), /No matching models/);
    await shot(page, "models-empty-search.png");
    await page.close();
  });

  for (const reduced of [false, true]) {
    it(`expands and collapses a stack from its rail${reduced ? " with reduced motion" : ""}`, async () => {
      const { page } = await open();
      if (reduced) await page.emulateMedia({ reducedMotion: "reduce" });
      const stack = page.locator('[data-stack="qwen3.6-35b-a3b"]');
      await expectEventually(attrOf(stack, "data-expanded"), "false");
      await expectEventually(stack.getByTestId("stack-count"), "3 versions ▾");
      // Only the top card takes part; the two behind it are inert.
      await expectEventually(countOf(stack.locator("[inert] [data-testid='model-card']")), 2);
      await stack.getByTestId("stack-rail").click();
      await expectEventually(attrOf(stack, "data-expanded"), "true");
      await expectEventually(countOf(stack.locator("[inert]")), 0, { message: "an open stack has no inert card" });
      await expectEventually(
        () => stack.getByTestId("model-card").evaluateAll((els) => els.map((e) => e.dataset.modelId)),
        ["Qwen3.6-35B-A3B-NVFP4", "Qwen3.6-35B-A3B-FP8", "Qwen3.6-35B-A3B"],
      );
      await stack.scrollIntoViewIfNeeded();
      await shot(page, `models-stack-open${reduced ? "-reduced" : ""}.png`);
      await stack.getByTestId("stack-rail").click();
      await expectEventually(attrOf(stack, "data-expanded"), "false");
      await stack.getByTestId("stack-count").click();
      await expectEventually(attrOf(stack, "data-expanded"), "true");
      await page.close();
    });
  }

  it("opens the drawer from a card: a catalog model shows its tier and Download, no path, no metrics", async () => {
    const { page } = await open();
    await card(page, "GLM-5.2-NVFP4").click();
    const drawer = page.getByTestId("detail-drawer");
    await drawer.waitFor();
    await expectEventually(drawer.getByTestId("detail-status"), "Insufficient RAM");
    await expectEventually(drawer.getByTestId("detail-action"), "Download");
    assert.equal(await drawer.getByTestId("detail-path").count(), 0);
    assert.equal(await drawer.getByTestId("detail-metrics").count(), 0);
    await expectEventually(drawer.getByTestId("detail-hf"), "nvidia/GLM-5.2-NVFP4 ↗");
    await shot(page, "models-drawer-catalog.png");
    await page.getByTestId("drawer-backdrop").click({ position: { x: 40, y: 400 } });
    await drawer.waitFor({ state: "detached" });

    await card(page, "qwen36").click();
    await expectEventually(drawer.getByTestId("detail-metrics"), /78\.2[\s\S]*1,284[\s\S]*142 ms[\s\S]*2h 14m/);
    await page.keyboard.press("Escape");
    await drawer.waitFor({ state: "detached" });
    // A recommendation card opens the drawer as well; its buttons do not.
    await page.getByTestId("rec-card").first().click();
    await drawer.waitFor();
    await page.close();
  });

  it("starts gemma4: loading with its percentage, the running model stops, running after ten seconds", async () => {
    const { page } = await open("", {}, { clock: true });
    await card(page, "gemma4").getByRole("button", { name: "Start" }).click();
    await expectEventually(attrOf(card(page, "gemma4"), "data-status"), "loading");
    await expectEventually(attrOf(card(page, "qwen36"), "data-status"), "stopped");
    await page.clock.runFor(5000);
    const halfTime = (text) => {
      const pct = Number(/Loading · (\d+)%/.exec(text)?.[1]);
      return pct >= 40 && pct <= 60;
    };
    await expectEventually(card(page, "gemma4").getByTestId("row-status"), halfTime, { message: "the load percentage at half time" });
    await shot(page, "models-loading.png");
    await page.clock.runFor(5200);
    await expectEventually(attrOf(card(page, "gemma4"), "data-status"), "running");
    // Stop it from its card.
    await card(page, "gemma4").getByRole("button", { name: "Stop" }).click();
    await expectEventually(attrOf(card(page, "gemma4"), "data-status"), "stopped");
    await page.close();
  });

  it("with one simulated GPU asks before loading the 284 GiB model, and loads anyway on request", async () => {
    const { page } = await open("?gpus=1");
    await card(page, "deepseek4").getByRole("button", { name: "Start" }).click();
    const dialog = page.getByRole("dialog", { name: "System RAM may be insufficient" });
    await dialog.waitFor();
    await expectEventually(page.getByTestId("ram-detail"), /needs ≈ 286\.0 GiB · \d+\.\d GiB free/);
    await shot(page, "models-ram-preflight.png");
    await dialog.getByRole("button", { name: "Load anyway" }).click();
    await dialog.waitFor({ state: "detached" });
    await expectEventually(attrOf(card(page, "deepseek4"), "data-status"), "loading");
    await page.close();
  });

  it("with no GPU shows no recommendations", async () => {
    const { page } = await open("?gpus=0");
    await page.waitForFunction(() =>
      document.querySelector('[data-model-id="Qwen3.6-35B-A3B-NVFP4"] [data-testid="row-status"]')?.textContent?.includes("Insufficient"),
    );
    assert.equal(await page.getByTestId("recs").count(), 0);
    await page.close();
  });
});

// ---- against the real host ----

const BIN = process.env.QB_HTTP_HOST_BIN;
const SIM = process.env.QB_SIM_BIN;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

async function startModelsHost(env) {
  const { base, stop } = await startHost({ env: { ...process.env, ...env }, token: TOKEN });
  const cmd = async (name, args = {}) => {
    const r = await fetch(`${base}api/cmd/${name}`, {
      method: "POST",
      headers: { "content-type": "application/json", "X-Quillberg-Token": TOKEN },
      body: JSON.stringify(args),
    });
    return { ok: r.ok, text: await r.text() };
  };
  return { base, stop, cmd };
}

/** A models directory with one model of each kind the scan knows, and a models.json override. */
function fixtureModels(root) {
  const dir = join(root, "models");
  mkdirSync(dir, { recursive: true });
  const qbw = join(dir, "Qwen3.6-35B-A3B-NVFP4");
  mkdirSync(qbw);
  writeFileSync(join(qbw, "quillberg_weight.json"), "{}");
  writeFileSync(join(qbw, "config.json"), JSON.stringify({ model_type: "qwen3_moe", num_experts: 128, max_position_embeddings: 262144 }));
  const raw = join(dir, "Raw-7B");
  mkdirSync(raw);
  writeFileSync(join(raw, "config.json"), JSON.stringify({ model_type: "llama", max_position_embeddings: 8192 }));
  writeFileSync(join(raw, "model.safetensors"), safetensors());
  const stay = join(dir, "Stay-4B");
  mkdirSync(stay);
  writeFileSync(join(stay, "config.json"), JSON.stringify({ model_type: "qwen4_exp" }));
  writeFileSync(join(stay, "model.safetensors"), safetensors());
  writeFileSync(join(dir, "tiny-q4_0.gguf"), Buffer.alloc(1024));
  const outside = join(root, "outside-ckpt");
  mkdirSync(outside);
  writeFileSync(join(outside, "quillberg_weight.json"), "{}");
  symlinkSync(outside, join(dir, "Linked-1B"));
  writeFileSync(
    join(dir, "models.json"),
    JSON.stringify({
      models: [
        { id: "gpt-oss-20b", name: "Override-20b", format: "safetensors", quant: "MXFP4", size_gb: 1, download: { repo: "org/override" } },
        { id: "Appended-3B", format: "gguf", size_gb: 2, download: { repo: "org/appended" } },
        { id: "../bad", format: "qbw", download: { repo: "x/y" } },
      ],
    }),
  );
  return dir;
}

function safetensors() {
  const header = Buffer.from(JSON.stringify({ "w.weight": { dtype: "BF16", shape: [4, 4], data_offsets: [0, 32] } }));
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(header.length));
  return Buffer.concat([len, header, Buffer.alloc(32)]);
}

describe(
  "Models page against quillberg-http-host",
  { skip: BIN ? false : "QB_HTTP_HOST_BIN is not set: the Models page host test needs the built quillberg-http-host" },
  () => {
    let home;
    let host;
    let daemonPort;
    before(async () => {
      home = mkdtempSync(join(tmpdir(), "qb-e2e-models-"));
      const models = fixtureModels(home);
      // Past the first run (no wizard over the page), with a daemon port of its own: the default
      // one may be held by another daemon on this machine.
      mkdirSync(join(home, "config", "quillberg"), { recursive: true });
      daemonPort = Number(await deadPort());
      writeFileSync(join(home, "config", "quillberg", "desktop.json"), JSON.stringify({ version: 2, daemon_port: daemonPort }));
      host = await startModelsHost({
        HOME: home,
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
        QUILLBERG_MODELS_DIR: models,
        ...(SIM ? { QUILLBERG_QB_BIN: SIM } : {}),
      });
    });
    after(async () => {
      await host?.stop();
      // The daemon the back end launched runs in its own session: send it away with its engine.
      // It takes JSON bodies only; it may still be coming up, so ask until it answers.
      for (let i = 0; daemonPort && i < 20; i++) {
        const up = await fetch(`http://127.0.0.1:${daemonPort}/health`).then(
          (r) => r.ok,
          () => false,
        );
        if (up) {
          await fetch(`http://127.0.0.1:${daemonPort}/shutdown`, { method: "POST", headers: { "content-type": "application/json" }, body: "{}" }).catch(
            () => undefined,
          );
          break;
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      if (home) rmSync(home, { recursive: true, force: true });
    });

    async function open(lang = "en") {
      const page = await browser.newPage();
      const warnings = [];
      page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
      await presetStorage(page, { "qds-engine-port": await deadPort(), "qds-lang": lang });
      await page.goto(`${host.base}?token=${TOKEN}`);
      await page.getByTestId("library-page").waitFor();
      await card(page, "Raw-7B").waitFor();
      return { page, warnings };
    }

    it("lists the scanned fixture with its chips and the merged catalog, in both languages", async () => {
      const { page } = await open();
      const chips = async (id) => (await card(page, id).innerText()).split("\n");
      await expectEventually(attrOf(card(page, "Qwen3.6-35B-A3B-NVFP4"), "data-status"), "stopped");
      for (const [id, chip] of [
        ["Qwen3.6-35B-A3B-NVFP4", "QBW"],
        ["Raw-7B", "RAW"],
        ["Stay-4B", "RAW"],
        ["Linked-1B", "Imported"],
      ]) {
        await expectEventually(
          () => chips(id),
          (c) => c.includes(chip),
          { message: `${id} carries ${chip}` },
        );
      }
      await expectEventually(card(page, "Raw-7B").getByTestId("row-status"), /Needs conversion/);
      await expectEventually(card(page, "Stay-4B").getByTestId("row-status"), /Downloaded/);
      // The override replaced one built-in entry and appended one; the invalid one is gone.
      await tab(page, "all").click();
      await expectEventually(countOf(card(page, "gpt-oss-20b").locator("text=Override-20b MXFP4")), 1);
      await expectEventually(countOf(card(page, "Appended-3B")), 1);
      // Five on disk (one of them a catalog id) plus 17 - 1 + 1 catalog-only entries.
      await expectEventually(page.getByRole("tab").first(), `All ${5 + 17}`);
      await shot(page, "models-host-en.png");
      await page.close();
      const zh = await open("zh");
      await zh.page.evaluate(() => document.fonts.ready);
      await shot(zh.page, "models-host-zh.png");
      await zh.page.close();
    });

    for (const lang of ["en", "zh"]) {
      it(`opens the detail drawer from the keyboard, keeps focus in it and gives it back to the card (${lang})`, async (t) => {
        // The settings document (pages before this one saved it) names the language on this host.
        const doc = join(home, "config", "quillberg", "desktop.json");
        await setSettingsLang(doc, lang);
        // The tests after this one read English labels.
        t.after(() => setSettingsLang(doc, "en"));
        const { page } = await open(lang);
        const focused = () => page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.tagName);
        await card(page, "Raw-7B").getByTestId("card-open").focus();
        await page.keyboard.press("Enter");
        const drawer = page.getByTestId("detail-drawer");
        await drawer.waitFor();
        await expectEventually(() => focused(), "detail-drawer");
        // However far Tab goes, it stays among the drawer's own controls.
        for (let i = 0; i < 12; i++) {
          await page.keyboard.press("Tab");
          await expectEventually(() => page.evaluate(() => !!document.activeElement?.closest('[data-testid="detail-drawer"]')), true, {
            message: `Tab ${i + 1} left the drawer`,
          });
        }
        await shot(page, `models-host-drawer-keyboard-${lang}.png`);
        await page.keyboard.press("Escape");
        await drawer.waitFor({ state: "detached" });
        await expectEventually(() => page.evaluate(() => document.activeElement?.closest('[data-testid="model-card"]')?.dataset.modelId), "Raw-7B");
        await page.close();
      });
    }

    describe("engine start and stop through qb-sim", () => {
      const skipReason = SIM ? null : "QB_SIM_BIN is not set: the start/stop tests need the built qb-sim";

      /**
       * Presses a card's Start. Whether the page first asks about system RAM depends on how much of
       * it this machine has free right now: when it asks, the load goes ahead anyway.
       */
      async function start(page, id) {
        await card(page, id).getByRole("button", { name: "Start" }).click();
        const ask = page.getByRole("dialog", { name: "System RAM may be insufficient" });
        const first = await expectEventually(
          async () => {
            if (await ask.isVisible()) return "asked";
            if (await page.getByTestId("banner-strip").isVisible()) return "banner";
            return card(page, id).getAttribute("data-status");
          },
          (v) => v !== "stopped",
          { message: `${id} starting` },
        );
        if (first === "asked") {
          await ask.getByRole("button", { name: "Load anyway" }).click();
          await ask.waitFor({ state: "detached" });
        }
      }

      it("starts a model with load progress to online, then stops it", async (t) => {
        if (skipReason) return t.skip(skipReason);
        const { page } = await open();
        await start(page, "Qwen3.6-35B-A3B-NVFP4");
        await page.waitForFunction(() =>
          /Loading · \d+%/.test(
            document.querySelector('[data-testid="model-card"][data-model-id="Qwen3.6-35B-A3B-NVFP4"] [data-testid="row-status"]')?.textContent ?? "",
          ),
        );
        await shot(page, "models-host-loading.png");
        await page.waitForFunction(
          () => document.querySelector('[data-testid="model-card"][data-model-id="Qwen3.6-35B-A3B-NVFP4"]')?.getAttribute("data-status") === "running",
          null,
          { timeout: 60000 },
        );
        await shot(page, "models-host-running.png");
        await card(page, "Qwen3.6-35B-A3B-NVFP4").getByRole("button", { name: "Stop" }).click();
        await page.waitForFunction(
          () => document.querySelector('[data-testid="model-card"][data-model-id="Qwen3.6-35B-A3B-NVFP4"]')?.getAttribute("data-status") === "stopped",
          null,
          { timeout: PLAYWRIGHT_MS },
        );
        await page.close();
      });

      it("cancels a load", async (t) => {
        if (skipReason) return t.skip(skipReason);
        const { page } = await open();
        await card(page, "Linked-1B").getByRole("button", { name: "Start" }).click();
        await card(page, "Linked-1B").getByRole("button", { name: "Loading" }).click();
        await page.waitForFunction(
          () => document.querySelector('[data-testid="model-card"][data-model-id="Linked-1B"]')?.getAttribute("data-status") === "stopped",
          null,
          { timeout: PLAYWRIGHT_MS },
        );
        // The cancel may come before the engine exists: the start then stops the engine it made.
        let running = true;
        for (let i = 0; i < 150 && running; i++) {
          running = JSON.parse((await host.cmd("engine_status")).text).running;
          if (running) await new Promise((r) => setTimeout(r, 100));
        }
        assert.equal(running, false);
        await expectEventually(attrOf(card(page, "Linked-1B"), "data-status"), "stopped");
        await page.close();
      });

      it("shows the port-in-use banner when another program holds the engine port", async (t) => {
        if (skipReason) return t.skip(skipReason);
        const { createServer } = await import("node:net");
        // A squatter that never answers: the page's health polls and the back end's port probe stay
        // connected, so its close must end those connections too.
        const held = new Set();
        const squatter = createServer((sock) => {
          held.add(sock);
          sock.once("close", () => held.delete(sock));
        });
        await new Promise((ok) => squatter.listen(0, "127.0.0.1", ok));
        const port = String(squatter.address().port);
        try {
          // With a back end the engine port comes from the settings document.
          const settings = join(home, "config", "quillberg", "desktop.json");
          mkdirSync(join(home, "config", "quillberg"), { recursive: true });
          writeFileSync(settings, JSON.stringify({ version: 2, enginePort: Number(port) }));
          const page = await browser.newPage();
          await presetStorage(page, { "qds-lang": "en" });
          await page.goto(`${host.base}?token=${TOKEN}`);
          await card(page, "Qwen3.6-35B-A3B-NVFP4").waitFor();
          await start(page, "Qwen3.6-35B-A3B-NVFP4");
          const banner = page.getByTestId("banner-strip");
          await banner.getByText(new RegExp(`Port ${port} is (in use by|already in use)`)).waitFor({ timeout: PLAYWRIGHT_MS });
          await shot(page, "models-host-port-in-use.png");
          await page.close();
        } finally {
          const closed = new Promise((ok) => squatter.close(ok));
          for (const sock of held) sock.destroy();
          await closed;
        }
      });
    });
  },
);
