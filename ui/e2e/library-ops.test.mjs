// Downloads, conversion and deletion on the Models page in Chromium, in mock mode (the simulated
// forms: a four-second download, a conversion that stays until cancelled, deletion after asking).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { artefactPath, deadPort, launchBrowser, presetStorage, startStaticServer } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const card = (page, id) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`).first();

describe("Library operations in mock mode", () => {
  let server;
  before(async () => {
    server = await startStaticServer();
  });
  after(async () => {
    await server?.close();
  });

  async function open(lang = "en") {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && !m.text().includes("net::ERR_CONNECTION_REFUSED") && errors.push(m.text()));
    await page.clock.install();
    await presetStorage(page, { "qds-lang": lang, "qds-engine-port": await deadPort() });
    await page.goto(server.url);
    await page.getByTestId("library-page").waitFor();
    return { page, errors };
  }

  it("downloads a catalog model in four seconds, converts it until cancelled", async () => {
    const { page, errors } = await open();
    const id = "gpt-oss-20b";
    await card(page, id).getByRole("button", { name: "Download" }).click();
    // A model that would not fit asks first; this one may or may not, so confirm when asked.
    const confirm = page.getByTestId("confirm-body");
    if (await confirm.isVisible()) await page.getByRole("button", { name: /^Download/ }).last().click();
    assert.equal(await card(page, id).getAttribute("data-status"), "downloading");
    await page.clock.runFor(2000);
    const pct = Number(/(\d+)%/.exec(await card(page, id).getByTestId("row-status").innerText())?.[1]);
    assert.ok(pct >= 30 && pct <= 70, `download at ${pct}% half way`);
    await page.screenshot({ path: artefactPath("library-ops-downloading-en.png") });
    await page.clock.runFor(2400);
    assert.equal(await card(page, id).getAttribute("data-status"), "stopped");
    // Catalog models come as raw weights, so a finished one is on disk and offers conversion.
    assert.match(await card(page, id).getByTestId("row-status").innerText(), /Needs conversion/);
    assert.match(await page.locator('[role="tab"][data-tab="downloaded"]').innerText(), /Downloaded 4/);

    // The running model would queue the conversion: stop it first.
    await card(page, "qwen36").getByRole("button", { name: "Stop" }).click();
    await card(page, id).getByRole("button", { name: "Convert" }).click();
    assert.equal(await card(page, id).getAttribute("data-status"), "converting");
    assert.match(await card(page, id).getByTestId("row-status").innerText(), /Converting/);
    await page.clock.runFor(10_000);
    assert.equal(await card(page, id).getAttribute("data-status"), "converting");
    await page.screenshot({ path: artefactPath("library-ops-converting-en.png") });
    await card(page, id).getByRole("button", { name: "Cancel" }).click();
    assert.equal(await card(page, id).getAttribute("data-status"), "stopped");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("cancels a download after asking", async () => {
    const { page } = await open();
    await card(page, "glm47").getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.getByTestId("confirm-body").innerText(), "Cancel the download of GLM-4.7 NVFP4?");
    await page.getByRole("button", { name: "Keep downloading" }).click();
    assert.equal(await card(page, "glm47").getAttribute("data-status"), "downloading");
    await card(page, "glm47").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Cancel download" }).click();
    assert.equal(await card(page, "glm47").getAttribute("data-status"), "available");
    await page.close();
  });

  for (const lang of ["en", "zh"]) {
    it(`deletes a model after confirmation; the running one is refused (${lang})`, async () => {
      const { page, errors } = await open(lang);
      const del = lang === "en" ? "Delete" : "删除";
      await card(page, "gemma4").click();
      await page.getByTestId("detail-drawer").getByRole("button", { name: del, exact: true }).click();
      const dialog = page.getByTestId("delete-dialog");
      await dialog.waitFor();
      if (lang === "en") assert.match(await dialog.innerText(), /Delete Gemma-4-26B-A4B NVFP4\?[\s\S]*Frees 13\.1 GiB of disk/);
      await page.screenshot({ path: artefactPath(`library-ops-delete-${lang}.png`) });
      await page.getByTestId("delete-confirm").click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.getByTestId("detail-drawer").count(), 0);
      assert.equal(await card(page, "gemma4").getAttribute("data-status"), "available");

      await card(page, "qwen36").click();
      await page.getByTestId("detail-drawer").getByRole("button", { name: del, exact: true }).click();
      assert.equal(await page.getByTestId("delete-dialog").count(), 0);
      if (lang === "en") await page.getByText("Delete failed: this model is running — stop it first").waitFor();
      await page.screenshot({ path: artefactPath(`library-ops-delete-refused-${lang}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
