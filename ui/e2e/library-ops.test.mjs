// Downloads, conversion and deletion on the Models page in Chromium, in mock mode (the simulated
// forms: a four-second download, a conversion that stays until cancelled, deletion after asking)
// and against the real headless host with the fake hub (download, hub error, import, delete).
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  attrOf,
  countOf,
  deadPort,
  DIST_DIR,
  expectEventually,
  expectSteady,
  installStoppedClock,
  launchBrowser,
  pickFolder,
  PLAYWRIGHT_MS,
  presetStorage,
  shot,
  startStaticServer,
} from "./lib.mjs";
import { NO_INSTALLER, setSettingsLang } from "./engineStand.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const card = (page, id) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`).first();

describe("Library operations in mock mode", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => {
    await server?.close();
  });

  async function open(lang = "en") {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && !m.text().includes("net::ERR_CONNECTION_REFUSED") && errors.push(m.text()));
    await installStoppedClock(page);
    await presetStorage(page, { "qds-lang": lang, "qds-engine-port": await deadPort() });
    await page.goto(server.url);
    await page.getByTestId("library-page").waitFor();
    return { page, errors };
  }

  it("downloads a catalog model in four seconds, converts it until cancelled", async () => {
    const { page, errors } = await open();
    const id = "gpt-oss-20b";
    await card(page, id).getByRole("button", { name: "Download" }).click();
    // A model that would not fit asks first; this one may or may not, so confirm when asked.
    const confirm = page.getByTestId("confirm-body");
    const first = await expectEventually(
      async () => ((await confirm.isVisible()) ? "asked" : await card(page, id).getAttribute("data-status")),
      (v) => v === "asked" || v === "downloading",
    );
    if (first === "asked")
      await page
        .getByRole("button", { name: /^Download/ })
        .last()
        .click();
    await expectEventually(attrOf(card(page, id), "data-status"), "downloading");
    await page.clock.runFor(2000);
    const halfWay = (text) => {
      const pct = Number(/(\d+)%/.exec(text)?.[1]);
      return pct >= 30 && pct <= 70;
    };
    await expectEventually(card(page, id).getByTestId("row-status"), halfWay, { message: "the download half way" });
    await shot(page, "library-ops-downloading-en.png");
    await page.clock.runFor(2400);
    await expectEventually(attrOf(card(page, id), "data-status"), "stopped");
    // Catalog models come as raw weights, so a finished one is on disk and offers conversion.
    await expectEventually(card(page, id).getByTestId("row-status"), /Needs conversion/);
    await expectEventually(page.locator('[role="tab"][data-tab="downloaded"]'), /Downloaded 4/);

    // The running model would queue the conversion: stop it first.
    await card(page, "qwen36").getByRole("button", { name: "Stop" }).click();
    await card(page, id).getByRole("button", { name: "Convert" }).click();
    await expectEventually(attrOf(card(page, id), "data-status"), "converting");
    await expectEventually(card(page, id).getByTestId("row-status"), /Converting/);
    await page.clock.runFor(10_000);
    await expectSteady(attrOf(card(page, id), "data-status"), "converting", { message: "a mock conversion runs until cancelled" });
    await shot(page, "library-ops-converting-en.png");
    await card(page, id).getByRole("button", { name: "Cancel" }).click();
    await expectEventually(attrOf(card(page, id), "data-status"), "stopped");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("cancels a download after asking", async () => {
    const { page } = await open();
    await card(page, "glm47").getByRole("button", { name: "Cancel" }).click();
    await expectEventually(page.getByTestId("confirm-body"), "Cancel the download of GLM-4.7 NVFP4?");
    await page.getByRole("button", { name: "Keep downloading" }).click();
    await expectEventually(attrOf(card(page, "glm47"), "data-status"), "downloading");
    await card(page, "glm47").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Cancel download" }).click();
    await expectEventually(attrOf(card(page, "glm47"), "data-status"), "available");
    await page.close();
  });

  for (const lang of ["en", "zh"]) {
    it(`deletes a model after confirmation; the running one is refused (${lang})`, async () => {
      const { page, errors } = await open(lang);
      const del = lang === "en" ? "Delete" : "删除";
      await card(page, "gemma4").click();
      await page.getByTestId("detail-drawer").getByRole("button", { name: del, exact: true }).click();
      const dialog = page.getByTestId("delete-dialog");
      await dialog.waitFor();
      if (lang === "en") await expectEventually(dialog, /Delete Gemma-4-26B-A4B NVFP4\?[\s\S]*Frees 13\.1 GiB of disk/);
      await shot(page, `library-ops-delete-${lang}.png`);
      await page.getByTestId("delete-confirm").click();
      await dialog.waitFor({ state: "detached" });
      await expectEventually(countOf(page.getByTestId("detail-drawer")), 0, { message: "the drawer closed" });
      await expectEventually(attrOf(card(page, "gemma4"), "data-status"), "available");

      await card(page, "qwen36").click();
      await page.getByTestId("detail-drawer").getByRole("button", { name: del, exact: true }).click();
      // The refusal shows instead of the dialog: once it is there, no dialog is coming.
      await page.getByText(lang === "en" ? "Delete failed: this model is running — stop it first" : "删除失败：该模型正在运行，请先停止").waitFor();
      assert.equal(await page.getByTestId("delete-dialog").count(), 0);
      await shot(page, `library-ops-delete-refused-${lang}.png`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

// ---- against the real host, with the fake hub ----

const BIN = process.env.QB_HTTP_HOST_BIN;
const HUB = process.env.QB_HUB_SIM_BIN;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

function startProcess(bin, args, env, pattern, what) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const ready = new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`${what} did not report its address`)), 15000);
    child.once("exit", (code) => fail(new Error(`${what} exited early (${code})`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      const m = pattern.exec(line.trim());
      if (m) ok(m[1]);
      else fail(new Error(`${what}: unexpected first line: ${line}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      await new Promise((ok) => child.once("exit", ok));
    }
  };
  return { ready, stop };
}

describe(
  "Library operations against quillberg-http-host and hub-sim",
  { skip: BIN && HUB ? false : "QB_HTTP_HOST_BIN and QB_HUB_SIM_BIN must name the built quillberg-http-host and hub-sim" },
  () => {
    let home;
    let host;
    let hub;
    let base;
    let outside;
    before(async () => {
      home = mkdtempSync(join(tmpdir(), "qb-e2e-libops-"));
      const repo = join(home, "hub", "org", "tiny");
      mkdirSync(repo, { recursive: true });
      writeFileSync(join(repo, "quillberg_weight.json"), "{}");
      writeFileSync(join(repo, "config.json"), JSON.stringify({ model_type: "llama", max_position_embeddings: 4096 }));
      writeFileSync(join(repo, "weights.bin"), Buffer.alloc(256 * 1024, 7));
      hub = startProcess(HUB, ["--root", join(home, "hub")], {}, /^(http:\/\/127\.0\.0\.1:\d+)/, "hub-sim");
      const endpoint = await hub.ready;
      const models = join(home, "models");
      mkdirSync(models, { recursive: true });
      writeFileSync(
        join(models, "models.json"),
        JSON.stringify({
          models: [
            { id: "Tiny-1B", name: "Tiny-1B", format: "qbw", size_gb: 0.0003, download: { repo: "org/tiny" } },
            { id: "Missing-1B", name: "Missing-1B", format: "qbw", size_gb: 0.0003, download: { repo: "org/missing" } },
          ],
        }),
      );
      outside = join(home, "outside", "Ext-2B");
      mkdirSync(outside, { recursive: true });
      writeFileSync(join(outside, "quillberg_weight.json"), "{}");
      writeFileSync(join(outside, "config.json"), JSON.stringify({ model_type: "llama" }));
      mkdirSync(join(home, "config", "quillberg"), { recursive: true });
      writeFileSync(join(home, "config", "quillberg", "desktop.json"), JSON.stringify({ version: 2, hf_endpoint: endpoint }));
      host = startProcess(
        BIN,
        ["--listen", "127.0.0.1:0", "--token", TOKEN, "--dist", DIST_DIR, "--resources", NO_INSTALLER],
        {
          HOME: home,
          XDG_CONFIG_HOME: join(home, "config"),
          XDG_DATA_HOME: join(home, "data"),
          XDG_CACHE_HOME: join(home, "cache"),
          QUILLBERG_MODELS_DIR: models,
        },
        /^listening on (http:\/\/127\.0\.0\.1:\d+\/)/,
        "http host",
      );
      base = await host.ready;
    });
    after(async () => {
      await host?.stop();
      await hub?.stop();
      if (home) rmSync(home, { recursive: true, force: true });
    });

    async function open(lang = "en") {
      // The settings document (written by earlier pages) names the language in this run mode.
      await setSettingsLang(join(home, "config", "quillberg", "desktop.json"), lang);
      const page = await browser.newPage();
      await presetStorage(page, { "qds-engine-port": await deadPort(), "qds-lang": lang });
      await page.goto(`${base}?token=${TOKEN}`);
      await page.getByTestId("library-page").waitFor();
      await card(page, "Tiny-1B").waitFor();
      return page;
    }

    it("downloads from the hub to a model on disk, and shows a hub error with Retry", async () => {
      const page = await open();
      // Without a GPU the machine offers RAM offload only, which the page notes before downloading.
      const download = async (id) => {
        await card(page, id).getByRole("button", { name: "Download" }).click();
        const ask = page.getByRole("dialog").getByRole("button", { name: "Download" });
        // Either the note asks first, or the download starts (or fails) straight away.
        const first = await expectEventually(
          async () => {
            if (await ask.isVisible()) return "asked";
            if (await page.getByTestId("download-error").isVisible()) return "failed";
            return card(page, id).getAttribute("data-status");
          },
          (v) => v !== "available",
        );
        if (first === "asked") await ask.click();
      };
      await download("Tiny-1B");
      await page.waitForFunction(
        () => document.querySelector('[data-testid="model-card"][data-model-id="Tiny-1B"]')?.getAttribute("data-status") === "stopped",
        null,
        { timeout: PLAYWRIGHT_MS },
      );
      assert.ok(existsSync(join(home, "models", "Tiny-1B")));
      await shot(page, "library-ops-host-downloaded-en.png");

      await download("Missing-1B");
      const err = page.getByTestId("download-error");
      await err.waitFor({ timeout: PLAYWRIGHT_MS });
      await expectEventually(err, /Missing-1B didn't finish downloading/);
      // The back end's reason wraps at spaces: no word that fits a line is split across two
      // (a narrow window makes it wrap).
      await page.setViewportSize({ width: 360, height: 900 });
      const detail = err.locator("pre").first();
      const { lines, split } = await detail.evaluate((box) => {
        const width = box.clientWidth - parseFloat(getComputedStyle(box).paddingLeft) - parseFloat(getComputedStyle(box).paddingRight);
        const out = [];
        const tops = new Set();
        const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (const m of node.data.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(node, m.index);
            range.setEnd(node, m.index + m[0].length);
            const rects = [...range.getClientRects()].filter((r) => r.width > 0);
            for (const r of rects) tops.add(Math.round(r.top));
            const wide = rects.reduce((w, r) => w + r.width, 0);
            if (rects.length > 1 && wide < width) out.push(m[0]);
          }
        }
        return { lines: tops.size, split: out };
      });
      assert.ok(lines > 1, "the reason takes more than one line");
      assert.deepEqual(split, [], "words broken across lines");
      await page.setViewportSize({ width: 1440, height: 900 });
      await shot(page, "library-ops-host-download-error-en.png");
      await err.getByRole("button", { name: "Close" }).click();
      await expectEventually(attrOf(card(page, "Missing-1B"), "data-status"), "available");
      await page.close();
    });

    for (const lang of ["en", "zh"]) {
      it(`imports a folder through the chooser and deletes the link after asking (${lang})`, async () => {
        const page = await open(lang);
        // Not a checkpoint: the back end's reason is shown after the fixed prefix.
        await page.getByTestId("import-zone").click();
        await pickFolder(page, join(home, "outside"));
        await page.getByText(lang === "en" ? /^Import failed: / : /^导入失败/).waitFor();
        await page.keyboard.press("Escape");
        await page.getByTestId("import-zone").click();
        await pickFolder(page, outside);
        await card(page, "Ext-2B").waitFor();
        await shot(page, `library-ops-host-imported-${lang}.png`);

        await card(page, "Ext-2B").click();
        await page
          .getByTestId("detail-drawer")
          .getByRole("button", { name: lang === "en" ? "Delete" : "删除", exact: true })
          .click();
        const dialog = page.getByTestId("delete-dialog");
        if (lang === "en") await expectEventually(dialog, /Removes the import link only/);
        await page.getByTestId("delete-confirm").click();
        await card(page, "Ext-2B").waitFor({ state: "detached" });
        assert.ok(existsSync(join(outside, "quillberg_weight.json")), "the external checkpoint is kept");
        await page.close();
      });
    }
  },
);

// ---- conversion against the real host, with qb-sim as the engine daemon ----

const SIM = process.env.QB_SIM_BIN;

describe(
  "Conversion against quillberg-http-host and qb-sim",
  { skip: BIN && SIM ? false : "QB_HTTP_HOST_BIN and QB_SIM_BIN must name the built quillberg-http-host and qb-sim" },
  () => {
    let home;
    let daemon;
    let host;
    let base;
    before(async () => {
      home = mkdtempSync(join(tmpdir(), "qb-e2e-convert-"));
      mkdirSync(join(home, "config", "quillberg"), { recursive: true });
      const seeded = spawnSync(SIM, ["sim", "seed-models", join(home, "models")], { encoding: "utf8" });
      assert.equal(seeded.status, 0, seeded.stderr);
      const daemonPort = Number(await deadPort());
      const daemonUrl = `http://127.0.0.1:${daemonPort}`;
      writeFileSync(
        join(home, "config", "quillberg", "desktop.json"),
        JSON.stringify({
          version: 2,
          lang: "en",
          enginePort: Number(await deadPort()),
          daemon_port: daemonPort,
          onboardingDone: true,
          convertGateSuppressed: false,
        }),
      );
      const env = {
        HOME: home,
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
        QUILLBERG_MODELS_DIR: join(home, "models"),
        QUILLBERG_QB_BIN: SIM,
        QUILLBERG_DAEMON_URL: daemonUrl,
        QUILLBERG_NO_KERNEL_WARMUP: "1",
        QBSIM_TIME_SCALE: "0.2",
        QBSIM_CONVERT_MS: "20000",
      };
      daemon = spawn(SIM, ["daemon", "--host", "127.0.0.1", "--port", String(daemonPort), "--state-dir", join(home, "daemon-state")], {
        env: { ...process.env, ...env },
        stdio: "ignore",
      });
      const until = Date.now() + 15000;
      for (;;) {
        const up = await fetch(`${daemonUrl}/health`).then(
          (r) => r.ok,
          () => false,
        );
        if (up) break;
        if (Date.now() > until) throw new Error("qb-sim daemon did not come up");
        await new Promise((ok) => setTimeout(ok, 100));
      }
      host = startProcess(
        BIN,
        ["--listen", "127.0.0.1:0", "--token", TOKEN, "--dist", DIST_DIR, "--resources", NO_INSTALLER],
        env,
        /^listening on (http:\/\/127\.0\.0\.1:\d+\/)/,
        "http host",
      );
      base = await host.ready;
    });
    after(async () => {
      await host?.stop();
      if (daemon && daemon.exitCode === null) {
        daemon.kill("SIGTERM");
        await new Promise((ok) => daemon.once("exit", ok));
      }
      if (home) rmSync(home, { recursive: true, force: true });
    });

    it("converts a raw model through its bands, cancels one, and the gate offers conversion at Start", async () => {
      const page = await browser.newPage();
      await presetStorage(page, { "qds-lang": "en" });
      await page.goto(`${base}?token=${TOKEN}`);
      const raw = card(page, "Demo-Dense-0.5B");
      await raw.waitFor();
      // The raw model and its converted sibling share a stack: open it so the raw card is reachable.
      const stack = page.locator("[data-stack]", { has: raw });
      if ((await stack.count()) > 0 && (await stack.getAttribute("data-expanded")) !== "true") await stack.getByTestId("stack-rail").click();
      await raw.getByRole("button", { name: "Convert" }).click();
      await expectEventually(attrOf(raw, "data-status"), "converting");
      await raw.getByRole("button", { name: "Cancel" }).click();
      await expectEventually(attrOf(raw, "data-status"), "stopped");

      await raw.getByRole("button", { name: "Start" }).click();
      const gate = page.getByTestId("convert-gate");
      await gate.waitFor();
      await expectEventually(gate, /Conversion recommended/);
      await shot(page, "library-ops-host-gate-en.png");
      await gate.getByRole("button", { name: "Convert, then launch" }).click();
      await expectEventually(attrOf(raw, "data-status"), "converting");
      await page
        .getByText(/Waiting for the converter|Preparing weights|Packing experts|Finalizing/)
        .first()
        .waitFor();
      await shot(page, "library-ops-host-converting-en.png");
      await page.waitForFunction(
        () => document.querySelector('[data-testid="model-card"][data-model-id="Demo-Dense-0.5B"]')?.getAttribute("data-status") !== "converting",
        null,
        { timeout: 60000 },
      );
      assert.equal(await page.getByTestId("convert-error").count(), 0);
      await page.close();
    });
  },
);
