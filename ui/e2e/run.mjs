// Runs the browser suites with node's test runner; the page must be built first (npm run build).
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { DIST_DIR, UI_DIR } from "./lib.mjs";

if (!existsSync(join(DIST_DIR, "index.html"))) {
  console.error("e2e: dist/index.html missing — run `npm run build` first");
  process.exit(1);
}
const files = [
  "mock.test.mjs",
  "http-host.test.mjs",
  "engine.test.mjs",
  "token-scope.test.mjs",
  "models.test.mjs",
  "chat.test.mjs",
  "console.test.mjs",
  "logs.test.mjs",
  "library-ops.test.mjs",
  "demo.test.mjs",
  "apps.test.mjs",
  "engine-install.test.mjs",
  "update.test.mjs",
  "settings.test.mjs",
  "folder-picker.test.mjs",
  "onboarding.test.mjs",
  "tour.test.mjs",
].map((f) => join(UI_DIR, "e2e", f));
// The page asks the back end for engine updates; in tests that must never leave loopback, so
// the release location points at a port nothing listens on (unless the caller set one).
const env = {
  QUILLBERG_ENGINE_RELEASE_BASE: "http://127.0.0.1:9/releases/download/beta",
  QUILLBERG_ENGINE_API_BASE: "http://127.0.0.1:9",
  ...process.env,
};
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], { stdio: "inherit", env });
process.exit(r.status ?? 1);
