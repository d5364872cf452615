// A scripted desktop bridge for browser tests of desktop-only flows: commands answer from a
// table the test can change at run time, events are pushed by the test, calls are recorded.
export async function installDesktopFake(page, { settings = { version: 2, lang: "en", theme: "dark" }, answers = {} } = {}) {
  await page.addInitScript(
    ({ settings, answers }) => {
      const calls = [];
      const handlers = {};
      window.__QB_SYSTEM_LANGS__ = [];
      window.__qbCalls = calls;
      window.__qbDoc = JSON.stringify(settings);
      window.__qbEmit = (ev, p) => (handlers[ev] ?? []).forEach((h) => h(p));
      // Answers: a value, or {reject: text}; a function set later by the test wins.
      window.__qbAnswers = answers;
      window.__qbFns = {};
      class Channel {
        constructor(onmessage) {
          this.onmessage = onmessage;
        }
      }
      window.__QB_IPC__ = {
        invoke(cmd, args) {
          calls.push({ cmd, args: args && typeof args === "object" && "onEvent" in args ? { onEvent: "channel" } : args });
          if (window.__qbFns[cmd]) return Promise.resolve().then(() => window.__qbFns[cmd](args));
          if (cmd === "load_settings") return Promise.resolve(window.__qbDoc);
          if (cmd === "save_settings") {
            window.__qbDoc = args.json;
            return Promise.resolve(null);
          }
          if (cmd === "plugin:window|is_maximized") return Promise.resolve(false);
          if (cmd in window.__qbAnswers) {
            const a = window.__qbAnswers[cmd];
            if (a && typeof a === "object" && "reject" in a) return Promise.reject(a.reject);
            return Promise.resolve(a);
          }
          if (cmd.startsWith("plugin:") || cmd === "set_tray_labels") return Promise.resolve(null);
          return Promise.reject(`Command ${cmd} not found`);
        },
        listen(ev, h) {
          (handlers[ev] ??= []).push(h);
          return () => {
            handlers[ev] = handlers[ev].filter((x) => x !== h);
          };
        },
        Channel,
      };
    },
    { settings, answers },
  );
}

export const desktopCalls = (page, cmd) => page.evaluate((c) => window.__qbCalls.filter((x) => x.cmd === c).map((x) => x.args ?? null), cmd);
export const emit = (page, ev, payload) => page.evaluate(([e, p]) => window.__qbEmit(e, p), [ev, payload]);
export const setAnswer = (page, cmd, value) => page.evaluate(([c, v]) => (window.__qbAnswers[c] = v), [cmd, value]);
