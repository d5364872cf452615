// The window test's page: it streams one reply from the engine named in the session
// "windowcfg" and saves the settings twice while the reply comes in, as a theme switch and
// the opening of another conversation do; it tells the saved theme it was given before its first
// script. The outcome goes to the session "windowresult".
(async function () {
  const out = document.getElementById("out");
  const ipc = window.__QB_IPC__;
  // The saved theme, handed over by the program before any script of the page.
  const result = { savedTheme: window.__QB_SAVED_THEME__ ?? null };
  const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
  const cfgText = await settle(ipc.invoke("session_read", { name: "windowcfg" }));
  const cfg = cfgText.ok && cfgText.v ? JSON.parse(cfgText.v) : {};
  if (cfg.stream) {
    const saves = [];
    const save = (doc) => settle(ipc.invoke("save_settings", { json: JSON.stringify(doc) }));
    const pieces = [];
    let done = false;
    let finish = null;
    try {
      const res = await fetch(cfg.stream, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ model: "demo", stream: true, messages: [{ role: "user", content: "Tell me a story." }] }),
      });
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buf = "";
      for (;;) {
        const { value, done: end } = await reader.read();
        if (end) break;
        buf += decoder.decode(value, { stream: true });
        for (let at = buf.indexOf("\n\n"); at >= 0; at = buf.indexOf("\n\n")) {
          const event = buf.slice(0, at);
          buf = buf.slice(at + 2);
          for (const line of event.split("\n")) {
            if (!line.startsWith("data: ")) continue;
            const data = line.slice(6);
            if (data === "[DONE]") {
              done = true;
              continue;
            }
            const choice = JSON.parse(data).choices[0];
            if (choice.delta && choice.delta.content) pieces.push(choice.delta.content);
            if (choice.finish_reason) finish = choice.finish_reason;
          }
        }
        // The theme switches once the reply has begun; another conversation opens midway.
        if (saves.length === 0 && pieces.length >= 1) saves.push(await save(cfg.saves[0]));
        if (saves.length === 1 && pieces.length >= cfg.secondSaveAt) saves.push(await save(cfg.saves[1]));
      }
    } catch (e) {
      result.error = String(e);
    }
    const text = pieces.join("");
    result.stream = { pieces: pieces.length, text, done, finish };
    result.saves = saves;
    // Both saves went through, and the reply came to its end, every piece of it.
    result.whole = saves.length === 2 && saves.every((s) => s.ok) && !result.error && done && finish === "stop" && text === cfg.reply;
  }
  const text = JSON.stringify(result);
  await settle(ipc.invoke("session_write", { name: "windowresult", json: text }));
  out.textContent = JSON.stringify(result, null, 2);
})();
