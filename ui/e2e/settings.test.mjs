// The Settings page: in mock mode (validation, apply bar, persistence in browser storage,
// language and size, proxy form, GPU picker, simulated restart, narrow navigation) and against
// quillberg-http-host (desktop.json, secrets in the keyring, proxy detection and test, bench,
// models directory, the engine restart through the apply bar).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { standSkip, startStand, waitFor } from "./engineStand.mjs";
import {
  attrOf,
  countOf,
  deadPort,
  expectEventually,
  installStoppedClock,
  launchBrowser,
  pickFolder,
  PLAYWRIGHT_MS,
  presetStorage,
  shot,
  startStaticServer,
} from "./lib.mjs";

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
  page.on(
    "console",
    (m) => m.type() === "error" && !m.text().includes("net::ERR_CONNECTION_REFUSED") && !m.text().includes("Failed to load resource") && errors.push(m.text()),
  );
  if (storage) await presetStorage(page, storage);
  if (clock) await installStoppedClock(page);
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

  // The web view's own placeholder grey differs between engines (WebKit's reads like a value on the
  // dark theme): the field takes the theme's dimmest text colour instead, in both themes.
  it("shows an empty field's placeholder in the theme's dim colour, clearly dimmer than a value, in both themes", async () => {
    // WCAG contrast of two computed "rgb(...)" colours.
    const lum = (c) => {
      const [r, g, b] = c
        .match(/[\d.]+/g)
        .slice(0, 3)
        .map((v) => {
          const x = Number(v) / 255;
          return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
        });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
    for (const mode of ["dark", "light"]) {
      const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en", "qds-mode": mode } });
      const field = page.getByTestId("hf-endpoint");
      await field.scrollIntoViewIfNeeded();
      assert.equal(await field.inputValue(), "");
      const c = await field.evaluate((el) => {
        const probe = document.createElement("span");
        probe.style.color = "var(--text-4)";
        el.parentElement.append(probe);
        const dim = getComputedStyle(probe).color;
        probe.remove();
        return { placeholder: getComputedStyle(el, "::placeholder").color, dim, value: getComputedStyle(el).color, back: getComputedStyle(el).backgroundColor };
      });
      assert.equal(c.placeholder, c.dim, `${mode}: the placeholder in the theme's dim text colour`);
      const dim = contrast(c.placeholder, c.back);
      const full = contrast(c.value, c.back);
      assert.ok(dim >= 1.8 && dim <= full / 2, `${mode}: the placeholder (${dim.toFixed(1)}:1) is readable yet far dimmer than a value (${full.toFixed(1)}:1)`);
      await shot(page, `settings-mirror-placeholder-${mode}.png`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it("validates the port, marks the service card, discards, persists and restores defaults", async () => {
    const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en" } });
    const port = page.getByTestId("engine-port");
    await port.fill("80");
    await port.press("Tab");
    await page.getByTestId("engine-port-error").waitFor();
    await expectEventually(page.getByTestId("engine-port-error"), "Port must be between 1024–65535");
    await expectEventually(() => status(page, "service"), "Synced", { message: "an invalid port is never stored" });
    assert.equal(await page.getByTestId("apply-bar").count(), 0);

    await port.fill("8080");
    await port.press("Enter");
    await expectEventually(countOf(page.getByTestId("engine-port-error")), 0, { message: "a valid port clears the error" });
    await expectEventually(() => status(page, "service"), "Unapplied changes");
    await expectEventually(page.getByTestId("apply-bar"), /Unapplied changes — restart the engine to take effect/);
    await shot(page, "settings-service-dirty-en.png");
    await page.getByTestId("apply-discard").click();
    await page.getByTestId("apply-bar").waitFor({ state: "detached" });
    await expectEventually(() => port.inputValue(), "1919");
    await expectEventually(() => status(page, "service"), "Synced");

    // What mock mode keeps across a reload: port, listen address, CORS, extra args, login switch.
    await port.fill("8081");
    await port.press("Tab");
    await page.getByTestId("server-host").fill("0.0.0.0");
    await page.getByTestId("cors-origins").fill("http://a.test");
    await page.getByTestId("advanced-toggle").click();
    await page.getByTestId("extra-args").fill("--foo 1");
    await page.getByTestId("autostart").click();
    await expectEventually(attrOf(page.getByTestId("autostart"), "aria-checked"), "true");
    await page.reload();
    await page.locator('nav [data-section="settings"]').click();
    await expectEventually(() => page.getByTestId("engine-port").inputValue(), "8081");
    await expectEventually(() => page.getByTestId("server-host").inputValue(), "0.0.0.0");
    await expectEventually(() => page.getByTestId("cors-origins").inputValue(), "http://a.test");
    await expectEventually(attrOf(page.getByTestId("autostart"), "aria-checked"), "true");
    await page.getByTestId("advanced-toggle").click();
    await expectEventually(() => page.getByTestId("extra-args").inputValue(), "--foo 1");
    assert.equal(await page.getByTestId("apply-bar").count(), 0, "a reload starts with the stored values applied");

    await page.getByTestId("restore-defaults").click();
    await expectEventually(() => page.getByTestId("engine-port").inputValue(), "1919");
    await expectEventually(() => page.getByTestId("server-host").inputValue(), "127.0.0.1");
    await expectEventually(() => page.getByTestId("extra-args").inputValue(), "");
    await expectEventually(() => status(page, "service"), "Unapplied changes", { message: "defaults differ from what the engine runs with" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("switches every label's language at once and zooms with the size slider", async () => {
    const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en", "qds-engine-port": enginePort } });
    await expectEventually(page.locator("h1"), "Settings");
    await card(page, "appearance").getByRole("tab", { name: "中文" }).click();
    await expectEventually(page.locator("h1"), "设置");
    await expectEventually(page.getByTestId("settings-nav-proxy"), "网络代理");
    await expectEventually(card(page, "service").getByRole("heading"), "服务");
    await expectEventually(
      () =>
        page
          .locator('nav [data-section="library"]')
          .innerText()
          .then((s) => s.includes("模型库")),
      true,
    );
    await shot(page, "settings-zh.png");
    await card(page, "appearance").getByRole("tab", { name: "English" }).click();
    await expectEventually(page.getByTestId("settings-nav-proxy"), "Network proxy");

    const slider = page.getByTestId("ui-size");
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    await expectEventually(() => page.evaluate(() => document.documentElement.style.zoom), "1.1");
    await expectEventually(() => page.evaluate(() => localStorage.getItem("qds-ui-scale")), "1.1");
    await page.keyboard.press("Home");
    await expectEventually(() => page.evaluate(() => document.documentElement.style.zoom), "0.75");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("walks the proxy modes and checks the custom address", async () => {
    const { page, errors } = await openSettings(server.url, { storage: { "qds-lang": "en", "qds-engine-port": enginePort } });
    const chip = page.getByTestId("proxy-chip");
    const proxy = card(page, "proxy");
    await expectEventually(chip, "System", { message: "no detection in mock mode" });
    await expectEventually(page.getByTestId("proxy-none"), /Set the HTTPS_PROXY environment variable and restart the app\./);
    await expectEventually(page.getByTestId("proxy-note"), "On Linux only environment variables are read.");
    await expectEventually(() => page.getByTestId("proxy-test").isDisabled(), true, { message: "no back end to test through" });
    await proxy.getByRole("tab", { name: "Disabled" }).click();
    await expectEventually(chip, "Direct");
    await expectEventually(page.getByTestId("proxy-off"), /Every request connects directly\./);
    await proxy.getByRole("tab", { name: "Custom" }).click();
    await expectEventually(chip, "Custom · no address, connecting directly");
    const url = page.getByTestId("proxy-url");
    for (const [text, msg] of [
      ["ftp://127.0.0.1:21", "Supported: http://, https:// and socks5://."],
      ["http://host/path", "Enter a host and port, for example http://127.0.0.1:7890."],
      ["socks5://127.0.0.1", "Enter a port, for example http://127.0.0.1:7890."],
    ]) {
      await url.fill(text);
      await expectEventually(page.getByTestId("proxy-url-error"), msg, { message: text });
      await expectEventually(chip, "Custom · invalid address, connecting directly");
    }
    await url.fill("127.0.0.1:7890");
    await expectEventually(countOf(page.getByTestId("proxy-url-error")), 0, { message: "a valid address clears the error" });
    await expectEventually(chip, "Custom");
    const pw = page.getByTestId("proxy-password");
    await pw.fill("secret");
    await expectEventually(attrOf(pw, "type"), "password");
    await page.getByTestId("proxy-password-show").click();
    await expectEventually(attrOf(pw, "type"), "text");
    await expectEventually(page.getByTestId("proxy-password-show"), "Hide password");
    await shot(proxy, "settings-proxy-custom-en.png");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("offers Engine default on one GPU only, and simulates a restart with the engine card dimmed", async () => {
    const one = await openSettings(server.url + "?gpus=1", { storage: { "qds-lang": "en", "qds-engine-port": enginePort } });
    await one.page.getByTestId("gpu-select-button").click();
    const rows1 = await expectEventually(
      () => one.page.getByTestId("gpu-select-list").getByRole("option").allInnerTexts(),
      (r) => r.length === 2,
    );
    assert.match(rows1[0], /Engine default[\s\S]*no --gpu passed/);
    assert.match(rows1[1], /#0 · RTX 4090 · 24 GiB/);
    await one.page.close();

    const { page, errors } = await openSettings(server.url + "?gpus=2", { storage: { "qds-lang": "en", "qds-engine-port": enginePort }, clock: true });
    await page.getByTestId("gpu-select-button").click();
    const options = page.getByTestId("gpu-select-list").getByRole("option");
    await expectEventually(
      async () => (await options.allInnerTexts()).map((s) => s.split("\n")[0].trim()),
      ["#0 · RTX 4090 · 24 GiB", "#1 · RTX 3090 · 24 GiB"],
    );
    await expectEventually(options.nth(0), /running/, { message: "the demo model runs on the default GPU" });
    await options.nth(1).click();
    await expectEventually(page.getByTestId("gpu-select-button"), /#1 · RTX 3090/);
    await expectEventually(() => status(page, "engine"), "Unapplied changes");
    await expectEventually(page.getByTestId("apply-restart"), "Restart & apply");
    await page.getByTestId("apply-restart").click();
    await page.getByTestId("apply-pct").waitFor();
    await expectEventually(attrOf(page.getByTestId("engine-body"), "data-dimmed"), "1");
    await expectEventually(() => page.getByTestId("engine-body").evaluate((el) => el.inert), true, { message: "no input while restarting" });
    await expectEventually(() => status(page, "engine"), "Restarting…");
    await expectEventually(() => page.getByTestId("restore-defaults").isDisabled(), true);
    await page.clock.runFor(1500);
    const halfway = (text) => {
      const pct = Number(text.replace("%", ""));
      return pct >= 40 && pct < 100;
    };
    await expectEventually(page.getByTestId("apply-pct"), halfway, { message: "the restart halfway" });
    await shot(page, "settings-restarting-en.png");
    await page.clock.runFor(1700);
    await page.getByTestId("apply-bar").waitFor({ state: "detached" });
    await expectEventually(() => status(page, "engine"), "Synced");
    await expectEventually(attrOf(page.getByTestId("engine-body"), "data-dimmed"), "0");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("shows icon-only navigation in a narrow window; a click scrolls to the section and pins it", async () => {
    const { page, errors } = await openSettings(server.url, {
      storage: { "qds-lang": "en", "qds-engine-port": enginePort },
      viewport: { width: 900, height: 700 },
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="settings-layout"]')?.getAttribute("data-narrow") === "1");
    assert.equal(await page.getByTestId("settings-nav-proxy").innerText(), "", "captions become tooltips");
    await expectEventually(attrOf(page.getByTestId("settings-nav-proxy"), "aria-label"), "Network proxy");
    await page.getByTestId("settings-nav-proxy").click();
    await page.waitForFunction(() => {
      const main = document.querySelector('[data-testid="main"]');
      const sec = document.querySelector('[data-section-key="proxy"]');
      return Math.abs(sec.getBoundingClientRect().top - main.getBoundingClientRect().top - 16) < 2;
    });
    await expectEventually(attrOf(page.getByTestId("settings-nav-proxy"), "aria-current"), "true");
    await shot(page, "settings-narrow-en.png");
    // A wheel movement releases the pin; the spy then follows the scroll position.
    await page.mouse.move(600, 400);
    await page.mouse.wheel(0, -10_000);
    await page.waitForFunction(() => document.querySelector('[data-testid="main"]').scrollTop === 0);
    // At the top the first section is the spied one (Software Update, where the install kind is known).
    await page.waitForFunction(() => document.querySelector('[data-testid^="settings-nav-"]').getAttribute("aria-current") === "true");
    // Scrolled to the end, the last section is the spied one.
    await mainScroll(page).evaluate((m) => m.scrollTo(0, m.scrollHeight));
    await page.waitForFunction(() => document.querySelector('[data-testid="settings-nav-storage"]').getAttribute("aria-current") === "true");
    const wide = await openSettings(server.url, { storage: { "qds-lang": "zh", "qds-engine-port": enginePort }, viewport: { width: 1440, height: 900 } });
    await expectEventually(attrOf(wide.page.getByTestId("settings-layout"), "data-narrow"), "0");
    await expectEventually(wide.page.getByTestId("settings-nav-proxy"), "网络代理");
    await wide.page.close();
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// ---- against the real host ----

const readDoc = (stand) => JSON.parse(readFileSync(stand.settingsPath, "utf8"));

/** Waits until desktop.json satisfies `check` (the page saves 500 ms after the last edit). */
async function docWhen(stand, check, what) {
  let doc;
  await waitFor(() => {
    doc = readDoc(stand);
    return check(doc);
  }, what);
  return doc;
}

/** Opens Settings on the host's page; the models page's pollers reach only loopback here. */
async function openHost(stand, opts = {}) {
  const { page, errors } = await openSettings(stand.pageUrl, opts);
  return { page, errors };
}

/** A loopback server answering every request with one status. */
async function statusServer(status, headers = {}) {
  const srv = createServer((req, res) => {
    res.writeHead(status, headers);
    res.end();
  });
  srv.on("connect", (_req, sock) =>
    sock.end(
      `HTTP/1.1 ${status} Proxy\r\n${Object.entries(headers)
        .map(([k, v]) => `${k}: ${v}\r\n`)
        .join("")}\r\n`,
    ),
  );
  await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    close: () => {
      srv.closeAllConnections();
      return new Promise((ok) => srv.close(ok));
    },
  };
}

describe("Settings page against quillberg-http-host", { skip: standSkip }, () => {
  it("saves every edited setting to desktop.json, keeps unknown keys and keeps secrets out of the file", async () => {
    const stand = await startStand({ keyring: true, doc: { daemon_url: "http://127.0.0.1:19000", keepMe: { a: 1 }, daemon_token: "dt-1" } });
    try {
      const { page, errors } = await openHost(stand);
      const before = Object.keys(readDoc(stand));
      await page.getByTestId("server-host").fill("0.0.0.0");
      const port = page.getByTestId("engine-port");
      await port.fill("99");
      await port.press("Tab");
      await page.getByTestId("engine-port-error").waitFor();
      await port.fill("8090");
      await port.press("Tab");
      await page.getByTestId("daemon-port").fill("19050");
      await page.getByTestId("daemon-port").press("Enter");
      await page.getByTestId("cors-origins").fill("http://a.test,http://b.test");
      await page.getByTestId("concurrency-input").focus();
      await page.keyboard.press("ArrowRight");
      await page.getByTestId("memory-ratio-input").focus();
      await page.keyboard.press("ArrowLeft");
      await page.getByTestId("cpu-threads-input").focus();
      await page.keyboard.press("ArrowRight");
      await page.getByTestId("moe-cpu").click();
      await page.getByTestId("advanced-toggle").click();
      await page.getByTestId("extra-args").fill("--foo 1\n--bar");
      await page.getByTestId("hf-endpoint").fill("http://127.0.0.1:9/mirror");
      await page.getByTestId("hf-token").fill("hf_secret_token");
      await card(page, "proxy").getByRole("tab", { name: "Custom" }).click();
      await page.getByTestId("proxy-url").fill("127.0.0.1:7890");
      await page.getByTestId("proxy-username").fill("bob");
      await page.getByTestId("proxy-password").fill("pw-secret");
      const doc = await docWhen(stand, (d) => d.proxy_username === "bob" && d.hf_endpoint === "http://127.0.0.1:9/mirror", "the edits on disk");
      assert.deepEqual(
        {
          serverHost: doc.serverHost,
          enginePort: doc.enginePort,
          daemon_port: doc.daemon_port,
          corsOrigins: doc.corsOrigins,
          concurrency: doc.concurrency,
          cpuThreads: doc.cpuThreads,
          memoryRatio: doc.memoryRatio,
          moeMode: doc.moeMode,
          extraArgs: doc.extraArgs,
          proxy_mode: doc.proxy_mode,
          proxy_url: doc.proxy_url,
        },
        {
          serverHost: "0.0.0.0",
          enginePort: 8090,
          daemon_port: 19050,
          corsOrigins: "http://a.test,http://b.test",
          concurrency: 5,
          cpuThreads: 1,
          memoryRatio: 0.84,
          moeMode: "cpu",
          extraArgs: "--foo 1\n--bar",
          proxy_mode: "custom",
          proxy_url: "127.0.0.1:7890",
        },
      );
      const text = readFileSync(stand.settingsPath, "utf8");
      for (const secret of ["hf_secret_token", "pw-secret", "dt-1"]) assert.ok(!text.includes(secret), `${secret} must stay out of desktop.json`);
      for (const key of ["hf_token", "proxy_password", "daemon_token"]) assert.equal(key in doc, false, key);
      // Keys the page does not own stay where they were.
      const keys = Object.keys(doc);
      assert.deepEqual(doc.keepMe, { a: 1 });
      assert.equal(doc.daemon_url, "http://127.0.0.1:19000");
      assert.deepEqual(
        keys.filter((k) => before.includes(k)),
        before.filter((k) => k !== "daemon_token"),
        "known keys keep their order",
      );
      const loaded = JSON.parse(await stand.command("load_settings"));
      assert.equal(loaded.daemon_token, "dt-1", "the daemon token survives the page's saves in the keyring");
      await expectEventually(() => status(page, "service"), "Unapplied changes");
      await expectEventually(() => status(page, "engine"), "Unapplied changes");
      await shot(page, "settings-host-edited-en.png", { fullPage: true });

      await page.reload();
      await page.locator('nav [data-section="settings"]').click();
      await expectEventually(() => page.getByTestId("hf-token").inputValue(), "hf_secret_token");
      await expectEventually(() => page.getByTestId("proxy-password").inputValue(), "pw-secret");
      await expectEventually(() => page.getByTestId("proxy-url").inputValue(), "127.0.0.1:7890");
      await expectEventually(() => page.getByTestId("engine-port").inputValue(), "8090");
      assert.equal(await page.getByTestId("apply-bar").count(), 0, "after a start the loaded values count as applied");
      // Clearing a secret deletes it.
      await page.getByTestId("hf-token").fill("");
      await waitFor(async () => !("hf_token" in JSON.parse(await stand.command("load_settings"))), "the token deleted from the keyring");
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it("reads a legacy document's daemon port 1900 as the default and writes version 2", async () => {
    // No engine program: the back end launches no daemon on the default port here.
    const stand = await startStand({ doc: { version: 1, daemon_port: 1900 }, env: { QUILLBERG_QB_BIN: "/nonexistent/qb" } });
    try {
      const { page } = await openHost(stand);
      await page.getByTestId("daemon-port").waitFor();
      await expectEventually(() => page.getByTestId("daemon-port").inputValue(), "19000");
      await page.getByTestId("moe-hybrid").click();
      const doc = await docWhen(stand, (d) => d.moeMode === "hybrid", "the save");
      assert.deepEqual([doc.version, doc.daemon_port], [2, 19000]);
      await card(page, "appearance").getByRole("tab", { name: "中文" }).click();
      await docWhen(stand, (d) => d.lang === "zh", "the language saved");
      await page.evaluate(() => document.fonts.ready);
      await shot(page, "settings-host-zh.png");
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it("lists the proxy found in the host's environment and offers it while the proxy is off", async () => {
    const stand = await startStand({ lang: "en", env: { HTTPS_PROXY: "http://127.0.0.1:3128" } });
    try {
      const { page, errors } = await openHost(stand);
      await page.getByTestId("proxy-entry").first().waitFor();
      await expectEventually(page.getByTestId("proxy-entry").first(), /HTTPS_PROXY[\s\S]*127\.0\.0\.1:3128[\s\S]*environment/);
      await expectEventually(page.getByTestId("proxy-chip"), "System proxy · in use");
      await expectEventually(page.getByTestId("proxy-note"), "On Linux only environment variables are read.");
      await shot(card(page, "proxy"), "settings-host-proxy-system-en.png");
      await card(page, "proxy").getByRole("tab", { name: "Disabled" }).click();
      await expectEventually(page.getByTestId("proxy-chip"), "Direct");
      await expectEventually(page.getByTestId("proxy-unused"), /The system has a proxy at .*127\.0\.0\.1:3128.*, currently unused\./);
      // The back end takes the saved mode and detection says so: nothing effective while off.
      await docWhen(stand, (d) => d.proxy_mode === "off", "proxy off saved");
      await page.getByRole("button", { name: "Use the system proxy" }).click();
      await page.getByTestId("proxy-entry").first().waitFor();
      await waitFor(async () => (await page.getByTestId("proxy-chip").innerText()) === "System proxy · in use", "system chip again");
      await docWhen(stand, (d) => !("proxy_mode" in d), "system mode drops the key");
      // A custom address the back end accepts is in force; detection confirms it.
      await card(page, "proxy").getByRole("tab", { name: "Custom" }).click();
      await page.getByTestId("proxy-url").fill("http://127.0.0.1:7890");
      await waitFor(async () => (await page.getByTestId("proxy-chip").innerText()) === "Custom", "custom chip after re-detection");
      await card(page, "appearance").getByRole("tab", { name: "中文" }).click();
      await card(page, "proxy").getByRole("tab", { name: "系统" }).click();
      await page.getByTestId("proxy-entry").first().waitFor();
      await shot(card(page, "proxy"), "settings-host-proxy-system-zh.png");
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it("tests the three endpoints against local servers, directly and through a proxy that wants a login", async (t) => {
    const hub = await statusServer(200);
    const updates = await statusServer(503);
    const proxy = await statusServer(407, { "Proxy-Authenticate": 'Basic realm="qb"' });
    const noProxy = Object.fromEntries(
      ["HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "https_proxy", "http_proxy", "all_proxy", "no_proxy"].map((k) => [k, null]),
    );
    const stand = await startStand({ env: { ...noProxy, QUILLBERG_UPDATE_BASE: updates.url }, doc: { hf_endpoint: hub.url } });
    try {
      const { page, errors } = await openHost(stand);
      await card(page, "proxy").getByRole("tab", { name: "Disabled" }).click();
      await page.getByTestId("proxy-test").click();
      await page.getByTestId("proxy-results").waitFor({ timeout: PLAYWRIGHT_MS });
      const row = (kind) => page.getByTestId(`proxy-result-${kind}`);
      await expectEventually(countOf(row("engine")), 1);
      await expectEventually(row("models"), /model downloads[\s\S]*\b200 · \d+(?:\.\d)? ?m?s\b/);
      await expectEventually(row("update"), /app updates[\s\S]*server error 503/);
      await shot(card(page, "proxy"), "settings-host-proxy-test-en.png");

      // Through a proxy that demands a login: the hub's name only the proxy can resolve.
      await page.getByTestId("hf-endpoint").fill("http://models.invalid");
      await card(page, "proxy").getByRole("tab", { name: "Custom" }).click();
      await page.getByTestId("proxy-url").fill(proxy.url);
      await docWhen(stand, (d) => d.proxy_url === proxy.url && d.hf_endpoint === "http://models.invalid", "the proxy saved");
      await page.getByTestId("proxy-test").click();
      await page.getByTestId("proxy-results").waitFor({ timeout: PLAYWRIGHT_MS });
      await expectEventually(row("models"), /proxy rejected the credentials[\s\S]*Check the username and password\./);
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await stand.close();
      await Promise.all([hub.close(), updates.close(), proxy.close()]);
    }
  });

  it("runs the bandwidth bench with progress and shows the profile and verdicts", async () => {
    const stand = await startStand({ env: { QBSIM_BENCH_MS: "1500" } });
    try {
      const { page, errors } = await openHost(stand);
      const run = page.getByTestId("bench-run");
      await waitFor(async () => (await run.innerText()) === "Detect hardware" || (await run.innerText()) === "Re-detect", "bench button");
      await run.click();
      await waitFor(async () => (await run.innerText()) === "Detecting…", "bench running");
      await page.getByTestId("bench-progress").waitFor({ timeout: PLAYWRIGHT_MS });
      await expectEventually(page.getByTestId("bench-progress"), /\(\d+\/\d+\)$/);
      assert.doesNotMatch(await page.getByTestId("bench-progress").innerText(), /dtype:/);
      await page.getByTestId("bench-profile").waitFor({ timeout: PLAYWRIGHT_MS });
      await expectEventually(page.getByTestId("bench-profile"), /· CPU \d+ GB\/s · PCIe \d+ GB\/s \(threshold [\d.]+×\)$/);
      await expectEventually(run, "Re-detect");
      // One chip per weight format of the profile, e.g. "fp8 → gpu (1.7×)".
      const chips = await expectEventually(
        () => page.getByTestId("bench-verdicts").locator("span").allInnerTexts(),
        (c) => c.length > 0,
        { message: "verdict chips" },
      );
      for (const c of chips.filter((x) => x.includes("→"))) assert.match(c, /^\w+ → \w+ \((?:\d+\.\d×|—)\)$/);
      await shot(card(page, "engine"), "settings-host-bench-en.png");
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it("shows a failing bench's message in red", async () => {
    const stand = await startStand({ env: { QUILLBERG_QB_BIN: "/nonexistent/qb" } });
    try {
      const { page } = await openHost(stand);
      await page.getByTestId("bench-run").click();
      await page.getByTestId("bench-error").waitFor({ timeout: PLAYWRIGHT_MS });
      await expectEventually(page.getByTestId("bench-error"), (t) => t.length > 0, { message: "the bench's message" });
      await expectEventually(
        () => page.getByTestId("bench-error").evaluate((el) => getComputedStyle(el).color),
        await page
          .evaluate(() => getComputedStyle(document.querySelector('[data-testid="shell-root"]')).getPropertyValue("--danger").trim())
          .then((hex) => {
            const n = parseInt(hex.slice(1), 16);
            return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
          }),
      );
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it("switches the models directory through the folder picker, saves at once and rescans", async () => {
    // Without the environment's override the saved directory is the one in force.
    const stand = await startStand({ env: { QUILLBERG_MODELS_DIR: null } });
    try {
      const other = join(stand.home, "other-models");
      const { spawnSync } = await import("node:child_process");
      const seeded = spawnSync(process.env.QB_SIM_BIN, ["sim", "seed-models", other], { encoding: "utf8" });
      assert.equal(seeded.status, 0, seeded.stderr);
      const { page, errors } = await openHost(stand);
      const dir = page.getByTestId("models-dir");
      await waitFor(async () => (await dir.inputValue()) !== "~/.quillberg/models", "the directory in force");
      const first = await dir.inputValue();
      await page.getByTestId("models-dir-browse").click();
      await pickFolder(page, other);
      await waitFor(async () => (await dir.inputValue()) === other, "the new directory shown");
      assert.notEqual(first, other);
      const doc = readDoc(stand);
      assert.equal(doc.models_dir, other, "saved before the back end was asked");
      await page.locator('nav [data-section="library"]').click();
      await page.locator('[data-testid="model-card"][data-model-id="Demo-Dense-0.5B-QBW"]').first().waitFor({ timeout: PLAYWRIGHT_MS });
      const scanned = await stand.command("scan_models");
      assert.ok(
        scanned.every((m) => m.path.startsWith(other)),
        "the back end scans the new directory",
      );
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it("restarts the running engine through the apply bar with the new settings", async () => {
    const stand = await startStand();
    try {
      await stand.startDaemon();
      const { page, errors } = await openHost(stand);
      await page.locator('nav [data-section="library"]').click();
      const row = page.locator('[data-testid="model-card"][data-model-id="Demo-Dense-0.5B-QBW"]');
      await row.getByRole("button", { name: "Start" }).click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid="model-card"][data-model-id="Demo-Dense-0.5B-QBW"]')?.getAttribute("data-status") === "running",
        null,
        { timeout: 60000 },
      );
      await page.locator('nav [data-section="settings"]').click();
      await page.getByTestId("concurrency-input").focus();
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      await expectEventually(page.getByTestId("apply-bar"), /restart the engine to take effect/);
      await expectEventually(page.getByTestId("apply-restart"), "Restart & apply");
      await shot(page, "settings-host-apply-en.png");
      await page.getByTestId("apply-restart").click();
      await page.getByTestId("apply-bar").waitFor({ state: "detached", timeout: 60000 });
      await page.locator('nav [data-section="library"]').click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid="model-card"][data-model-id="Demo-Dense-0.5B-QBW"]')?.getAttribute("data-status") === "running",
        null,
        { timeout: 60000 },
      );
      const st = await stand.command("engine_status");
      assert.equal(st.running, true);
      // The new engine was launched with the edited concurrency.
      await page.locator('nav [data-section="logs"]').click();
      await page.getByRole("tab", { name: /Server status/ }).click();
      await waitFor(
        async () => /max-running-requests = 6/.test(await page.getByTestId("server-log").innerText()),
        "the engine started with the new concurrency",
        20000,
      );
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await stand.close();
    }
  });
});
