// The page for a screen reader and the keyboard, against quillberg-http-host with qb-sim's engine:
// axe-core over the main screens and dialogs in both languages and both themes, then the
// choices a keyboard user makes (a GPU, a Thinking gear, a chat model, the Models tabs) with
// the keyboard alone.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  attrOf,
  deadPort,
  EVENTUALLY_MS,
  expectEventually,
  launchBrowser,
  presetStorage,
  QUIET_MS,
  UI_DIR,
  shot,
  startStaticServer,
  textOf,
  showSection,
} from "./lib.mjs";
import { HOST_BIN, standSkip, startStand } from "./engineStand.mjs";

const AXE_SOURCE = readFileSync(join(UI_DIR, "node_modules", "axe-core", "axe.min.js"), "utf8");
/** The built stand-in management library beside the host, which gives the host one demo GPU. */
const FAKE_NVML_DIR = process.env.QB_FAKE_NVML_DIR ?? (HOST_BIN ? join(dirname(HOST_BIN), "fake-nvml") : "");
const HAS_GPU = existsSync(join(FAKE_NVML_DIR, "libnvidia-ml.so.1"));
/** The page's own settings save debounce: a closing page's last pick lands before the next page's look is set. */
const SAVE_DEBOUNCE_MS = 500;

/**
 * Findings accepted, each with its reason; any other serious or critical finding fails the test.
 * `accepts(node, look)` narrows a rule to the findings meant.
 */
const ACCEPTED = {
  "color-contrast": {
    reason:
      "the palette stays as it is: its muted text (--text-3) and its tone colours (accent, success, warning, danger chips and buttons) " +
      "sit between 3.3:1 and 4.5:1 on the raised surfaces. Text in the theme's faintest token (meant for disabled text) and anything " +
      "under 3:1 still fail.",
    accepts: (node, look) => node.ratio >= 3 && node.fg !== look.faintest,
  },
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/**
 * Sets `look` (lang, theme) in the settings document, keeping the rest. A page closed just before
 * may still write its own back, so the file is written again until it keeps this look for a
 * quiet period.
 */
async function setLook(file, look) {
  const read = () => JSON.parse(readFileSync(file, "utf8"));
  const write = () => writeFileSync(file, JSON.stringify({ ...read(), ...look }, null, 2));
  const holds = () => Object.entries(look).every(([k, v]) => read()[k] === v);
  write();
  const deadline = Date.now() + EVENTUALLY_MS;
  for (let held = Date.now(); Date.now() - held < QUIET_MS;) {
    if (Date.now() > deadline) throw new Error(`the settings document does not keep ${JSON.stringify(look)}`);
    await new Promise((ok) => setTimeout(ok, 100));
    if (!holds()) {
      write();
      held = Date.now();
    }
  }
}

async function openPage(url, storage = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, timings: { settingsSaveDebounceMs: SAVE_DEBOUNCE_MS } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await presetStorage(page, storage);
  await page.goto(url, { timeout: 60000 });
  await page.getByTestId("shell-root").waitFor();
  return { page, errors };
}

/** The serious and critical findings of axe over the page as it stands, outside the accepted rules. */
async function axeFindings(page, where) {
  const look = await page.evaluate(() => {
    // The faintest token as the page draws it, in the #rrggbb form axe reports.
    const probe = document.createElement("span");
    probe.style.color = "var(--text-4)";
    document.body.append(probe);
    const [r, g, b] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
    probe.remove();
    return { faintest: "#" + [r, g, b].map((x) => x.toString(16).padStart(2, "0")).join("") };
  });
  // The page's script policy refuses an added script tag; an evaluation from the test is no page script.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  // The screen's entrance animations end first: a half-faded text is no colour a user reads.
  await page.evaluate(() =>
    Promise.all(document.getAnimations().map((a) => (a.effect?.getTiming().iterations === Infinity ? null : a.finished.catch(() => null)))),
  );
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => {
        const data = n.any.find((c) => c.data?.contrastRatio !== undefined)?.data;
        return { target: n.target.join(" "), summary: n.failureSummary?.split("\n")[1]?.trim() ?? "", ratio: data?.contrastRatio, fg: data?.fgColor };
      }),
    }));
  });
  return found
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => ({ where, ...v, nodes: v.nodes.filter((n) => !ACCEPTED[v.id]?.accepts(n, look)).map((n) => `${n.target}: ${n.summary}`) }))
    .filter((v) => v.nodes.length > 0);
}

const keys = async (page, ...presses) => {
  for (const k of presses) await page.keyboard.press(k);
};
/** What has focus: its test id, else its role and name. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.closest("[data-testid]")?.getAttribute("data-testid") ?? el?.tagName ?? null;
  });
/** Tabs forward from where focus is until `testId` has it (at most `limit` presses). */
async function tabTo(page, testId, limit = 80) {
  for (let i = 0; i < limit; i++) {
    if ((await page.evaluate((id) => document.activeElement?.getAttribute("data-testid") === id, testId)) === true) return;
    await page.keyboard.press("Tab");
  }
  assert.fail(`${testId} never took focus by Tab (last: ${await focused(page)})`);
}
const accessibleName = (locator) =>
  locator.evaluate(
    (el) =>
      (el.getAttribute("aria-labelledby") ?? "")
        .split(" ")
        .map((id) => document.getElementById(id)?.textContent?.trim() ?? "")
        .join(" ")
        .trim() ||
      el.getAttribute("aria-label") ||
      el.textContent.trim(),
  );

describe("the page for a screen reader and the keyboard, against quillberg-http-host", { skip: standSkip }, () => {
  let stand;
  before(async () => {
    const env = HAS_GPU ? { LD_LIBRARY_PATH: FAKE_NVML_DIR + (process.env.LD_LIBRARY_PATH ? ":" + process.env.LD_LIBRARY_PATH : "") } : {};
    stand = await startStand({ env, prefix: "qb-e2e-a11y-", doc: { tourDoneVersion: "9.9.9" } });
    await stand.startEngine();
  });
  after(async () => {
    await stand?.close();
  });

  it("shows no serious or critical axe finding on the main screens and dialogs, in both languages and both themes", async () => {
    const findings = [];
    for (const lang of ["en", "zh"]) {
      for (const theme of ["dark", "light"]) {
        await setLook(stand.settingsPath, { lang, theme });
        const { page, errors } = await openPage(stand.pageUrl);
        await expectEventually(attrOf(page.locator("html"), "lang"), lang === "en" ? /^en/ : /^zh/);
        await expectEventually(() => page.evaluate(() => document.documentElement.classList.contains("light")), theme === "light");
        const at = (what) => `${what} (${lang}, ${theme})`;
        await page.locator('[data-testid="model-card"][data-status="running"]').first().waitFor();
        findings.push(...(await axeFindings(page, at("Models"))));

        await page.getByTestId("model-card").first().getByTestId("card-open").click();
        await page.getByTestId("detail-drawer").waitFor();
        findings.push(...(await axeFindings(page, at("model details"))));
        await page.keyboard.press("Escape");
        await page.getByTestId("detail-drawer").waitFor({ state: "detached" });

        for (const key of ["running", "apps", "logs", "settings"]) {
          await showSection(page, key);
          findings.push(...(await axeFindings(page, at(key))));
        }
        // An open list is a screen of its own for a reader.
        if (HAS_GPU) {
          await page.getByTestId("gpu-select-button").click();
          await page.waitForFunction(() => document.querySelector('[data-testid="gpu-select-list"]')?.style.visibility === "");
          findings.push(...(await axeFindings(page, at("the GPU list"))));
          await page.keyboard.press("Escape");
        }

        await showSection(page, "chat");
        await page.getByTestId("chat-gear-button").waitFor();
        findings.push(...(await axeFindings(page, at("chat"))));
        await page.getByTestId("chat-input").fill("Hello");
        await page.getByTestId("chat-send").click();
        await expectEventually(attrOf(page.getByTestId("reply-announcer"), "aria-live"), "polite");
        await expectEventually(textOf(page.getByTestId("reply-announcer")), (s) => s !== "");
        findings.push(...(await axeFindings(page, at("chat with a reply"))));
        await page.getByTestId("chat-clear").click();
        await page.getByRole("alertdialog").or(page.getByRole("dialog")).first().waitFor();
        findings.push(...(await axeFindings(page, at("the clear-conversation dialog"))));
        await page.keyboard.press("Escape");

        await shot(page, `a11y-chat-${lang}-${theme}.png`);
        assert.deepEqual(errors, []);
        await page.close();
      }
    }
    assert.deepEqual(findings, []);
  });

  it("switches the Models tabs with the keyboard alone: one Tab stop, the arrows, Home and End", async () => {
    await setLook(stand.settingsPath, { lang: "en", theme: "dark" });
    const { page, errors } = await openPage(stand.pageUrl);
    await page.locator('[data-testid="model-card"][data-status="running"]').first().waitFor();
    const selectedTab = () => page.evaluate(() => document.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute("data-tab"));
    const focusedTab = () =>
      page.evaluate(() => (document.activeElement?.getAttribute("role") === "tab" ? document.activeElement.getAttribute("data-tab") : null));
    // Tab from the search field lands on the selected tab.
    await page.getByRole("searchbox").focus();
    await keys(page, "Tab");
    assert.equal(await focusedTab(), "all");
    for (const [key, want] of [
      ["ArrowRight", "downloaded"],
      ["ArrowRight", "downloading"],
      ["ArrowRight", "all"],
      ["End", "downloading"],
      ["ArrowLeft", "downloaded"],
    ]) {
      await keys(page, key);
      assert.equal(await focusedTab(), want, `${key} focuses ${want}`);
      await expectEventually(selectedTab, want, { message: `${key} selects ${want}` });
    }
    await expectEventually(attrOf(page.getByRole("tabpanel"), "aria-labelledby"), "library-tab-downloaded");
    // The row is one Tab stop: the next Tab leaves it.
    await keys(page, "Tab");
    assert.equal(await focusedTab(), null);
    await keys(page, "Shift+Tab");
    assert.equal(await focusedTab(), "downloaded");
    await keys(page, "Home");
    await expectEventually(selectedTab, "all");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it(
    "chooses a GPU and a Thinking gear with the keyboard alone, and the composer shows its focus",
    { skip: HAS_GPU ? false : `no fake NVML library in ${FAKE_NVML_DIR || "(unset)"}` },
    async () => {
      await setLook(stand.settingsPath, { lang: "en", theme: "dark" });
      const { page, errors } = await openPage(stand.pageUrl);
      await page.locator('[data-testid="model-card"][data-status="running"]').first().waitFor();
      const gpu = page.getByTestId("gpu-select-button");
      const gpuList = page.getByTestId("gpu-select-list");

      // Settings from its sidebar entry, then Tab to the picker.
      await page.locator('nav [data-section="settings"]').focus();
      await keys(page, "Enter");
      await page.waitForFunction(() => document.querySelector('[data-testid="main"]')?.getAttribute("data-section") === "settings");
      await tabTo(page, "gpu-select-button", 150);
      assert.match(await accessibleName(gpu), /^GPU Engine default/);
      await keys(page, "ArrowDown");
      await gpuList.waitFor();
      await expectEventually(() => page.evaluate(() => document.activeElement?.getAttribute("role")), "listbox");
      const active = () =>
        page.evaluate(() => {
          const id = document.activeElement?.getAttribute("aria-activedescendant");
          return id ? document.getElementById(id)?.textContent : null;
        });
      await expectEventually(active, /Engine default/);
      await keys(page, "ArrowDown");
      await expectEventually(active, /RTX 4090/);
      // Escape closes without a pick and hands focus back to the button.
      await keys(page, "Escape");
      await gpuList.waitFor({ state: "detached" });
      assert.equal(await focused(page), "gpu-select-button");
      assert.match(await accessibleName(gpu), /^GPU Engine default/);
      // Space opens, End goes to the last row, Enter picks it.
      await keys(page, "Space");
      await gpuList.waitFor();
      await keys(page, "End", "Enter");
      await gpuList.waitFor({ state: "detached" });
      await expectEventually(() => accessibleName(gpu), /^GPU .*RTX 4090/);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "gpu-select-button");

      // The Thinking gear in the composer: Enter opens, a typed letter jumps, Enter picks.
      await page.locator('nav [data-section="chat"]').focus();
      await keys(page, "Enter");
      const gear = page.getByTestId("chat-gear-button");
      await gear.waitFor();
      await expectEventually(() => accessibleName(gear), "Thinking Low");
      await tabTo(page, "chat-input");
      // A keyboard focus on the text marks the composer.
      const ring = () => page.getByTestId("composer").evaluate((el) => getComputedStyle(el).borderTopColor);
      const accent = await page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.color = "var(--accent)";
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      });
      await expectEventually(ring, accent);
      await tabTo(page, "chat-gear-button");
      await keys(page, "Enter");
      await page.getByTestId("chat-gear-list").waitFor();
      await keys(page, "h");
      await expectEventually(active, /High/);
      await keys(page, "Enter");
      await page.getByTestId("chat-gear-list").waitFor({ state: "detached" });
      await expectEventually(() => accessibleName(gear), "Thinking High");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "chat-gear-button");
      // The next message asks the engine for the gear chosen.
      await tabTo(page, "chat-input");
      await page.keyboard.type("Hello");
      await keys(page, "Enter");
      await expectEventually(textOf(page.getByTestId("reply-announcer")), /^Reply finished: /);
      const { bodies } = await (await stand.engineFetch("/_sim/bodies")).json();
      assert.equal(JSON.parse(bodies.at(-1).body).chat_template_kwargs?.reasoning_effort, "high");
      assert.deepEqual(errors, []);
      await page.close();
    },
  );
});

describe("the chat model from the keyboard, in mock mode", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => {
    await server?.close();
  });

  it("chooses a chat model with the keyboard alone: its list opens on the running one, the arrows pass a model that cannot start", async () => {
    const { page, errors } = await openPage(server.url, { "qds-lang": "en", "qds-engine-port": await deadPort() });
    await page.locator('nav [data-section="chat"]').focus();
    await keys(page, "Enter");
    const button = page.getByTestId("chat-model-button");
    await button.waitFor();
    await tabTo(page, "chat-model-button");
    const before = await accessibleName(button);
    assert.match(before, /^Model \S/);
    await keys(page, "ArrowDown");
    const list = page.getByTestId("chat-model-list");
    await list.waitFor();
    const rows = await list.getByRole("option").evaluateAll((els) =>
      els.map((el) => ({
        id: el.id,
        label: el.querySelector('[class*="selLabel"]')?.textContent ?? "",
        selected: el.getAttribute("aria-selected") === "true",
        disabled: el.getAttribute("aria-disabled") === "true",
      })),
    );
    const activeId = () => page.evaluate(() => document.activeElement?.getAttribute("aria-activedescendant"));
    const at = rows.findIndex((r) => r.selected);
    assert.ok(at >= 0, "the running model is the chosen row");
    assert.equal(await activeId(), rows[at].id);
    // The next row that can be picked, past any that cannot.
    const next = rows.findIndex((r, i) => i > at && !r.disabled);
    assert.ok(next > at, `a model to switch to among ${JSON.stringify(rows)}`);
    await keys(page, "ArrowDown");
    assert.equal(await activeId(), rows[next].id);
    await keys(page, "Enter");
    await list.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "chat-model-button");
    // The pick starts that model: its card leaves "stopped".
    await page.locator('nav [data-section="library"]').focus();
    await keys(page, "Enter");
    const card = page
      .getByTestId("model-card")
      .filter({ has: page.getByTestId("card-open").getByText(rows[next].label, { exact: true }) })
      .first();
    await expectEventually(attrOf(card, "data-status"), (s) => s === "loading" || s === "running");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
