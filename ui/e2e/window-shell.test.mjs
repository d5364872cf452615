// The window's own page with the fake desktop bridge: the first frame of a load is in the saved
// theme, dialogs follow the theme, the title bar stays usable under every dialog and the tour's
// finish card, and a page loaded again (after its web process died) is back on its screen.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { attrOf, expectEventually, launchBrowser, presetStorage, shot, startStaticServer } from "./lib.mjs";
import { desktopCalls, installDesktopFake } from "./desktopFake.mjs";

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startStaticServer();
});
after(async () => {
  await server?.close();
  await browser?.close();
});

const VERSION = "0.2.0-beta.18";
const LIGHT_BG = "rgb(245, 247, 250)";
const DARK_BG = "rgb(20, 23, 28)";
const LIGHT_SURFACE = "rgb(255, 255, 255)";
const ENGINE_PRESENT = { engine_install_status: { bundled: false, needs_install: false } };

async function desktopPage(settings) {
  const page = await browser.newPage();
  await installDesktopFake(page, { settings: { version: 2, lang: "en", ...settings }, answers: ENGINE_PRESENT });
  return page;
}

/**
 * Loads the page with its main script held back, so what shows is what the document and its
 * stylesheet draw before any of the app's code runs; answers the page's background then and
 * lets the script go.
 */
async function firstFrameBackground(page, load) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const entry = /\/assets\/index-[^/]+\.js$/;
  let passed;
  const through = new Promise((resolve) => (passed = resolve));
  await page.route(entry, async (route) => {
    await held;
    await route.continue();
    passed();
  });
  await load();
  await page.waitForFunction(() => document.body && [...document.styleSheets].some((s) => /\/assets\/index-[^/]+\.css$/.test(s.href ?? "")));
  const seen = await page.evaluate(() => ({
    html: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
    body: getComputedStyle(document.body).backgroundColor,
    shell: document.querySelector('[data-testid="shell-root"]') !== null,
  }));
  assert.equal(seen.shell, false, "the app's script has not run yet");
  release();
  await through;
  await page.unroute(entry);
  await page.getByTestId("shell-root").waitFor();
  return seen.body;
}

/** The title bar's buttons take the click, and a press on its bare space reaches the drag region. */
async function titleBarUsable(page, what) {
  const before = (await desktopCalls(page, "plugin:window|toggle_maximize")).length;
  // A real click at the button's centre: it fails when anything covers the button there.
  await page.locator('[data-testid="titlebar"] button[aria-label="Maximize"]').click();
  await page.locator('[data-testid="titlebar"] button[aria-label="Close"]').click();
  await expectEventually(async () => (await desktopCalls(page, "plugin:window|toggle_maximize")).length, before + 1, { message: `maximise with ${what} open` });
  await expectEventually(async () => (await desktopCalls(page, "plugin:window|close")).length > 0, true, { message: `close with ${what} open` });
  const bar = await page.getByTestId("titlebar").boundingBox();
  const hit = await page.evaluate(
    ([x, y]) => document.elementFromPoint(x, y)?.hasAttribute("data-qb-drag-region") ?? false,
    [bar.x + bar.width / 2, bar.y + bar.height / 2],
  );
  assert.equal(hit, true, `a press on the title bar with ${what} open moves the window`);
}

describe("the window's page", () => {
  it("draws its first frame in the saved theme, at a reload and in the browser preview", async () => {
    const page = await desktopPage({ theme: "light", tourDoneVersion: VERSION });
    // The first load of all: the settings document says light, and the page shows it.
    await page.goto(server.url);
    await expectEventually(attrOf(page.getByTestId("shell-root"), "class"), "thm light");
    // The page loaded again (the desktop does so after its web process died): light from the start.
    assert.equal(await firstFrameBackground(page, () => page.reload({ waitUntil: "commit" })), LIGHT_BG);
    await expectEventually(attrOf(page.getByTestId("shell-root"), "class"), "thm light");
    await page.close();

    const dark = await desktopPage({ theme: "dark", tourDoneVersion: VERSION });
    await dark.goto(server.url);
    await expectEventually(attrOf(dark.getByTestId("shell-root"), "class"), "thm dark");
    assert.equal(await firstFrameBackground(dark, () => dark.reload({ waitUntil: "commit" })), DARK_BG);
    await dark.close();

    // The page's own storage empty (settings copied to a new machine): the saved theme the host
    // hands over before any page script holds from the first frame of the first load.
    const fresh = await desktopPage({ theme: "light", tourDoneVersion: VERSION });
    await fresh.addInitScript(() => {
      window.__QB_SAVED_THEME__ = "light";
    });
    assert.equal(await firstFrameBackground(fresh, () => fresh.goto(server.url, { waitUntil: "commit" })), LIGHT_BG);
    await expectEventually(attrOf(fresh.getByTestId("shell-root"), "class"), "thm light");
    await fresh.close();

    const preview = await browser.newPage();
    await presetStorage(preview, { "qds-mode": "light", "qds-lang": "en" });
    assert.equal(await firstFrameBackground(preview, () => preview.goto(server.url, { waitUntil: "commit" })), LIGHT_BG);
    await preview.close();
  });

  it("keeps the title bar usable under a dialog and the tour's finish card, and draws dialogs in the light theme", async () => {
    const page = await desktopPage({ theme: "light", setupWizardPending: true });
    await page.goto(server.url);
    const wizard = page.getByTestId("onboarding");
    await wizard.waitFor();
    await expectEventually(() => wizard.evaluate((el) => getComputedStyle(el.closest('[role="dialog"]') ?? el).backgroundColor), LIGHT_SURFACE);
    await shot(page, "window-wizard-light.png");
    await titleBarUsable(page, "a dialog");
    assert.equal(await wizard.isVisible(), true, "the dialog stays open");

    await wizard.getByTestId("onboarding-step-3").click();
    await wizard.getByTestId("onboarding-finish").click();
    await wizard.waitFor({ state: "detached" });
    await page.getByTestId("tour").waitFor({ state: "attached" });
    await page.keyboard.press("Escape");
    const finish = page.getByTestId("tour-finish");
    await finish.waitFor();
    await expectEventually(() => finish.evaluate((el) => getComputedStyle(el).backgroundColor), LIGHT_SURFACE);
    await titleBarUsable(page, "the tour's finish card");
    assert.equal(await finish.isVisible(), true, "the finish card stays");
    await page.keyboard.press("Enter");
    await page.getByTestId("tour").waitFor({ state: "detached" });
    await page.close();
  });

  it("comes back on the screen it was on when it is loaded again, and a new start begins on Models", async () => {
    const page = await desktopPage({ theme: "dark", tourDoneVersion: VERSION });
    await page.goto(server.url);
    await page.locator('nav [data-section="chat"]').click();
    await expectEventually(attrOf(page.getByTestId("main"), "data-section"), "chat");
    await page.reload();
    await expectEventually(attrOf(page.getByTestId("main"), "data-section"), "chat");
    await page.close();

    const fresh = await desktopPage({ theme: "dark", tourDoneVersion: VERSION });
    await fresh.goto(server.url);
    await expectEventually(attrOf(fresh.getByTestId("main"), "data-section"), "library");
    await fresh.close();
  });
});
