// A fixed script of bridge calls; the outcome goes to the session "e2eresult", where the
// desktop smoke test reads it.
(async function () {
  const out = document.getElementById("out");
  const ipc = window.__QB_IPC__;
  const result = { hasBridge: !!ipc, langs: window.__QB_SYSTEM_LANGS__, origin: location.origin };
  const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
  if (ipc) {
    // The page's own size after every resize, for the smoke test's check of the minimum.
    const reportSize = () =>
      ipc.invoke("session_write", { name: "e2esize", json: JSON.stringify({ w: innerWidth, h: innerHeight }) });
    // One write at a time, so the last size written is the last size seen.
    let reported = Promise.resolve();
    addEventListener("resize", () => {
      reported = reported.then(reportSize).catch(() => {});
    });
    const info = await settle(ipc.invoke("system_info"));
    result.systemInfo = info.ok ? JSON.stringify(info.v) : info;
    result.unknown = await settle(ipc.invoke("no_such_command"));
    result.acl = await settle(ipc.invoke("plugin:window|set_title", { title: "x" }));
    result.missingKey = await settle(ipc.invoke("read_dir", {}));
    result.isMaximized = await settle(ipc.invoke("plugin:window|is_maximized"));
    const times = [];
    for (let i = 0; i < 20; i++) {
      const t0 = performance.now();
      await ipc.invoke("system_info");
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    result.roundTripMedianMs = times[10];
    result.storageMark = localStorage.getItem("qb-e2e-mark");
    localStorage.setItem("qb-e2e-mark", "kept");
    // Tab storage lasts while the window's page does: across its loads after a web-process
    // death (the page returns to its screen from it), never into a new start of the program.
    result.tabMark = sessionStorage.getItem("qb-e2e-tab");
    sessionStorage.setItem("qb-e2e-tab", "kept");
    // The bridge benchmark leaves the number of calls to make in the session "benchcfg".
    const cfg = await settle(ipc.invoke("session_read", { name: "benchcfg" }));
    if (cfg.ok && cfg.v) {
      const n = Number(JSON.parse(cfg.v).calls) || 1000;
      // The page clock is coarse (about 1 ms), so calls are timed in groups of 20.
      const group = 20;
      const perCall = [];
      const t0 = performance.now();
      for (let g = 0; g < Math.ceil(n / group); g++) {
        const g0 = performance.now();
        for (let i = 0; i < group; i++) await ipc.invoke("system_info");
        perCall.push((performance.now() - g0) / group);
      }
      const total = performance.now() - t0;
      perCall.sort((a, b) => a - b);
      result.bench = {
        n: perCall.length * group,
        meanMs: total / (perCall.length * group),
        medianMs: perCall[Math.floor(perCall.length / 2)],
        p99Ms: perCall[Math.min(perCall.length - 1, Math.floor(perCall.length * 0.99))],
      };
    }
    const text = JSON.stringify(result);
    result.saved = await settle(ipc.invoke("session_write", { name: "e2eresult", json: text }));
    // The smoke test asks for one restart through the updater's relaunch by leaving the
    // session "relaunchcfg"; it is removed first so the new instance does not restart again.
    const relaunch = await settle(ipc.invoke("session_read", { name: "relaunchcfg" }));
    if (relaunch.ok && relaunch.v) {
      await settle(ipc.invoke("session_delete", { name: "relaunchcfg" }));
      ipc.invoke("update_relaunch");
    }
  }
  out.textContent = JSON.stringify(result, null, 2);
})();
