// A daemon that dies in the middle of a streamed reply, against quillberg-http-host and the daemon
// it launched itself (qb-sim): the model's row stops, a banner says the daemon stopped answering,
// the cut-off reply keeps its text and is marked interrupted, the title bar's chip drops the
// daemon's port, and the next Start launches the daemon again and runs. Both languages.
import { readdirSync, readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { attrOf, countOf, expectEventually, launchBrowser, shot, textOf } from "./lib.mjs";
import { standSkipFor, startStand, waitFor } from "./engineStand.mjs";

// A converted model: no conversion offer stands between Start and the load.
const MODEL = "Demo-Dense-0.5B-QBW";
// Long and slow enough that the daemon dies well before the reply could end by itself.
const WORDS = Array.from({ length: 600 }, (_, i) => `word${i} `);
const TOKEN_DELAY_MS = 60;

const TEXTS = {
  en: {
    banner: "The engine daemon stopped answering, so the engine is stopped. Start a model to launch the daemon again.",
    chipDown: "daemon unreachable",
    interrupted: "Interrupted",
    idle: "Downloaded",
    running: "Running",
  },
  zh: {
    banner: "引擎 daemon 已停止响应，引擎随之停止。启动模型即可重新启动 daemon。",
    chipDown: "daemon 无响应",
    interrupted: "已中断",
    idle: "已下载",
    running: "运行中",
  },
};

/** The pid of the `qb daemon` listening on `port`, the one the host launched (null when none). */
function daemonPid(port) {
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    let argv;
    try {
      argv = readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0");
    } catch {
      continue; // gone meanwhile
    }
    const i = argv.indexOf("--port");
    if (/(^|\/)qb$/.test(argv[0]) && argv[1] === "daemon" && i > 0 && argv[i + 1] === String(port)) return Number(pid);
  }
  return null;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

describe("a daemon that dies during a streamed reply, against quillberg-http-host and qb-sim", { skip: standSkipFor("the daemon-gone browser test") }, () => {
  let stand;
  let browser;
  before(async () => {
    // No daemon before the host: the host launches it at start-up, as the desktop does.
    stand = await startStand({ model: MODEL, prefix: "qb-e2e-daemon-gone-" });
    await waitFor(async () => (await fetch(`${stand.daemonUrl}/health`)).ok, "the daemon the host launched");
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stand?.close();
  });

  const card = (page) => page.locator(`[data-testid="model-card"][data-model-id="${MODEL}"]`).first();
  const status = (page) => attrOf(card(page), "data-status");
  const daemonPort = () => new URL(stand.daemonUrl).port;

  // Who finds the daemon gone first: the page, when its health poll stays failing past its grace
  // (the product's timings), or the back end's exit watcher, whose own grace ends while the
  // page's is still running (set far longer here): either way the same is shown.
  const RUNS = [
    { lang: "en", first: "the page's health grace", timings: false },
    { lang: "zh", first: "the back end's exit watcher", timings: { daemonGraceMs: 120_000 } },
  ];
  for (const { lang, first, timings } of RUNS) {
    const t = TEXTS[lang];
    it(`shows the engine stopped, the reply interrupted, and starts again, found by ${first} (${lang})`, async () => {
      await stand.setLang(lang);
      const page = await browser.newPage({ timings });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto(stand.pageUrl);
      await page.getByTestId("shell-root").waitFor();
      const chip = page.getByTestId("daemon-chip");
      await expectEventually(textOf(chip), (s) => s.includes(`:${daemonPort()}`), { message: "the chip names the daemon's port" });

      await page.locator('nav [data-section="library"]').click();
      await card(page).locator('[data-action="toggleRun"]').click();
      await expectEventually(status(page), "running", { timeout: 60000, message: "the model running" });

      // A reply that streams slowly, cut off by the daemon's death.
      const scripted = await stand.sim("/_sim/chat", { replies: [{ content: WORDS, delay_ms: TOKEN_DELAY_MS }] });
      assert.ok(scripted.ok, "the engine took the scripted reply");
      await page.locator('nav [data-section="chat"]').click();
      await page.getByTestId("session-new").click();
      await page.getByTestId("chat-input").fill("Tell me a long story");
      await page.getByTestId("chat-input").press("Enter");
      const reply = page.getByTestId("msg-asst").last();
      await expectEventually(textOf(reply.getByTestId("md")), /word5\b/, { message: "the reply streaming" });

      const pid = daemonPid(daemonPort());
      assert.ok(pid, "the daemon's process found");
      process.kill(pid, "SIGKILL");
      await waitFor(() => !alive(pid), "the daemon gone");

      // The reply keeps what came and says it was cut off.
      await expectEventually(textOf(reply.getByTestId("msg-interrupted")), t.interrupted, { message: "the reply marked interrupted" });
      const kept = await textOf(reply.getByTestId("md"))();
      assert.match(kept, /^word0 word1 word2 word3 word4 word5\b/);
      assert.ok(!kept.includes(WORDS.at(-1).trim()), "the reply cut off before its end");
      await expectEventually(() => page.getByTestId("chat-send").isVisible(), true, { message: "Send offered again" });

      // Past the grace: the banner, the chip without the stale port, the row stopped.
      // (The strip may also hold the driver's alert: this machine has no NVIDIA GPU.)
      const banner = page.getByTestId("banner-strip").getByRole("alert").filter({ hasText: t.banner });
      await expectEventually(countOf(banner), 1, { message: "the banner that the daemon stopped answering" });
      await expectEventually(attrOf(chip, "data-state"), "unreachable", { message: "the chip marked unreachable" });
      const chipText = await textOf(chip)();
      assert.equal(chipText, t.chipDown);
      assert.ok(!chipText.includes(daemonPort()), "no stale port in the chip");
      await shot(page, `daemon-gone-chat-${lang}.png`);

      await page.locator('nav [data-section="library"]').click();
      await expectEventually(status(page), "stopped", { message: "the row stopped" });
      await expectEventually(textOf(card(page).getByTestId("status-pill")), t.idle, { message: "the row's pill as an idle model's" });
      assert.doesNotMatch(await card(page).innerText(), /tok \/ s/, "no frozen tok/s on the row");
      // The daemon's death is not reported as the engine crashing.
      assert.equal(await page.getByRole("alertdialog").count(), 0, "no engine error dialog");
      await shot(page, `daemon-gone-models-${lang}.png`);

      // Start launches the daemon again and the model runs on it.
      await card(page).locator('[data-action="toggleRun"]').click();
      await expectEventually(status(page), "running", { timeout: 60000, message: "the model running again" });
      await expectEventually(textOf(card(page).getByTestId("status-pill")), t.running, { message: "the row's pill running" });
      const again = daemonPid(daemonPort());
      assert.ok(again && again !== pid, `a new daemon runs (${again}, was ${pid})`);
      await expectEventually(attrOf(chip, "data-state"), "up", { message: "the chip up again" });
      assert.ok((await textOf(chip)()).includes(`:${daemonPort()}`), "the chip names the port again");
      await expectEventually(countOf(banner), 0, { message: "the banner gone" });
      const health = await (await stand.engineFetch("/health")).json();
      assert.equal(health.status, "ok");
      await shot(page, `daemon-gone-restarted-${lang}.png`);

      // Stopped again, so the next run starts from the same place.
      await card(page).locator('[data-action="toggleRun"]').click();
      await expectEventually(status(page), "stopped", { timeout: 60000, message: "the model stopped" });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
