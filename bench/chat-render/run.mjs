// Render cost of a long streamed reply on the Chat page, in Debian's Chromium against the built
// page (mock mode) and a loopback stand-in engine: total main-thread CPU and the slowest frame
// while 10,000 tokens stream in, against the same text arriving in one piece (rendered once).
//   cd ui && npm run build && node ../bench/chat-render/run.mjs [tokens] [tokensPerMs]
import { createServer } from "node:http";
import { chromium } from "../../ui/node_modules/playwright-core/index.mjs";
import { startStaticServer } from "../../ui/e2e/lib.mjs";

const TOKENS = Number(process.argv[2] ?? 10000);
const PER_MS = Number(process.argv[3] ?? 2);

// A reply of mixed Markdown: paragraphs, lists, tables, code and math.
function replyTokens(n) {
  const parts = [
    "Here is a paragraph with **bold** text, `inline code` and a formula \\(a^2+b^2=c^2\\). ",
    "\n\n| Column | Value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n\n",
    "```python\ndef f(x):\n    return [i * x for i in range(10)]\n```\n\n",
    "- item one\n- item two with more words in it\n\n",
    "$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$\n\n",
  ];
  const out = [];
  for (let k = 0; out.length < n; k++) {
    for (const w of parts[k % parts.length].split(/(?<=\s)/)) {
      out.push(w);
      if (out.length >= n) break;
    }
  }
  return out;
}

function startEngine(tokens) {
  const server = createServer((req, res) => {
    const cors = { "Access-Control-Allow-Origin": req.headers.origin ?? "*", "Access-Control-Allow-Headers": "content-type", "Access-Control-Allow-Methods": "GET, POST, OPTIONS" };
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    // The page's engine pollers ask for more; only the chat matters here.
    if (req.method !== "POST" || !req.url.startsWith("/v1/chat/completions")) return res.writeHead(404, cors).end();
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      const oneShot = JSON.parse(body).messages.at(-1).content === "once";
      res.writeHead(200, { ...cors, "content-type": "text/event-stream" });
      const chunk = (content) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;
      if (oneShot) res.write(chunk(tokens.join("")));
      else {
        for (let i = 0; i < tokens.length; i += PER_MS) {
          res.write(tokens.slice(i, i + PER_MS).map(chunk).join(""));
          await new Promise((r) => setTimeout(r, 1));
        }
      }
      res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 5, completion_tokens: tokens.length } })}\n\ndata: [DONE]\n\n`);
      res.end();
    });
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ port: server.address().port, close: () => server.close() })));
}

async function measure(browser, site, enginePort, prompt) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript((port) => {
    localStorage.setItem("qds-lang", "en");
    localStorage.setItem("qds-engine-port", String(port));
  }, enginePort);
  await page.goto(site);
  await page.locator('button[data-section="chat"]').click();
  await page.getByTestId("session-new").click();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => {
    const w = window;
    w.__frames = { max: 0, last: performance.now(), on: true };
    const loop = (t) => {
      const f = w.__frames;
      f.max = Math.max(f.max, t - f.last);
      f.last = t;
      if (f.on) requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  });
  await page.getByTestId("chat-input").fill(prompt);
  const c0 = await metrics();
  const t0 = Date.now();
  await page.getByTestId("chat-input").press("Enter");
  await page.getByTestId("msg-stats").waitFor({ timeout: 300000 });
  const wall = Date.now() - t0;
  const c1 = await metrics();
  const maxFrame = await page.evaluate(() => {
    window.__frames.on = false;
    return window.__frames.max;
  });
  await context.close();
  const d = (k) => (c1[k] - c0[k]) * 1000;
  return { cpuMs: d("TaskDuration"), scriptMs: d("ScriptDuration"), layoutMs: d("LayoutDuration"), styleMs: d("RecalcStyleDuration"), maxFrameMs: maxFrame, wallMs: wall };
}

const tokens = replyTokens(TOKENS);
const engine = await startEngine(tokens);
const site = await startStaticServer();
const browser = await chromium.launch({ executablePath: process.env.QB_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
try {
  const once = await measure(browser, site.url, engine.port, "once");
  const streamed = await measure(browser, site.url, engine.port, "stream");
  const f = (v) => v.toFixed(1);
  console.log(`tokens ${TOKENS}, ${PER_MS} per ms`);
  console.log(`baseline (final text rendered once): cpu ${f(once.cpuMs)} ms, slowest frame ${f(once.maxFrameMs)} ms`);
  console.log(`streamed:                            cpu ${f(streamed.cpuMs)} ms, slowest frame ${f(streamed.maxFrameMs)} ms, wall ${f(streamed.wallMs)} ms`);
  console.log(`  split: script ${f(streamed.scriptMs)} ms, layout ${f(streamed.layoutMs)} ms, style ${f(streamed.styleMs)} ms (baseline ${f(once.scriptMs)} / ${f(once.layoutMs)} / ${f(once.styleMs)})`);
  console.log(`ratio streamed/baseline: cpu ${f(streamed.cpuMs / once.cpuMs)}x, slowest frame ${f(streamed.maxFrameMs / once.maxFrameMs)}x`);
} finally {
  await browser.close();
  await site.close();
  engine.close();
}
