// The Settings page: in mock mode (validation, apply bar, persistence in browser storage,
// language and size, proxy form, GPU picker, simulated restart, narrow navigation) and against
// quillberg-http-host (desktop.json, secrets in the keyring, proxy detection and test, bench,
// models directory, the engine restart through the apply bar).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { artefactPath, deadPort, launchBrowser, presetStorage, startStaticServer } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** Opens the page on the Settings section; page errors (not refused engine polls) fail the test. */
export async function openSettings(url, { storage, viewport, clock = false } = {}) {
  const page = await browser.newPage(viewport ? { viewport } : {});
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && !m.text().includes("net::ERR_CONNECTION_REFUSED") && !m.text().includes("Failed to load resource") && errors.push(m.text()));
  if (storage) await presetStorage(page, storage);
  if (clock) await page.clock.install();
  await page.goto(url);
  await page.getByTestId("shell-root").waitFor();
  await page.locator('nav [data-section="settings"]').click();
  await page.getByTestId("settings-page").waitFor();
  return { page, errors };
}

const card = (page, key) => page.getByTestId(`settings-card-${key}`);
const status = (page, key) => card(page, key).getByTestId("card-status").innerText();
const mainScroll = (page) => page.getByTestId("main");

describe("Settings page in mock mode", () => {
  let server;
  let enginePort;
  before(async () => {
    server = await startStaticServer();
    enginePort = await deadPort();
  });
  after(async () => server?.close());

  it("validates the port, marks the service card, discards, persists and restores defaults", async () => {
    const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en" } });
    const port = page.getByTestId("engine-port");
    await port.fill("80");
    await port.press("Tab");
    await page.getByTestId("engine-port-error").waitFor();
    assert.equal(await page.getByTestId("engine-port-error").innerText(), "Port must be between 1024–65535");
    assert.equal(await status(page, "service"), "Synced", "an invalid port is never stored");
    assert.equal(await page.getByTestId("apply-bar").count(), 0);

    await port.fill("8080");
    await port.press("Enter");
    assert.equal(await page.getByTestId("engine-port-error").count(), 0);
    assert.equal(await status(page, "service"), "Unapplied changes");
    assert.match(await page.getByTestId("apply-bar").innerText(), /Unapplied changes — restart the engine to take effect/);
    await page.screenshot({ path: artefactPath("settings-service-dirty-en.png") });
    await page.getByTestId("apply-discard").click();
    await page.getByTestId("apply-bar").waitFor({ state: "detached" });
    assert.equal(await port.inputValue(), "1919");
    assert.equal(await status(page, "service"), "Synced");

    // What mock mode keeps across a reload: port, listen address, CORS, extra args, login switch.
    await port.fill("8081");
    await port.press("Tab");
    await page.getByTestId("server-host").fill("0.0.0.0");
    await page.getByTestId("cors-origins").fill("http://a.test");
    await page.getByTestId("advanced-toggle").click();
    await page.getByTestId("extra-args").fill("--foo 1");
    await page.getByTestId("autostart").click();
    assert.equal(await page.getByTestId("autostart").getAttribute("aria-checked"), "true");
    await page.reload();
    await page.locator('nav [data-section="settings"]').click();
    assert.equal(await page.getByTestId("engine-port").inputValue(), "8081");
    assert.equal(await page.getByTestId("server-host").inputValue(), "0.0.0.0");
    assert.equal(await page.getByTestId("cors-origins").inputValue(), "http://a.test");
    assert.equal(await page.getByTestId("autostart").getAttribute("aria-checked"), "true");
    await page.getByTestId("advanced-toggle").click();
    assert.equal(await page.getByTestId("extra-args").inputValue(), "--foo 1");
    assert.equal(await page.getByTestId("apply-bar").count(), 0, "a reload starts with the stored values applied");

    await page.getByTestId("restore-defaults").click();
    assert.equal(await page.getByTestId("engine-port").inputValue(), "1919");
    assert.equal(await page.getByTestId("server-host").inputValue(), "127.0.0.1");
    assert.equal(await page.getByTestId("extra-args").inputValue(), "");
    assert.equal(await status(page, "service"), "Unapplied changes", "defaults differ from what the engine runs with");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("switches every label's language at once and zooms with the size slider", async () => {
    const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en", "qds-engine-port": enginePort } });
    assert.equal(await page.locator("h1").innerText(), "Settings");
    await card(page, "appearance").getByRole("tab", { name: "中文" }).click();
    assert.equal(await page.locator("h1").innerText(), "设置");
    assert.equal(await page.getByTestId("settings-nav-proxy").innerText(), "网络代理");
    assert.equal(await card(page, "service").getByRole("heading").innerText(), "服务");
    assert.equal(await page.locator('nav [data-section="library"]').innerText().then((s) => s.includes("模型库")), true);
    await page.screenshot({ path: artefactPath("settings-zh.png") });
    await card(page, "appearance").getByRole("tab", { name: "English" }).click();
    assert.equal(await page.getByTestId("settings-nav-proxy").innerText(), "Network proxy");

    const slider = page.getByTestId("ui-size");
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), "1.1");
    assert.equal(await page.evaluate(() => localStorage.getItem("qds-ui-scale")), "1.1");
    await page.keyboard.press("Home");
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), "0.75");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("walks the proxy modes and checks the custom address", async () => {
    const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en", "qds-engine-port": enginePort } });
    const chip = page.getByTestId("proxy-chip");
    const proxy = card(page, "proxy");
    assert.equal(await chip.innerText(), "System", "no detection in mock mode");
    assert.match(await page.getByTestId("proxy-none").innerText(), /Set the HTTPS_PROXY environment variable and restart the app\./);
    assert.equal(await page.getByTestId("proxy-note").innerText(), "On Linux only environment variables are read.");
    assert.equal(await page.getByTestId("proxy-test").isDisabled(), true, "no back end to test through");
    await proxy.getByRole("tab", { name: "Disabled" }).click();
    assert.equal(await chip.innerText(), "Direct");
    assert.match(await page.getByTestId("proxy-off").innerText(), /Every request connects directly\./);
    await proxy.getByRole("tab", { name: "Custom" }).click();
    assert.equal(await chip.innerText(), "Custom · no address, connecting directly");
    const url = page.getByTestId("proxy-url");
    for (const [text, msg] of [
      ["ftp://127.0.0.1:21", "Supported: http://, https:// and socks5://."],
      ["http://host/path", "Enter a host and port, for example http://127.0.0.1:7890."],
      ["socks5://127.0.0.1", "Enter a port, for example http://127.0.0.1:7890."],
    ]) {
      await url.fill(text);
      assert.equal(await page.getByTestId("proxy-url-error").innerText(), msg, text);
      assert.equal(await chip.innerText(), "Custom · invalid address, connecting directly");
    }
    await url.fill("127.0.0.1:7890");
    assert.equal(await page.getByTestId("proxy-url-error").count(), 0);
    assert.equal(await chip.innerText(), "Custom");
    const pw = page.getByTestId("proxy-password");
    await pw.fill("secret");
    assert.equal(await pw.getAttribute("type"), "password");
    await page.getByTestId("proxy-password-show").click();
    assert.equal(await pw.getAttribute("type"), "text");
    assert.equal(await page.getByTestId("proxy-password-show").innerText(), "Hide password");
    await proxy.screenshot({ path: artefactPath("settings-proxy-custom-en.png") });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("offers Engine default on one GPU only, and simulates a restart with the engine card dimmed", async () => {
    const one = await openSettings(server.url + "?gpus=1", { storage: { "qds-lang": "en", "qds-engine-port": enginePort } });
    await one.page.getByTestId("gpu-select-button").click();
    const rows1 = await one.page.getByTestId("gpu-select-list").getByRole("option").allInnerTexts();
    assert.equal(rows1.length, 2);
    assert.match(rows1[0], /Engine default[\s\S]*no --gpu passed/);
    assert.match(rows1[1], /#0 · RTX 4090 · 24 GiB/);
    await one.page.close();

    const { page, errors } = await openSettings(server.url + "?gpus=2", { storage: { "qds-lang": "en", "qds-engine-port": enginePort }, clock: true });
    await page.getByTestId("gpu-select-button").click();
    const options = page.getByTestId("gpu-select-list").getByRole("option");
    assert.deepEqual((await options.allInnerTexts()).map((s) => s.split("\n")[0].trim()), ["#0 · RTX 4090 · 24 GiB", "#1 · RTX 3090 · 24 GiB"]);
    assert.match(await options.nth(0).innerText(), /running/, "the demo model runs on the default GPU");
    await options.nth(1).click();
    assert.match(await page.getByTestId("gpu-select-button").innerText(), /#1 · RTX 3090/);
    assert.equal(await status(page, "engine"), "Unapplied changes");
    assert.equal(await page.getByTestId("apply-restart").innerText(), "Restart & apply");
    await page.getByTestId("apply-restart").click();
    await page.getByTestId("apply-pct").waitFor();
    assert.equal(await page.getByTestId("engine-body").getAttribute("data-dimmed"), "1");
    assert.equal(await status(page, "engine"), "Restarting…");
    assert.equal(await page.getByTestId("restore-defaults").isDisabled(), true);
    await page.clock.runFor(1500);
    const pct = Number((await page.getByTestId("apply-pct").innerText()).replace("%", ""));
    assert.ok(pct >= 40 && pct < 100, `halfway: ${pct}`);
    await page.screenshot({ path: artefactPath("settings-restarting-en.png") });
    await page.clock.runFor(1700);
    await page.getByTestId("apply-bar").waitFor({ state: "detached" });
    assert.equal(await status(page, "engine"), "Synced");
    assert.equal(await page.getByTestId("engine-body").getAttribute("data-dimmed"), "0");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("shows icon-only navigation in a narrow window; a click scrolls to the section and pins it", async () => {
    const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en", "qds-engine-port": enginePort }, viewport: { width: 900, height: 700 } });
    await page.waitForFunction(() => document.querySelector('[data-testid="settings-layout"]')?.getAttribute("data-narrow") === "1");
    assert.equal(await page.getByTestId("settings-nav-proxy").innerText(), "", "captions become tooltips");
    assert.equal(await page.getByTestId("settings-nav-proxy").getAttribute("aria-label"), "Network proxy");
    await page.getByTestId("settings-nav-proxy").click();
    await page.waitForFunction(() => {
      const main = document.querySelector('[data-testid="main"]');
      const sec = document.querySelector('[data-section-key="proxy"]');
      return Math.abs(sec.getBoundingClientRect().top - main.getBoundingClientRect().top - 16) < 2;
    });
    assert.equal(await page.getByTestId("settings-nav-proxy").getAttribute("aria-current"), "true");
    await page.screenshot({ path: artefactPath("settings-narrow-en.png") });
    // A wheel movement releases the pin; the spy then follows the scroll position.
    await page.mouse.move(600, 400);
    await page.mouse.wheel(0, -10_000);
    await page.waitForFunction(() => document.querySelector('[data-testid="main"]').scrollTop === 0);
    await page.waitForFunction(() => document.querySelector('[data-testid="settings-nav-service"]').getAttribute("aria-current") === "true");
    // Scrolled to the end, the last section is the spied one.
    await mainScroll(page).evaluate((m) => m.scrollTo(0, m.scrollHeight));
    await page.waitForFunction(() => document.querySelector('[data-testid="settings-nav-storage"]').getAttribute("aria-current") === "true");
    const wide = await openSettings(server.url, { storage: { "qds-lang": "zh", "qds-engine-port": enginePort }, viewport: { width: 1440, height: 900 } });
    assert.equal(await wide.page.getByTestId("settings-layout").getAttribute("data-narrow"), "0");
    assert.equal(await wide.page.getByTestId("settings-nav-proxy").innerText(), "网络代理");
    await wide.page.close();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
