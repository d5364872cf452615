// Benchmark build only: drives the shipped page once through every screen and leaves its
// timings in the session "walkresult", where bench/bridge/run.sh reads them.
//   phase "start":  the Models list painted (firstPaintAt, wall-clock ms); the page then waits
//                   for the session "walkgo" so the start-up memory can be read first;
//   phase "walked": Models, Chat with one reply, Console, Apps, Logs and Settings opened once;
//   phase "idle":   back on Models with the model still running, left alone (idleAt); after the
//                   session "benchcfg"'s idleSeconds and a margin it closes the window, which
//                   hides it to the tray;
//   phase "hidden": the window hidden (hiddenAt, and the page's visibilityState), left alone.
// Nothing polls during the idle phases: they are timed, so the page does only its own work.
(function () {
  if (window.top !== window) return;
  const MODEL = "Demo-Dense-0.5B-QBW";
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const q = (sel) => document.querySelector(sel);
  async function until(what, fn, ms = 90000) {
    const end = Date.now() + ms;
    for (;;) {
      let v = null;
      try {
        v = fn();
      } catch {
        v = null;
      }
      if (v) return v;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(50);
    }
  }
  const ipc = () => window.__QB_IPC__;
  const save = (name, value) => ipc().invoke("session_write", { name, json: JSON.stringify(value) });
  const card = () => q(`[data-testid="model-card"][data-model-id="${MODEL}"]`);
  const result = {};

  // Marks on the way to the first paint, as wall-clock ms: the page's own start, then its shell
  // and the Models page as the frames first show them.
  const marks = { pageStart: Math.round(performance.timeOrigin) };
  const mark = (name, present) => {
    if (!marks[name] && present) marks[name] = Date.now();
  };
  // Between those, unbound by frames and so watched from the document's start: the first commit
  // of the shell and of the card into the document, the end of the main script's run
  // (DOMContentLoaded follows it) and the fetches' ends.
  const seen = new MutationObserver(() => {
    // A stylesheet's load (the main script waits for it) and a script's end, by their elements.
    for (const el of document.querySelectorAll("link[rel=stylesheet], script[src]")) {
      if (el.dataset.qbWatched) continue;
      el.dataset.qbWatched = "1";
      const name = el.getAttribute("href") || el.getAttribute("src");
      el.addEventListener("load", () => performance.mark(`${name.replace(/^.*\//, "").replace(/-[\w-]{8}(\.\w+)$/, "$1")} loaded`));
    }
    mark("shellInDom", q('[data-testid="shell-root"]'));
    mark("cardInDom", card());
    if (card()) seen.disconnect();
  });
  seen.observe(document, { childList: true, subtree: true });
  document.addEventListener("DOMContentLoaded", () => {
    mark("scriptRan", true);
    const at = (ms) => Math.round(performance.timeOrigin + ms);
    const nav = performance.getEntriesByType("navigation")[0];
    if (nav && nav.responseEnd) marks.documentFetched = at(nav.responseEnd);
    for (const r of performance.getEntriesByType("resource")) {
      const kind = /\.js$/.test(r.name) ? "scriptFetched" : /\.css$/.test(r.name) ? "stylesFetched" : null;
      if (kind && !marks[kind] && r.responseEnd) marks[kind] = at(r.responseEnd);
    }
    // The web engine's own timings up to here, in ms from the page's start: each fetch asked,
    // answered and read, the document parsed, and the page's own marks.
    const ms = (v) => Math.round(v);
    const short = (url) => url.replace(/^.*\//, "").replace(/-[\w-]{8}(\.\w+)$/, "$1");
    result.timeline = {
      fetches: performance.getEntriesByType("resource").map((r) => [short(r.name), ms(r.startTime), ms(r.responseStart), ms(r.responseEnd)]),
      document: nav ? [ms(nav.responseStart), ms(nav.responseEnd), ms(nav.domInteractive), ms(nav.domContentLoadedEventStart)] : [],
      marks: performance.getEntriesByType("mark").map((m) => [m.name, ms(m.startTime)]),
    };
  });

  // The first frame that shows the model card: checked every frame, stamped on the next one,
  // by when the one that held it has been painted.
  function firstPaint() {
    result.marks = marks;
    return new Promise((resolve) => {
      const check = () => {
        mark("shell", q('[data-testid="shell-root"]'));
        mark("modelsPage", q('[data-testid="library-page"]'));
        if (!card()) return requestAnimationFrame(check);
        requestAnimationFrame(() => resolve(Date.now()));
      };
      requestAnimationFrame(check);
    });
  }

  async function open(section, ready) {
    q(`button[data-section="${section}"]`).click();
    await until(section, () => q(`main[data-section="${section}"]`) && (!ready || ready()));
    await frame();
    // Let the screen's first fetches and pollers run as a user's glance would.
    await sleep(1500);
  }

  async function typeInto(area, text) {
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    set.call(area, text);
    area.dispatchEvent(new Event("input", { bubbles: true }));
    await frame();
  }

  async function walk() {
    result.firstPaintAt = await firstPaint();
    await until("the bridge", ipc);
    result.phase = "start";
    await save("walkresult", result);
    for (;;) {
      const go = await ipc().invoke("session_read", { name: "walkgo" });
      if (go) break;
      await sleep(200);
    }
    const t0 = performance.now();
    const start = await until("the Start button", () => [...card().querySelectorAll("button")].find((b) => b.textContent.trim() === "Start"));
    start.click();
    await until("the model running", () => card().getAttribute("data-status") === "running");
    await until("the engine online", () => q('[data-testid="api-dot"]')?.getAttribute("data-state") === "online");
    await open("chat", () => q('[data-testid="chat-input"]'));
    await typeInto(q('[data-testid="chat-input"]'), "What is a quantised model? Answer with a table please.");
    const send = await until("Send enabled", () => {
      const b = q('[data-testid="chat-send"]');
      return b && !b.disabled ? b : null;
    });
    send.click();
    await until("the reply", () => {
      const asst = document.querySelectorAll('[data-testid="msg-asst"]');
      return asst.length > 0 && asst[asst.length - 1].querySelector('[data-testid="msg-stats"]');
    });
    await sleep(1500);
    await open("running");
    await open("apps");
    await open("logs");
    await open("settings");
    result.walkMs = performance.now() - t0;
    result.phase = "walked";
    await save("walkresult", result);
    await idle();
  }

  async function idle() {
    let idleSeconds = 60;
    try {
      const cfg = JSON.parse((await ipc().invoke("session_read", { name: "benchcfg" })) || "{}");
      if (cfg.idleSeconds > 0) idleSeconds = cfg.idleSeconds;
    } catch {
      /* the default */
    }
    // run.sh reads the memory after the walk in these seconds.
    await sleep(6000);
    await open("library", card);
    result.idleAt = Date.now();
    result.phase = "idle";
    await save("walkresult", result);
    // run.sh lets the page settle, then counts the idle seconds; the margin covers both.
    await sleep(idleSeconds * 1000 + 12000);
    // Told by the event, not found by polling: a hidden page's timers may run late.
    const hidden = new Promise((resolve) => {
      const on = () => document.visibilityState === "hidden" && resolve();
      document.addEventListener("visibilitychange", on);
    });
    q('button[aria-label="Close"]').click();
    await Promise.race([hidden, sleep(5000)]);
    result.visibility = document.visibilityState;
    result.hiddenAt = Date.now();
    result.phase = "hidden";
    await save("walkresult", result);
  }

  const begin = () =>
    walk().catch(async (err) => {
      result.phase = "failed";
      result.error = String(err && err.message ? err.message : err);
      try {
        await save("walkresult", result);
      } catch {
        /* nothing more to tell */
      }
    });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", begin, { once: true });
  else begin();
})();
