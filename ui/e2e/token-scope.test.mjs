// The host's token reaches the host alone: a page opened with ?token= that then talks to
// another server on the loopback address must not hand it the token (cookies are not scoped
// by port). Runs against quillberg-http-host with a small page of its own.
import { createServer } from "node:http";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./lib.mjs";
import { homeEnv, hostSkip, makeHome, startHost } from "./engineStand.mjs";

const skip = hostSkip("the token test");
const TOKEN = "scope-" + Math.random().toString(36).slice(2);

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>token scope</title></head>
<body><script>
  const token = new URLSearchParams(location.search).get("token");
  window.call = async (name, withHeader) => {
    const r = await fetch("/api/cmd/" + name, {
      method: "POST",
      headers: withHeader ? { "X-Quillberg-Token": token, "Content-Type": "application/json" } : {},
      body: "{}",
    });
    return r.status;
  };
  window.openEvents = async () => {
    const ctl = new AbortController();
    const r = await fetch("/api/events", { headers: { "X-Quillberg-Token": token }, signal: ctl.signal });
    ctl.abort();
    return r.status;
  };
  window.reachOther = async (other) => {
    await fetch(other + "/fetch", { credentials: "include", mode: "no-cors" }).catch(() => {});
    await new Promise((ok) => {
      const img = new Image();
      img.onload = img.onerror = ok;
      img.src = other + "/img";
    });
  };
</script></body></html>`;

describe("the host's token stays with the host", { skip }, () => {
  let home;
  let host;
  let base;
  let other;
  let otherUrl;
  let browser;
  const seen = [];

  before(async () => {
    home = makeHome("qb-e2e-scope-");
    const dist = join(home, "dist");
    mkdirSync(dist);
    writeFileSync(join(dist, "index.html"), PAGE);
    other = createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers });
      res.writeHead(200, { "content-type": "text/plain" }).end("ok");
    });
    await new Promise((ok) => other.listen(0, "127.0.0.1", ok));
    otherUrl = `http://127.0.0.1:${other.address().port}`;

    host = await startHost({
      env: homeEnv(home, { QUILLBERG_DAEMON_URL: "http://127.0.0.1:9", QUILLBERG_QB_BIN: join(home, "no-qb") }),
      token: TOKEN,
      dist,
    });
    base = host.base;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await new Promise((ok) => (other ? other.close(ok) : ok()));
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("is sent in the header only and never reaches a second loopback server", async () => {
    const page = await browser.newPage();
    const response = await page.goto(`${base}?token=${TOKEN}`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["set-cookie"], undefined);
    assert.equal(await page.evaluate(() => document.cookie), "");

    await page.evaluate((o) => window.reachOther(o), otherUrl);
    await page.evaluate((o) => {
      location.href = o + "/navigate";
    }, otherUrl);
    await page.waitForURL(`${otherUrl}/navigate`);
    assert.ok(seen.length >= 3, `the second server saw ${seen.length} requests`);
    for (const r of seen) {
      const text = JSON.stringify(r);
      assert.equal(text.includes(TOKEN), false, `the token reached the second server: ${text}`);
    }

    await page.goto(`${base}?token=${TOKEN}`);
    assert.equal(await page.evaluate(() => window.call("system_info", true)), 200);
    // Without the header the page's own address (which holds the token) is no pass.
    assert.equal(await page.evaluate(() => window.call("system_info", false)), 401);
    assert.equal(await page.evaluate(() => window.openEvents()), 200);
    // Closed here, so nothing of it is still closing when the browser goes.
    await page.context().close();
  });
});
