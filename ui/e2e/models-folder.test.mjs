// The models folder a user chooses, against the real headless host: a launcher's default folder
// (the demo's) gives way to Browse at once, and a folder set in the environment really overrides
// the choice, which the page says beside the field.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { homeEnv, startHost } from "./engineStand.mjs";
import { countOf, deadPort, expectEventually, launchBrowser, presetStorage, shot } from "./lib.mjs";

const BIN = process.env.QB_HTTP_HOST_BIN;
const SIM = process.env.QB_SIM_BIN;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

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
  async function browseTo(page, dir) {
    await page.getByTestId("models-dir-browse").click();
    const picker = page.getByTestId("folder-picker");
    await picker.getByTestId("folder-edit").click();
    await picker.getByTestId("folder-path-input").fill(dir);
    await picker.getByTestId("folder-path-input").press("Enter");
    await page.waitForFunction((w) => document.querySelector('[data-testid="folder-picker"]')?.getAttribute("data-path") === w, dir);
    await picker.getByTestId("folder-select").click();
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
