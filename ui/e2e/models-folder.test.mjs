// The models folder a user chooses, against the real headless host: a launcher's default folder
// (the demo's) gives way to Browse at once, and a folder set in the environment really overrides
// the choice, which the page says beside the field. A model running when the folder changes stays
// listed, with Stop, until it stops.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { homeEnv, standSkipFor, startHost, startStand } from "./engineStand.mjs";
import { attrOf, countOf, deadPort, expectEventually, launchBrowser, presetStorage, shot, textOf } from "./lib.mjs";

const BIN = process.env.QB_HTTP_HOST_BIN;
const SIM = process.env.QB_SIM_BIN;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

async function browseTo(page, dir) {
  await page.getByTestId("models-dir-browse").click();
  const picker = page.getByTestId("folder-picker");
  await picker.getByTestId("folder-edit").click();
  await picker.getByTestId("folder-path-input").fill(dir);
  await picker.getByTestId("folder-path-input").press("Enter");
  await page.waitForFunction((w) => document.querySelector('[data-testid="folder-picker"]')?.getAttribute("data-path") === w, dir);
  await picker.getByTestId("folder-select").click();
}

describe("models folder against quillberg-http-host", { skip: BIN && SIM ? false : "QB_HTTP_HOST_BIN and QB_SIM_BIN must name the built programs" }, () => {
  let home;
  let browser;
  const hosts = [];
  before(async () => {
    home = mkdtempSync(join(tmpdir(), "qb-e2e-modelsdir-"));
    mkdirSync(join(home, "demo"), { recursive: true });
    mkdirSync(join(home, "mine"), { recursive: true });
    execFileSync(SIM, ["sim", "seed-models", join(home, "mine")]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const h of hosts) await h.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const settingsFile = () => join(home, "config", "quillberg", "desktop.json");
  async function open(lang, env) {
    mkdirSync(join(home, "config", "quillberg"), { recursive: true });
    writeFileSync(settingsFile(), JSON.stringify({ version: 2, lang, tourDoneVersion: "0.0.1" }));
    const full = homeEnv(home, env);
    for (const [k, v] of Object.entries(env)) if (v === null) delete full[k];
    const host = await startHost({ env: full, token: TOKEN });
    hosts.push(host);
    const page = await browser.newPage();
    await presetStorage(page, { "qds-engine-port": await deadPort(), "qds-lang": lang });
    await page.goto(`${host.base}?token=${TOKEN}`);
    await page.locator('nav [data-section="settings"]').click();
    await page.getByTestId("settings-page").waitFor();
    return page;
  }
  const field = (page) => () => page.getByTestId("models-dir").inputValue();

  for (const lang of ["en", "zh"]) {
    it(`Browse over the launcher's default folder shows and uses the chosen one at once (${lang})`, async () => {
      const page = await open(lang, { QUILLBERG_MODELS_DIR: null, QUILLBERG_DEFAULT_MODELS_DIR: join(home, "demo") });
      await expectEventually(field(page), join(home, "demo"));
      assert.equal(await countOf(page.getByTestId("models-dir-env-note"))(), 0);
      // The default folder is not written as the user's choice by itself.
      assert.equal(JSON.parse(readFileSync(settingsFile(), "utf8")).models_dir ?? null, null);

      await browseTo(page, join(home, "mine"));
      await expectEventually(field(page), join(home, "mine"));
      await expectEventually(() => JSON.parse(readFileSync(settingsFile(), "utf8")).models_dir, join(home, "mine"));
      assert.equal(await countOf(page.getByTestId("models-dir-env-note"))(), 0);
      await page.locator('nav [data-section="library"]').click();
      await expectEventually(
        () => page.getByTestId("model-card").allInnerTexts(),
        (cards) => cards.some((c) => c.includes("Demo-Dense-0.5B")),
        { message: "the chosen folder's models on the Models page" },
      );
      await page.close();
    });

    it(`a folder set in the environment overrides the choice and the field says so (${lang})`, async () => {
      const page = await open(lang, { QUILLBERG_MODELS_DIR: join(home, "demo"), QUILLBERG_DEFAULT_MODELS_DIR: null });
      await expectEventually(field(page), join(home, "demo"));
      await browseTo(page, join(home, "mine"));
      const note = page.getByTestId("models-dir-env-note");
      await expectEventually(
        () => note.innerText(),
        (text) => text.includes("QUILLBERG_MODELS_DIR"),
      );
      // The choice is kept for when the variable goes, while the environment's folder stays in use.
      await expectEventually(() => JSON.parse(readFileSync(settingsFile(), "utf8")).models_dir, join(home, "mine"));
      assert.equal(await field(page)(), join(home, "demo"));
      await shot(page, `settings-models-dir-env-${lang}.png`);
      await page.close();
    });
  }
});

describe(
  "a running model when the models folder changes, against quillberg-http-host and qb-sim",
  { skip: standSkipFor("the running-model folder test") },
  () => {
    // A converted model: no conversion offer stands between Start and the load.
    const MODEL = "Demo-Dense-0.5B-QBW";
    const OTHER = "Demo-Tiny-GGUF";
    let dirs;
    let stand;
    let browser;
    before(async () => {
      dirs = mkdtempSync(join(tmpdir(), "qb-e2e-folder-run-"));
      execFileSync(SIM, ["sim", "seed-models", join(dirs, "first")]);
      // The second folder holds another model only.
      mkdirSync(join(dirs, "second"));
      cpSync(join(dirs, "first", OTHER), join(dirs, "second", OTHER), { recursive: true });
      // The saved folder is in force: no folder set in the environment overrides it.
      stand = await startStand({ prefix: "qb-e2e-folder-run-", env: { QUILLBERG_MODELS_DIR: null }, doc: { models_dir: join(dirs, "first") } });
      browser = await launchBrowser();
    });
    after(async () => {
      await browser?.close();
      await stand?.close();
      if (dirs) rmSync(dirs, { recursive: true, force: true });
    });

    const card = (page, id) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`);
    const stop = (page) => card(page, MODEL).getByRole("button", { name: "Stop" });
    const engineRunning = async () => (await stand.command("engine_status")).running;
    const nav = (page, section) => page.locator(`nav [data-section="${section}"]`).click();

    it("keeps the running model listed with Stop, also after a reload, and drops it once stopped", async () => {
      const page = await browser.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto(stand.pageUrl);
      await nav(page, "library");
      await card(page, MODEL).locator('[data-action="toggleRun"]').click();
      await expectEventually(attrOf(card(page, MODEL), "data-status"), "running", { timeout: 60000, message: "the model running" });

      await nav(page, "settings");
      await browseTo(page, join(dirs, "second"));
      await expectEventually(() => page.getByTestId("models-dir").inputValue(), join(dirs, "second"));
      await nav(page, "library");
      await expectEventually(countOf(card(page, OTHER)), 1, { message: "the new folder's model listed" });
      await expectEventually(attrOf(card(page, MODEL), "data-status"), "running", { message: "the running model still listed as running" });
      await expectEventually(() => stop(page).isVisible(), true, { message: "its row offers Stop" });
      await nav(page, "running");
      await expectEventually(textOf(page.getByTestId("console-summary")), /Demo-Dense-0\.5B/, { message: "the Console names the loaded model" });

      // A reload learns what runs from the engine: the folder no longer holds it, still it is listed.
      await page.reload();
      await nav(page, "library");
      await expectEventually(countOf(card(page, OTHER)), 1, { message: "the new folder's model listed after the reload" });
      await expectEventually(attrOf(card(page, MODEL), "data-status"), "running", { message: "the served model running after the reload" });
      assert.equal(await engineRunning(), true);

      await stop(page).click();
      await expectEventually(countOf(card(page, MODEL)), 0, { message: "the stopped model gone from the list" });
      await expectEventually(engineRunning, false, { message: "the engine stopped" });
      await expectEventually(countOf(card(page, OTHER)), 1);
      assert.deepEqual(errors, []);
      await page.close();
    });
  },
);
