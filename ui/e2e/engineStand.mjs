// A stand for the Console and Logs browser tests: quillberg-http-host serving the page, with
// qb-sim's engine (`qb serve`) started directly on the page's engine port, so the page's pollers
// see a running model without the back end's engine commands.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { deadPort, DIST_DIR, UI_DIR } from "./lib.mjs";

export const HOST_BIN = process.env.QB_HTTP_HOST_BIN;
export const SIM_BIN = process.env.QB_SIM_BIN;
export const standSkip = !HOST_BIN
  ? "QB_HTTP_HOST_BIN is not set: this browser test needs the built quillberg-http-host"
  : !SIM_BIN
    ? "QB_SIM_BIN is not set: this browser test needs the built qb-sim (tools/qb-sim/qb)"
    : false;

export async function waitFor(cond, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      if (await cond()) return;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("timed out waiting for " + what + (last ? ` (${last.message})` : ""));
}

const stop = async (p) => {
  if (p && p.exitCode === null && p.signalCode === null) {
    p.kill("SIGTERM");
    await new Promise((ok) => p.once("exit", ok));
  }
};

/** The private session bus with an unlocked keyring that the secret-store tests use too. */
const KEYRING_WRAPPER = join(UI_DIR, "..", "tests", "unit", "config", "run-with-keyring.sh");

const stopGroup = async (p) => {
  if (p && p.exitCode === null && p.signalCode === null) {
    const gone = new Promise((ok) => p.once("exit", ok));
    try {
      process.kill(-p.pid, "SIGTERM");
    } catch {
      p.kill("SIGTERM");
    }
    await gone;
  }
};

/**
 * Options: `env` adds to (a null removes from) the host's environment, `doc` to the first desktop.json, and `keyring`
 * runs the host on a private session bus with an unlocked gnome-keyring (secrets then persist).
 */
export async function startStand({ lang = "en", model = "Demo-MoE-2B-A0.4B", env: extraEnv = {}, doc = {}, keyring = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), "qb-e2e-stand-"));
  mkdirSync(join(home, "config", "quillberg"), { recursive: true });
  const modelsDir = join(home, "models");
  const seeded = spawnSync(SIM_BIN, ["sim", "seed-models", modelsDir], { encoding: "utf8" });
  assert.equal(seeded.status, 0, seeded.stderr);
  const token = "e2e-" + Math.random().toString(36).slice(2);
  const enginePort = Number(await deadPort());
  const daemonPort = Number(await deadPort());
  const settings = join(home, "config", "quillberg", "desktop.json");
  const writeSettings = (l) =>
    writeFileSync(settings, JSON.stringify({ version: 2, lang: l, enginePort, daemon_port: daemonPort, onboardingDone: true, ...doc }));
  writeSettings(lang);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    QUILLBERG_MODELS_DIR: modelsDir,
    QUILLBERG_QB_BIN: SIM_BIN,
    QUILLBERG_DAEMON_URL: `http://127.0.0.1:${daemonPort}`,
    QUILLBERG_NO_KERNEL_WARMUP: "1",
    QBSIM_TIME_SCALE: "0.2",
    QBSIM_TOKEN_MS: "1",
    QBSIM_LOAD_MS: "500",
    QBSIM_CONTROL: "1",
    ...extraEnv,
  };
  // A null in `env` removes the variable.
  for (const [k, v] of Object.entries(extraEnv)) if (v === null) delete env[k];
  const hostArgs = ["--listen", "127.0.0.1:0", "--token", token, "--dist", DIST_DIR];
  let host;
  if (keyring) {
    const runtime = join(home, "runtime");
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    const busEnv = { ...env, XDG_RUNTIME_DIR: runtime, QB_KEYRING_INNER: "1" };
    delete busEnv.DBUS_SESSION_BUS_ADDRESS;
    // Its own process group: the bus, the keyring and the host end together.
    host = spawn("dbus-run-session", ["--", "sh", KEYRING_WRAPPER, HOST_BIN, ...hostArgs], { env: busEnv, stdio: ["ignore", "pipe", "inherit"], detached: true });
  } else {
    host = spawn(HOST_BIN, hostArgs, { env, stdio: ["ignore", "pipe", "inherit"] });
  }
  const lines = createInterface({ input: host.stdout });
  const base = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error("http host did not report its address")), 15000);
    host.once("exit", (code) => fail(new Error(`http host exited early (${code})`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(line.trim());
      if (m) ok(m[1]);
      else fail(new Error("unexpected first line: " + line));
    });
  });
  let engine = null;
  let daemon = null;
  const engineUrl = `http://127.0.0.1:${enginePort}`;
  const stand = {
    base,
    token,
    home,
    enginePort,
    engineUrl,
    pageUrl: `${base}?token=${token}`,
    setLang: writeSettings,
    /** Starts `qb serve` on the page's engine port and waits until it is ready. */
    async startEngine(extra = []) {
      engine = spawn(SIM_BIN, ["serve", "--model", join(modelsDir, model), "--port", String(enginePort), "--cors-origins", base.replace(/\/$/, ""), ...extra], {
        env,
        stdio: ["ignore", "pipe", "pipe"],
      });
      engine.stdout.resume();
      engine.stderr.resume();
      await waitFor(async () => (await (await fetch(`${engineUrl}/health`)).json()).status === "ok", "qb serve ready", 15000);
    },
    stopEngine: () => stop(engine),
    modelPath: join(modelsDir, model),
    /** qb-sim's daemon on the page's daemon port, for the back end's engine commands. */
    async startDaemon() {
      daemon = spawn(SIM_BIN, ["daemon", "--host", "127.0.0.1", "--port", String(daemonPort), "--sim-control", "--state-dir", join(home, "daemon-state")], {
        env,
        stdio: "ignore",
      });
      await waitFor(async () => (await fetch(`http://127.0.0.1:${daemonPort}/health`)).ok, "qb-sim daemon up");
    },
    engineFetch: (path, init) => fetch(`${engineUrl}${path}`, init),
    sim: (path, body) =>
      fetch(`${engineUrl}${path}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }),
    async command(name, args = {}) {
      const res = await fetch(`${base}api/cmd/${name}`, {
        method: "POST",
        headers: { "content-type": "application/json", "X-Quillberg-Token": token },
        body: JSON.stringify(args),
      });
      const b = await res.json().catch(() => null);
      if (!res.ok) throw new Error(b?.error ?? `${name} failed (${res.status})`);
      return b;
    },
    settingsPath: settings,
    async close() {
      await stop(engine);
      if (keyring) await stopGroup(host);
      else await stop(host);
      // The daemon (ours, or one the back end launched) runs in its own session and may still
      // be coming up: ask it to go, with its engine, once it answers.
      {
        const headers = { "content-type": "application/json", ...(doc.daemon_token ? { "X-QB-Token": doc.daemon_token } : {}) };
        const daemonBase = `http://127.0.0.1:${daemonPort}`;
        for (let i = 0; i < 20; i++) {
          const up = await fetch(`${daemonBase}/health`).then((r) => r.ok, () => false);
          if (up) {
            await fetch(`${daemonBase}/shutdown`, { method: "POST", headers, body: "{}" }).catch(() => undefined);
            break;
          }
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      await stop(daemon);
      rmSync(home, { recursive: true, force: true });
    },
  };
  return stand;
}

export async function chat(stand, content, model) {
  const r = await stand.engineFetch("/v1/chat/completions", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model, messages: [{ role: "user", content }], max_tokens: 32, stream: false }),
  });
  assert.equal(r.status, 200);
  return r.json();
}
