// Render cost of a long reply on the Chat page, in Debian's Chromium against the built page (mock
// mode) and a loopback stand-in engine: total main-thread CPU and the slowest frame while 10,000
// tokens stream in, when the same text arrives in one piece (rendered once, the baseline), and
// when a saved conversation holding it is opened from the session list.
//   cd ui && npm run build && node ../bench/chat-render/run.mjs [tokens[,tokens...]] [tokensPerMs]
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { chromium } from "../../ui/node_modules/playwright-core/index.mjs";
import { startStaticServer } from "../../ui/e2e/lib.mjs";

// One size or several, comma-separated ("10000,100000"): each measured in turn in the same browser,
// with how a stream's cost grows between them (linear when it grows as the text does).
const SIZES = String(process.argv[2] ?? "10000")
  .split(",")
  .map(Number)
  .filter((n) => n > 0);
let TOKENS = SIZES[0];
const PER_MS = Number(process.argv[3] ?? 2);
// QB_BENCH_PROFILE=<folder>: each case also writes a DevTools CPU profile there and prints the
// functions taking the most time of their own (the profiler's cost is then in the figures too).
const PROFILE_DIR = process.env.QB_BENCH_PROFILE;
// QB_BENCH_TRACE=1: each case also records a DevTools trace and prints where the main thread's
// time went by event (layout, paint, style, intersection checks, ...) and how often it laid out.
const TRACE = process.env.QB_BENCH_TRACE === "1";
// QB_BENCH_DIST=<folder>: serves that build of the page instead of ui/dist (a before and an after
// build measured in turns, so both meet the same load).
const DIST = process.env.QB_BENCH_DIST;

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
    const cors = {
      "Access-Control-Allow-Origin": req.headers.origin ?? "*",
      "Access-Control-Allow-Headers": "content-type",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    };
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
          res.write(
            tokens
              .slice(i, i + PER_MS)
              .map(chunk)
              .join(""),
          );
          await new Promise((r) => setTimeout(r, 1));
        }
      }
      res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 5, completion_tokens: tokens.length } })}\n\ndata: [DONE]\n\n`);
      res.end();
    });
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ port: server.address().port, close: () => server.close() })));
}

async function openPage(browser, site, enginePort, storage = {}) {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
  });
  const page = await context.newPage();
  await page.addInitScript(
    ([port, extra]) => {
      // Only on the first load: the page's own writes must survive anything the bench does next.
      if (localStorage.getItem("qds-lang") !== null) return;
      localStorage.setItem("qds-lang", "en");
      localStorage.setItem("qds-engine-port", String(port));
      for (const [k, v] of Object.entries(extra)) localStorage.setItem(k, v);
    },
    [enginePort, storage],
  );
  await page.goto(site);
  await page.locator('button[data-section="chat"]').click();
  // The mock profile's demo reply loads the Markdown chunk; a case starts once it is in.
  await page.getByTestId("md").first().waitFor();
  return { context, page };
}

// Main-thread figures of one case, from `act` until `done` resolves and one frame after (so the
// last layout and paint count): the CPU the main thread's tasks took (thread time, from a trace
// of top-level tasks: on a loaded machine the wall time of a task also counts the time the
// thread waited for a core), the longest task's CPU, the DevTools metrics' split into script,
// layout and style (wall time), and the slowest gap between two animation frames.
async function measure(name, context, page, act, done) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  if (PROFILE_DIR) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => {
    const w = window;
    w.__frames = {
      max: 0,
      over: 0,
      last: performance.now(),
      on: true,
      long: [],
    };
    const loop = (t) => {
      const f = w.__frames;
      f.max = Math.max(f.max, t - f.last);
      if (t - f.last > 50) f.over++;
      f.last = t;
      if (f.on) requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
    // What ran in each long frame, to tell the page's own work from a machine that held it back.
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (!w.__frames.on) return;
        const scripts = e.scripts.map((x) => `${Math.round(x.duration)}ms ${x.invoker || x.sourceFunctionName || "?"}`).join(", ");
        w.__frames.long.push(
          `${Math.round(e.duration)} ms (blocking ${Math.round(e.blockingDuration)}, render ${Math.round(e.startTime + e.duration - e.renderStart)}): ${scripts}`,
        );
      }
    }).observe({ type: "long-animation-frame" });
  });
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const traced = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
  await cdp.send("Tracing.start", {
    categories: TRACE ? "toplevel,devtools.timeline" : "toplevel",
    transferMode: "ReportEvents",
  });
  const c0 = await metrics();
  const t0 = Date.now();
  await act();
  await done();
  // The frames stop first: reading the metrics, the trace and the profile hold the page up too.
  const frames = await page.evaluate(
    () =>
      new Promise((ok) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            window.__frames.on = false;
            ok(window.__frames);
          }),
        ),
      ),
  );
  const wall = Date.now() - t0;
  const c1 = await metrics();
  await cdp.send("Tracing.end");
  await traced;
  const tasks = mainTasks(events);
  if (TRACE) traceReport(name, events, tasks);
  if (PROFILE_DIR) report(name, (await cdp.send("Profiler.stop")).profile);
  if (PROFILE_DIR) for (const l of frames.long.filter((l) => Number(l.split(" ")[0]) > 50)) console.log(`  long frame ${name}: ${l}`);
  await context.close();
  const d = (k) => (c1[k] - c0[k]) * 1000;
  return {
    cpuMs: tasks.cpuMs,
    longestTaskMs: tasks.longestMs,
    scriptMs: d("ScriptDuration"),
    layoutMs: d("LayoutDuration"),
    styleMs: d("RecalcStyleDuration"),
    maxFrameMs: frames.max,
    framesOver50: frames.over,
    wallMs: wall,
  };
}

// The renderer's main thread and the thread time of its outermost events: tasks, and microtask
// checkpoints that run outside a task. A long one written while it ran is a begin and an end.
function mainTasks(events) {
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const spans = [];
  const open = new Map();
  for (const e of events) {
    if (!main.has(`${e.pid}:${e.tid}`)) continue;
    if (e.ph === "X" && e.tdur !== undefined) spans.push({ ts: e.ts, dur: e.dur ?? 0, tdur: e.tdur });
    else if (e.ph === "B" && e.tts !== undefined) open.set(e.name, e);
    else if (e.ph === "E" && open.has(e.name)) {
      const b = open.get(e.name);
      open.delete(e.name);
      if (e.tts !== undefined) spans.push({ ts: b.ts, dur: e.ts - b.ts, tdur: e.tts - b.tts });
    }
  }
  spans.sort((x, y) => x.ts - y.ts || y.dur - x.dur);
  let cpuMs = 0;
  let end = -Infinity;
  const outer = [];
  for (const sp of spans) {
    if (sp.ts < end) continue;
    end = sp.ts + sp.dur;
    cpuMs += sp.tdur / 1000;
    outer.push({ at: sp.ts / 1000, cpu: sp.tdur / 1000, wall: sp.dur / 1000 });
  }
  const t0 = outer[0]?.at ?? 0;
  outer.sort((x, y) => y.cpu - x.cpu);
  return {
    main,
    cpuMs,
    longestMs: outer[0]?.cpu ?? 0,
    longest: outer.slice(0, 5).map((l) => ({ ...l, at: l.at - t0 })),
  };
}

function report(name, profile) {
  writeFileSync(join(PROFILE_DIR, `${name}.cpuprofile`), JSON.stringify(profile));
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const { functionName, url, lineNumber } = byId.get(profile.samples[i]).callFrame;
    const key = `${functionName || "(anonymous)"} ${url.split("/").pop()}:${lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`profile ${name}: ${join(PROFILE_DIR, `${name}.cpuprofile`)}`);
  for (const [k, ms] of top) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${k}`);
}

// Where the main thread's time went, by trace event (layout, paint, style, intersection checks).
function traceReport(name, events, tasks) {
  const total = new Map();
  let layouts = 0;
  for (const e of events) {
    if (e.ph !== "X" || !e.dur || e.name === "ThreadControllerImpl::RunTask" || !tasks.main.has(`${e.pid}:${e.tid}`)) continue;
    total.set(e.name, (total.get(e.name) ?? 0) + e.dur / 1000);
    if (e.name === "Layout") layouts++;
  }
  console.log(
    `trace ${name}: ${layouts} layouts; longest tasks ${tasks.longest.map((l) => `${l.cpu.toFixed(0)} ms CPU (${l.wall.toFixed(0)} wall) at +${l.at.toFixed(0)} ms`).join(", ")}`,
  );
  for (const [k, ms] of [...total].sort((a, b) => b[1] - a[1]).slice(0, 12)) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${k}`);
}

// Rendered: the (last) reply shows its statistics and its Markdown is in, no longer filling in
// blocks. Asked in the page every 50 ms with one native query, so waiting costs the page nearly nothing.
const rendered = (page, reply) =>
  page.waitForFunction(
    (sel) => {
      const m = [...document.querySelectorAll(sel)].at(-1);
      return !!m?.querySelector('[data-testid="msg-stats"]') && !!m.querySelector('[data-testid="md"]:not([data-filling])');
    },
    reply,
    { timeout: 1_800_000, polling: 50 },
  );

async function measureReply(browser, site, enginePort, prompt) {
  const { context, page } = await openPage(browser, site, enginePort);
  await page.getByTestId("session-new").click();
  await page.getByTestId("chat-input").fill(prompt);
  return measure(
    prompt,
    context,
    page,
    () => page.getByTestId("chat-input").press("Enter"),
    () => rendered(page, '[data-testid="msg-asst"]'),
  );
}

// A conversation saved earlier in the page's own session storage (mock mode keeps the session
// files in localStorage), opened from the session list.
const SAVED_ID = "33333333-3333-4333-8333-333333333333";
function savedSession(text) {
  const at = Date.now() - 60_000;
  const session = {
    id: SAVED_ID,
    title: "Long reply",
    createdAt: at,
    updatedAt: at + 1000,
    model: "Bench",
    schemaVersion: 1,
    params: { temp: 0.7, topP: 0.95, topK: 0, maxTok: 32768 },
    thinkGear: null,
    msgs: [
      { id: at, role: "user", label: "You", content: "Write it all out", at },
      {
        id: at + 1,
        role: "asst",
        model: "Bench",
        content: text,
        at: at + 1,
        stats: `9.9s · ${TOKENS} tokens · 1000.0 tok/s`,
      },
    ],
  };
  const entry = {
    id: SAVED_ID,
    title: session.title,
    createdAt: session.createdAt,
    updatedAt: session.updatedAt,
    model: "Bench",
  };
  return {
    "qds-session-index": JSON.stringify([entry]),
    [`qds-session-${SAVED_ID}`]: JSON.stringify(session),
    asstId: String(at + 1),
  };
}

async function measureOpen(browser, site, enginePort, text) {
  const { asstId, ...storage } = savedSession(text);
  const { context, page } = await openPage(browser, site, enginePort, storage);
  const row = page.locator(`[data-testid="session-row"][data-session-id="${SAVED_ID}"]`);
  await row.waitFor();
  return measure(
    "opened",
    context,
    page,
    () => row.click(),
    () => rendered(page, `[data-msg-id="${asstId}"]`),
  );
}

async function measureSize(browser, site) {
  const tokens = replyTokens(TOKENS);
  const engine = await startEngine(tokens);
  try {
    const once = await measureReply(browser, site.url, engine.port, "once");
    const streamed = await measureReply(browser, site.url, engine.port, "stream");
    const opened = await measureOpen(browser, site.url, engine.port, tokens.join(""));
    return { once, streamed, opened };
  } finally {
    engine.close();
  }
}

function printSize(tokens, { once, streamed, opened }) {
  const f = (v) => v.toFixed(1);
  const x = (a, b) => `${(a / b).toFixed(2)}x`;
  const rows = [
    ["case", "cpu ms", "longest task", "script", "layout", "style", "slowest frame ms", "frames > 50 ms", "wall ms", "cpu / once", "frame / once"],
    ...[
      ["rendered once (baseline)", once],
      ["streamed", streamed],
      ["saved, opened", opened],
    ].map(([name, m]) => [
      name,
      f(m.cpuMs),
      f(m.longestTaskMs),
      f(m.scriptMs),
      f(m.layoutMs),
      f(m.styleMs),
      f(m.maxFrameMs),
      String(m.framesOver50),
      f(m.wallMs),
      x(m.cpuMs, once.cpuMs),
      x(m.maxFrameMs, once.maxFrameMs),
    ]),
  ];
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  console.log(`tokens ${tokens}, ${PER_MS} per ms`);
  for (const r of rows) console.log(r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  "));
}

const site = await startStaticServer(DIST);
const browser = await chromium.launch({
  executablePath: process.env.QB_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const results = [];
  for (const size of SIZES) {
    TOKENS = size;
    const r = await measureSize(browser, site);
    printSize(size, r);
    results.push({ size, ...r });
  }
  // How each case's CPU grows from the first size to each larger one, against the text's growth.
  for (const r of results.slice(1)) {
    const base = results[0];
    const g = (k) => `${(r[k].cpuMs / base[k].cpuMs).toFixed(1)}x`;
    console.log(
      `${base.size} -> ${r.size} tokens (${(r.size / base.size).toFixed(0)}x the text): rendered once ${g("once")}, streamed ${g("streamed")}, opened ${g("opened")} the CPU`,
    );
  }
} finally {
  await browser.close();
  await site.close();
}
