// The page in mock mode in Chromium: shell, navigation, language, theme, zoom, screenshots.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  attrOf,
  countOf,
  deadPort,
  DIST_DIR,
  expectEventually,
  launchBrowser,
  presetStorage,
  shot,
  shownWhole,
  startStaticServer,
  tooltipBox,
} from "./lib.mjs";

const SECTIONS = [
  ["library", "Models", "模型库"],
  ["running", "Console", "控制台"],
  ["chat", "Chat", "对话"],
  ["apps", "Apps", "应用"],
  ["logs", "Logs", "日志"],
  ["settings", "Settings", "设置"],
];

let server;
let browser;
let enginePort;
before(async () => {
  enginePort = await deadPort();
  server = await startStaticServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(storage = {}, viewport) {
  const page = await browser.newPage(viewport ? { viewport } : {});
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The engine pollers run in mock mode too; the engine address is a dead port, so the browser
  // reports each refused connection. That is expected; any other error is not.
  page.on("console", (m) => m.type() === "error" && !m.text().includes("net::ERR_CONNECTION_REFUSED") && errors.push(m.text()));
  page.on("response", (r) => r.status() >= 400 && errors.push(`${r.status()} ${r.url()}`));
  await presetStorage(page, { "qds-engine-port": enginePort, ...storage });
  await page.goto(server.url);
  await page.getByTestId("shell-root").waitFor();
  return { page, errors };
}

describe("mock mode", () => {
  it("renders the shell, navigates every section and saves a screenshot of each", async () => {
    const { page, errors } = await openPage({ "qds-lang": "en" });
    await expectEventually(() => page.title(), "Quillberg Desktop");
    await expectEventually(page.getByTestId("titlebar"), /Quillberg Desktop/);
    await expectEventually(page.getByTestId("api-status"), `API :${enginePort}`);
    await expectEventually(countOf(page.locator("[data-qb-drag-region]")), (n) => n > 0, { message: "a drag region" });
    for (const [key, en] of SECTIONS) {
      await page.getByTestId("sidebar").getByRole("button", { name: en, exact: true }).click();
      await expectEventually(attrOf(page.getByTestId("main"), "data-section"), key);
      await expectEventually(countOf(page.locator(`[data-section="${key}"][aria-current="page"]`)), 1);
      await shot(page, `mock-${key}.png`);
    }
    // The demo library has five entries.
    await expectEventually(page.getByTestId("nav-badge"), "5");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("navigates every section by its Chinese name and saves a screenshot of each", async () => {
    const { page, errors } = await openPage({ "qds-lang": "zh" });
    for (const [key, , zh] of SECTIONS) {
      await page.getByTestId("sidebar").getByRole("button", { name: zh, exact: true }).click();
      await expectEventually(attrOf(page.getByTestId("main"), "data-section"), key);
      await page.evaluate(() => document.fonts.ready);
      await shot(page, `mock-${key}-zh.png`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("shows Chinese or English from qds-lang and switches labels at once", async () => {
    const { page } = await openPage({ "qds-lang": "zh" });
    for (const [, , zh] of SECTIONS) await page.getByRole("button", { name: zh, exact: true }).waitFor();
    await expectEventually(() => page.getAttribute("html", "lang"), "zh-CN");
    await shot(page, "mock-library-zh.png");
    await page.close();
    const en = await openPage({ "qds-lang": "en" });
    for (const [, name] of SECTIONS) await en.page.getByRole("button", { name, exact: true }).waitFor();
    await expectEventually(() => en.page.getAttribute("html", "lang"), "en");
    await en.page.close();
  });

  it("switches the theme, keeps it in qds-mode, and zooms from qds-ui-scale", async () => {
    const { page } = await openPage({ "qds-lang": "en", "qds-ui-scale": "1.25" });
    const root = page.getByTestId("shell-root");
    await expectEventually(attrOf(root, "class"), "thm dark");
    const darkBg = await root.evaluate((el) => getComputedStyle(el).backgroundColor);
    await page.getByTestId("theme-toggle").click();
    await expectEventually(attrOf(root, "class"), "thm light");
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid="shell-root"]')).backgroundColor === "rgb(245, 247, 250)");
    assert.notEqual(darkBg, "rgb(245, 247, 250)");
    await expectEventually(() => page.evaluate(() => localStorage.getItem("qds-mode")), "light");
    await expectEventually(() => page.evaluate(() => document.documentElement.style.zoom), "1.25");
    await shot(page, "mock-library-light-zoom125.png");
    await page.evaluate(() => localStorage.removeItem("qds-lang"));
    await page.reload();
    await page.getByTestId("shell-root").waitFor();
    await expectEventually(attrOf(page.getByTestId("shell-root"), "class"), "thm light");
    await page.close();
  });

  it("collapses the sidebar and loads only local assets", async () => {
    const { page } = await openPage({ "qds-lang": "en" });
    const outside = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.hostname !== "127.0.0.1") outside.push(r.url());
    });
    await page.reload();
    await page.getByRole("button", { name: "Collapse sidebar" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="sidebar"]').getBoundingClientRect().width === 56);
    await shot(page, "mock-sidebar-collapsed.png");
    await page.getByRole("button", { name: "Expand sidebar" }).click();
    assert.deepEqual(outside, []);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family);
    });
    assert.ok(
      fonts.some((f) => f.includes("IBM Plex Sans")),
      fonts.join(),
    );
    await page.close();
  });
});

describe("shell layout and tooltips", () => {
  it("fills the window exactly at every zoom", async () => {
    for (const scale of ["1.25", "0.7", "2"]) {
      const { page, errors } = await openPage({ "qds-lang": "en", "qds-ui-scale": scale });
      await expectEventually(() => page.evaluate(() => document.documentElement.style.zoom), scale);
      const root = await page.getByTestId("shell-root").boundingBox();
      assert.deepEqual([root.y, root.height], [0, 900], `root at zoom ${scale}`);
      const theme = await page.getByTestId("theme-toggle").boundingBox();
      assert.ok(theme.y + theme.height <= 900, `theme button on screen at zoom ${scale}`);
      await shot(page, `mock-zoom-${scale}.png`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it("shows the rail's names and the sidebar's own tooltip whole, in both languages", async () => {
    for (const [lang, collapse, expand, names] of [
      ["en", "Collapse sidebar", "Expand sidebar", SECTIONS.map((s) => s[1])],
      ["zh", "收起侧边栏", "展开侧边栏", SECTIONS.map((s) => s[2])],
    ]) {
      const { page } = await openPage({ "qds-lang": lang });
      await page.getByRole("button", { name: collapse }).hover();
      let tip = await tooltipBox(page);
      assert.equal(tip.text, collapse);
      assert.ok(await shownWhole(page, tip.box), `${collapse} tooltip whole: ${JSON.stringify(tip.box)}`);
      await page.getByRole("button", { name: collapse }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="sidebar"]').getBoundingClientRect().width === 56);
      for (const name of names) {
        await page.getByRole("button", { name, exact: true }).hover();
        await page.waitForFunction((n) => document.querySelector('[data-testid="tooltip"]')?.textContent === n, name);
        tip = await tooltipBox(page);
        assert.ok(await shownWhole(page, tip.box), `${name} tooltip whole`);
        assert.ok(tip.box.x >= 56, `${name} tooltip right of the rail`);
      }
      await shot(page, `mock-rail-tooltip-${lang}.png`);
      await page.getByRole("button", { name: expand }).hover();
      tip = await tooltipBox(page);
      assert.ok(await shownWhole(page, tip.box));
      await page.close();
    }
  });

  it("sets Chinese text outside buttons in the bundled Chinese face", async () => {
    const { page } = await openPage({ "qds-lang": "zh" });
    const family = await page.getByTestId("shell-root").evaluate((el) => getComputedStyle(el).fontFamily);
    assert.match(family, /Noto Sans SC Variable/);
    // Plain Chinese text in the main area, outside any button, takes the root's font.
    await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.textContent = "尚未安装引擎";
      document.querySelector('[data-testid="main"]').append(probe);
    });
    const loaded = () =>
      page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family);
      });
    await expectEventually(loaded, (families) => families.some((f) => f.includes("Noto Sans SC")), { message: "the loaded font faces" });
    await page.close();
  });

  it("ships a policy that lets the page reach only its host and the loopback engine", () => {
    const html = readFileSync(join(DIST_DIR, "index.html"), "utf8");
    const csp = (/http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)?.[1] ?? "").replaceAll("&#39;", "'");
    const connect = csp
      .split(";")
      .map((d) => d.trim())
      .find((d) => d.startsWith("connect-src"));
    assert.equal(connect, "connect-src 'self' http://127.0.0.1:* http://localhost:*");
    assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/favicon.svg"/);
  });
});

describe("fake desktop bridge", () => {
  it("sends tray labels in both languages and routes window operations to the host", async () => {
    const page = await browser.newPage();
    await page.addInitScript(() => {
      const calls = [];
      const handlers = {};
      window.__QB_SYSTEM_LANGS__ = [];
      window.__qbCalls = calls;
      window.__qbEmit = (ev, p) => (handlers[ev] ?? []).forEach((h) => h(p));
      let doc = JSON.stringify({ version: 2, lang: "en", theme: "dark" });
      window.__QB_IPC__ = {
        invoke(cmd, args) {
          calls.push({ cmd, args });
          if (cmd === "load_settings") return Promise.resolve(doc);
          if (cmd === "save_settings") {
            doc = args.json;
            return Promise.resolve(null);
          }
          if (cmd === "plugin:window|is_maximized") return Promise.resolve(false);
          if (cmd.startsWith("plugin:") || cmd === "set_tray_labels") return Promise.resolve(null);
          return Promise.reject(`Command ${cmd} not found`);
        },
        listen(ev, h) {
          (handlers[ev] ??= []).push(h);
          return () => {};
        },
        Channel: class {},
      };
    });
    await page.goto(server.url);
    await page.getByRole("button", { name: "Models", exact: true }).waitFor();
    const tray = () => page.evaluate(() => window.__qbCalls.filter((c) => c.cmd === "set_tray_labels").map((c) => c.args.labels.show));
    await page.waitForFunction(() => window.__qbCalls.some((c) => c.cmd === "set_tray_labels" && c.args.labels.show === "Show Quillberg"));
    // The close dot sits at the window's left edge: its tooltip moves inside the window.
    await page.getByRole("button", { name: "Close", exact: true }).hover();
    const closeTip = await tooltipBox(page);
    assert.equal(closeTip.text, "Close");
    assert.ok(await shownWhole(page, closeTip.box), JSON.stringify(closeTip.box));
    await shot(page, "desktop-close-tooltip.png");
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await page.getByRole("button", { name: "Minimize", exact: true }).click();
    await page.getByRole("button", { name: "Maximize", exact: true }).click();
    const ops = await page.evaluate(() => window.__qbCalls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:window|")));
    assert.deepEqual(
      ops.filter((c) => c !== "plugin:window|is_maximized"),
      ["plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize"],
    );
    const zoom = await page.evaluate(() => window.__qbCalls.find((c) => c.cmd === "plugin:webview|set_webview_zoom")?.args);
    assert.deepEqual(zoom, { value: 1 });
    assert.ok((await tray()).includes("Show Quillberg"));
    await page.close();
  });
});
