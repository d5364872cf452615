// The Chinese face against quillberg-http-host with qb-sim's engine, in a browser that has no
// system CJK font (as Debian's default install): every Chinese character the page shows must
// have its face loaded in the frame that first shows it, both in the page's first frame and in
// the first frame after a switch to Chinese. The Chinese face comes in unicode-range slices that
// the browser would otherwise fetch only after laying the text out, drawing empty boxes first.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, presetStorage, shot, useTimings } from "./lib.mjs";
import { standSkip, startStand } from "./engineStand.mjs";
import { fakeGpuEnv, GOOD_GPU } from "./fakeGpu.mjs";

const CJK_FONT = '14px "Noto Sans SC Variable"';

/**
 * Installed before the page's scripts: watches the root and, at the first moment it is let into
 * layout and at the first change after the test arms it that shows more Chinese text, notes which
 * visible Chinese characters have no loaded face. A mutation observer runs before the frame that
 * shows the change is painted, so what it finds is what that frame draws.
 */
function watchFaces(font) {
  const han = /[\u2e80-\u9fff\u3000-\u303f\uf900-\ufaff\uff00-\uffef]/u;
  const state = { first: null, armed: null, switched: null };
  window.__qbFaces = state;
  const visibleChinese = (root) => [...new Set([...root.innerText].filter((ch) => han.test(ch)))];
  const unloaded = (chars) => chars.filter((ch) => !document.fonts.check(font, ch)).join("");
  const look = () => {
    const root = document.getElementById("root");
    if (!root || root.style.display === "none" || !root.firstChild) return;
    const chars = visibleChinese(root);
    if (state.first === null) state.first = { shown: chars.length, unloaded: unloaded(chars) };
    // The English page shows a few Chinese characters of its own (the language's name).
    else if (state.armed !== null && state.switched === null && chars.length > state.armed + 5)
      state.switched = { shown: chars.length, unloaded: unloaded(chars) };
  };
  state.arm = () => (state.armed = visibleChinese(document.getElementById("root")).length);
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["style"] });
}

/** Whether this machine's fontconfig knows any font with Chinese glyphs (the test then proves less). */
function systemHasCjkFont() {
  const r = spawnSync("fc-list", [":lang=zh", "family"], { encoding: "utf8" });
  return r.status === 0 && r.stdout.trim() !== "";
}

describe("Chinese faces loaded before they are drawn, against quillberg-http-host", { skip: standSkip }, () => {
  let browser;
  let stand;
  let gpuDir;
  before(async () => {
    if (systemHasCjkFont()) console.log("note: this machine has a system CJK font, so empty boxes could not show here anyway");
    browser = await launchBrowser();
    // A machine the engine runs on: the first screen then holds no driver banner, whose texts
    // would arrive with the hardware's answer, early or late, wherever the faces' wait stands.
    gpuDir = mkdtempSync(join(tmpdir(), "qb-faces-gpu-"));
    stand = await startStand({ lang: "zh", env: fakeGpuEnv(GOOD_GPU, gpuDir) });
  });
  after(async () => {
    await browser?.close();
    await stand?.close();
    if (gpuDir) rmSync(gpuDir, { recursive: true, force: true });
  });

  async function open(lang) {
    await stand.setLang(lang);
    const page = await browser.newPage();
    // The page's language from its first render, as on a system set to it; the saved one agrees.
    await presetStorage(page, { "qds-lang": lang });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.addInitScript(watchFaces, CJK_FONT);
    // The product's own timings: the texts' faces have no deadline that would let a loaded
    // machine's slow font fetches through as empty boxes.
    await useTimings(page, {});
    await page.goto(stand.pageUrl, { timeout: 60000 });
    await page.getByTestId("shell-root").waitFor();
    return { page, errors };
  }

  it("shows the first frame in Chinese with every visible character's face loaded", async () => {
    const { page, errors } = await open("zh");
    await page.waitForFunction(() => window.__qbFaces.first !== null);
    const first = await page.evaluate(() => window.__qbFaces.first);
    assert.ok(first.shown > 20, `the first frame shows Chinese text (${first.shown} characters)`);
    assert.equal(first.unloaded, "", "characters drawn before their face had loaded");
    await page.getByTestId("library-page").waitFor();
    await shot(page, "faces-first-frame-zh.png");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("switches from English to Chinese with every visible character's face loaded in the first Chinese frame", async () => {
    const { page, errors } = await open("en");
    await page.waitForFunction(() => window.__qbFaces.first !== null);
    await page.locator('nav [data-section="settings"]').click();
    await page.getByRole("tab", { name: "中文" }).waitFor();
    await shot(page, "faces-before-switch-en.png");
    await page.evaluate(() => window.__qbFaces.arm());
    await page.getByRole("tab", { name: "中文" }).click();
    await page.waitForFunction(() => window.__qbFaces.switched !== null);
    const switched = await page.evaluate(() => window.__qbFaces.switched);
    assert.ok(switched.shown > 20, `the page shows Chinese text after the switch (${switched.shown} characters)`);
    assert.equal(switched.unloaded, "", "characters drawn before their face had loaded");
    await shot(page, "faces-after-switch-zh.png");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
