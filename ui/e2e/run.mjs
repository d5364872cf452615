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
  "settings.test.mjs",
  "folder-picker.test.mjs",
].map((f) => join(UI_DIR, "e2e", f));
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], { stdio: "inherit" });
process.exit(r.status ?? 1);
