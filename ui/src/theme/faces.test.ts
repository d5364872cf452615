import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CJK_FONT, createTextFaces, deadlineIn, FIRST_SCREEN_FACES, loadFaces, renderAfterFaces, type FontSet } from "./faces";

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

describe("the first render after the faces' load", () => {
  it("renders once the faces have come, out of layout until it has been let in", async () => {
    const root = document.createElement("div");
    let arrive = () => {};
    const faces = new Promise<void>((r) => (arrive = r));
    const render = vi.fn(() => expect(root.style.display).toBe("none"));
    const shown = renderAfterFaces(root, faces, render);
    await settledNow(Promise.resolve());
    expect(render).not.toHaveBeenCalled();
    arrive();
    await shown;
    expect(render).toHaveBeenCalledTimes(1);
    expect(root.getAttribute("style") ?? "").toBe("");
  });

  it("renders at the deadline when the faces never come", async () => {
    vi.useFakeTimers();
    const root = document.createElement("div");
    const render = vi.fn();
    void renderAfterFaces(root, new Promise<void>(() => {}), render, undefined, deadlineIn(1000));
    await vi.advanceTimersByTimeAsync(999);
    expect(render).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(render).toHaveBeenCalledTimes(1);
    expect(root.style.display).toBe("");
  });
});

/** A font set declaring the interface face over Latin and punctuation; `loaded` says what check() answers. */
function fontSet(loaded = false) {
  const faces = [
    { family: '"IBM Plex Sans"', unicodeRange: "U+0000-00FF, U+2000-206F" },
    { family: '"IBM Plex Mono"', unicodeRange: "U+0000-00FF" },
    { family: "Noto Sans SC Variable", unicodeRange: "U+20-7E, U+4E00-9FFF, U+25BE" },
  ];
  const asked: [string, string][] = [];
  // The characters whose slices have arrived: a check of those passes, as in a browser.
  const arrived = new Set<string>();
  let arrive = () => {};
  const set = {
    forEach: (fn: (face: { family: string; unicodeRange: string }) => void) => faces.forEach(fn),
    check: vi.fn((_font: string, text: string) => loaded || [...text].every((ch) => arrived.has(ch))),
    load: vi.fn((font: string, text: string) => {
      asked.push([font, text]);
      return new Promise<FontFace[]>(
        (r) =>
          (arrive = () => {
            for (const ch of text) arrived.add(ch);
            r([]);
          }),
      );
    }),
  };
  return { set: set as unknown as FontSet, asked, arrive: () => arrive() };
}

describe("the faces a text needs", () => {
  it.each([
    ["Latin text and punctuation the interface face draws", "Models · Start — 3 running", null],
    ["Chinese among Latin: only what falls through to the Chinese face, once each", "模型库 Models 模型 ▾", "模型库▾"],
    ["white space and line breaks alone", " \n\t ", null],
  ])("%s", (_name, text, asked) => {
    const fonts = fontSet();
    const wait = createTextFaces(fonts.set).forText(text);
    expect(wait === null).toBe(asked === null);
    expect(fonts.asked).toEqual(asked === null ? [] : [[CJK_FONT, asked]]);
  });

  it("asks for nothing when the faces are there already, or when there is no font set", () => {
    const fonts = fontSet(true);
    expect(createTextFaces(fonts.set).forText("模型")).toBeNull();
    expect(fonts.asked).toEqual([]);
    expect(createTextFaces(undefined).forText("模型")).toBeNull();
  });
});

describe("the first frame waits for its texts' faces", () => {
  it("keeps the root out of layout until the rendered texts' faces have come, asking again for texts that changed meanwhile", async () => {
    const root = document.createElement("div");
    const fonts = fontSet();
    const textFaces = createTextFaces(fonts.set);
    void renderAfterFaces(root, Promise.resolve(), () => (root.textContent = "模型"), textFaces, deadlineIn(60_000));
    await vi.waitFor(() => expect(fonts.asked).toEqual([[CJK_FONT, "模型"]]));
    // The saved language arrives while the first faces load.
    root.textContent = "设置";
    fonts.arrive();
    await vi.waitFor(() =>
      expect(fonts.asked).toEqual([
        [CJK_FONT, "模型"],
        [CJK_FONT, "设置"],
      ]),
    );
    expect(root.style.display).toBe("none");
    expect(textFaces.drawn()).toBe(false);
    fonts.arrive();
    await vi.waitFor(() => expect(root.style.display).toBe(""));
    expect(textFaces.drawn()).toBe(true);
  });

  it("asks again for a text that changes while the second round of faces loads", async () => {
    const root = document.createElement("div");
    const fonts = fontSet();
    void renderAfterFaces(root, Promise.resolve(), () => (root.textContent = "模型"), createTextFaces(fonts.set), deadlineIn(60_000));
    await vi.waitFor(() => expect(fonts.asked.length).toBe(1));
    root.textContent = "设置";
    fonts.arrive();
    await vi.waitFor(() => expect(fonts.asked.length).toBe(2));
    // An answer (the hardware's banner) adds a text while the second round loads.
    root.textContent = "设置 驱动";
    fonts.arrive();
    await vi.waitFor(() => expect(fonts.asked.at(-1)).toEqual([CJK_FONT, "设置驱动"]));
    expect(root.style.display).toBe("none");
    fonts.arrive();
    await vi.waitFor(() => expect(root.style.display).toBe(""));
  });

  it("shows the root at the deadline when a face never comes", async () => {
    vi.useFakeTimers();
    const root = document.createElement("div");
    const fonts = fontSet();
    void renderAfterFaces(root, Promise.resolve(), () => (root.textContent = "模型"), createTextFaces(fonts.set), deadlineIn(1000));
    await vi.advanceTimersByTimeAsync(999);
    expect(root.style.display).toBe("none");
    await vi.advanceTimersByTimeAsync(1);
    expect(root.style.display).toBe("");
  });
});
