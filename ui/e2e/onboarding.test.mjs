// The first run against the real headless host, from an empty configuration directory: the
// wizard (language, models directory through the folder picker with the drive's figures, download
// source), then the guided tour to its finish card; a wizard left open reopens after a reload; the
// reachability probe against two delayed loopback servers.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { homeEnv, startHost } from "./engineStand.mjs";
import {
  attrOf,
  countOf,
  deadPort,
  EVENTUALLY_MS,
  expectEventually,
  expectSteady,
  launchBrowser,
  pickFolder,
  pointHubSourcesAt,
  presetStorage,
  shot,
} from "./lib.mjs";

const BIN = process.env.QB_HTTP_HOST_BIN;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

/** A fresh home with an empty configuration directory and the host serving it. */
async function startFirstRunHost() {
  const home = mkdtempSync(join(tmpdir(), "qb-e2e-onboarding-"));
  mkdirSync(join(home, "bigdisk", "models"), { recursive: true });
  // An engine that is present, so the wizard closes into the tour rather than the installer.
  const qb = join(home, "bin", "qb");
  mkdirSync(join(home, "bin"), { recursive: true });
  writeFileSync(qb, "#!/bin/sh\nexit 0\n");
  chmodSync(qb, 0o755);
  const host = await startHost({ env: homeEnv(home, { QUILLBERG_QB_BIN: qb }), token: TOKEN });
  const { base } = host;
  const settingsFile = join(home, "config", "quillberg", "desktop.json");
  return {
    home,
    base,
    settingsFile,
    doc: () => JSON.parse(readFileSync(settingsFile, "utf8")),
    async stop() {
      await host.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** A loopback stand-in for a hub: answers every request after `delayMs`. */
async function slowServer(delayMs) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.method);
    setTimeout(() => res.writeHead(200, { "content-type": "text/html" }).end(req.method === "HEAD" ? undefined : "ok"), delayMs);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((ok) => server.close(ok)) };
}

async function waitFor(cond, what, ms = EVENTUALLY_MS) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (cond()) return;
    } catch {
      // the file is not complete yet
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const boxOf = (page, testId) => page.getByTestId(testId).boundingBox();

describe("first run against quillberg-http-host", { skip: BIN ? false : "QB_HTTP_HOST_BIN must name the built quillberg-http-host" }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function openPage(host, lang, sources = {}) {
    const page = await browser.newPage();
    const warnings = [];
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    await presetStorage(page, { "qds-engine-port": await deadPort() });
    await pointHubSourcesAt(page, sources.hub, sources.mirror);
    // The system language decides the first language; the wizard's first step then switches.
    await page.addInitScript(
      (l) => Object.defineProperty(navigator, "languages", { get: () => [l === "zh" ? "zh-CN" : "en-US"] }),
      lang === "zh" ? "en" : "zh",
    );
    await page.goto(`${host.base}?token=${TOKEN}`);
    return { page, warnings };
  }

  for (const lang of ["en", "zh"]) {
    it(`walks the wizard into the tour and saves what was chosen (${lang})`, async () => {
      const host = await startFirstRunHost();
      try {
        const { page, warnings } = await openPage(host, lang);
        const wizard = page.getByTestId("onboarding");
        await wizard.waitFor();
        // The open wizard is on disk before anything is chosen.
        await waitFor(() => host.doc().setupWizardPending === true, "setupWizardPending saved");

        await wizard.getByTestId(`onboarding-lang-${lang}`).click();
        // The language switches at once: the title leads with it, the other language follows.
        await wizard.getByRole("heading", { name: lang === "en" ? /^Choose your language\s*选择语言$/ : /^选择语言\s*Choose your language$/ }).waitFor();
        await shot(page, `onboarding-language-${lang}.png`);
        await wizard.getByTestId("onboarding-next").click();

        await wizard.getByRole("button", { name: lang === "en" ? "Browse…" : /浏览/ }).click();
        const chosen = join(host.home, "bigdisk", "models");
        await pickFolder(page, chosen);
        await expectEventually(() => wizard.getByTestId("onboarding-dir").inputValue(), chosen);
        await wizard.getByTestId("onboarding-disk").waitFor();
        await expectEventually(wizard.getByTestId("onboarding-disk"), /\d+(\.\d)? GB \/ \d+(\.\d)? GB/);
        await shot(page, `onboarding-directory-${lang}.png`);
        await wizard.getByTestId("onboarding-next").click();

        await wizard.getByTestId("onboarding-source-mirror").click();
        await shot(page, `onboarding-mirror-${lang}.png`);
        const mirror = await page.evaluate(() => window.__QB_HUB_SOURCES__.mirror);
        await wizard.getByTestId("onboarding-finish").click();
        await wizard.waitFor({ state: "detached" });
        await waitFor(() => {
          const d = host.doc();
          return d.models_dir === chosen && d.hf_endpoint === mirror && d.setupWizardPending !== true;
        }, "models_dir and hf_endpoint saved, the wizard no longer pending");

        // The tour starts by itself: stop 1 on the navigation, its card right of the hole.
        const tour = page.getByTestId("tour");
        await tour.waitFor({ state: "attached" });
        await page.waitForFunction(() => document.querySelector('[data-testid="tour-card"]')?.getAttribute("data-placed") === "true");
        // The layout settles once the fonts are in: the boxes are read until they agree.
        await page.evaluate(() => document.fonts.ready);
        const boxes = async () => ({
          hole: await page.getByTestId("tour-hole").first().boundingBox(),
          nav: await page.locator('[data-tour="nav"]').boundingBox(),
          card: await boxOf(page, "tour-card"),
        });
        const placedRight = ({ hole, nav, card: c }) =>
          hole.x <= nav.x && hole.x + hole.width >= nav.x + nav.width && Math.abs(c.x - (hole.x + hole.width + 14)) <= 1.5;
        let { card } = await expectEventually(boxes, placedRight, { message: "the hole around the navigation, the card right of it" });
        assert.equal(Math.round(card.width), 300);
        await shot(page, `tour-nav-${lang}.png`);

        // Stop 2 holds the savings popover open under one hole with the chip, navigation dimmed.
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction(() => document.querySelector('[data-testid="tour"]')?.getAttribute("data-stop") === "1");
        await page.locator('[data-tour="costPopover"]').waitFor();
        await page.waitForFunction(() => document.querySelector('[data-testid="tour-card"]')?.getAttribute("data-placed") === "true");
        await expectEventually(countOf(page.getByTestId("tour-hole")), 1);
        const pop = await page.locator('[data-tour="costPopover"]').boundingBox();
        const hole2 = await page.getByTestId("tour-hole").first().boundingBox();
        assert.ok(hole2.y <= pop.y && hole2.y + hole2.height >= pop.y + pop.height - 1, "the hole covers the popover");
        assert.ok(!(await page.locator('nav[data-tour="nav"]').getAttribute("class")).includes("navLit"), "navigation dimmed");
        card = await boxOf(page, "tour-card");
        assert.ok(card.x + card.width <= hole2.x - 13 || card.x <= 12.5, "card left of the hole");
        await shot(page, `tour-savings-${lang}.png`);
        await page.keyboard.press("ArrowLeft");
        await page.waitForFunction(() => document.querySelector('[data-testid="tour"]')?.getAttribute("data-stop") === "0");

        // Through every stop; stops whose page is not part of this build are skipped with a warning.
        const seen = new Set();
        // A stop counts as shown once its card is placed (a skipped one never gets that far).
        const settled = () =>
          page.waitForFunction(
            () =>
              document.querySelector('[data-testid="tour-finish"]') ||
              document.querySelector('[data-testid="tour-card"]')?.getAttribute("data-placed") === "true",
          );
        for (let i = 0; i < 12; i++) {
          await settled();
          const stop = await tour.getAttribute("data-stop");
          if (stop === "10") break;
          seen.add(stop);
          if (stop === "4") await shot(page, `tour-cache-${lang}.png`);
          await page.keyboard.press("ArrowRight");
          await page.waitForFunction((s) => document.querySelector('[data-testid="tour"]')?.getAttribute("data-stop") !== s, stop);
        }
        // The recommendation strip shows only when this machine's hardware is known.
        const recs = (await page.locator('[data-tour="recs"]').count()) > 0;
        for (const s of ["0", "1", "3", "4", "5", "8", ...(recs ? ["2"] : [])]) assert.ok(seen.has(s), `stop ${s} shown (${[...seen]})`);
        for (const w of warnings.filter((x) => x.startsWith("tour:"))) assert.match(w, /— skipping$/);
        await page.getByTestId("tour-finish").waitFor();
        await expectEventually(attrOf(page.getByTestId("main"), "data-section"), "library");
        await shot(page, `tour-finish-${lang}.png`);
        await page.keyboard.press("Enter");
        await tour.waitFor({ state: "detached" });
        await waitFor(() => typeof host.doc().tourDoneVersion === "string", "tourDoneVersion saved");

        // Done once: a new start shows neither.
        await page.reload();
        await page.getByTestId("library-page").waitFor();
        const shown = async () => (await page.getByTestId("onboarding").count()) + (await page.getByTestId("tour").count());
        await expectSteady(shown, 0, { message: "neither the wizard nor the tour once both were done" });
        await page.close();
      } finally {
        await host.stop();
      }
    });
  }

  it("reopens a wizard left open at the next start", async () => {
    const host = await startFirstRunHost();
    try {
      const { page } = await openPage(host, "en");
      await page.getByTestId("onboarding").waitFor();
      await page.getByTestId("onboarding-lang-en").click();
      await page.getByTestId("onboarding-next").click();
      await waitFor(() => host.doc().setupWizardPending === true, "setupWizardPending saved");
      await page.reload();
      const wizard = page.getByTestId("onboarding");
      await wizard.waitFor();
      await expectEventually(attrOf(wizard, "data-step"), "1");
      await wizard.getByTestId("onboarding-step-3").click();
      await wizard.getByTestId("onboarding-finish").click();
      await page.getByTestId("tour").waitFor({ state: "attached" });
      await waitFor(() => host.doc().setupWizardPending !== true, "wizard cleared");
      assert.equal(host.doc().hf_endpoint ?? "", "");
      await page.close();
    } finally {
      await host.stop();
    }
  });

  it("preselects the faster source from the probe, and a hand-picked Custom stays", async (t) => {
    const host = await startFirstRunHost();
    const hub = await slowServer(700);
    const mirror = await slowServer(50);
    try {
      for (const lang of ["en", "zh"]) {
        const { page } = await openPage(host, lang, { hub: hub.url, mirror: mirror.url });
        const wizard = page.getByTestId("onboarding");
        await wizard.waitFor();
        await wizard.getByTestId(`onboarding-lang-${lang}`).click();
        await wizard.getByTestId("onboarding-step-3").click();
        await wizard
          .getByText(lang === "en" ? "Preselected by connectivity: Mainland China mirror" : "已按连通性预选：中国大陆镜像")
          .waitFor({ timeout: EVENTUALLY_MS });
        await expectEventually(attrOf(wizard.getByTestId("onboarding-source-mirror"), "aria-checked"), "true");
        await expectEventually(wizard.getByTestId("onboarding-source-mirror"), lang === "en" ? /responds faster/ : /响应更快/);
        await shot(page, `onboarding-probe-${lang}.png`);
        await page.close();
      }
      assert.ok(hub.seen.length > 0 && mirror.seen.length > 0, "both loopback sources were probed");

      const { page } = await openPage(host, "en", { hub: hub.url, mirror: mirror.url });
      const wizard = page.getByTestId("onboarding");
      // The system language here is Chinese: pick English, as the user would, before step 3.
      await wizard.getByTestId("onboarding-lang-en").click();
      await wizard.getByTestId("onboarding-step-3").click();
      await wizard.getByTestId("onboarding-source-custom").click();
      await wizard.getByText("Preselected by connectivity: Mainland China mirror").waitFor({ timeout: EVENTUALLY_MS });
      await expectEventually(attrOf(wizard.getByTestId("onboarding-source-custom"), "aria-checked"), "true");
      await page.close();
    } finally {
      await hub.close();
      await mirror.close();
      await host.stop();
    }
  });
});
