// @vitest-environment node
// The page's floors, read from its sources: app over the features over the domain over the
// ground rooms. A feature never imports another feature (it calls another's action through the
// typed store), nothing below the features imports one, and only main.tsx imports app/.
// Tests may reach app/ (its store factory and test helpers) but keep every other rule. And no
// two folders import each other, however roundabout (tests aside): a circle has no floor order.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = dirname(fileURLToPath(import.meta.url));
const GROUND = ["api", "bridge", "i18n", "store", "theme", "timings", "widgets"];

/** The room of a path under src/: "main.tsx", "app", "features/<name>", "domain" or a ground room. */
export function roomOf(path: string): string {
  const parts = path.split("/");
  return parts[0] === "features" ? `features/${parts[1]}` : parts[0];
}

const floor = (room: string): number => (room === "main.tsx" ? 4 : room === "app" ? 3 : room.startsWith("features/") ? 2 : room === "domain" ? 1 : 0);

/** Why `from` may not import `to` (both paths under src/), or null when it may. */
export function wrongImport(from: string, to: string): string | null {
  const a = roomOf(from);
  const b = roomOf(to);
  if (a === b) return null;
  const test = /\.test\.tsx?$/.test(from);
  if (b === "main.tsx") return "nothing imports main.tsx";
  if (b === "app") return test || a === "main.tsx" ? null : "only main.tsx imports app/";
  if (a.startsWith("features/") && b.startsWith("features/")) return "a feature imports another feature";
  if (floor(b) > floor(a) && !(test && a === "app")) return `${a} sits below ${b}`;
  if (!GROUND.includes(b) && floor(b) === 0) return `${b} is no room of the page`;
  return null;
}

// Static and dynamic imports, re-exports, side-effect imports and module mocks.
const SPECIFIER =
  /\b(?:import|export)\s+(?:type\s+)?[^;'"]*?\bfrom\s*["']([^"']+)["']|\bimport\s*\(\s*["']([^"']+)["']\s*\)|\bimport\s+["']([^"']+)["']|\bvi\.mock\(\s*["']([^"']+)["']/g;

/** The relative specifiers a source names. */
export function importsOf(source: string): string[] {
  return [...source.matchAll(SPECIFIER)].map((m) => m[1] ?? m[2] ?? m[3] ?? m[4]).filter((s) => s.startsWith("."));
}

/**
 * The unit of a source path under src/ for the circle check: its folder ("domain/library" for
 * "domain/library/fit.ts"), or, for a file beside sub-folders of its folder's ("domain/units.ts"),
 * the file itself: such a file is a helper of its own, not a part of every folder below it.
 * `isFolder` tells whether a path (a specifier naming a folder's index) is a folder.
 */
export function unitOf(path: string, holdsFolders: (folder: string) => boolean, isFolder: (p: string) => boolean = () => false): string {
  const p = path.replace(/\.(tsx?|css)$/, "");
  if (isFolder(p)) return p;
  const folder = dirname(p);
  return holdsFolders(folder) ? p : folder;
}

/**
 * The circles among folders in `edges` (folder to the folders it imports), each as the shortest
 * path that closes it, from its smallest folder on: ["a", "b", "a"]; a folder on a circle already
 * given starts none of its own.
 */
export function folderCircles(edges: ReadonlyMap<string, ReadonlySet<string>>): string[][] {
  const circles: string[][] = [];
  const done = new Set<string>();
  for (const start of [...edges.keys()].sort()) {
    if (done.has(start)) continue;
    // The shortest way back to `start`, breadth first.
    const back = new Map<string, string>();
    const queue = [start];
    let closed: string | null = null;
    while (queue.length > 0 && closed === null) {
      const at = queue.shift()!;
      for (const next of [...(edges.get(at) ?? [])].sort()) {
        if (next === start) {
          closed = at;
          break;
        }
        if (back.has(next)) continue;
        back.set(next, at);
        queue.push(next);
      }
    }
    done.add(start);
    if (closed === null) continue;
    const path = [start];
    for (let at: string = closed; at !== start; at = back.get(at)!) path.splice(1, 0, at);
    for (const f of path) done.add(f);
    circles.push([...path, start]);
  }
  return circles;
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.(ts|tsx)$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

describe("the page's floors", () => {
  it.each([
    ["features/chat/ChatPage.tsx", "features/chat/chatSlice", null],
    ["features/chat/ChatPage.tsx", "widgets/copyText", null],
    ["features/chat/ChatPage.tsx", "domain/engine/ledger", null],
    ["features/settings/SettingsPage.tsx", "features/update/updateSlice", "a feature imports another feature"],
    ["features/models/LibraryPage.tsx", "app/createAppStore", "only main.tsx imports app/"],
    ["features/models/page.test.tsx", "app/createAppStore", null],
    ["features/models/page.test.tsx", "features/library-ops/LibraryOpsDialogs", "a feature imports another feature"],
    ["domain/library/fit.ts", "features/models/modelsSlice", "domain sits below features/models"],
    ["widgets/Chip.tsx", "domain/library/fit", "widgets sits below domain"],
    ["widgets/copyText.test.tsx", "features/chat/copy", "widgets sits below features/chat"],
    ["store/appState.ts", "app/createAppStore", "only main.tsx imports app/"],
    ["domain/engine/bridge.test.ts", "app/testing", null],
    ["app/Shell.tsx", "features/shell/Sidebar", null],
    ["app/atRest.test.tsx", "features/models/LibraryPage", null],
    ["main.tsx", "app/Shell", null],
    ["app/Shell.tsx", "main.tsx", "nothing imports main.tsx"],
  ])("%s importing %s: %s", (from, to, why) => {
    expect(wrongImport(from, to)).toBe(why);
  });

  it("reads every kind of import", () => {
    const source = [
      'import a from "./a";',
      'import type { B } from "../b";',
      'export { c } from "./c";',
      'import "./d.css";',
      'const E = lazy(() => import("./e"));',
      'vi.mock("../f", () => ({}));',
      "import {\n  g,\n  h,\n} from './gh';",
      'import React from "react";',
    ].join("\n");
    expect(importsOf(source)).toEqual(["./a", "../b", "./c", "./d.css", "./e", "../f", "./gh"]);
  });

  it.each([
    [
      "two folders importing each other",
      [
        ["domain/library", "domain/engine"],
        ["domain/engine", "domain/library"],
      ],
      [["domain/engine", "domain/library", "domain/engine"]],
    ],
    [
      "a roundabout circle",
      [
        ["a", "b"],
        ["b", "c"],
        ["c", "a"],
        ["c", "d"],
      ],
      [["a", "b", "c", "a"]],
    ],
    [
      "a chain",
      [
        ["a", "b"],
        ["b", "c"],
        ["a", "c"],
      ],
      [],
    ],
    [
      "two circles apart",
      [
        ["a", "b"],
        ["b", "a"],
        ["x", "y"],
        ["y", "x"],
      ],
      [
        ["a", "b", "a"],
        ["x", "y", "x"],
      ],
    ],
  ])("finds the circles of %s", (_what, pairs, want) => {
    const edges = new Map<string, Set<string>>();
    for (const [from, to] of pairs) edges.set(from, (edges.get(from) ?? new Set()).add(to));
    expect(folderCircles(edges)).toEqual(want);
  });

  it("hold in every source of the page", () => {
    const wrong: string[] = [];
    const edges = new Map<string, Set<string>>();
    const isFolder = (p: string) => existsSync(join(SRC, p)) && statSync(join(SRC, p)).isDirectory();
    const holdsFolders = (folder: string) => readdirSync(join(SRC, folder), { withFileTypes: true }).some((e) => e.isDirectory());
    for (const file of sources(SRC)) {
      if (file === fileURLToPath(import.meta.url)) continue; // its own cases name made-up imports
      const from = relative(SRC, file);
      for (const spec of importsOf(readFileSync(file, "utf8"))) {
        const to = relative(SRC, resolve(dirname(file), spec));
        if (to.startsWith("..")) continue; // the test helpers beside src/
        const why = wrongImport(from, to);
        if (why) wrong.push(`${from} imports ${spec}: ${why}`);
        const [a, b] = [unitOf(from, holdsFolders), unitOf(to, holdsFolders, isFolder)];
        // A test reaches app/ (its store factory), which stands over everything: tests are left out.
        if (a !== b && !/\.test\.tsx?$/.test(from)) edges.set(a, (edges.get(a) ?? new Set()).add(b));
      }
    }
    expect(wrong).toEqual([]);
    expect(folderCircles(edges).map((c) => c.join(" > "))).toEqual([]);
  });
});
