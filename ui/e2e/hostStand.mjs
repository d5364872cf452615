// quillberg-http-host in a fresh home for one browser suite, with a caller for its commands.
// Built on engineStand's pieces; `resources` is the folder the host takes engine/install.sh from.
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { configDir, homeEnv, makeHome, startHost as startHostProcess } from "./engineStand.mjs";

const TOKEN = "e2e-" + Math.random().toString(36).slice(2);

/** Starts the host in a fresh home; answers its address and a command caller. */
export async function startHost({ env = {}, settings, resources } = {}) {
  const home = makeHome("qb-e2e-apps-");
  const settingsFile = join(configDir(home), "desktop.json");
  if (settings) writeFileSync(settingsFile, JSON.stringify(settings));
  let host;
  try {
    host = await startHostProcess({ env: homeEnv(home, env), token: TOKEN, resources });
  } catch (err) {
    rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const { base } = host;
  const call = async (name, args = {}) => {
    const res = await fetch(`${base}api/cmd/${name}`, {
      method: "POST",
      headers: { "content-type": "application/json", "X-Quillberg-Token": TOKEN },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    return { ok: res.ok, body: text === "" ? null : JSON.parse(text) };
  };
  const stop = async () => {
    await host.stop();
    rmSync(home, { recursive: true, force: true });
  };
  return { home, base, url: `${base}?token=${TOKEN}`, call, stop, settingsFile };
}
