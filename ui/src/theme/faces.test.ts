import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FIRST_SCREEN_FACES, loadFaces, renderBeforeFaces } from "./faces";

const css = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");

/** Whether `p` settles within the microtasks now queued. */
async function settledNow(p: Promise<unknown>): Promise<boolean> {
  let done = false;
  void p.then(() => (done = true));
  for (let i = 0; i < 10; i++) await Promise.resolve();
  return done;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("waiting for the first screen's faces", () => {
  it.each([
    ["every face loads", () => Promise.resolve([])],
    ["a face fails to load", (font: string) => (font.includes("Mono") ? Promise.reject(new Error("404")) : Promise.resolve([]))],
    [
      "the font string is refused outright",
      () => {
        throw new SyntaxError("bad font");
      },
    ],
  ])("goes on once %s", async (_name, load) => {
    vi.useFakeTimers();
    expect(await settledNow(loadFaces({ load }))).toBe(true);
  });

  it("goes on at once without a font set", async () => {
    expect(await settledNow(loadFaces(undefined))).toBe(true);
  });

  it("waits for the slowest face, and no longer than its cap for one that never comes", async () => {
    vi.useFakeTimers();
    let arrive = () => {};
    const slow = loadFaces(
      { load: (font) => (font.startsWith("700") ? new Promise((r) => (arrive = () => r([]))) : Promise.resolve([])) },
      FIRST_SCREEN_FACES,
      500,
    );
    expect(await settledNow(slow)).toBe(false);
    arrive();
    expect(await settledNow(slow)).toBe(true);

    const hung = loadFaces({ load: () => new Promise(() => {}) }, FIRST_SCREEN_FACES, 500);
    vi.advanceTimersByTime(499);
    expect(await settledNow(hung)).toBe(false);
    vi.advanceTimersByTime(1);
    expect(await settledNow(hung)).toBe(true);
  });

  it("asks for each face with the text that picks its slice", async () => {
    const load = vi.fn(() => Promise.resolve([]));
    await loadFaces({ load });
    expect(load.mock.calls).toEqual(FIRST_SCREEN_FACES.map((f) => [f.font, f.text]));
  });
});

describe("the faces waited for are the bundled ones", () => {
  // A face named here but declared nowhere would load nothing, and the first layout would fall back
  // to the system's fonts again without a sign.
  const declared = [...css("./fonts.css").matchAll(/@font-face\s*{[^}]*font-family:\s*"([^"]+)"[^}]*font-weight:\s*(\d+)/g)].map((m) => `${m[2]} ${m[1]}`);
  const cjk = css("../../node_modules/@fontsource-variable/noto-sans-sc/wght.css");

  it.each(FIRST_SCREEN_FACES.filter((f) => !f.text).map((f) => [f.font]))("%s is declared in fonts.css", (font) => {
    const [, weight, family] = /^(\d+) \S+ "([^"]+)"$/.exec(font) ?? [];
    expect(declared).toContain(`${weight} ${family}`);
  });

  it("the CJK face has a slice for each character asked for", () => {
    const face = FIRST_SCREEN_FACES.find((f) => f.text);
    expect(face?.font).toContain(`"${/font-family:\s*'([^']+)'/.exec(cjk)?.[1]}"`);
    const ranges = [...cjk.matchAll(/unicode-range:\s*([^;]+);/g)].flatMap((m) => m[1].split(",").map((r) => r.trim()));
    const covers = (cp: number) =>
      ranges.some((r) => {
        const [lo, hi = lo] = r.replace(/^U\+/i, "").split("-");
        return parseInt(lo, 16) <= cp && cp <= parseInt(hi, 16);
      });
    for (const ch of face?.text ?? "") expect(covers(ch.codePointAt(0)!)).toBe(true);
  });
});

describe("the first render beside the faces' load", () => {
  it("renders at once and lets the root into layout only once the faces have come", async () => {
    const root = document.createElement("div");
    let arrive = () => {};
    const faces = new Promise<void>((r) => (arrive = r));
    const render = vi.fn(() => expect(root.style.display).toBe("none"));
    renderBeforeFaces(root, faces, render);
    expect(render).toHaveBeenCalledTimes(1);
    await settledNow(Promise.resolve());
    expect(root.style.display).toBe("none");
    arrive();
    await settledNow(faces);
    expect(root.getAttribute("style") ?? "").toBe("");
  });
});
