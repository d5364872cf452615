// The Logs page's request detail and jump button, the driver banner, and the engine side of the
// Models page: against quillberg-http-host (qb-sim's engine, the fake NVIDIA library, a slow hub
// of this file's own) and, for the page-only parts, in mock mode.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { deadPort, expectEventually, launchBrowser, presetStorage, shot, startStaticServer, tooltipBox } from "./lib.mjs";
import { hostSkip, standSkip, startStand, waitFor } from "./engineStand.mjs";
import { startHost } from "./hostStand.mjs";
import { fakeGpu, fakeGpuEnv, fakeGpuSkip, GOOD_GPU } from "./fakeGpu.mjs";

const shoot = (page, name) => shot(page, name);
const card = (page, id) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`).first();
const cardStatus = (page, id, status, timeout = 20000) =>
  page.waitForFunction(
    ([i, s]) => document.querySelector(`[data-testid="model-card"][data-model-id="${i}"]`)?.getAttribute("data-status") === s,
    [id, status],
    { timeout },
  );

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("Logs page details against quillberg-http-host and qb-sim", { skip: standSkip }, () => {
  const MODEL = "Demo-Dense-0.5B";
  let stand;
  before(async () => {
    stand = await startStand({ model: MODEL });
    await stand.startEngine();
    const post = (body) =>
      stand.engineFetch("/v1/chat/completions", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    assert.equal((await post({ model: MODEL, messages: [{ role: "user", content: "hi" }], max_tokens: 8, stream: false })).status, 200);
    assert.equal((await post({ model: MODEL, messages: "not a list" })).status, 400);
  });
  after(async () => stand?.close());

  async function openLogs() {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.goto(stand.pageUrl);
    await page.locator('nav [data-section="logs"]').click();
    await page.getByTestId("logs-page").waitFor();
    // Every request the engine holds is listed before a row is clicked: a batch that lands
    // during the click would move the row away from under the pointer.
    const { next_cursor: total } = await (await stand.sim("/_sim/requests", { add: 0 })).json();
    assert.ok(total >= 2, `the engine holds the two requests (${total})`);
    await waitFor(async () => (await page.getByTestId("api-row").count()) === total, `all ${total} requests`, 15000);
    return page;
  }
  const row = (page, status) =>
    page
      .getByTestId("api-row")
      .filter({ has: page.locator("[data-tone]", { hasText: status }) })
      .first();

  it("shows a request's detail with dashes for the unknown, the error in its box, and copies it as label: value lines", async () => {
    const page = await openLogs();
    await row(page, "400").click();
    const dialog = page.getByRole("dialog", { name: "Request detail" });
    await dialog.waitFor();
    const table = dialog.getByTestId("request-detail");
    assert.match(await table.innerText(), /Endpoint\s+POST \/v1\/chat\/completions[\s\S]*Tokens\s+—/);
    assert.equal((await dialog.getByTestId("detail-error").innerText()).trim(), "messages must be an array");
    await dialog.getByTestId("detail-copy").click();
    await page.getByText("Copied to clipboard").waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const lines = copied.split("\n");
    assert.equal(lines.length, 8);
    assert.match(lines[0], /^Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.deepEqual(lines.slice(1, 3), ["Endpoint: POST /v1/chat/completions", "Status: 400"]);
    assert.equal(lines[7], "Error: messages must be an array");
    await shoot(page, "logs-detail-error-en.png");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });

    await row(page, "200").click();
    await dialog.waitFor();
    await expectEventually(table, (text) => /Tokens\s+↑\d+ {2}↓\d+/.test(text) && /Stream\s+No/.test(text), {
      message: "the request's tokens and stream rows",
    });
    assert.equal(await dialog.getByTestId("detail-error").count(), 0);
    await shoot(page, "logs-detail-en.png");
    await page.close();
  });

  it("offers Jump to bottom once the request log scrolls, and hides it at the end", async () => {
    const page = await openLogs();
    const before = await page.getByTestId("api-row").count();
    assert.ok((await stand.sim("/_sim/requests", { add: 120 })).ok);
    await waitFor(async () => (await page.getByTestId("api-row").count()) === before + 120, "the added requests", 15000);
    const jump = page.getByTestId("jump-bottom");
    await jump.waitFor();
    await jump.click();
    await jump.waitFor({ state: "hidden" });
    await expectEventually(() => page.getByTestId("logs-box").evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 80), true, {
      message: "the log at its end",
    });
    // The server tab is the dark console panel, tailing.
    await page.getByRole("tab", { name: /Server status/ }).click();
    const head = page.getByTestId("server-log").locator("div").first();
    await expectEventually(head, /engine · stdout\s*tailing/);
    await page.close();
  });

  it("shows the detail in Chinese", async () => {
    await stand.setLang("zh");
    const page = await openLogs();
    await row(page, "400").click();
    const dialog = page.getByRole("dialog");
    await dialog.getByTestId("detail-error").waitFor();
    assert.match(await dialog.getByTestId("request-detail").innerText(), /—/);
    await shoot(page, "logs-detail-error-zh.png");
    await page.close();
    await stand.setLang("en");
  });
});

describe("the driver banner against quillberg-http-host and the fake NVIDIA library", { skip: hostSkip("the driver banner test") }, () => {
  let dir;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), "qb-e2e-gpu-"));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  async function withHost(scenario, lang, check) {
    const env = scenario ? fakeGpuEnv(scenario, dir) : {};
    const host = await startHost({ env, settings: { version: 2, lang, onboardingDone: true, tourDoneVersion: "0.2.0-beta.18" } });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    try {
      await page.goto(host.url);
      await page.getByTestId("library-page").waitFor();
      await check(page);
    } finally {
      await page.close();
      await host.stop();
    }
  }
  const driverRow = (page) => page.getByTestId("banner-strip").getByRole("alert").first();

  for (const lang of ["en", "zh"]) {
    it(`warns that there is no NVIDIA GPU when the host finds none (${lang})`, async () => {
      await withHost(null, lang, async (page) => {
        await driverRow(page).waitFor();
        const want = lang === "en" ? /^No NVIDIA GPU or driver detected\. Quillberg needs an NVIDIA GPU/ : /NVIDIA/;
        assert.match((await driverRow(page).innerText()).trim(), want);
        assert.equal(await driverRow(page).getByRole("button").count(), 0, "the driver row has no dismiss");
        await shoot(page, `banner-no-gpu-${lang}.png`);
      });
    });
  }

  it("names a driver below CUDA 13 and a GPU below compute 8, and shows nothing for a good one", { skip: fakeGpuSkip }, async () => {
    await withHost({ driver: "550.54.14", cuda: 12040, devices: [fakeGpu("NVIDIA GeForce RTX 4090", [8, 9])] }, "en", async (page) => {
      await page.getByText("Graphics driver too old (550.54.14). Quillberg needs CUDA 13 — update to 580 or newer").waitFor();
      await shoot(page, "banner-driver-old-en.png");
    });
    await withHost({ driver: "580.65.06", cuda: 13000, devices: [fakeGpu("NVIDIA GeForce RTX 2080 Ti", [7, 5])] }, "zh", async (page) => {
      await page
        .getByTestId("banner-strip")
        .getByText(/RTX 2080 Ti/)
        .waitFor();
      await shoot(page, "banner-arch-old-zh.png");
    });
    await withHost(GOOD_GPU, "en", async (page) => {
      // Once the snapshot is in (the recommendations name its VRAM), no driver row is shown.
      await page
        .getByText(/24 GiB VRAM/)
        .first()
        .waitFor();
      assert.equal(await page.getByText(/NVIDIA GPU|Graphics driver|is not supported/).count(), 0);
    });
  });
});

// A hub that sends one file slowly until told to hurry, so a download outlives a page reload.
async function startSlowHub(files, slowPath) {
  const commit = "c0ffee".padEnd(40, "0");
  const oid = (b) => createHash("sha256").update(b).digest("hex");
  let hurry = false;
  const open = new Set();
  const server = createServer((req, res) => {
    open.add(res);
    res.once("close", () => open.delete(res));
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const json = (body) => res.writeHead(200, { "content-type": "application/json", connection: "close" }).end(JSON.stringify(body));
    if (req.method === "GET" && /^\/api\/models\/[^/]+\/[^/]+\/revision\//.test(path)) {
      return json({ sha: commit, siblings: Object.keys(files).map((rfilename) => ({ rfilename })) });
    }
    if (req.method === "POST" && /^\/api\/models\/[^/]+\/[^/]+\/paths-info\//.test(path)) {
      req.resume();
      return req.once("end", () => json(Object.entries(files).map(([p, b]) => ({ path: p, size: b.length, lfs: { oid: oid(b), size: b.length } }))));
    }
    const m = /^\/[^/]+\/[^/]+\/resolve\/[^/]+\/(.+)$/.exec(path);
    const body = m && files[m[1]];
    if (req.method !== "GET" || !body) return res.writeHead(404, { connection: "close" }).end("{}");
    const from = Number(/^bytes=(\d+)-/.exec(req.headers.range ?? "")?.[1] ?? 0);
    const head = { "content-type": "application/octet-stream", "content-length": String(body.length - from), connection: "close" };
    if (from > 0) head["content-range"] = `bytes ${from}-${body.length - 1}/${body.length}`;
    res.writeHead(from > 0 ? 206 : 200, head);
    if (m[1] !== slowPath) return res.end(body.subarray(from));
    let at = from;
    const tick = () => {
      if (res.destroyed) return;
      if (hurry) return res.end(body.subarray(at));
      res.write(body.subarray(at, at + 4096));
      at += 4096;
      setTimeout(tick, 100);
    };
    tick();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    hurry: () => (hurry = true),
    close: () => {
      for (const res of open) res.destroy();
      return new Promise((ok) => server.close(ok));
    },
  };
}

describe("a download running across a page reload, against quillberg-http-host", { skip: hostSkip("the download pick-up test") }, () => {
  let dir;
  let hub;
  let host;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "qb-e2e-pickup-"));
    hub = await startSlowHub(
      {
        "quillberg_weight.json": Buffer.from("{}"),
        "config.json": Buffer.from(JSON.stringify({ model_type: "llama", max_position_embeddings: 4096 })),
        "weights.bin": Buffer.alloc(4 * 2 ** 20, 7),
      },
      "weights.bin",
    );
    const models = join(dir, "models");
    mkdirSync(models, { recursive: true });
    writeFileSync(
      join(models, "models.json"),
      JSON.stringify({ models: [{ id: "Slow-1B", name: "Slow-1B", format: "qbw", size_gb: 0.0039, download: { repo: "org/slow" } }] }),
    );
    host = await startHost({
      env: { QUILLBERG_MODELS_DIR: models, QUILLBERG_NO_KERNEL_WARMUP: "1", ...fakeGpuEnv(GOOD_GPU, dir) },
      settings: { version: 2, lang: "en", onboardingDone: true, tourDoneVersion: "0.2.0-beta.18", hf_endpoint: hub.url },
    });
  });
  after(async () => {
    await host?.stop();
    await hub?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("picks the running download back up after a reload and sees it finish", async () => {
    const page = await browser.newPage();
    await presetStorage(page, { "qds-engine-port": await deadPort() });
    await page.goto(host.url);
    await card(page, "Slow-1B").waitFor();
    await card(page, "Slow-1B").getByRole("button", { name: "Download" }).click();
    // A confirmation may come first, depending on how the machine's fit is judged.
    await page.waitForFunction(() => {
      const c = document.querySelector('[data-testid="model-card"][data-model-id="Slow-1B"]');
      return c?.getAttribute("data-status") === "downloading" || document.querySelector('[data-testid="confirm-body"]');
    });
    if ((await page.getByTestId("confirm-body").count()) > 0)
      await page
        .getByRole("dialog")
        .getByRole("button", { name: /^Download/ })
        .click();
    await cardStatus(page, "Slow-1B", "downloading");
    await page.waitForFunction(() =>
      /Downloading · [1-9]/.test(document.querySelector('[data-model-id="Slow-1B"] [data-testid="row-status"]')?.textContent ?? ""),
    );

    await page.reload();
    await card(page, "Slow-1B").waitFor();
    await cardStatus(page, "Slow-1B", "downloading");
    assert.equal(await page.getByTestId("download-error").count(), 0);
    await shoot(page, "models-download-picked-up-en.png");
    hub.hurry();
    await cardStatus(page, "Slow-1B", "stopped", 30000);
    assert.equal(await page.getByTestId("download-error").count(), 0);
    await page.close();
  });
});

describe("Models page details in mock mode", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => server?.close());

  async function open({ viewport = { width: 1280, height: 800 }, init } = {}) {
    const page = await browser.newPage({ viewport });
    if (init) await page.addInitScript(init);
    await presetStorage(page, { "qds-lang": "en", "qds-engine-port": await deadPort() });
    await page.goto(server.url);
    await page.getByTestId("library-page").waitFor();
    return page;
  }

  it("keeps each recommendation's meta line whole at 1280×800", async () => {
    const page = await open();
    const metas = page.getByTestId("rec-meta");
    await metas.first().waitFor();
    const shown = await metas.evaluateAll((els) => els.map((e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth })));
    assert.equal(shown.length, 3);
    for (const m of shown) {
      assert.match(m.text, /ctx [\d,]+$/);
      assert.equal(m.cut, false, m.text);
    }
    await page.close();
  });

  it("shows a card's status hint to the chip's left", async () => {
    const page = await open();
    const pill = card(page, "gemma4").getByTestId("status-pill");
    // The card's tooltips mount on the first pointer visit: move again until the hint opens.
    let dx = 4;
    await waitFor(async () => {
      await pill.hover({ position: { x: (dx = 9 - dx), y: 6 } });
      return (await page.getByTestId("tooltip").count()) > 0;
    }, "the status hint");
    const { box } = await tooltipBox(page);
    const chip = await pill.boundingBox();
    assert.ok(box.x + box.width <= chip.x + 1, `tooltip ${JSON.stringify(box)} left of chip ${JSON.stringify(chip)}`);
    await page.close();
  });

  it("animates a stack's cards, not only its height, when it opens and closes", async () => {
    // Every animation the page starts is noted with its element and keyframes.
    const page = await open({
      init: () => {
        window.__anims = [];
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (frames, timing) {
          window.__anims.push({ item: this.dataset?.deckItem ?? null, frames: JSON.stringify(frames) });
          return animate.call(this, frames, timing);
        };
      },
    });
    const stack = page.locator('[data-stack="qwen3.6-35b-a3b"]');
    for (const expanded of ["true", "false"]) {
      await page.evaluate(() => (window.__anims = []));
      await stack.getByTestId("stack-rail").click();
      await page.waitForFunction((want) => document.querySelector('[data-stack="qwen3.6-35b-a3b"]')?.getAttribute("data-expanded") === want, expanded);
      const anims = await page.evaluate(() => window.__anims);
      const moved = anims.filter((a) => a.item && /translate\(/.test(a.frames)).map((a) => a.item);
      assert.ok(moved.length >= 2, `cards animated on ${expanded === "true" ? "open" : "close"}: ${JSON.stringify(anims)}`);
      assert.ok(
        anims.some((a) => /height/.test(a.frames)),
        "the deck's height animates too",
      );
    }
    await page.close();
  });

  it("dims the model drawer under the delete dialog as it dims the page", async () => {
    const page = await open();
    await card(page, "gemma4").click();
    const drawer = page.getByTestId("detail-drawer");
    await drawer.waitFor();
    const soft = () => page.getByTestId("drawer-backdrop").evaluate((el) => getComputedStyle(el).opacity);
    assert.equal(await soft(), "1");
    await drawer.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByTestId("delete-dialog").waitFor();
    // The drawer's own backdrop steps back, so one dim lies evenly over the drawer and the page.
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid="drawer-backdrop"]')).opacity === "0");
    const covered = await page.evaluate(() => {
      const r = document.querySelector('[data-testid="detail-drawer"]').getBoundingClientRect();
      return document.elementFromPoint(r.left + 20, r.bottom - 20)?.closest('[data-testid="dialog-backdrop"]') !== null;
    });
    assert.ok(covered, "the dialog's backdrop lies over the drawer");
    await shoot(page, "models-delete-over-drawer-en.png");
    await page.getByTestId("delete-dialog").getByRole("button", { name: "Cancel" }).click();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid="drawer-backdrop"]')).opacity === "1");
    await page.close();
  });

  it("draws the model logo in the savings popover rows", async () => {
    const page = await open();
    await page.getByTestId("savings-chip").click();
    const rows = page.getByTestId("savings-row");
    await rows.first().waitFor();
    const families = await rows.evaluateAll((els) => els.map((e) => e.querySelector("[data-family]")?.getAttribute("data-family") ?? null));
    assert.ok(families.includes("qwen"), JSON.stringify(families));
    const size = await rows.first().locator("td").first().locator("span").first().boundingBox();
    assert.equal(Math.round(size.width), 24);
    await page.close();
  });
});
