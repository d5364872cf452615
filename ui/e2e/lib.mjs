// Shared pieces of the browser tests: a static server for dist/, Debian's Chromium, artefacts.
import { createServer } from "node:http";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const DIST_DIR = join(UI_DIR, "dist");
export const RESULTS_DIR = join(UI_DIR, "test-results");
export const CHROMIUM = process.env.QB_CHROMIUM ?? "/usr/bin/chromium";
/** A loopback port nothing listens on (bound once, then released), for the engine address. */
export async function deadPort() {
  const srv = createServer();
  await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
  const { port } = srv.address();
  await new Promise((ok) => srv.close(ok));
  return String(port);
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

/** Serves dist/ on 127.0.0.1 at a free port (mock mode: nothing sets __QB_SERVE__). */
export async function startStaticServer(root = DIST_DIR) {
  statSync(join(root, "index.html"));
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const rel = path === "/" ? "/index.html" : path;
    const file = normalize(join(root, rel));
    if (!file.startsWith(root + "/")) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end("not found");
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

/**
 * Debian's Chromium, never a downloaded browser. Playwright starts it with a fresh temporary
 * --user-data-dir; each test then takes its own context so storage never leaks between tests.
 */
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    newPage: async ({ viewport = { width: 1440, height: 900 }, userAgent } = {}) => {
      const context = await browser.newContext({ viewport, userAgent });
      const page = await context.newPage();
      // The browser may be closing already: a late context close is no failure.
      page.once("close", () => void context.close().catch(() => {}));
      return page;
    },
    close: () => browser.close(),
  };
}

export function artefactPath(name) {
  mkdirSync(RESULTS_DIR, { recursive: true });
  return join(RESULTS_DIR, name);
}

/** Browser storage values set before the page's own scripts run. */
export function presetStorage(page, values) {
  return page.addInitScript((vals) => {
    for (const [k, v] of Object.entries(vals)) localStorage.setItem(k, v);
  }, values);
}

/** Box of the one visible tooltip once it shows, in page pixels. */
export async function tooltipBox(page) {
  const tip = page.getByTestId("tooltip");
  await tip.waitFor({ state: "visible" });
  return { text: (await tip.innerText()).trim(), box: await tip.boundingBox() };
}

/** Whether the whole box lies inside the viewport and no ancestor of the tooltip can clip it. */
export async function shownWhole(page, box) {
  const vp = page.viewportSize();
  const inside = box.x >= 0 && box.y >= 0 && box.x + box.width <= vp.width && box.y + box.height <= vp.height;
  const unclipped = await page.getByTestId("tooltip").evaluate((el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX !== "visible" || s.overflowY !== "visible" || s.clipPath !== "none") return false;
    }
    return true;
  });
  return inside && unclipped;
}

/**
 * Answers the open in-page folder picker with `path`: types it into the path field, waits for its
 * listing and presses "Select this folder".
 */
export async function pickFolder(page, path) {
  const picker = page.getByTestId("folder-picker");
  await picker.waitFor();
  await picker.getByTestId("folder-edit").click();
  await picker.getByTestId("folder-path-input").fill(path);
  await picker.getByTestId("folder-path-input").press("Enter");
  await page.waitForFunction((want) => document.querySelector('[data-testid="folder-picker"]')?.getAttribute("data-path") === want, path);
  await picker.getByTestId("folder-select").click();
  await picker.waitFor({ state: "detached" });
}
