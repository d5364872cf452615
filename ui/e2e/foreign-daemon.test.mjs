// Another user's daemon on the daemon port, against quillberg-http-host: the host is told (through
// its test build's stand-in listener tables) that the listener there is another user's, so it
// sends that listener nothing at all, and the page says at start, in either language, that the
// daemon port is in use by another user's process, and where to change it. A page opened after
// the launch failed (a reload) is told as well, and a click on Start says the same again.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { attrOf, countOf, deadPort, expectEventually, launchBrowser, shot } from "./lib.mjs";
import { hostSkip, setSettingsLang, SIM_BIN } from "./engineStand.mjs";
import { startHost } from "./hostStand.mjs";

const skip = hostSkip("the foreign daemon browser test");
// A uid with no account here: the owner is named by it.
const OTHER_UID = 4000001;

const TEXTS = {
  en: (port) =>
    `Daemon port ${port} is in use by another user's process (${OTHER_UID}), so this app sends it nothing. Change the daemon port in Settings › Service, then restart the app.`,
  zh: (port) => `daemon 端口 ${port} 已被另一用户的进程（${OTHER_UID}）占用，本应用不会向它发送任何请求。请在「设置 › 服务」中更改 daemon 端口，然后重启应用。`,
};
const START = { en: "Start", zh: "启动" };

/** A listener that counts every connection made to it and answers nothing. */
async function countingListener() {
  const seen = { connections: 0 };
  const server = createServer((socket) => {
    seen.connections++;
    socket.destroy();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { port: server.address().port, seen, close: () => new Promise((ok) => server.close(ok)) };
}

/** /proc/net/tcp and tcp6 as the kernel writes them, naming that listener as OTHER_UID's. */
function writeListenerTables(dir, port) {
  const hex = port.toString(16).toUpperCase().padStart(4, "0");
  const head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const row = `   0: 0100007F:${hex} 00000000:0000 0A 00000000:00000000 00:00000000 00000000 ${OTHER_UID}        0 4242 1 0000000000000000 100 0 0 10 0\n`;
  writeFileSync(join(dir, "tcp"), head + row);
  writeFileSync(join(dir, "tcp6"), head);
}

describe("another user's daemon on the daemon port, against quillberg-http-host", { skip }, () => {
  let listener;
  let tables;
  let host;
  let browser;
  before(async () => {
    listener = await countingListener();
    const enginePort = Number(await deadPort());
    tables = mkdtempSync(join(tmpdir(), "qb-e2e-proc-net-"));
    writeListenerTables(tables, listener.port);
    // The demo models, one of them ready to start, when the demo engine is built.
    if (SIM_BIN) execFileSync(SIM_BIN, ["sim", "seed-models", join(tables, "models")]);
    host = await startHost({
      settings: { version: 2, lang: "en", enginePort, daemon_port: listener.port, onboardingDone: true },
      // The built-in address: no daemon URL or token of the user's own.
      env: { QUILLBERG_DAEMON_URL: "", QUILLBERG_DAEMON_TOKEN: "", QB_HOST_TEST_PROC_NET: tables, QUILLBERG_MODELS_DIR: join(tables, "models") },
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await listener?.close();
    if (tables) rmSync(tables, { recursive: true, force: true });
  });

  for (const lang of ["en", "zh"]) {
    it(`says so at start, naming the daemon port and its owner, and sends it nothing (${lang})`, async () => {
      await setSettingsLang(host.settingsFile, lang);
      const page = await browser.newPage();
      await page.goto(host.url);
      await page.getByTestId("shell-root").waitFor();
      const banner = page
        .getByTestId("banner-strip")
        .getByRole("alert")
        .filter({ hasText: TEXTS[lang](listener.port) });
      await expectEventually(countOf(banner), 1, { message: "the banner naming the daemon port and its owner" });
      await expectEventually(attrOf(page.getByTestId("daemon-chip"), "data-state"), "unreachable", { message: "the chip not shown as up" });
      await shot(page, `foreign-daemon-${lang}.png`);
      await page.close();
      assert.equal(listener.seen.connections, 0, "the other user's listener got no connection");
    });

    it(
      `says the same after a click on Start, whatever the relaunch adds (${lang})`,
      { skip: SIM_BIN ? false : "QB_SIM_BIN names no demo engine to seed models with" },
      async () => {
        await setSettingsLang(host.settingsFile, lang);
        const page = await browser.newPage();
        await page.goto(host.url);
        const banner = page.getByTestId("banner-strip").getByRole("alert");
        const precise = banner.filter({ hasText: TEXTS[lang](listener.port) });
        await expectEventually(countOf(precise), 1, { message: "the banner at start" });
        await banner.getByRole("button").first().click();
        await expectEventually(countOf(precise), 0, { message: "the banner dismissed" });
        const card = page.locator('[data-testid="model-card"][data-model-id*="QBW"]').first();
        await card.getByRole("button", { name: START[lang] }).click();
        await expectEventually(countOf(precise), 1, { message: "the same banner after Start" });
        await page.close();
        assert.equal(listener.seen.connections, 0, "the other user's listener got no connection");
      },
    );
  }
});
