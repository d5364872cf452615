// Shared pieces of the browser tests: a static server for dist/, Debian's Chromium, waiting
// helpers, screenshots.
import { createServer } from "node:http";
import { AssertionError } from "node:assert";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { basename, dirname, extname, join, normalize, resolve } from "node:path";
import { afterEach } from "node:test";
import { fileURLToPath } from "node:url";
import { inspect, isDeepStrictEqual } from "node:util";
import { chromium } from "playwright-core";

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const DIST_DIR = join(UI_DIR, "dist");
export const RESULTS_DIR = join(UI_DIR, "test-results");
// Debian's headless build of the same Chromium starts and renders in about half the CPU of the
// full browser; the full one stands in where it is not installed.
const HEADLESS_SHELL = "/usr/lib/chromium/chromium-headless-shell";
export const CHROMIUM = process.env.QB_CHROMIUM ?? (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : "/usr/bin/chromium");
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
const openPages = new Set();

/** Playwright's own waits (navigation, an element to act on, waitFor, waitForFunction). */
export const PLAYWRIGHT_MS = 60_000;

/**
 * The page's timings in the browser tests: the debounces and one-off waits run several times
 * faster, so a test waits for a condition in a fraction of the product's period. The repeating
 * polls run no faster than once a second (the product's pace or quicker): each poll of every open
 * page costs the sanitized host and the renderers CPU that the suites running beside share, and
 * faster polls made the whole run slower, not quicker. What a test sees come and go (a toast, a
 * simulated restart, an animation) and the time limits keep the product's values, so a loaded
 * machine is never taken for a fault. A page on the fake clock keeps every product value (see
 * installStoppedClock): its tests step the clock by them.
 */
export const FAST_TIMINGS = Object.freeze({
  // Each poll skips a tick while its previous request is still running, so a period shorter
  // than the engine GET's time limit cannot overlap itself.
  healthPeriodMs: 1000,
  loadTickMs: 100,
  statsPeriodMs: 1000,
  requestLogPeriodMs: 1000,
  cachePeriodMs: 1000,
  hwPeriodMs: 1000,
  gpuRetryWaitMs: 200,
  updateFirstMs: 250,
  startRetryWaitMs: 100,
  legacyRefreshMs: 1000,
  usageSaveDebounceMs: 300,
  hwWaitStepMs: 50,
  popoverCloseMs: 50,
  mockHwTickMs: 1000,
  settingsSaveDebounceMs: 100,
  proxyRedetectMs: 100,
  mockLoadMs: 2000,
  mockLoadTickMs: 100,
  appInstallPollMs: 200,
  mockApplyMs: 200,
  streamRetryMs: 300,
});

/** Makes `page` start with `timings` (a partial set; the rest keep the product's values). */
export function useTimings(page, timings) {
  return page.addInitScript((t) => {
    window.__QB_TIMINGS__ = t;
  }, timings);
}

/** Makes `page` start with the product's own timings (for a test that steps or times them). */
export function useProductTimings(page) {
  return page.addInitScript(() => {
    delete window.__QB_TIMINGS__;
  });
}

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
      // The script engine without its helper threads: several suites' renderers share the
      // cores, and their background compiles and collections cost more in switching than they
      // save (7 % less CPU for the same suites, the same wall time or less).
      "--js-flags=--single-threaded",
    ],
  });
  const make = async ({ viewport, userAgent, timings }) => {
    const context = await browser.newContext({ viewport, userAgent });
    // A loaded machine is slow, never wrong: a page load or an element may take a minute.
    context.setDefaultTimeout(PLAYWRIGHT_MS);
    context.setDefaultNavigationTimeout(PLAYWRIGHT_MS);
    const page = await context.newPage();
    if (timings !== false) await useTimings(page, { ...FAST_TIMINGS, ...timings });
    return page;
  };
  // A context and its page (a renderer starting) take a second on a busy machine: a page handed
  // out has its successor, a fresh context with the same options, made while its test runs.
  const spares = new Map();
  const spare = (key, options) => {
    const ready = make(options);
    ready.catch(() => {}); // the browser may close first
    spares.set(key, ready);
  };
  return {
    /**
     * A page in its own context, on FAST_TIMINGS; `timings` overrides some keys (an object) or
     * keeps the product's values (false).
     */
    newPage: async ({ viewport = { width: 1440, height: 900 }, userAgent, timings = {} } = {}) => {
      const options = { viewport, userAgent, timings };
      const key = JSON.stringify(options);
      const ready = spares.get(key);
      spares.delete(key);
      const page = (ready && (await ready.catch(() => null))) || (await make(options));
      spare(key, options);
      const context = page.context();
      openPages.add(page);
      page.once("close", () => openPages.delete(page));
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

/** Screenshots cost seconds a run: taken only when asked for (QB_SCREENSHOTS=1). */
export const SCREENSHOTS = process.env.QB_SCREENSHOTS === "1";

/** Saves a screenshot of a page or a locator as test-results/<name>, in a run that asks for them. */
export async function shot(target, name, options = {}) {
  if (SCREENSHOTS) await target.screenshot({ ...options, path: artefactPath(name) });
}

// A failed test leaves its pages open (its close is never reached): in a screenshot run, each is
// saved as test-results/failed-<suite>-<test>-<n>.png before the suite goes on.
afterEach(async (t) => {
  if (!SCREENSHOTS || t.passed || openPages.size === 0) return;
  const suite = basename(process.argv[1] ?? "suite").replace(/\.test\.mjs$/, "");
  const test = String(t.name)
    .replace(/[^A-Za-z0-9]+/g, "-")
    .slice(0, 60);
  let n = 0;
  for (const page of [...openPages]) {
    n += 1;
    await page.screenshot({ path: artefactPath(`failed-${suite}-${test}-${n}.png`), timeout: 5000 }).catch(() => {});
  }
});

/** How long the page is watched to show that something does not happen (no duplicate, no second save). */
export const QUIET_MS = 1500;
/** How long a condition after an action may take to come true before the check fails. */
export const EVENTUALLY_MS = 30_000;
const POLL_MS = 50;
// One read of a locator inside a poll: short, so a missing element is "not yet", not a stall.
const READ_MS = 1000;

/** Reads of a locator that never stall a poll on a missing element. */
export const textOf = (locator) => async () => (await locator.innerText({ timeout: READ_MS })).trim();
export const attrOf = (locator, name) => () => locator.getAttribute(name, { timeout: READ_MS });
export const countOf = (locator) => () => locator.count();

const isLocator = (x) => x && typeof x.innerText === "function" && typeof x.locator === "function";
const reader = (subject) => (isLocator(subject) ? textOf(subject) : subject);
function holds(want, value) {
  if (typeof want === "function") return Boolean(want(value));
  if (want instanceof RegExp) return want.test(String(value));
  return isDeepStrictEqual(value, want);
}
const describeWant = (want) => (typeof want === "function" ? `to satisfy ${want.toString().slice(0, 120)}` : `to be ${inspect(want)}`);

/**
 * Waits until `subject` (a locator: its trimmed text; or a function, sync or async) gives a value
 * that matches `want` (a value: deep-equal; a RegExp; or a predicate) and answers that value. A
 * read that throws counts as not yet. Fails after `timeout` with the last value seen.
 */
export async function expectEventually(subject, want, { timeout = EVENTUALLY_MS, message } = {}) {
  const read = reader(subject);
  const end = Date.now() + timeout;
  let last;
  let lastError;
  for (;;) {
    try {
      last = await read();
      lastError = undefined;
      if (holds(want, last)) return last;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() >= end) break;
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  const seen = lastError ? `the last read failed: ${lastError.message}` : `last seen ${inspect(last)}`;
  throw new AssertionError({ message: `${message ?? "expected the value"} ${describeWant(want)} within ${timeout} ms; ${seen}` });
}

/**
 * Checks that `subject` keeps matching `want` for the whole of `during` (default QUIET_MS): the
 * bounded watch for something that must not happen, such as a second count or a late change.
 */
export async function expectSteady(subject, want, { during = QUIET_MS, message } = {}) {
  const read = reader(subject);
  const end = Date.now() + during;
  for (;;) {
    const value = await read();
    if (!holds(want, value)) {
      throw new AssertionError({ message: `${message ?? "expected the value"} ${describeWant(want)} throughout ${during} ms; saw ${inspect(value)}` });
    }
    if (Date.now() >= end) return value;
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
}

/**
 * Installs the page's fake clock stopped at its start (call before goto): page time then moves
 * only by clock.runFor, so a check of what a timer did after N seconds holds however slow the
 * machine is. (Playwright's installed clock otherwise runs on with real time.) The page keeps
 * the product's timings: its tests step the clock by them.
 */
export async function installStoppedClock(page) {
  await useProductTimings(page);
  // Installed, the clock runs on with real time until paused: the pause lies far enough ahead
  // of the start for a slow machine never to have passed it.
  const start = Date.UTC(2026, 0, 1);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60_000);
}

/** Browser storage values set before the page's own scripts run. */
/** Opens the sidebar's section `key` and waits until the main area shows it. */
export async function showSection(page, key) {
  await page.locator(`nav [data-section="${key}"]`).click();
  await page.waitForFunction((k) => document.querySelector('[data-testid="main"]')?.getAttribute("data-section") === k, key);
}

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

/**
 * Points the first-run wizard's reachability probe at loopback addresses (default: a port nothing
 * listens on), so no test ever makes the back end reach the public hub or its mirror.
 */
export async function pointHubSourcesAt(page, hub, mirror) {
  const dead = `http://127.0.0.1:${await deadPort()}`;
  await page.addInitScript(
    (src) => {
      window.__QB_HUB_SOURCES__ = src;
    },
    { hub: hub ?? dead, mirror: mirror ?? dead },
  );
}

/** Passes the first-run wizard with its defaults and ends the guided tour that follows it. */
export async function passFirstRun(page) {
  const wizard = page.getByTestId("onboarding");
  await wizard.waitFor();
  await wizard.getByTestId("onboarding-step-3").click();
  await wizard.getByTestId("onboarding-finish").click();
  await wizard.waitFor({ state: "detached" });
  await page.getByTestId("tour").waitFor({ state: "attached" });
  await page.keyboard.press("Escape");
  await page.getByTestId("tour-finish").waitFor();
  await page.keyboard.press("Enter");
  await page.getByTestId("tour").waitFor({ state: "detached" });
}
