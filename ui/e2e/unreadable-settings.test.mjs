// A settings file that cannot be read, against quillberg-http-host: its bytes are kept beside it
// before anything replaces it, and the page says once, in either language, where they are.
import { readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { countOf, expectEventually, expectSteady, launchBrowser, presetStorage, shot, textOf } from "./lib.mjs";
import { configDir, homeEnv, hostSkip, makeHome, startHost, waitFor } from "./engineStand.mjs";

const skip = hostSkip("the unreadable settings browser test");
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);
// A hand edit with one stray comma.
const BROKEN = '{\n  "version": 2,\n  "theme": "light",\n  "enginePort": 8123,\n}\n';

describe("an unreadable settings file", { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const lang of ["en", "zh"]) {
    it(`is kept and told of once (${lang})`, async () => {
      const home = makeHome("qb-e2e-unreadable-");
      const cfg = configDir(home);
      const settingsFile = join(cfg, "desktop.json");
      writeFileSync(settingsFile, BROKEN);
      const host = await startHost({ env: homeEnv(home), token: TOKEN });
      const copies = () => readdirSync(cfg).filter((n) => n.startsWith("desktop.json.unreadable-"));
      try {
        const page = await browser.newPage();
        // The broken file names no language: the page's own pick, preset here.
        await presetStorage(page, { "qds-lang": lang });
        await page.goto(`${host.base}?token=${TOKEN}`);
        await page.getByTestId("shell-root").waitFor();

        const notice = page.getByTestId("unreadable-doc");
        await expectEventually(countOf(notice), 1);
        assert.deepEqual(copies().length, 1);
        const copy = join(cfg, copies()[0]);
        assert.equal(readFileSync(copy, "utf8"), BROKEN);
        const text = await textOf(notice)();
        assert.ok(text.includes(settingsFile), text);
        assert.ok(text.includes(copy), text);
        assert.ok(text.includes(lang === "zh" ? "无法读取设置文件" : "could not be read"), text);
        await expectSteady(countOf(notice), 1);
        await shot(page, `unreadable-settings-${lang}.png`);

        // A change is saved over the file; the copy keeps the old bytes and no other is made.
        await page.getByTestId("theme-toggle").click();
        await waitFor(() => {
          try {
            return JSON.parse(readFileSync(settingsFile, "utf8")).theme === "light";
          } catch {
            return false;
          }
        }, "the settings saved over the unreadable file");
        assert.deepEqual(copies(), [copy.slice(cfg.length + 1)]);
        assert.equal(readFileSync(copy, "utf8"), BROKEN);

        // Dismissed, and not told again by the next page of the same run.
        await page.getByRole("button", { name: lang === "zh" ? "关闭提示" : "Dismiss" }).click();
        await expectEventually(countOf(notice), 0);
        await page.reload();
        await page.getByTestId("shell-root").waitFor();
        await expectSteady(countOf(page.getByTestId("unreadable-doc")), 0);
        await page.close();
      } finally {
        await host.stop();
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
