// The Chat page against a real engine stand-in (`qb serve` of qb-sim, QB_SIM_BIN names it), and
// its session files through the real headless host (QB_HTTP_HOST_BIN).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  artefactPath,
  attrOf,
  countOf,
  deadPort,
  expectEventually,
  expectSteady,
  launchBrowser,
  PLAYWRIGHT_MS,
  presetStorage,
  shot,
  startStaticServer,
} from "./lib.mjs";
import { configDir, homeEnv, hostSkip, makeHome, startHost, stopChild, waitFor } from "./engineStand.mjs";

const QB = process.env.QB_SIM_BIN;

// origin: the page's, which the engine must allow (it sends no CORS headers otherwise).
async function startEngine(dir, origin) {
  const port = await deadPort();
  const model = join(dir, "model");
  mkdirSync(model, { recursive: true });
  writeFileSync(join(model, "config.json"), JSON.stringify({ max_position_embeddings: 32768 }));
  const child = spawn(QB, ["serve", "--model", model, "--port", port, "--cors-origins", origin], {
    env: { ...process.env, HOME: dir, QBSIM_CONTROL: "1", QBSIM_LOAD_MS: "0", QBSIM_TOKEN_MS: "8" },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      const r = await fetch(`${url}/health`);
      const j = await r.json();
      return r.ok && j.status !== "loading";
    },
    "engine ready",
    15000,
  );
  const post = (path, body) =>
    fetch(url + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }).then((r) => r.json());
  return {
    port,
    script: (replies) => post("/_sim/chat", { replies }),
    config: (cfg) => post("/_sim/config", cfg),
    bodies: () => fetch(`${url}/_sim/bodies`).then((r) => r.json()),
    stop: () => stopChild(child),
  };
}

const REPLY = [
  "Here is a summary.\n\n",
  "| Aspect | Value |\n|---|---|\n| Speed | fast |\n| Size | small |\n\n",
  "```python\ndef f(x):\n    return x * 2\n```\n\n",
  "Inline \\(x^2\\) and `\\(y\\)` stay apart, and a display block:\n\n",
  "$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$\n\n",
  "See [the docs](https://example.invalid/docs).",
];

describe("Chat page with the engine stand-in (mock mode)", { skip: QB ? false : "QB_SIM_BIN is not set: it names qb-sim's qb binary" }, () => {
  let dir;
  let engine;
  let server;
  let browser;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "qb-e2e-chat-"));
    server = await startStaticServer();
    engine = await startEngine(dir, server.url.replace(/\/$/, ""));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    await engine?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function openChat(lang = "en", extra = {}) {
    const page = await browser.newPage();
    await presetStorage(page, { "qds-lang": lang, "qds-engine-port": engine.port, ...extra });
    await page.goto(server.url);
    await page.locator('button[data-section="chat"]').click();
    await page.getByTestId("chat-page").waitFor();
    return page;
  }

  async function send(page, text) {
    await page.getByTestId("chat-input").fill(text);
    await page.getByTestId("chat-input").press("Enter");
  }

  it("streams a reply with reasoning, a table, code, math and a link that does not navigate", async () => {
    const page = await openChat("en");
    await page.getByTestId("session-new").click();
    await engine.script([{ reasoning: ["Let ", "me ", "think ", "about ", "it."], content: REPLY }]);
    await send(page, "Summarise it");
    await page.getByTestId("thinking").waitFor();
    await page.getByTestId("msg-stats").waitFor({ timeout: PLAYWRIGHT_MS });
    const asst = page.getByTestId("msg-asst").last();
    await expectEventually(countOf(asst.locator("table tr")), 3);
    await expectEventually(countOf(asst.getByTestId("code-block")), 1);
    await expectEventually(countOf(asst.locator(".hljs-keyword")), (n) => n > 0, { message: "code highlighted" });
    await expectEventually(countOf(asst.locator(".katex")), (n) => n >= 2, { message: "inline and display math typeset" });
    await expectEventually(countOf(asst.locator(".katex-display")), (n) => n >= 1);
    await expectEventually(asst.locator("code", { hasText: "\\(y\\)" }), /\\\(y\\\)/);
    await expectEventually(page.getByTestId("thinking-label"), /^Thinking/);
    await expectEventually(asst.getByTestId("msg-stats"), /tokens · [\d.]+ tok\/s$/);
    const before = page.url();
    await asst.locator("a", { hasText: "the docs" }).click();
    await expectSteady(() => page.url(), before, { message: "a link in a reply does not navigate" });
    // The request as the engine saw it.
    const { bodies } = await engine.bodies();
    const body = JSON.parse(bodies.filter((b) => b.path === "/v1/chat/completions").at(-1).body);
    assert.equal(body.model, "Qwen3.6-35B-A3B NVFP4");
    // Top K is off until the engine's sampling defaults (top K 20) arrive with its first
    // statistics, which may come before or after this message is sent.
    assert.ok(!("top_k" in body) || body.top_k === 20, `top_k ${body.top_k}`);
    assert.deepEqual(body.stream_options, { include_usage: true });
    await shot(page, "chat-en.png");
    await page.close();
  });

  it("stops mid-stream keeping the partial text", async () => {
    const page = await openChat("en");
    await page.getByTestId("session-new").click();
    const words = Array.from({ length: 400 }, (_, i) => `word${i} `);
    await engine.script([{ content: words }]);
    await send(page, "Tell me a long story");
    await waitFor(async () => (await page.getByTestId("md").count()) > 0, "text arriving");
    await page.getByTestId("chat-stop").click();
    await page.getByTestId("msg-interrupted").waitFor();
    const text = await page.getByTestId("msg-asst").last().getByTestId("md").innerText();
    assert.match(text, /^word0/);
    assert.ok(!text.includes("word399"), "stopped before the end");
    await expectEventually(() => page.getByTestId("chat-send").isVisible(), true);
    await page.close();
  });

  it("follows a long conversation's replies to their end, and lets go only when the reader scrolls up", async () => {
    const page = await openChat("en");
    await page.getByTestId("session-new").click();
    const scroll = page.getByTestId("chat-messages");
    const gap = () => scroll.evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
    const reply = (n) => Array.from({ length: 6 }, (_, p) => `Reply ${n}, paragraph ${p}: ${"some words of it ".repeat(6)}\n\n`);
    const exchanges = 12;
    await engine.script(Array.from({ length: exchanges }, (_, n) => ({ content: reply(n) })));
    for (let n = 0; n < exchanges; n++) {
      await send(page, `Question ${n}`);
      await expectEventually(countOf(page.getByTestId("msg-stats")), n + 1, { timeout: PLAYWRIGHT_MS });
      await expectEventually(gap, (g) => g <= 4, { message: `at the bottom after reply ${n}` });
    }
    assert.ok(await scroll.evaluate((el) => el.scrollHeight > 3 * el.clientHeight), "the conversation is longer than the view");
    // The race behind a view left short of the end, made certain: the list's own scroll to the
    // bottom, then a line laid out before that scroll's event arrives (as a reply's footer is).
    await scroll.evaluate((el) => {
      const last = [...el.querySelectorAll('[data-testid="msg-asst"]')].at(-1);
      last.style.paddingBottom = "20px";
      el.scrollTop = el.scrollHeight;
      last.style.paddingBottom = "40px";
    });
    await expectEventually(gap, (g) => g <= 4, { message: "at the bottom after a line laid out behind its own scroll" });
    await expectSteady(countOf(page.getByTestId("jump-latest")), 0, { message: "no jump offered to a reader who never scrolled" });

    // The reader scrolls up while a reply streams: the view stays where the reader put it.
    await engine.script([{ content: Array.from({ length: 300 }, (_, i) => `w${i} ${i % 40 === 39 ? "\n\n" : ""}`) }, { content: reply(99) }]);
    await send(page, "A long one");
    await expectEventually(() => page.getByTestId("msg-asst").last().getByText(/w20\b/).count(), 1);
    const box = await scroll.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -800);
    await expectEventually(countOf(page.getByTestId("jump-latest")), 1, { message: "the way back offered" });
    const top = await scroll.evaluate((el) => el.scrollTop);
    await expectSteady(() => scroll.evaluate((el) => el.scrollTop), top, { message: "the reader's place kept while the reply grows" });
    await expectEventually(countOf(page.getByTestId("msg-stats")), exchanges + 1, { timeout: PLAYWRIGHT_MS });
    // Sending follows the message and its reply again.
    await send(page, "And one more");
    await expectEventually(countOf(page.getByTestId("msg-stats")), exchanges + 2, { timeout: PLAYWRIGHT_MS });
    await expectEventually(gap, (g) => g <= 4, { message: "at the bottom after sending" });
    await expectEventually(countOf(page.getByTestId("jump-latest")), 0);
    await page.close();
  });

  it("marks a prompt over the context", async () => {
    const page = await openChat("en");
    await page.getByTestId("session-new").click();
    await engine.config({ ctx: 40 });
    try {
      await send(page, "word ".repeat(200));
      await page.getByTestId("msg-truncated").waitFor({ timeout: PLAYWRIGHT_MS });
      await expectEventually(page.getByTestId("msg-truncated"), /^Prompt exceeds the context/);
    } finally {
      await engine.config({ ctx: 32768 });
    }
    await page.close();
  });

  it("keeps sessions across a reload and exports the conversation", async () => {
    const page = await openChat("en");
    await page.getByTestId("session-new").click();
    await engine.script([{ reasoning: ["Hmm."], content: ["Fine ", "thanks."] }]);
    await send(page, "How are you today?");
    await page.getByTestId("msg-stats").waitFor({ timeout: PLAYWRIGHT_MS });
    await page.reload();
    await page.locator('button[data-section="chat"]').click();
    const row = page.getByTestId("session-row").filter({ hasText: "How are you today?" });
    await row.first().waitFor();
    await row.first().click();
    await page.getByTestId("msg-asst").filter({ hasText: "Fine thanks." }).waitFor();

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("chat-export").click()]);
    assert.match(download.suggestedFilename(), /^quillberg-chat-qwen3-6-35b-a3b-nvfp4-\d{8}-\d{6}\.md$/);
    const file = artefactPath(download.suggestedFilename());
    await download.saveAs(file);
    const md = readFileSync(file, "utf8");
    assert.equal(md, "# Conversation\n\n## You\n\nHow are you today?\n\n## Qwen3.6-35B-A3B NVFP4\n\n> **Thinking**\n>\n> Hmm.\n\nFine thanks.\n");
    await page.close();
  });

  it("opens a saved conversation with a long reply at its end, rendered whole", async () => {
    // Every kind of block, numbered, many times over: far more than one frame renders.
    const kinds = [
      (i) => `Paragraph ${i} with **bold** and \\(x_{${i}}\\).`,
      (i) => `| Column | Value |\n|---|---|\n| row | ${i} |`,
      (i) => "```python\ndef f" + i + "(x):\n    return x\n```",
      (i) => `$$\\sum_{k=1}^{${i}} k$$`,
    ];
    const blocks = 600;
    const text = Array.from({ length: blocks }, (_, i) => kinds[i % kinds.length](i)).join("\n\n") + "\n\nThe very last line.";
    const id = "44444444-4444-4444-8444-444444444444";
    const at = Date.now() - 60000;
    const session = {
      id,
      title: "Long reply",
      createdAt: at,
      updatedAt: at,
      schemaVersion: 1,
      params: { temp: 0.7, topP: 0.95, topK: 0, maxTok: 4096 },
      thinkGear: null,
      msgs: [
        { id: at, role: "user", label: "You", content: "Write it all", at },
        { id: at + 1, role: "asst", model: "Demo", content: text, at: at + 1, stats: "1.0s · 10 tokens · 10.0 tok/s" },
      ],
    };
    const index = [{ id, title: session.title, createdAt: at, updatedAt: at }];
    const page = await openChat("en", { "qds-session-index": JSON.stringify(index), [`qds-session-${id}`]: JSON.stringify(session) });
    await page.locator(`[data-testid="session-row"][data-session-id="${id}"]`).click();
    const md = page.locator(`[data-msg-id="${at + 1}"] [data-testid="md"]`);
    await md.waitFor();
    await page.waitForFunction((el) => !el.hasAttribute("data-filling"), await md.elementHandle(), { timeout: PLAYWRIGHT_MS });
    await expectEventually(countOf(md.getByTestId("code-block")), blocks / 4);
    await expectEventually(countOf(md.locator(".katex-display")), blocks / 4);
    await expectEventually(countOf(md.locator("table")), blocks / 4);
    // The reader is at the end of the conversation, with its last line in view.
    const scroll = page.getByTestId("chat-messages");
    await expectEventually(() => scroll.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 4), true, { message: "at the bottom" });
    await expectEventually(() => md.getByText("The very last line.").isVisible(), true);
    // The first block is there too, once scrolled to.
    const first = md.getByText("Paragraph 0 with");
    await first.scrollIntoViewIfNeeded();
    await expectEventually(() => first.isVisible(), true);
    await page.close();
  });

  it("shows the page in Chinese", async () => {
    const page = await openChat("zh");
    await page.getByTestId("session-new").click();
    await page.getByTestId("chat-params-toggle").click();
    await page.getByTestId("chat-params").waitFor();
    await engine.script([{ content: ["这是", "回答。\n\n", "```js\nconsole.log(1)\n```"] }]);
    await send(page, "你好");
    await page.getByTestId("msg-stats").waitFor({ timeout: PLAYWRIGHT_MS });
    await expectEventually(page.getByTestId("chat-send"), "发送");
    await shot(page, "chat-zh.png");
    await page.close();
  });
});

describe("Chat sessions through quillberg-http-host", { skip: hostSkip("the chat sessions browser test") }, () => {
  const TOKEN = "e2e-" + Math.random().toString(36).slice(2);
  let home;
  let host;
  let base;
  let browser;
  const cfg = () => configDir(home);
  const sessionFile = (id) => join(cfg(), "sessions", `${id}.json`);
  const A = "11111111-1111-4111-8111-111111111111";
  const B = "22222222-2222-4222-8222-222222222222";

  before(async () => {
    home = makeHome("qb-e2e-chat-host-");
    mkdirSync(join(cfg(), "sessions"), { recursive: true });
    const now = Date.now();
    const session = (id, text, updatedAt) => ({
      id,
      title: "",
      createdAt: now - 100000,
      updatedAt,
      model: "Demo",
      schemaVersion: 1,
      params: { temp: 0.4, topP: 0.9, topK: 0, maxTok: 4096 },
      thinkGear: null,
      msgs: [
        { id: now - 5000, role: "user", label: "You", content: text, at: now - 5000 },
        { id: now - 4999, role: "asst", content: `Answer to ${text}`, model: "Demo", at: now - 4999, stats: "1.2s · 10 tokens · 8.3 tok/s" },
      ],
    });
    writeFileSync(sessionFile(A), JSON.stringify(session(A, "first question", now - 2000)));
    writeFileSync(sessionFile(B), JSON.stringify(session(B, "second question", now - 1000)));
    writeFileSync(
      join(cfg(), "sessions", "index.json"),
      JSON.stringify([
        { id: B, title: "second question", createdAt: now - 100000, updatedAt: now - 1000, model: "Demo" },
        { id: A, title: "first question", createdAt: now - 100000, updatedAt: now - 2000, model: "Demo" },
      ]),
    );
    writeFileSync(join(cfg(), "desktop.json"), JSON.stringify({ version: 2, lastSessionId: A, lang: "en" }));
    host = await startHost({ env: homeEnv(home), token: TOKEN });
    base = host.base;
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("reopens the last session, renames and clears through the session files", async () => {
    const page = await browser.newPage();
    await presetStorage(page, { "qds-engine-port": await deadPort() });
    await page.goto(`${base}?token=${TOKEN}`);
    await page.locator('button[data-section="chat"]').click();
    await page.getByTestId("msg-user").filter({ hasText: "first question" }).waitFor();
    await expectEventually(countOf(page.getByTestId("session-row")), 2);
    await expectEventually(attrOf(page.getByTestId("session-row").first(), "data-session-id"), B);

    const rowA = page.locator(`[data-session-id="${A}"]`);
    await rowA.hover();
    await rowA.getByTestId("session-rename").click();
    await page.getByTestId("session-rename-input").fill("Renamed chat");
    await page.getByTestId("session-rename-input").press("Enter");
    await waitFor(() => JSON.parse(readFileSync(sessionFile(A), "utf8")).title === "Renamed chat", "session file retitled");
    const indexTitle = () => JSON.parse(readFileSync(join(cfg(), "sessions", "index.json"), "utf8")).find((e) => e.id === A).title;
    await waitFor(() => indexTitle() === "Renamed chat", "index retitled");

    // A reload opens the same session again.
    await page.reload();
    await page.locator('button[data-section="chat"]').click();
    await page.getByTestId("msg-user").filter({ hasText: "first question" }).waitFor();

    await page.getByTestId("chat-clear").click();
    await page.getByRole("button", { name: "Clear" }).last().click();
    await waitFor(() => !existsSync(sessionFile(A)), "session file deleted");
    await page.getByTestId("session-row").first().waitFor();
    await expectEventually(countOf(page.getByTestId("session-row")), 1);
    await page.close();
  });
});
