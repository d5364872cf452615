// The in-page folder picker against the real headless host, over a temporary folder tree: it is
// reached from the Models page's import zone (http mode has no native dialog).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { homeEnv, startHost } from "./engineStand.mjs";
import { attrOf, countOf, deadPort, expectEventually, expectSteady, launchBrowser, presetStorage, shot } from "./lib.mjs";

const BIN = process.env.QB_HTTP_HOST_BIN;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

describe("folder picker against quillberg-http-host", { skip: BIN ? false : "QB_HTTP_HOST_BIN must name the built quillberg-http-host" }, () => {
  let home;
  let host;
  let base;
  let browser;
  before(async () => {
    home = mkdtempSync(join(tmpdir(), "qb-e2e-picker-"));
    for (const d of ["projects/alpha", "projects/beta", "projects/Zeta", "media"]) mkdirSync(join(home, d), { recursive: true });
    writeFileSync(join(home, "projects", "notes.txt"), "not a folder");
    mkdirSync(join(home, "config", "quillberg"), { recursive: true });
    writeFileSync(join(home, "config", "quillberg", "desktop.json"), JSON.stringify({ version: 2, lang: "en", tourDoneVersion: "0.0.1" }));
    host = await startHost({ env: homeEnv(home, { QUILLBERG_MODELS_DIR: join(home, "models") }), token: TOKEN });
    base = host.base;
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const listedIs = (page, want) => page.waitForFunction((w) => document.querySelector('[data-testid="folder-picker"]')?.getAttribute("data-path") === w, want);
  const rows = (page) => page.getByTestId("folder-row").allInnerTexts();

  async function open(lang) {
    // The settings document names the language in this run mode.
    writeFileSync(join(home, "config", "quillberg", "desktop.json"), JSON.stringify({ version: 2, lang, tourDoneVersion: "0.0.1" }));
    const page = await browser.newPage();
    await presetStorage(page, { "qds-engine-port": await deadPort(), "qds-lang": lang });
    await page.goto(`${base}?token=${TOKEN}`);
    await page.getByTestId("import-zone").waitFor();
    return page;
  }

  for (const lang of ["en", "zh"]) {
    it(`browses by rows, breadcrumbs and a typed path, and answers the listed folder (${lang})`, async () => {
      const page = await open(lang);
      const picker = page.getByTestId("folder-picker");
      await page.getByTestId("import-zone").click();
      await listedIs(page, home);
      await picker.getByText(lang === "en" ? "Select a folder" : "选择文件夹").waitFor();
      await expectEventually(
        () => rows(page),
        (top) => top.includes("media") && top.includes("projects"),
        { message: "the home folder's rows" },
      );
      await page.getByTestId("folder-row").filter({ hasText: "projects" }).click();
      await listedIs(page, join(home, "projects"));
      // Folders only (the file is left out), sorted without regard to case.
      await expectEventually(() => rows(page), ["alpha", "beta", "Zeta"]);
      await shot(page, `folder-picker-host-${lang}.png`);

      // The crumb of the home folder leads back to it.
      const segs = home.split("/").filter(Boolean);
      await picker
        .getByTestId("folder-crumbs")
        .getByRole("button", { name: segs.at(-1), exact: true })
        .click();
      await listedIs(page, home);

      // A typed path (with blanks around it) lists that folder; a missing one keeps the listing.
      await picker.getByTestId("folder-edit").click();
      await picker.getByTestId("folder-path-input").fill(`  ${join(home, "projects", "alpha")}  `);
      await picker.getByTestId("folder-path-input").press("Enter");
      await listedIs(page, join(home, "projects", "alpha"));
      await picker.getByText(lang === "en" ? "No sub-folders" : "没有子文件夹").waitFor();
      await picker.getByTestId("folder-edit").click();
      await picker.getByTestId("folder-path-input").fill(join(home, "does-not-exist"));
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/cmd/read_dir");
      await picker.getByTestId("folder-path-input").press("Enter");
      assert.ok((await answered).status() >= 400, "the missing folder is refused");
      await picker.getByText(lang === "en" ? "No sub-folders" : "没有子文件夹").waitFor();
      await expectEventually(attrOf(picker, "data-path"), join(home, "projects", "alpha"));
      await expectSteady(countOf(page.getByTestId("folder-picker-error")), 0, { message: "a refused path shows no error" });

      // Select answers the listed folder: the import zone tries it (not a checkpoint).
      await picker.getByTestId("folder-select").click();
      await picker.waitFor({ state: "detached" });
      await page.getByText(lang === "en" ? /^Import failed: / : /^导入失败/).waitFor();
      await page.keyboard.press("Escape");

      // Cancel and the backdrop answer nothing: no import is tried. The backdrop starts below the
      // title bar, which stays the window's own.
      for (const dismiss of [() => picker.getByTestId("folder-cancel").click(), () => page.mouse.click(8, 60)]) {
        await page.getByTestId("import-zone").click();
        await listedIs(page, home);
        await dismiss();
        await picker.waitFor({ state: "detached" });
        await expectSteady(countOf(page.getByRole("alertdialog")), 0, { message: "no import tried" });
      }
      await page.close();
    });
  }
});
