// Settings › Getting started in mock mode: "Run again" for the tour (ten stops across the pages,
// keys, the savings stop, the finish card, and what it restores) and for the wizard (no probe, no
// disk figures). Both need the Settings page's Getting started card; without it they are skipped.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { attrOf, deadPort, expectEventually, launchBrowser, presetStorage, shot, startStaticServer } from "./lib.mjs";

let server;
let browser;
before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const stopIs = (page, n) => page.waitForFunction((s) => document.querySelector('[data-testid="tour"]')?.getAttribute("data-stop") === s, String(n));
const placed = (page) =>
  page.waitForFunction(
    () => document.querySelector('[data-testid="tour-finish"]') || document.querySelector('[data-testid="tour-card"]')?.getAttribute("data-placed") === "true",
  );

async function open(lang) {
  const page = await browser.newPage();
  const warnings = [];
  page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
  await presetStorage(page, { "qds-lang": lang, "qds-engine-port": await deadPort() });
  await page.goto(server.url);
  await page.getByTestId("library-page").waitFor();
  return { page, warnings };
}

/** The Getting started card's two "Run again" buttons, or null when this build has no such card. */
async function gettingStarted(page, lang) {
  await page.getByRole("button", { name: lang === "en" ? "Settings" : "设置", exact: true }).click();
  const card = page.locator('[data-tour="guide"]');
  await page.getByTestId("settings-page").or(card).first().waitFor();
  if ((await card.count()) === 0) return null;
  const again = card.getByRole("button", { name: lang === "en" ? "Run again" : "重新运行" });
  return { wizard: again.nth(0), tour: again.nth(1) };
}

describe("Getting started in mock mode", () => {
  for (const lang of ["en", "zh"]) {
    it(`runs the tour again across the pages and restores the sidebar and the Models search (${lang})`, async (t) => {
      const { page, warnings } = await open(lang);
      // State the tour must give back: a collapsed sidebar and a search on the Models page.
      await page.getByRole("searchbox").fill("qwen");
      await page.locator('[data-testid="sidebar"] button[aria-pressed]').first().click();
      await expectEventually(attrOf(page.getByTestId("sidebar"), "data-collapsed"), "true");
      const buttons = await gettingStarted(page, lang);
      assert.ok(buttons, "Settings › Getting started card");
      await buttons.tour.click();
      await stopIs(page, 0);
      await expectEventually(attrOf(page.getByTestId("sidebar"), "data-collapsed"), "false");
      await expectEventually(() => page.getByRole("searchbox").inputValue(), "", { message: "the tour starts from a cleared search" });

      await page.keyboard.press("ArrowRight");
      await stopIs(page, 1);
      await placed(page);
      await page.locator('[data-tour="costPopover"]').waitFor();
      await shot(page, `tour-run-again-savings-${lang}.png`);
      await page.keyboard.press("ArrowLeft");
      await stopIs(page, 0);

      const sections = new Set();
      const shown = new Set();
      for (let i = 0; i < 12; i++) {
        await placed(page);
        const stop = await page.getByTestId("tour").getAttribute("data-stop");
        if (stop === "10") break;
        shown.add(stop);
        sections.add(await page.getByTestId("main").getAttribute("data-section"));
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction((s) => document.querySelector('[data-testid="tour"]')?.getAttribute("data-stop") !== s, stop);
      }
      // Mock mode has no import zone: that stop is skipped with a warning.
      assert.equal(shown.has("3"), false);
      assert.ok(
        warnings.some((w) => /stop 4 \(import\).*— skipping$/.test(w)),
        warnings.join("\n"),
      );
      for (const s of ["library", "running", "chat", "apps", "logs", "settings"]) assert.ok(sections.has(s), `section ${s} visited (${[...sections]})`);

      await page.getByTestId("tour-finish").waitFor();
      await shot(page, `tour-run-again-finish-${lang}.png`);
      await page.keyboard.press("Escape");
      await page.getByTestId("tour").waitFor({ state: "detached" });
      await expectEventually(attrOf(page.getByTestId("sidebar"), "data-collapsed"), "true");
      await page.getByRole("button", { name: lang === "en" ? "Models" : "模型库", exact: true }).click();
      await expectEventually(() => page.getByRole("searchbox").inputValue(), "qwen");
      await page.close();
    });
  }

  it("leaves the window's title bar to it and shows each stop's card in its place at once", async () => {
    const { page } = await open("en");
    // Each card's place in the frames after it first shows, from the first one on.
    await page.evaluate(() => {
      window.__qbCardPaths = [];
      new MutationObserver(() => {
        const card = document.querySelector('[data-testid="tour-card"][data-placed="true"]');
        if (!card || window.__qbCardPaths.some((p) => p.card === card)) return;
        const path = { card, at: [] };
        window.__qbCardPaths.push(path);
        const step = () => {
          const r = card.getBoundingClientRect();
          path.at.push(`${Math.round(r.left)},${Math.round(r.top)}`);
          if (path.at.length < 24 && card.isConnected) requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-placed"] });
    });
    const buttons = await gettingStarted(page, "en");
    await buttons.tour.click();
    for (const stop of [0, 1, 2]) {
      await stopIs(page, stop);
      await placed(page);
      await page.waitForFunction((n) => window.__qbCardPaths.length > n && window.__qbCardPaths[n].at.length >= 24, stop);
      // What a press at the middle of each part of the title bar reaches.
      const reached = await page.evaluate(() => {
        const at = (el) => {
          const r = el.getBoundingClientRect();
          return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        };
        const buttons = ["Close", "Minimize", "Maximize"].map((name) => {
          const b = document.querySelector(`button[aria-label="${name}"]`);
          return [name, at(b) === b];
        });
        // Empty bar space just right of the buttons (the card may cover other parts of the bar).
        const max = document.querySelector('button[aria-label="Maximize"]').getBoundingClientRect();
        const bar = document.elementFromPoint(max.right + 30, max.top + max.height / 2);
        const main = document.querySelector('[data-testid="main"]');
        const r = main.getBoundingClientRect();
        const inMain = document.elementFromPoint(r.right - 30, r.bottom - 30);
        return {
          buttons: Object.fromEntries(buttons),
          dragsWindow: !!bar?.closest("[data-qb-drag-region]"),
          pageBlocked: !main.contains(inMain),
        };
      });
      assert.deepEqual(reached.buttons, { Close: true, Minimize: true, Maximize: true }, `stop ${stop}: the window's buttons take presses`);
      assert.ok(reached.dragsWindow, `stop ${stop}: a press on the bar moves the window`);
      assert.ok(reached.pageBlocked, `stop ${stop}: the page around the card still takes no presses`);
      const at = await page.evaluate((n) => window.__qbCardPaths[n].at, stop);
      assert.deepEqual(new Set(at).size, 1, `stop ${stop}: the card moved after it first showed: ${at.join(" ")}`);
      await page.keyboard.press("ArrowRight");
    }
    await page.keyboard.press("Escape");
    await page.getByTestId("tour-finish").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("tour").waitFor({ state: "detached" });
    await page.close();
  });

  it("runs the wizard again without a probe or disk figures; finishing closes it", async (t) => {
    const { page } = await open("en");
    const buttons = await gettingStarted(page, "en");
    assert.ok(buttons, "Settings › Getting started card");
    await buttons.wizard.click();
    const wizard = page.getByTestId("onboarding");
    await wizard.waitFor();
    // Each step's own content is there once the step shows: what it lacks then, it lacks.
    const next = async () => {
      const step = await wizard.getAttribute("data-step");
      await wizard.getByTestId("onboarding-next").click();
      await expectEventually(attrOf(wizard, "data-step"), (s) => s !== step, { message: "the next step" });
    };
    await next();
    assert.equal(await wizard.getByTestId("onboarding-disk").count(), 0);
    await next();
    assert.equal(await wizard.getByTestId("onboarding-probe").count(), 0);
    await shot(page, "onboarding-run-again-en.png");
    await wizard.getByTestId("onboarding-finish").click();
    await wizard.waitFor({ state: "detached" });
    await page.close();
  });
});
