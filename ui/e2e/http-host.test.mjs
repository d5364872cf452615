// The page against the real back end's headless host (quillberg-http-host), in http mode.
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { deadPort, expectEventually, launchBrowser, passFirstRun, pointHubSourcesAt, presetStorage, shot } from "./lib.mjs";
import { homeEnv, hostSkip, startHost, waitFor } from "./engineStand.mjs";

const skip = hostSkip("the http-host browser test");
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);
const SECRET_KEYS = ["hf_token", "proxy_password", "daemon_token"];

describe("http mode against quillberg-http-host", { skip }, () => {
  let home;
  let host;
  let base;
  let browser;
  const settingsFile = () => join(home, "config", "quillberg", "desktop.json");

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "qb-e2e-home-"));
    host = await startHost({ env: homeEnv(home), token: TOKEN });
    base = host.base;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("loads its settings through the back end and keeps a change across a reload", async () => {
    const page = await browser.newPage();
    await presetStorage(page, { "qds-engine-port": await deadPort() });
    await pointHubSourcesAt(page);
    const failed = [];
    // Commands answer through their own rejections (this host has no engine daemon, so the engine
    // bridge's calls are refused); what must not fail is the page's own files.
    const command = (r) => new URL(r.url()).pathname.startsWith("/api/cmd/");
    page.on("response", (r) => r.status() >= 400 && !command(r) && failed.push(`${r.status()} ${r.url()}`));
    await page.goto(`${base}?token=${TOKEN}`);
    await page.getByTestId("shell-root").waitFor();
    await expectEventually(() => page.evaluate(() => Boolean(window.__QB_SERVE__)), true);

    // No document yet: the page writes a complete one at once.
    await waitFor(() => existsSync(settingsFile()), "desktop.json written");
    let doc = JSON.parse(readFileSync(settingsFile(), "utf8"));
    assert.equal(doc.version, 2);
    assert.equal(doc.theme, "dark");
    // The first run shows the wizard; it and the tour after it are passed here.
    await waitFor(() => JSON.parse(readFileSync(settingsFile(), "utf8")).setupWizardPending === true, "the open wizard saved");
    await passFirstRun(page);

    await page.getByTestId("theme-toggle").click();
    await waitFor(() => JSON.parse(readFileSync(settingsFile(), "utf8")).theme === "light", "theme saved");
    doc = JSON.parse(readFileSync(settingsFile(), "utf8"));
    for (const k of SECRET_KEYS) assert.equal(k in doc, false, `${k} must not be in desktop.json`);
    // Every asset of the load is there, the icon included.
    assert.deepEqual(failed, []);
    // http mode keeps the theme in the document, not in browser storage.
    assert.equal(await page.evaluate(() => localStorage.getItem("qds-mode")), null);

    await page.reload();
    await page.waitForFunction(() => document.querySelector('[data-testid="shell-root"]')?.className === "thm light");
    await shot(page, "http-host-light.png");
    await page.close();
  });

  it("works without the cookie: the token stays in memory and its header, and reaches no other server", async () => {
    // Another loopback server (an engine, any local web server) records what it is sent.
    const seen = [];
    const other = createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers });
      res.writeHead(200, { "access-control-allow-origin": "*" }).end("ok");
    });
    await new Promise((ok) => other.listen(0, "127.0.0.1", ok));
    const otherUrl = `http://127.0.0.1:${other.address().port}/probe`;
    try {
      const page = await browser.newPage();
      await presetStorage(page, { "qds-engine-port": await deadPort(), "qds-lang": "zh" });
      await pointHubSourcesAt(page);
      const apiHeaders = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname.startsWith("/api/")) apiHeaders.push(r.headers());
      });
      await page.goto(`${base}?token=${TOKEN}`);
      await page.getByTestId("shell-root").waitFor();
      await page.evaluate(() => document.fonts.ready);
      // Out of the address bar at once: not in history, a copied link or a Referer.
      assert.equal(new URL(page.url()).search, "");
      assert.equal(await page.evaluate(() => location.href.includes("token")), false);

      // From here on no cookie can carry the token: commands must go by the header alone.
      await page.context().clearCookies();
      const before = JSON.parse(readFileSync(settingsFile(), "utf8")).theme;
      await page.getByTestId("theme-toggle").click();
      const want = before === "dark" ? "light" : "dark";
      await waitFor(() => JSON.parse(readFileSync(settingsFile(), "utf8")).theme === want, "theme saved without the cookie");
      assert.ok(apiHeaders.length > 0);
      for (const h of apiHeaders) assert.equal(h["x-quillberg-token"], TOKEN);
      await shot(page, "http-host-no-cookie-zh.png");

      // The stream path reads the same header the page's client sends (no cookie, no address).
      const stream = await page.evaluate(async (token) => {
        const r = await fetch("/api/events", { headers: { "X-Quillberg-Token": token } });
        const status = r.status;
        await r.body?.cancel();
        return status;
      }, TOKEN);
      assert.equal(stream, 200);

      await page.evaluate((u) => fetch(u).then((r) => r.text()), otherUrl);
      await page.evaluate((u) => fetch(u, { mode: "no-cors", credentials: "include" }), otherUrl);
      await waitFor(() => seen.length >= 2, "the other server reached");
      for (const r of seen) {
        assert.equal(JSON.stringify(r).includes(TOKEN), false, `token sent to another server: ${JSON.stringify(r)}`);
      }
      await page.close();
    } finally {
      await new Promise((ok) => other.close(ok));
    }
  });
});
