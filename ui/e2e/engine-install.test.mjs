// The engine installer's dialog: its phases and terminal with the fake desktop bridge pushing the
// installer's events, and against quillberg-http-host running a fake engine/install.sh.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { countOf, expectEventually, launchBrowser, PLAYWRIGHT_MS, shot, startStaticServer } from "./lib.mjs";
import { desktopCalls, emit, installDesktopFake } from "./desktopFake.mjs";
import { startHost } from "./hostStand.mjs";
import { fakeGpuEnv, GOOD_GPU } from "./fakeGpu.mjs";
import { waitFor } from "./engineStand.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const ANSWERS = {
  engine_install_status: { bundled: true, needs_install: true },
  engine_install: null,
  engine_install_cancel: null,
  engine_version: "0.5.0",
};
const termText = (page) => page.getByTestId("install-terminal").locator(".xterm-rows").innerText();

async function openDesktop(lang = "en") {
  // On the fake clock, with the product's timings its tests step it by.
  const page = await browser.newPage({ timings: false });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.clock.install();
  await installDesktopFake(page, { settings: { version: 2, lang, theme: "dark", tourDoneVersion: "0.2.0-beta.18" }, answers: ANSWERS });
  return page;
}

describe("engine install dialog with the fake desktop bridge", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => server?.close());

  it("opens at start, shows the installer's output, notes silence, copies the log and finishes in the background", async () => {
    const page = await openDesktop();
    await page.goto(server.url);
    const dialog = page.getByRole("dialog", { name: "Install the Quillberg engine" });
    await dialog.waitFor();
    assert.equal(await page.getByTestId("install-terminal").count(), 0, "no terminal while idle");
    await shot(page, "engine-install-idle-en.png");

    await dialog.getByRole("button", { name: "Install", exact: true }).click();
    await dialog.getByRole("button", { name: "Installing…" }).waitFor();
    await expectEventually(async () => (await desktopCalls(page, "engine_install")).length, 1);
    await emit(page, "engine-install-log", "Preparing the environment");
    await emit(page, "engine-install-pty", "\x1b[32mgreen\x1b[0m ok\r\nprogress 10%\rprogress 100%\r\n");
    await waitFor(async () => /progress 100%/.test(await termText(page)), "terminal output");
    const shown = await termText(page);
    assert.match(shown, /Preparing the environment\s+green ok\s+progress 100%/);
    assert.doesNotMatch(shown, /progress 10%\s/);
    await dialog.getByText(/Elapsed \d+s/).waitFor();

    await page.clock.runFor(11_000);
    await dialog.getByText(/Downloading packages… elapsed 1\ds/).waitFor();
    await shot(page, "engine-install-running-en.png");
    await dialog.getByRole("button", { name: "Copy log" }).click();
    await dialog.getByRole("button", { name: "Copied" }).waitFor();
    await expectEventually(() => page.evaluate(() => navigator.clipboard.readText()), "Preparing the environment\ngreen ok\nprogress 100%\n");
    await page.clock.runFor(1600);
    await dialog.getByRole("button", { name: "Copy log" }).waitFor();

    await dialog.getByRole("button", { name: "Continue in background" }).click();
    await dialog.waitFor({ state: "hidden" });
    const chip = page.getByRole("button", { name: "Installing engine" });
    await chip.click();
    await dialog.waitFor();
    await expectEventually(() => termText(page), /progress 100%/, { message: "the output is kept while hidden" });
    await dialog.getByRole("button", { name: "Continue in background" }).click();
    await emit(page, "engine-install-log", "Done.");
    await emit(page, "engine-install-done", { success: true, message: "" });
    await page.getByRole("status").getByText("The engine is installed.").waitFor();
    await expectEventually(countOf(chip), 0, { message: "the chip gone" });
    await expectEventually(countOf(page.getByText("The Quillberg engine isn't installed yet.")), 0);
    await page.close();
  });

  it("fails with the message, retries, and a cancel ends idle with a toast", async () => {
    const page = await openDesktop();
    await page.goto(server.url);
    const dialog = page.getByRole("dialog", { name: "Install the Quillberg engine" });
    await dialog.getByRole("button", { name: "Install", exact: true }).click();
    await emit(page, "engine-install-log", "pip: network unreachable");
    await emit(page, "engine-install-done", { success: false, message: "exit status 1" });
    await dialog.getByText("Install failed. Retry, or check the log below. (exit status 1)").waitFor();
    await shot(page, "engine-install-failed-en.png");
    await dialog.getByRole("button", { name: "Retry" }).click();
    await dialog.getByRole("button", { name: "Cancel install" }).click();
    await waitFor(async () => (await desktopCalls(page, "engine_install_cancel")).length === 1, "cancel sent");
    await emit(page, "engine-install-done", { success: false, message: "terminated" });
    await page.getByText("Install cancelled").waitFor();
    await dialog.getByRole("button", { name: "Install", exact: true }).waitFor();
    await expectEventually(countOf(dialog.getByText(/Install failed/)), 0, { message: "the failure cleared" });
    // Later: the banner row offers the install again.
    await dialog.getByRole("button", { name: "Later" }).click();
    await page.getByText("The Quillberg engine isn't installed yet.").waitFor();
    await page.getByTestId("banner-strip").getByRole("button", { name: "Install" }).click();
    await dialog.waitFor();
    await page.close();
  });

  it("offers a newer engine build in the banner until dismissed", async () => {
    const page = await browser.newPage();
    await installDesktopFake(page, {
      settings: { version: 2, lang: "en", theme: "dark", tourDoneVersion: "0.2.0-beta.18" },
      answers: {
        ...ANSWERS,
        engine_install_status: { bundled: true, needs_install: false },
        engine_update_status: { known: true, update_available: true, installed: "0.5.0", latest: "0.6.0" },
      },
    });
    await page.goto(server.url);
    const row = page.getByText("A newer Quillberg engine build is available.");
    await row.waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0, "an installed engine opens no dialog");
    await page.getByTestId("banner-strip").getByRole("button", { name: "Update engine" }).click();
    const dialog = page.getByRole("dialog", { name: "Install the Quillberg engine" });
    await dialog.waitFor();
    await expectEventually(countOf(row), 0, { message: "the row hides while the dialog shows" });
    await dialog.getByRole("button", { name: "Later" }).click();
    await row.waitFor();
    await page.getByTestId("banner-strip").getByRole("button", { name: "Dismiss" }).click();
    await row.waitFor({ state: "hidden" });
    await page.close();
  });

  it("takes the screenshots in Chinese", async () => {
    const page = await openDesktop("zh");
    await page.goto(server.url);
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await shot(page, "engine-install-idle-zh.png");
    await dialog.locator("button").last().click();
    await emit(page, "engine-install-log", "正在准备环境");
    await emit(page, "engine-install-pty", "\x1b[33mDownloading\x1b[0m torch 42%\r\n");
    await waitFor(async () => /torch 42%/.test(await termText(page)), "terminal output");
    await shot(page, "engine-install-running-zh.png");
    await page.close();
  });
});

// A fake installer: plain lines, colours, a carriage-return progress bar, the cursor query, a
// pause, then an exit chosen by a flag file; on success it leaves a fake qb where it should be.
const FAKE_INSTALLER = `#!/bin/sh
echo "Preparing the environment"
printf '\\033[32mgreen\\033[0m ok\\n'
printf 'progress 10%%\\rprogress 100%%\\n'
printf '\\033[6n'
sleep "\${FAKE_SLEEP:-0}"
if [ -f "$FAKE_FLAGS/fail" ]; then echo "failing on purpose"; exit 1; fi
mkdir -p "$QUILLBERG_HOME/venv/bin"
printf '#!/bin/sh\\necho qb 0.5.0\\n' > "$QUILLBERG_HOME/venv/bin/qb"
chmod +x "$QUILLBERG_HOME/venv/bin/qb"
echo "Installed."
`;

describe("engine install against quillberg-http-host", { skip: process.env.QB_HTTP_HOST_BIN ? false : "QB_HTTP_HOST_BIN is not set" }, () => {
  let host;
  let res;
  let flags;
  before(async () => {
    res = mkdtempSync(join(tmpdir(), "qb-e2e-res-"));
    flags = mkdtempSync(join(tmpdir(), "qb-e2e-flags-"));
    mkdirSync(join(res, "engine"));
    writeFileSync(join(res, "engine", "install.sh"), FAKE_INSTALLER);
    chmodSync(join(res, "engine", "install.sh"), 0o755);
    host = await startHost({
      resources: res,
      // The wheels are named outright, so the back end asks no release server before the script.
      // A machine with a supported GPU: a driver problem row would stand in for the engine-missing row.
      env: {
        ...fakeGpuEnv(GOOD_GPU, res),
        PATH: "/usr/bin:/bin",
        FAKE_FLAGS: flags,
        QUILLBERG_WHEEL: "quillberg-0.5.0-py3-none-linux_x86_64.whl",
        QUILLBERG_KERNEL_CACHE_WHEEL: "quillberg_kernel_cache-0.5.0-py3-none-linux_x86_64.whl",
      },
      settings: { version: 2, lang: "en", tourDoneVersion: "0.2.0-beta.18" },
    });
  });
  after(async () => {
    await host?.stop();
    for (const d of [res, flags]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it("opens the dialog at start when the script ships and qb is missing; Later leaves the banner row", async (t) => {
    const status = (await host.call("engine_install_status")).body;
    assert.deepEqual(status, { bundled: true, needs_install: true });
    const page = await browser.newPage();
    await page.goto(host.url);
    const dialog = page.getByRole("dialog", { name: "Install the Quillberg engine" });
    await dialog.waitFor();
    await shot(page, "engine-install-host-idle-en.png");
    await dialog.getByRole("button", { name: "Later" }).click();
    await page.getByText("The Quillberg engine isn't installed yet.").waitFor();
    await page.close();
  });

  it("runs the shipped script through the terminal, fails, retries and installs", async (t) => {
    const status = (await host.call("engine_install_status")).body;
    assert.equal(status?.bundled, true);
    const page = await browser.newPage();
    await page.goto(host.url);
    const dialog = page.getByRole("dialog", { name: "Install the Quillberg engine" });
    await dialog.waitFor();
    writeFileSync(join(flags, "fail"), "");
    await dialog.getByRole("button", { name: "Install", exact: true }).click();
    await dialog.getByText(/Install failed\. Retry, or check the log below\./).waitFor({ timeout: PLAYWRIGHT_MS });
    // xterm draws what it was given on its next frames.
    await waitFor(async () => /failing on purpose/.test(await termText(page)), "the failing script's output");
    rmSync(join(flags, "fail"));
    await dialog.getByRole("button", { name: "Retry" }).click();
    await dialog.getByText("The engine is installed.").waitFor({ timeout: PLAYWRIGHT_MS });
    await waitFor(async () => /Installed\./.test(await termText(page)), "the script's last line");
    const shown = await termText(page);
    assert.match(shown, /Preparing the environment[\s\S]*green ok[\s\S]*progress 100%[\s\S]*Installed\./);
    await shot(page, "engine-install-host-en.png");
    await dialog.getByRole("button", { name: "Done" }).click();
    await expectEventually(countOf(page.getByText("The Quillberg engine isn't installed yet.")), 0);
    assert.equal(existsSync(join(res, "engine", "install.sh")), true);
    await page.close();
  });
});
