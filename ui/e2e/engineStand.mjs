// The real back end for the browser tests: quillberg-http-host serving the page from a
// temporary home, optionally with qb-sim's daemon (for the back end's engine commands) and its
// engine (`qb serve`, started directly on the page's engine port).
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { deadPort, DIST_DIR, EVENTUALLY_MS, QUIET_MS, UI_DIR } from "./lib.mjs";

export const HOST_BIN = process.env.QB_HTTP_HOST_BIN;
export const SIM_BIN = process.env.QB_SIM_BIN;
/** Why a suite needs skipping (false when it can run); `what` names the suite. */
export function hostSkip(what = "this browser test") {
  return HOST_BIN ? false : `QB_HTTP_HOST_BIN is not set: ${what} needs the built quillberg-http-host`;
}
export function standSkipFor(what = "this browser test") {
  return hostSkip(what) || (SIM_BIN ? false : `QB_SIM_BIN is not set: ${what} needs the built qb-sim (tools/qb-sim/qb)`);
}
export const standSkip = standSkipFor();

/**
 * Polls `cond` (sync or async; a throw counts as not yet) every 100 ms until it holds. A loaded
 * machine is slow, never wrong: no wait gives up before EVENTUALLY_MS.
 */
export async function waitFor(cond, what, ms = EVENTUALLY_MS) {
  const end = Date.now() + Math.max(ms, EVENTUALLY_MS);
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

/** Ends a child (SIGTERM) and waits for its exit; a child already gone is left alone. */
export async function stopChild(p) {
  if (p && p.exitCode === null && p.signalCode === null) {
    p.kill("SIGTERM");
    await new Promise((ok) => p.once("exit", ok));
  }
}

/** Whether some process still has `home` as its HOME: one the host under test launched there. */
function processLivesIn(home) {
  const entry = `HOME=${home}\0`;
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`, "latin1").includes(entry)) return true;
    } catch {
      // gone meanwhile
    }
  }
  return false;
}

/** A temporary home with the XDG folders of the back end inside it. */
/**
 * Sets `lang` in the settings document `file`, keeping the rest. A page closed just before may
 * still have a save in flight that writes its own language back, so the file is written again
 * until it keeps this one for a quiet period. (A closing page's last save can reach the host
 * without the browser ever reporting it, so no count of answered saves can stand in for this.)
 */
export async function setSettingsLang(file, l) {
  const read = () => JSON.parse(readFileSync(file, "utf8"));
  const write = () => writeFileSync(file, JSON.stringify({ ...read(), lang: l }, null, 2));
  write();
  const deadline = Date.now() + EVENTUALLY_MS;
  for (let held = Date.now(); Date.now() - held < QUIET_MS;) {
    if (Date.now() > deadline) throw new Error(`the settings document does not keep the language ${l}`);
    await new Promise((ok) => setTimeout(ok, 100));
    if (read().lang !== l) {
      write();
      held = Date.now();
    }
  }
}

export function makeHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(home, "config", "quillberg"), { recursive: true });
  return home;
}
export const configDir = (home) => join(home, "config", "quillberg");

/** The environment of a child living in `home`: this process's, with HOME and XDG pointed there. */
export function homeEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    ...extra,
  };
}

/**
 * A resource folder without engine/install.sh: the host then acts as a build that ships no
 * installer, so no install dialog covers the screen under test. The installer's own tests pass
 * a folder holding their script.
 */
export const NO_INSTALLER = join(UI_DIR, "e2e");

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
 * Starts quillberg-http-host on a free loopback port and resolves once it reports its address.
 * `keyringDir` runs it on a private session bus with an unlocked gnome-keyring (runtime folder
 * there), so stored secrets persist. `resources` is where engine/install.sh is taken from.
 */
export async function startHost({ env, token, dist = DIST_DIR, keyringDir = null, resources = NO_INSTALLER }) {
  const hostArgs = ["--listen", "127.0.0.1:0", "--token", token, "--dist", dist, "--resources", resources];
  let host;
  if (keyringDir) {
    mkdirSync(keyringDir, { recursive: true, mode: 0o700 });
    const busEnv = { ...env, XDG_RUNTIME_DIR: keyringDir, QB_KEYRING_INNER: "1" };
    delete busEnv.DBUS_SESSION_BUS_ADDRESS;
    // Its own process group: the bus, the keyring and the host end together.
    host = spawn("dbus-run-session", ["--", "sh", KEYRING_WRAPPER, HOST_BIN, ...hostArgs], {
      env: busEnv,
      stdio: ["ignore", "pipe", "inherit"],
      detached: true,
    });
  } else {
    host = spawn(HOST_BIN, hostArgs, { env, stdio: ["ignore", "pipe", "inherit"] });
  }
  const stop = () => (keyringDir ? stopGroup(host) : stopChild(host));
  const lines = createInterface({ input: host.stdout });
  try {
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
    return { base, process: host, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

/** Calls one command of the host the way the page does, with the token header. */
export async function hostCommand(base, token, name, args = {}) {
  const res = await fetch(`${base}api/cmd/${name}`, {
    method: "POST",
    headers: { "content-type": "application/json", "X-Quillberg-Token": token },
    body: JSON.stringify(args),
  });
  const b = await res.json().catch(() => null);
  if (!res.ok) throw new Error(b?.error ?? `${name} failed (${res.status})`);
  return b;
}

/**
 * The host with qb-sim's seeded models in a fresh home. `loadMs` is qb-sim's load time before
 * its time scale (0.2); `daemon: true` starts qb-sim's daemon before the host, as the desktop
 * finds it running; otherwise `startDaemon()` starts it later.
 */
export async function startStand({
  lang = "en",
  model = "Demo-MoE-2B-A0.4B",
  prefix = "qb-e2e-stand-",
  loadMs = 500,
  daemon: daemonFirst = false,
  env: extraEnv = {},
  doc = {},
  keyring = false,
} = {}) {
  const home = makeHome(prefix);
  const modelsDir = join(home, "models");
  const seeded = spawnSync(SIM_BIN, ["sim", "seed-models", modelsDir], { encoding: "utf8" });
  assert.equal(seeded.status, 0, seeded.stderr);
  const token = "e2e-" + Math.random().toString(36).slice(2);
  const enginePort = Number(await deadPort());
  const daemonPort = Number(await deadPort());
  const daemonUrl = `http://127.0.0.1:${daemonPort}`;
  const settings = join(configDir(home), "desktop.json");
  writeFileSync(settings, JSON.stringify({ version: 2, lang, enginePort, daemon_port: daemonPort, onboardingDone: true, ...doc }));
  const env = homeEnv(home, {
    QUILLBERG_MODELS_DIR: modelsDir,
    QUILLBERG_QB_BIN: SIM_BIN,
    QUILLBERG_DAEMON_URL: daemonUrl,
    QUILLBERG_NO_KERNEL_WARMUP: "1",
    QBSIM_TIME_SCALE: "0.2",
    QBSIM_TOKEN_MS: "1",
    QBSIM_LOAD_MS: String(loadMs),
    QBSIM_CONTROL: "1",
    ...extraEnv,
  });
  // A null in `env` removes the variable.
  for (const [k, v] of Object.entries(extraEnv)) if (v === null) delete env[k];
  let engine = null;
  let daemon = null;
  let host = null;
  const startDaemon = async () => {
    daemon = spawn(SIM_BIN, ["daemon", "--host", "127.0.0.1", "--port", String(daemonPort), "--sim-control", "--state-dir", join(home, "daemon-state")], {
      env,
      stdio: "ignore",
    });
    await waitFor(async () => (await fetch(`${daemonUrl}/health`)).ok, "qb-sim daemon up");
  };
  const close = async () => {
    await stopChild(engine);
    await host?.stop();
    await stopChild(daemon);
    // A daemon the back end launched runs in its own session and may still be coming up: ask
    // it to go, with its engine, once it answers. With the host gone none is launched any more,
    // so none is coming when no process is left in this home.
    const headers = { "content-type": "application/json", ...(doc.daemon_token ? { "X-QB-Token": doc.daemon_token } : {}) };
    for (let i = 0; i < 20 && processLivesIn(home); i++) {
      const up = await fetch(`${daemonUrl}/health`).then(
        (r) => r.ok,
        () => false,
      );
      if (up) {
        await fetch(`${daemonUrl}/shutdown`, { method: "POST", headers, body: "{}" }).catch(() => undefined);
        break;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    rmSync(home, { recursive: true, force: true });
  };
  try {
    if (daemonFirst) await startDaemon();
    host = await startHost({ env, token, keyringDir: keyring ? join(home, "runtime") : null });
  } catch (err) {
    await close();
    throw err;
  }
  const base = host.base;
  const engineUrl = `http://127.0.0.1:${enginePort}`;
  return {
    base,
    token,
    home,
    enginePort,
    engineUrl,
    daemonUrl,
    pageUrl: `${base}?token=${token}`,
    settingsPath: settings,
    /** Sets the language in the settings file, keeping what the page saved there. */
    setLang: (l) => setSettingsLang(settings, l),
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
    stopEngine: () => stopChild(engine),
    modelPath: join(modelsDir, model),
    /** qb-sim's daemon on the page's daemon port, for the back end's engine commands. */
    startDaemon,
    engineFetch: (path, init) => fetch(`${engineUrl}${path}`, init),
    sim: (path, body) => fetch(`${engineUrl}${path}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }),
    command: (name, args = {}) => hostCommand(base, token, name, args),
    close,
  };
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
