// The two halves of the desktop bridge together, without WebKit: the real initialisation
// script in this page, the real back end (wire codec, permission check, dispatcher) in the
// qb-bridge-harness program, joined by pipes in place of postMessage and deliver.
import { spawn, spawnSync, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ipcChannel, ipcInvoke, ipcListen } from "./ipc";

const harness = process.env.QB_BRIDGE_HARNESS;

describe.skipIf(!harness)("desktop bridge contract (qb-bridge-harness)", () => {
  let child: ChildProcessWithoutNullStreams;
  let home: string;
  const posted: string[] = [];

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), "qb-harness-"));
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, "cfg"),
      XDG_DATA_HOME: join(home, "data"),
      QUILLBERG_DAEMON_URL: "http://127.0.0.1:9",
      QUILLBERG_QB_BIN: join(home, "no-qb"),
    };
    const shim = spawnSync(harness!, ["--print-shim"], { env, encoding: "utf8" }).stdout;
    child = spawn(harness!, [], { env });
    const lines = createInterface({ input: child.stdout });
    const ready = new Promise<void>((resolve) => {
      let first = true;
      lines.on("line", (line) => {
        if (first) {
          first = false;
          resolve();
          return;
        }
        (window as unknown as { __QB_IPC__: { deliver(t: string): void } }).__QB_IPC__.deliver(line);
      });
    });
    (window as unknown as Record<string, unknown>).webkit = {
      messageHandlers: {
        qb: {
          postMessage: (text: string) => {
            posted.push(JSON.parse(text).cmd);
            child.stdin.write(text + "\n");
          },
        },
      },
    };
    new Function(shim)();
    await ready;
  });

  afterAll(() => {
    child?.kill();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("answers system_info with the exact object, keys in order", async () => {
    const info = await ipcInvoke("system_info");
    expect(JSON.stringify(info)).toBe('{"app_version":"0.2.0-beta.18","api_port":1919}');
  });

  it("rejects with plain strings", async () => {
    const unknown = await ipcInvoke("no_such_command").catch((e: unknown) => e);
    expect(unknown).toBe("Command no_such_command not found");
    const acl = await ipcInvoke("plugin:window|set_title", { title: "x" }).catch((e: unknown) => e);
    expect(acl).toBe("Command plugin:window|set_title not allowed by ACL");
    const args = await ipcInvoke("read_dir", {}).catch((e: unknown) => e);
    expect(typeof args).toBe("string");
    expect(args).toContain("missing required key path");
  });

  it("delivers events to listeners until they unlisten", async () => {
    const got: unknown[] = [];
    const stop = ipcListen("download-progress", (p) => got.push(p));
    await ipcInvoke("harness_emit", { name: "download-progress", payload: { id: "m", done_bytes: 1 } });
    await ipcInvoke("harness_emit", { name: "other-event", payload: 1 });
    stop();
    await ipcInvoke("harness_emit", { name: "download-progress", payload: { id: "m", done_bytes: 2 } });
    expect(got).toEqual([{ id: "m", done_bytes: 1 }]);
  });

  it("keeps channel messages in order", async () => {
    const got: number[] = [];
    const ch = ipcChannel<{ n: number }>((m) => got.push(m.n));
    await ipcInvoke("harness_channel", { onEvent: ch, count: 50 });
    expect(got).toEqual(Array.from({ length: 50 }, (_, i) => i));
  });

  it("starts a window drag only from the marked element itself", async () => {
    document.body.innerHTML = '<div id="bar" data-qb-drag-region><span id="child">x</span></div>';
    const press = (id: string, detail: number) => document.getElementById(id)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail }));
    posted.length = 0;
    press("child", 1);
    press("bar", 1);
    press("bar", 2);
    await ipcInvoke("system_info");
    expect(posted).toEqual(["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "system_info"]);
  });
});
