// The Apps page: mock mode (cards, desktop-only buttons, endpoint copy), the fake desktop bridge
// (install with its poll and exit, stopping the server tool, errors), and quillberg-http-host
// (apps_status from a fake PATH, endpoints on the page's host, the working directory saved).
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { attrOf, expectEventually, launchBrowser, presetStorage, shot, startStaticServer, tooltipBox } from "./lib.mjs";
import { desktopCalls, emit, installDesktopFake, setAnswer } from "./desktopFake.mjs";
import { setSettingsLang, waitFor } from "./engineStand.mjs";
import { startHost } from "./hostStand.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openApps(page, url) {
  await page.goto(url);
  await page.getByTestId("shell-root").waitFor();
  await page.locator('nav [data-section="apps"]').click();
  await page.getByTestId("apps-page").waitFor();
}
const card = (page, id) => page.getByTestId(`app-card-${id}`);

describe("Apps page in mock mode", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => server?.close());

  it("shows the cards, keeps Install and Launch desktop-only, and copies an endpoint", async () => {
    const page = await browser.newPage();
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await presetStorage(page, { "qds-lang": "en" });
    await openApps(page, server.url);
    const endpoints = async () => (await page.getByTestId("app-endpoint").allInnerTexts()).map((e) => e.replace(/\s+/g, " ").trim());
    await expectEventually(endpoints, [
      "OpenAI http://127.0.0.1:1919/v1",
      "Anthropic http://127.0.0.1:1919/v1/messages",
      "Responses http://127.0.0.1:1919/v1/responses",
    ]);
    await expectEventually(card(page, "openclaw"), /Not installed[\s\S]*qb launch openclaw --install-only/);
    assert.doesNotMatch(await card(page, "hermes").innerText(), /Not installed|--install-only/);
    await expectEventually(card(page, "claude"), /Claude Code[\s\S]*Anthropic's agentic coding CLI[\s\S]*qb launch claude/);
    await expectEventually(() => card(page, "openclaw").getByRole("button", { name: "Install" }).isDisabled(), true);
    await expectEventually(() => card(page, "claude").getByRole("button", { name: "Launch" }).isDisabled(), true);
    await card(page, "openclaw").getByRole("button", { name: "Install" }).locator("..").hover();
    await tooltipBox(page);
    await expectEventually(page.getByTestId("tooltip"), "Install is desktop-only; in web mode run qb launch --install-only in a terminal");
    await card(page, "codex").getByRole("button", { name: "Launch" }).locator("..").hover();
    await page.getByTestId("tooltip").getByText("Launch is desktop-only; run qb launch in a terminal for web").waitFor();
    // No back end: no Browse.
    assert.equal(await page.getByRole("button", { name: "Browse" }).count(), 0);
    await page.mouse.move(0, 0);
    await shot(page, "apps-mock-en.png", { fullPage: true });

    await page.getByTestId("app-endpoint").nth(1).click();
    await page.getByText("Copied to clipboard").waitFor();
    await expectEventually(() => page.evaluate(() => navigator.clipboard.readText()), "http://127.0.0.1:1919/v1/messages");
    await page.close();
  });

  it("takes the screenshot in Chinese", async () => {
    const page = await browser.newPage();
    await presetStorage(page, { "qds-lang": "zh" });
    await openApps(page, server.url);
    await card(page, "dsh").waitFor();
    await shot(page, "apps-mock-zh.png", { fullPage: true });
    await page.close();
  });
});

describe("Apps page with the fake desktop bridge", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => server?.close());

  it("installs with the exit event settling it, stops the server tool, and shows errors titled Apps", async () => {
    const page = await browser.newPage();
    await installDesktopFake(page, {
      answers: {
        apps_status: [
          { id: "claude", installed: true },
          { id: "openclaw", installed: false },
          { id: "hermes", installed: false },
          { id: "dsh", installed: true },
        ],
        running_apps: ["dsh"],
        install_app: null,
        stop_app: null,
      },
    });
    await openApps(page, server.url);
    const dsh = card(page, "dsh");
    await dsh.getByText("Running").waitFor();
    await dsh.getByRole("button", { name: "Stop" }).click();
    await dsh.getByRole("button", { name: "Launch" }).waitFor();
    await expectEventually(() => desktopCalls(page, "stop_app"), [{ tool: "dsh" }]);

    const claw = card(page, "openclaw");
    await claw.getByRole("button", { name: "Install" }).click();
    await claw.getByRole("button", { name: "Installing…" }).waitFor();
    await page.getByText("Installing openclaw — follow along in the terminal that opened").waitFor();
    await setAnswer(page, "apps_status", [
      { id: "claude", installed: true },
      { id: "openclaw", installed: true },
      { id: "hermes", installed: false },
      { id: "dsh", installed: true },
    ]);
    await emit(page, "app-install-exit", { tool: "openclaw" });
    await page.getByText("openclaw installed").waitFor();
    await claw.getByRole("button", { name: "Launch" }).waitFor();
    assert.doesNotMatch(await claw.innerText(), /Not installed/);

    await setAnswer(page, "install_app", { reject: "qb was not found on PATH" });
    await card(page, "hermes").getByRole("button", { name: "Install" }).click();
    const dialog = page.getByRole("alertdialog").or(page.getByRole("dialog"));
    await dialog.getByText("qb was not found on PATH").waitFor();
    await expectEventually(dialog, /^Apps/);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await expectEventually(() => card(page, "hermes").getByRole("button", { name: "Install" }).isDisabled(), false, { message: "Install offered again" });
    await page.close();
  });
});

describe("Apps page without a terminal program", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => server?.close());

  // The back end's own words for it (src/apps/terminal.cpp), shown in the page's language.
  const NO_TERMINAL = "Failed to open a terminal: no terminal emulator found (x-terminal-emulator or xterm)";
  for (const [lang, want] of [
    ["zh", /未找到终端程序。.*QUILLBERG_TERMINAL/s],
    ["en", /No terminal program found\. .*QUILLBERG_TERMINAL/s],
  ]) {
    it(`says so in ${lang}, naming the setting that picks one`, async () => {
      const page = await browser.newPage();
      await installDesktopFake(page, {
        settings: { version: 2, lang, theme: "dark" },
        answers: { apps_status: [{ id: "hermes", installed: false }], running_apps: [], install_app: { reject: NO_TERMINAL } },
      });
      await openApps(page, server.url);
      await card(page, "hermes")
        .getByRole("button", { name: lang === "zh" ? "安装" : "Install" })
        .click();
      const dialog = page.getByRole("alertdialog").or(page.getByRole("dialog"));
      await expectEventually(dialog, want);
      assert.doesNotMatch(await dialog.innerText(), /no terminal emulator found/);
      await page.close();
    });
  }
});

// ---- the real host -------------------------------------------------------------------------------

const BIN = process.env.QB_HTTP_HOST_BIN;
const HOST_SETTINGS = { version: 2, lang: "en", tourDoneVersion: "0.2.0-beta.18", agentWorkDir: "/srv/agents" };

describe("Apps page against quillberg-http-host", { skip: BIN ? false : "QB_HTTP_HOST_BIN is not set" }, () => {
  let host;
  let fakeBin;
  before(async () => {
    fakeBin = mkdtempSync(join(tmpdir(), "qb-e2e-path-"));
    for (const tool of ["claude", "codex"]) {
      writeFileSync(join(fakeBin, tool), "#!/bin/sh\nexit 0\n");
      chmodSync(join(fakeBin, tool), 0o755);
    }
    host = await startHost({
      env: { PATH: `${fakeBin}:/usr/bin:/bin` },
      settings: HOST_SETTINGS,
    });
  });
  after(async () => {
    await host?.stop();
    if (fakeBin) rmSync(fakeBin, { recursive: true, force: true });
  });

  it("builds the endpoints on the page's host and keeps Install and Launch desktop-only", async () => {
    for (const lang of ["zh", "en"]) {
      // In http mode the language comes from the settings document.
      writeFileSync(host.settingsFile, JSON.stringify(HOST_SETTINGS));
      await setSettingsLang(host.settingsFile, lang);
      const page = await browser.newPage();
      await openApps(page, host.url);
      const first = async () => (await page.getByTestId("app-endpoint").first().innerText()).replace(/\s+/g, " ");
      await expectEventually(first, /^OpenAI http:\/\/127\.0\.0\.1:\d+\/v1$/);
      for (const id of ["claude", "dsh"]) await expectEventually(() => card(page, id).getByRole("button").last().isDisabled(), true);
      await shot(page, `apps-host-${lang}.png`, { fullPage: true });
      await page.close();
    }
  });

  it("lists the tools found on PATH", async (t) => {
    const page = await browser.newPage();
    await openApps(page, host.url);
    await card(page, "opencode").getByText("Not installed").waitFor();
    assert.doesNotMatch(await card(page, "claude").innerText(), /Not installed/);
    assert.doesNotMatch(await card(page, "codex").innerText(), /Not installed/);
    await expectEventually(() => card(page, "opencode").getByRole("button", { name: "Install" }).isDisabled(), true);
    await page.close();
  });

  it("shows the saved working directory and clears it from the settings document", async () => {
    const page = await browser.newPage();
    await openApps(page, host.url);
    await waitFor(
      () =>
        page
          .getByTestId("app-workdir")
          .inputValue()
          .then((v) => v === "/srv/agents"),
      "saved directory shown",
    );
    await page.getByRole("button", { name: "Clear" }).click();
    await waitFor(() => !("agentWorkDir" in JSON.parse(readFileSync(host.settingsFile, "utf8"))), "agentWorkDir cleared");
    await expectEventually(attrOf(page.getByTestId("app-workdir"), "placeholder"), "Default (home directory)");
    await page.close();
  });

  it("saves the working directory chosen with Browse through the folder picker", async () => {
    const page = await browser.newPage();
    await openApps(page, host.url);
    const browse = page.getByRole("button", { name: "Browse" });
    const dir = join(host.home, "agents");
    mkdirSync(join(dir, "proj"), { recursive: true });
    await browse.click();
    const picker = page.getByTestId("folder-picker");
    await picker.waitFor();
    // Type the parent folder, list it, step into the sub-folder, and select it.
    await page.getByTestId("folder-edit").click();
    await page.getByTestId("folder-path-input").fill(dir);
    await page.getByTestId("folder-path-input").press("Enter");
    await page.getByTestId("folder-row").filter({ hasText: "proj" }).click();
    await waitFor(async () => (await picker.getAttribute("data-path")) === join(dir, "proj"), "sub-folder listed");
    await page.getByTestId("folder-select").click();
    await waitFor(
      () =>
        page
          .getByTestId("app-workdir")
          .inputValue()
          .then((v) => v === join(dir, "proj")),
      "working directory shown",
    );
    await waitFor(() => JSON.parse(readFileSync(host.settingsFile, "utf8")).agentWorkDir === join(dir, "proj"), "agentWorkDir saved");
    await page.close();
  });
});
