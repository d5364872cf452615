// quillberg-http-host in a fresh home for one browser suite, with a caller for its commands.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { DIST_DIR } from "./lib.mjs";

const BIN = process.env.QB_HTTP_HOST_BIN;
const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

/** Starts the host in a fresh home; answers its address and a command caller. */
export async function startHost({ env = {}, cwd, settings } = {}) {
  const home = mkdtempSync(join(tmpdir(), "qb-e2e-apps-"));
  mkdirSync(join(home, "config", "quillberg"), { recursive: true });
  if (settings) writeFileSync(join(home, "config", "quillberg", "desktop.json"), JSON.stringify(settings));
  const proc = spawn(BIN, ["--listen", "127.0.0.1:0", "--token", TOKEN, "--dist", DIST_DIR], {
    cwd: cwd ?? home,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: proc.stdout });
  const base = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error("http host did not report its address")), 15000);
    proc.once("exit", (code) => fail(new Error(`http host exited early (${code})`)));
    proc.once("error", fail);
    lines.once("line", (line) => {
      clearTimeout(timer);
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(line.trim());
      if (m) ok(m[1]);
      else fail(new Error("unexpected first line: " + line));
    });
  });
  const call = async (name, args = {}) => {
    const res = await fetch(`${base}api/cmd/${name}`, {
      method: "POST",
      headers: { "content-type": "application/json", "X-Quillberg-Token": TOKEN },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    return { ok: res.ok, body: text === "" ? null : JSON.parse(text) };
  };
  /** Whether the host knows a command (an unknown one is refused as not found). */
  const knows = async (name, args) => {
    const r = await call(name, args);
    return r.ok || !/unknown command|not found/i.test(JSON.stringify(r.body));
  };
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill("SIGTERM");
      await new Promise((ok) => proc.once("exit", ok));
    }
    rmSync(home, { recursive: true, force: true });
  };
  return { home, base, url: `${base}?token=${TOKEN}`, call, knows, stop, settingsFile: join(home, "config", "quillberg", "desktop.json") };
}

