// Runs every browser suite (e2e/*.test.mjs) with node's test runner, several at once; the page
// must be built first (npm run build). Each suite starts its own host, ports and home, so suites
// share nothing; each one's output is held back and printed whole when it ends.
//
//   node e2e/run.mjs [name ...]   only the suites whose file name contains one of the names
//   QB_E2E_JOBS=n                 suites at once (default: half the cores, at most 4)
//   QB_E2E_SUITE_TIMEOUT=s        a suite still running after s seconds is ended (default 900)
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const E2E_DIR = dirname(fileURLToPath(import.meta.url));
const UI_DIR = resolve(E2E_DIR, "..");
const RESULTS_DIR = join(UI_DIR, "test-results");
// Last run's time per suite, so the longest start first and the run ends sooner; a fresh clone
// goes by the times kept beside the suites.
const DURATIONS = join(RESULTS_DIR, "e2e-durations.json");
const KEPT_DURATIONS = join(E2E_DIR, "suite-times.json");

if (!existsSync(join(UI_DIR, "dist", "index.html"))) {
  console.error("e2e: dist/index.html missing — run `npm run build` first");
  process.exit(1);
}

const wanted = process.argv.slice(2);
const files = readdirSync(E2E_DIR)
  .filter((f) => f.endsWith(".test.mjs"))
  .filter((f) => wanted.length === 0 || wanted.some((w) => f.includes(w)))
  .sort();
if (files.length === 0) {
  console.error(`e2e: no suite matches ${wanted.join(" ")}`);
  process.exit(1);
}

function jobCount() {
  const asked = Number.parseInt(process.env.QB_E2E_JOBS ?? "", 10);
  if (Number.isFinite(asked) && asked > 0) return asked;
  // A suite keeps about one and a half cores busy (its browser, host and engine), and the smoke
  // test runs beside them. Past that the machine only switches between them: on 8 cores six at
  // once took 10 % longer than four, for 30 % more CPU time.
  return Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));
}
const jobs = Math.min(jobCount(), files.length);
const suiteTimeoutMs = (Number.parseInt(process.env.QB_E2E_SUITE_TIMEOUT ?? "", 10) || 900) * 1000;

function readTimes(file) {
  try {
    return JSON.parse(readFileSync(file, "utf8"));
  } catch {
    return {};
  }
}
// A suite new to both files goes by its size.
const known = { ...readTimes(KEPT_DURATIONS), ...readTimes(DURATIONS) };
const weight = (f) => known[f] ?? statSync(join(E2E_DIR, f)).size / 100;
const queue = [...files].sort((a, b) => weight(b) - weight(a));

// The page asks the back end for engine updates; in tests that must never leave loopback, so
// the release location points at a port nothing listens on (unless the caller set one).
const env = {
  QUILLBERG_ENGINE_RELEASE_BASE: "http://127.0.0.1:9/releases/download/beta",
  QUILLBERG_ENGINE_API_BASE: "http://127.0.0.1:9",
  ...process.env,
};

function runSuite(file) {
  return new Promise((done) => {
    const t0 = Date.now();
    const chunks = [];
    // Its own process group, so a suite that overruns is ended with every child it started.
    const child = spawn(process.execPath, ["--test", "--test-reporter=spec", join(E2E_DIR, file)], {
      cwd: UI_DIR,
      env,
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    child.stdout.on("data", (c) => chunks.push(c));
    child.stderr.on("data", (c) => chunks.push(c));
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        child.kill("SIGKILL");
      }
    }, suiteTimeoutMs);
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      const output = Buffer.concat(chunks).toString("utf8");
      const ok = code === 0 && !timedOut;
      done({ file, ok, code, signal, timedOut, output, seconds: (Date.now() - t0) / 1000 });
    });
  });
}

function report(r) {
  const verdict = r.ok ? "ok" : r.timedOut ? `FAIL (ended after ${suiteTimeoutMs / 1000} s)` : `FAIL (exit ${r.code ?? r.signal})`;
  const rule = "─".repeat(Math.max(4, 72 - r.file.length));
  process.stdout.write(`\n── ${r.file} ${rule}\n${r.output.trimEnd()}\n── ${r.file}: ${verdict}, ${r.seconds.toFixed(1)} s\n`);
}

console.log(`e2e: ${files.length} suites, ${jobs} at once`);
const t0 = Date.now();
const results = [];
async function worker() {
  for (let file = queue.shift(); file; file = queue.shift()) {
    const r = await runSuite(file);
    results.push(r);
    report(r);
  }
}
await Promise.all(Array.from({ length: jobs }, worker));

mkdirSync(RESULTS_DIR, { recursive: true });
writeFileSync(DURATIONS, JSON.stringify({ ...known, ...Object.fromEntries(results.map((r) => [r.file, Math.round(r.seconds)])) }, null, 2));

const failed = results.filter((r) => !r.ok);
console.log(`\n=== e2e summary (${((Date.now() - t0) / 1000).toFixed(1)} s, ${jobs} at once)`);
for (const r of [...results].sort((a, b) => a.file.localeCompare(b.file))) {
  console.log(`${r.ok ? "ok  " : "FAIL"}  ${r.file} (${r.seconds.toFixed(1)} s)`);
}
if (failed.length > 0) console.log(`${failed.length} of ${results.length} suites failed: ${failed.map((r) => r.file).join(", ")}`);
process.exit(failed.length > 0 ? 1 : 0);
