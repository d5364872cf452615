// The application's update flow with the fake desktop bridge (self-update exists only in the
// desktop shell): automatic checks and the banner, the dismissed version kept in the settings
// document, and the Software Update card's download, restart, package-manager kind and beta switch.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { countOf, EVENTUALLY_MS, expectEventually, expectSteady, installStoppedClock, launchBrowser, shot, startStaticServer } from "./lib.mjs";
import { desktopCalls, installDesktopFake } from "./desktopFake.mjs";
import { waitFor } from "./engineStand.mjs";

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

const OFFER = {
  version: "0.3.0",
  currentVersion: "0.2.0-beta.18",
  date: "2026-12-10",
  notes: "## What's new\n\n- Faster loads\n- [Details](https://quillberg.dev/changelog)",
  installable: true,
};

async function open({ kind = "deb", settings = {}, lang = "en" } = {}) {
  const page = await browser.newPage();
  await installStoppedClock(page);
  await installDesktopFake(page, {
    settings: { version: 2, lang, theme: "dark", tourDoneVersion: "0.2.0-beta.18", ...settings },
    answers: { update_channel: kind, update_fetch: OFFER, update_relaunch: null, engine_install_status: { bundled: false, needs_install: false } },
  });
  await page.goto(server.url);
  await page.getByTestId("shell-root").waitFor();
  return page;
}
const banner = (page) => page.getByText(/Version v0\.3\.0 is out/);
const savedDoc = (page) => page.evaluate(() => JSON.parse(window.__qbDoc));

/** The card lives on the Settings page; answers null when this build has no card there yet. */
async function openCard(page) {
  await page.locator('nav [data-section="settings"]').click();
  const card = page.getByTestId("software-update");
  try {
    await card.waitFor({ timeout: EVENTUALLY_MS });
  } catch {
    return null;
  }
  return card;
}

describe("application update with the fake desktop bridge", () => {
  it("opens the banner once per version after the first automatic check, and keeps a dismissed version", async () => {
    const page = await open();
    await expectEventually(async () => (await desktopCalls(page, "update_channel")).length, 1);
    await page.clock.runFor(4000);
    assert.equal((await desktopCalls(page, "update_fetch")).length, 0, "no check in the first 5 s");
    await page.clock.runFor(1500);
    await banner(page).waitFor();
    await expectEventually(banner(page), "Version v0.3.0 is out — update from Settings.");
    await expectEventually(() => desktopCalls(page, "update_fetch"), [{ channel: "stable" }]);
    await shot(page, "update-banner-en.png");
    await page.getByTestId("banner-strip").getByRole("button", { name: "Dismiss" }).click();
    await banner(page).waitFor({ state: "hidden" });
    await page.clock.runFor(2000);
    await waitFor(async () => (await savedDoc(page)).updateIgnoredVersion === "0.3.0", "ignored version saved");
    await page.clock.runFor(30 * 60_000);
    await expectEventually(async () => (await desktopCalls(page, "update_fetch")).length, 2, { message: "the half-hourly check" });
    await expectSteady(countOf(banner(page)), 0, { message: "a dismissed version opens no banner" });
    await page.close();

    // The next run knows the dismissed version: no banner, the card still offers it.
    const again = await open({ settings: { updateIgnoredVersion: "0.3.0" } });
    await again.clock.runFor(5500);
    await waitFor(async () => (await desktopCalls(again, "update_fetch")).length === 1, "automatic check");
    await expectSteady(countOf(banner(again)), 0, { message: "a version dismissed before opens no banner" });
    const card = await openCard(again);
    if (card) await card.getByText("Update available").waitFor();
    await again.close();
  });

  it("View opens the Settings page and a package-managed kind says so", async () => {
    const page = await open({ kind: "rpm" });
    await page.clock.runFor(5500);
    await banner(page).waitFor();
    await expectEventually(banner(page), "Version v0.3.0 is out — update via your package manager.");
    await page.getByTestId("banner-strip").getByRole("button", { name: "View" }).click();
    await waitFor(async () => (await page.getByTestId("main").getAttribute("data-section")) === "settings", "settings shown");
    await expectEventually(countOf(banner(page)), 0, { message: "View closes the banner" });
    const card = await openCard(page);
    if (card) {
      await card.getByText("Installed via your system package manager — update it there.").waitFor();
      await card.getByRole("button", { name: "Open release page" }).waitFor();
      assert.equal(await card.getByRole("button", { name: "Download update" }).count(), 0);
    }
    await page.close();
  });

  it("downloads with progress over the call's channel, restarts, and checks the beta channel on the switch", async (t) => {
    const page = await open();
    const card = await openCard(page);
    assert.ok(card, "the Settings page's Software Update card");
    await card.getByRole("button", { name: "Check for updates" }).click();
    await card.getByText("Update available").waitFor();
    await page.evaluate(() => {
      window.__qbFns.update_install = (args) =>
        new Promise((ok) => {
          const ch = args.onEvent;
          ch.onmessage({ event: "started", data: { contentLength: 4 * 2 ** 20 } });
          ch.onmessage({ event: "progress", data: { chunkLength: 2 ** 20 } });
          window.__qbFinish = () => {
            ch.onmessage({ event: "progress", data: { chunkLength: 3 * 2 ** 20 } });
            ch.onmessage({ event: "finished" });
            ok(null);
          };
        });
    });
    await card.getByRole("button", { name: "Download update" }).click();
    await card.getByText("Downloading update…").waitFor();
    await card.getByText("1.0 / 4.0 MB · 25%").waitFor();
    await shot(page, "update-downloading-en.png");
    await page.evaluate(() => window.__qbFinish());
    await card.getByText("Update ready — restart to apply.").waitFor();
    await card.getByRole("button", { name: "Restart & update" }).click();
    await waitFor(async () => (await desktopCalls(page, "update_relaunch")).length === 1, "relaunch requested");
    await page.close();

    const beta = await open();
    const card2 = await openCard(beta);
    await card2.getByRole("switch", { name: "Receive beta releases" }).click();
    await waitFor(async () => (await desktopCalls(beta, "update_fetch")).some((a) => a.channel === "beta"), "beta check");
    await beta.clock.runFor(2000);
    await waitFor(async () => (await savedDoc(beta)).releaseChannel === "beta", "channel saved");
    await beta.close();
  });

  it("takes the banner screenshot in Chinese", async () => {
    const page = await open({ lang: "zh" });
    await page.clock.runFor(5500);
    await page.getByTestId("banner-strip").waitFor();
    await shot(page, "update-banner-zh.png");
    await page.close();
  });
});
