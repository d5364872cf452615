// The Console's model cards and gauges and the sidebar's hardware panel against
// quillberg-http-host with qb-sim's daemon and engine, on two GPUs of the fake NVIDIA library:
// no model, a load, the running model on the GPU the engine reports, the stopped model and a
// start from it; the grid layouts of many GPUs in the preview. Screenshots in both languages.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { launchBrowser, presetStorage, shot, startStaticServer } from "./lib.mjs";
import { chat, HOST_BIN, standSkip, startStand, waitFor } from "./engineStand.mjs";

// A converted model: no conversion offer stands between Start and the load.
const MODEL = "Demo-Dense-0.5B-QBW";
const GIB = 2 ** 30;
// qb-sim's engine reports this GPU unless told otherwise; it is the second of the two.
const ENGINE_GPU = "GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1";
const NVML_DIR = process.env.QB_FAKE_NVML_DIR ?? (HOST_BIN ? join(dirname(HOST_BIN), "fake-nvml") : "");
const nvmlSkip = existsSync(join(NVML_DIR, "libnvidia-ml.so.1")) ? false : `the fake NVIDIA library is not built in ${NVML_DIR || "(no host)"}`;

const SCENARIO = {
  driver: "580.88",
  cuda: 13000,
  devices: [
    {
      uuid: "GPU-0b1c2d3e-0000-4000-8000-000000000000",
      name: "NVIDIA GeForce RTX 4090",
      memory: { used: 2 * GIB, total: 24 * GIB },
      util: 12,
      temp: 45,
      power: 60000,
      cc: [8, 9],
    },
    { uuid: ENGINE_GPU, name: "NVIDIA GeForce RTX 3090", memory: { used: 9 * GIB, total: 24 * GIB }, util: 67, temp: 71, power: 320000, cc: [8, 6] },
  ],
};

const shoot = (page, name) => shot(page, name, { fullPage: true });

/** Waits until `testId`'s text matches `re`; answers the text. */
async function textMatching(page, testId, re, what, ms = 15000) {
  let last = "";
  try {
    await waitFor(async () => re.test((last = await page.getByTestId(testId).innerText())), what, ms);
  } catch (err) {
    throw new Error(`${err.message}; last text ${JSON.stringify(last)}`);
  }
  return last;
}

/** Waits until the element's computed opacity reaches 1 (a hover effect has shown). */
const shown = (page, testId) =>
  page.waitForFunction((id) => {
    const el = document.querySelector(`[data-testid="${id}"]`);
    return !!el && getComputedStyle(el).opacity === "1" && getComputedStyle(el).visibility === "visible";
  }, testId);

describe("Console and hardware panel against quillberg-http-host, qb-sim and two fake GPUs", { skip: standSkip || nvmlSkip }, () => {
  let stand;
  let browser;
  let scratch;
  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "qb-e2e-console-nvml-"));
    const scenario = join(scratch, "nvml.json");
    writeFileSync(scenario, JSON.stringify(SCENARIO));
    const ld = [NVML_DIR, process.env.LD_LIBRARY_PATH].filter(Boolean).join(":");
    // 20 s before qb-sim's time scale: a load takes about 4 s, long enough to see it.
    stand = await startStand({ model: MODEL, daemon: true, loadMs: 20000, env: { LD_LIBRARY_PATH: ld, FAKE_NVML_SCENARIO: scenario } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stand?.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  async function openConsole() {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(stand.pageUrl);
    await page.getByTestId("shell-root").waitFor();
    await page.locator('nav [data-section="running"]').click();
    await page.getByTestId("console-page").waitFor();
    return { page, errors };
  }

  /**
   * Checks the running card, and that the gauges, the hardware line and the panel follow the GPU
   * the engine names first in its statistics; answers that GPU's index.
   */
  async function checkRunning(page, t) {
    await page.getByTestId("model-running").waitFor({ timeout: 60000 });
    const card = page.getByTestId("model-running");
    assert.match(await page.getByTestId("model-meta").innerText(), /ctx \d/);
    assert.match(await card.getByRole("button", { name: t.chat }).getAttribute("class"), /primary/);
    let uuid;
    await waitFor(async () => (uuid = (await (await stand.engineFetch("/v1/stats")).json()).gpus?.[0]?.uuid), "the engine's GPU");
    const index = SCENARIO.devices.findIndex((d) => d.uuid === uuid);
    assert.ok(index >= 0, `the engine reports a GPU of the machine (${uuid})`);
    const gpu = SCENARIO.devices[index];
    await textMatching(page, "gauge-vram-unit", new RegExp(`^GPU ${index}$`), `the VRAM gauge on GPU ${index}`);
    assert.equal(await page.getByTestId("gauge-gpuUtil-unit").innerText(), `GPU ${index}`);
    assert.equal(await page.getByTestId("gauge-ram-unit").innerText(), "RAM");
    assert.match(await page.getByTestId("gauge-cpuUtil-unit").innerText(), /^\d+ CORES$/);
    assert.equal(await page.getByTestId("gauge-vram-sub").innerText(), `${(gpu.memory.used / GIB).toFixed(1)} / 24.0 GiB`);
    assert.equal(await page.getByTestId("gauge-gpuUtil-sub").innerText(), `${gpu.temp} °C · ${gpu.power / 1000} W`);
    assert.match(await page.getByTestId("hw-line").innerText(), new RegExp(`^#${index} · ${gpu.name} {2}· {2}\\S`));
    assert.equal(await page.getByTestId("hw-card").getAttribute("data-layout"), "list");
    for (const i of [0, 1]) {
      assert.equal(await page.getByTestId(`hw-gpu-${i}`).locator("[data-active]").getAttribute("data-active"), String(i === index));
    }
    assert.match(await page.getByTestId("hw-caption").innerText(), t.caption);
    return index;
  }

  it("leads from no model through a load to the running model on the engine's GPU, then to the stopped model", async () => {
    const { page, errors } = await openConsole();
    const none = page.getByTestId("model-none");
    await none.waitFor();
    assert.equal(await none.evaluate((el) => getComputedStyle(el).borderTopStyle), "dashed");
    assert.equal(await page.getByTestId("console-summary").innerText(), "Backend online · no model loaded");
    // The sidebar panel before any engine: one row per GPU, the short names, the caption.
    await textMatching(page, "hw-caption", /^2 GPUs · \d+ cores$/, "the panel's caption");
    assert.match(await page.getByTestId("hw-gpu-1").innerText(), /RTX 3090\s*#1\s*9\.0\/24 GiB/);
    await shoot(page, "console-host-none-en.png");

    await page.locator('nav [data-section="library"]').click();
    await page.locator(`[data-testid="model-card"][data-model-id="${MODEL}"]`).getByRole("button", { name: "Start" }).click();
    await page.locator('nav [data-section="running"]').click();
    await page.getByTestId("model-loading").waitFor();
    await textMatching(page, "console-summary", /^Loading · \d+%$/, "the loading summary");
    assert.match(await page.getByTestId("load-phase").innerText(), /^(Loading|Loading weights|Loading experts|Warming up)/);
    await shoot(page, "console-host-loading-en.png");

    const index = await checkRunning(page, { chat: "Chat", caption: /^2 GPUs · \d+ cores$/ });
    assert.match(await page.getByTestId("model-running").innerText(), /Running · /);
    for (const q of ["hello", "a table please"]) await chat(stand, q, MODEL);
    const ttft = await textMatching(page, "live-ttft", /(\d+ ms|\d+\.\ds)$/, "a measured TTFT");
    assert.doesNotMatch(ttft, /\b0 ms$/);
    await textMatching(page, "console-summary", /^\S.* · up .+ · \d+ requests total$/, "the running summary");

    // Hovering a gauge with the application's share puts it in the ring's centre.
    await page.getByTestId("gauge-vram").hover();
    await shown(page, "gauge-vram-detail");
    assert.match(await page.getByTestId("gauge-vram-detail").innerText(), /^Quillberg\s+\d+\.\d GiB · \d+%$/);
    // The engine's GPU row names the GPU and its load in its popover.
    await page.getByTestId(`hw-gpu-${index}`).hover();
    await shown(page, `hw-gpu-${index}-pop`);
    const gpu = SCENARIO.devices[index];
    const pop = await page.getByTestId(`hw-gpu-${index}-pop`).innerText();
    for (const want of [gpu.name, "Total VRAM", "Quillberg", "Utilization", `${gpu.util}% · ${gpu.temp} °C`])
      assert.ok(pop.includes(want), `${want} in ${pop}`);
    await shoot(page, "console-host-sidebar-en.png");
    await page.mouse.move(640, 10);
    await shoot(page, "console-host-running-en.png");

    await page.getByTestId("console-stop").click();
    const stopped = page.getByTestId("model-stopped");
    await stopped.waitFor({ timeout: 30000 });
    assert.match(await stopped.innerText(), /Stopped/);
    assert.match(await page.getByTestId("model-meta").innerText(), /ctx \d/);
    await stopped.getByRole("button", { name: "Start" }).waitFor();
    await textMatching(page, "console-summary", /^Backend online · no model loaded$/, "the idle summary");
    await shoot(page, "console-host-stopped-en.png");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("starts the last model again from its card, in Chinese", async () => {
    await stand.setLang("zh");
    const { page, errors } = await openConsole();
    const stopped = page.getByTestId("model-stopped");
    await stopped.waitFor();
    assert.match(await stopped.innerText(), /已停止/);
    await shoot(page, "console-host-stopped-zh.png");
    await page.getByTestId("console-start").click();
    await page.getByTestId("model-loading").waitFor();
    await textMatching(page, "console-summary", /^加载中 · \d+%$/, "the loading summary in Chinese");
    await shoot(page, "console-host-loading-zh.png");
    const index = await checkRunning(page, { chat: "对话", caption: /^2 张 GPU · \d+ 核$/ });
    assert.match(await page.getByTestId("model-running").innerText(), /运行中 · /);
    await page.getByTestId(`hw-gpu-${index}`).hover();
    await shown(page, `hw-gpu-${index}-pop`);
    await shoot(page, "console-host-sidebar-zh.png");
    await page.mouse.move(640, 10);
    await shoot(page, "console-host-running-zh.png");
    // Chat opens the Chat page.
    await page.getByTestId("console-chat").click();
    await page.waitForFunction(() => document.querySelector('nav [data-section="chat"]')?.getAttribute("aria-current") === "page");
    await page.locator('nav [data-section="running"]').click();
    await page.getByTestId("console-stop").click();
    await page.getByTestId("model-stopped").waitFor({ timeout: 30000 });
    assert.deepEqual(errors, []);
    // Closed first: a page that is gone saves no language over the next one.
    await page.close();
    await stand.setLang("en");
  });

  it("follows the GPU an engine started outside the page reports, not the first one", async () => {
    // qb serve without --gpu runs on qb-sim's own GPU, the machine's second; no GPU is chosen.
    await stand.startEngine();
    const { page, errors } = await openConsole();
    assert.equal(await checkRunning(page, { chat: "Chat", caption: /^2 GPUs · \d+ cores$/ }), 1);
    assert.match(await page.getByTestId("hw-line").innerText(), /^#1 · NVIDIA GeForce RTX 3090/);
    await page.getByTestId("hw-gpu-1").hover();
    await shown(page, "hw-gpu-1-pop");
    const pop = await page.getByTestId("hw-gpu-1-pop").innerText();
    for (const want of ["NVIDIA GeForce RTX 3090", "Total VRAM", "38%", "Quillberg", "Utilization", "67% · 71 °C"])
      assert.ok(pop.includes(want), `${want} in ${pop}`);
    await shoot(page, "console-host-two-gpus-en.png");
    assert.deepEqual(errors, []);
    await page.close();
    await stand.setLang("zh");
    const zh = await openConsole();
    await textMatching(zh.page, "gauge-vram-unit", /^GPU 1$/, "the VRAM gauge on GPU 1 in Chinese");
    await textMatching(zh.page, "hw-caption", /^2 张 GPU · \d+ 核$/, "the caption in Chinese");
    await zh.page.getByTestId("gauge-vram").hover();
    await shown(zh.page, "gauge-vram-detail");
    await shoot(zh.page, "console-host-two-gpus-zh.png");
    assert.deepEqual(zh.errors, []);
    await zh.page.close();
    await stand.setLang("en");
    await stand.stopEngine();
  });
});

describe("Hardware panel layouts of many GPUs in the preview", () => {
  let server;
  let browser;
  before(async () => {
    server = await startStaticServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  for (const [query, layout, lines, lang] of [
    ["?gpus=8", "grid2", 8, "en"],
    ["?gpus=16&mixed=1", "grid4", 16, "zh"],
  ]) {
    it(`lays ${query} out as ${layout}, with one popover listing every GPU (${lang})`, async () => {
      const page = await browser.newPage({ viewport: { width: 1024, height: 700 } });
      await presetStorage(page, { "qds-lang": lang });
      await page.goto(server.url + query);
      const card = page.getByTestId("hw-card");
      await card.waitFor();
      await page.waitForFunction(([want]) => document.querySelector('[data-testid="hw-card"]')?.getAttribute("data-layout") === want, [layout]);
      assert.equal(await page.getByTestId("hw-grid-cells").locator("[data-active]").count(), lines);
      await page.getByTestId("hw-grid").hover();
      await shown(page, "hw-grid-pop");
      const pop = await page.getByTestId("hw-grid-pop").innerText();
      assert.ok(pop.includes(lang === "en" ? "All GPUs" : "全部 GPU"), pop);
      assert.ok(pop.includes(`#${lines - 1}`), pop);
      // Names show only where the GPUs differ.
      assert.equal(pop.includes("RTX 3090"), query.includes("mixed=1"), pop);
      // The card leaves the theme button on screen.
      const theme = await page.getByTestId("theme-toggle").boundingBox();
      assert.ok(theme.y + theme.height <= 700, `theme button at ${JSON.stringify(theme)}`);
      await shoot(page, `console-sidebar-${layout}-${lang}.png`);
      await page.close();
    });
  }
});
