/** A face as `document.fonts.load()` is asked for it: a CSS font shorthand and a sample text. */
export interface FaceRequest {
  font: string;
  text?: string;
}

/**
 * The faces the first screen's text is set in. While a face is still on its way the web view lays
 * the text out in the rest of its family list, matching every size and weight against the system's
 * fonts one by one (a fontconfig search each, most of a slow first layout), and lays it all out
 * again once the face arrives. Keeping the first render until these have come is sooner.
 */
export const FIRST_SCREEN_FACES: readonly FaceRequest[] = [
  ...["400", "500", "600", "700"].map((weight) => ({ font: `${weight} 14px "IBM Plex Sans"` })),
  ...["400", "500"].map((weight) => ({ font: `${weight} 14px "IBM Plex Mono"` })),
  // A model stack's fold mark is in the CJK face's symbols slice; the text picks that slice alone.
  { font: '14px "Noto Sans SC Variable"', text: "▾" },
];

/** Rounds of asking for the shown texts' faces again before the first layout. */
const MAX_FACE_ROUNDS = 4;

/** How long the first render waits for the first screen's faces (the Latin ones, whose fallback has every glyph). */
export const FACES_CAP_MS = 1000;

/** A time limit several waits share: each ends when its work has settled, or at the limit. */
export interface Deadline {
  within(work: Promise<unknown>): Promise<void>;
}

export function deadlineIn(ms: number): Deadline {
  const reached = new Promise<void>((resolve) => setTimeout(resolve, ms));
  const done = () => undefined;
  return { within: (work) => Promise.race([work.then(done, done), reached]) };
}

/**
 * Settles once every face has loaded or failed, or at the deadline (`cap` ms from now, or a
 * deadline shared with other waits) should a load hang: a face that never comes must not keep the page blank.
 */
export function loadFaces(fonts: Pick<FontFaceSet, "load"> | undefined, faces = FIRST_SCREEN_FACES, cap: number | Deadline = FACES_CAP_MS): Promise<void> {
  if (!fonts) return Promise.resolve();
  let loads: Promise<unknown>;
  try {
    loads = Promise.allSettled(faces.map((f) => fonts.load(f.font, f.text)));
  } catch {
    return Promise.resolve();
  }
  return (typeof cap === "number" ? deadlineIn(cap) : cap).within(loads);
}

/** The Chinese face: it draws every character the interface face has no glyph for. */
export const CJK_FONT = '14px "Noto Sans SC Variable"';
const INTERFACE_FAMILY = "IBM Plex Sans";

/** What the page needs of its font set to load faces for a text. */
export type FontSet = Pick<FontFaceSet, "load" | "check" | "forEach">;

/**
 * Loads the faces a text needs before it is shown. The Chinese face comes in unicode-range
 * slices that the web view fetches only once a layout has used them, drawing empty boxes until
 * then (no system font has those characters on a machine without CJK fonts); asked for with
 * the text, the font set fetches exactly the slices that text needs.
 */
export interface TextFaces {
  /** The load of the faces `text` needs and has not got yet; null when there is nothing to wait for. */
  forText(text: string): Promise<void> | null;
  /**
   * Whether the page's first frame has been let into layout. Before it, a change of the texts
   * needs no wait of its own: the first frame waits for the faces of whatever texts it holds.
   */
  drawn(): boolean;
  markDrawn(): void;
}

/** One item of a unicode-range descriptor ("U+4E00-9FFF", "U+25BE", "U+4??"), or null. */
export const parseRange = (r: string): [number, number] | null => {
  const m = /^u\+([0-9a-f?]+)(?:-([0-9a-f]+))?$/i.exec(r.trim());
  if (!m) return null;
  const lo = parseInt(m[1].replace(/\?/g, "0"), 16);
  const hi = m[2] ? parseInt(m[2], 16) : parseInt(m[1].replace(/\?/g, "f"), 16);
  return [lo, hi];
};

export function createTextFaces(fonts: FontSet | undefined): TextFaces {
  // The interface face's characters, from its declared ranges; read when first needed, since the
  // faces are declared by a style sheet that may come after this is made.
  let ranges: [number, number][] | null = null;
  let drawn = false;
  const interfaceCovers = (cp: number): boolean => {
    if (!ranges) {
      const found: [number, number][] = [];
      fonts?.forEach((face) => {
        if (face.family.replace(/["']/g, "") !== INTERFACE_FAMILY) return;
        for (const r of face.unicodeRange.split(",")) {
          const range = parseRange(r);
          if (range) found.push(range);
        }
      });
      ranges = found;
    }
    return ranges.some(([lo, hi]) => lo <= cp && cp <= hi);
  };
  return {
    drawn: () => drawn,
    markDrawn: () => {
      drawn = true;
    },
    forText(text) {
      if (!fonts) return null;
      // Only what falls through to the Chinese face: its slices also hold Latin letters, which
      // the interface face draws, and asking with those would fetch slices never used.
      const chars = new Set<string>();
      for (const ch of text) {
        const cp = ch.codePointAt(0)!;
        if (cp > 0x20 && !interfaceCovers(cp)) chars.add(ch);
      }
      if (chars.size === 0) return null;
      const needed = [...chars].join("");
      try {
        if (fonts.check(CJK_FONT, needed)) return null;
        return fonts.load(CJK_FONT, needed).then(
          () => undefined,
          () => undefined,
        );
      } catch {
        return null;
      }
    },
  };
}

/** The texts an element shows: its text and its fields' placeholders. */
export function shownText(root: Element): string {
  let text = root.textContent ?? "";
  for (const el of root.querySelectorAll("[placeholder]")) text += "\n" + el.getAttribute("placeholder");
  return text;
}

/**
 * Renders into `root` once `ready` has settled (the first faces, within their deadline, and the
 * first answers), and keeps it out of layout until the faces of the rendered texts have loaded
 * too. The render waits for the first faces because the render itself resolves styles (its
 * layout effects measure): a style resolved while its face is still loading sends the web view
 * through the rest of the family list for every size and weight (a fontconfig search over every
 * system font each) and fetches the Chinese face's slices of plain Latin text. `render` renders
 * synchronously. Texts that change while their faces load (an answer arriving) get their faces
 * too. The texts' faces have no deadline: they are the program's own files, and a character
 * shown before its face is an empty box on a machine without a system font for it; a load that
 * fails settles. Settles once the root is let in.
 */
export function renderAfterFaces(root: HTMLElement, ready: Promise<void>, render: () => void, textFaces?: TextFaces): Promise<void> {
  const forShown = () => textFaces?.forText(shownText(root)) ?? null;
  return (async () => {
    await ready.catch(() => undefined);
    root.style.display = "none";
    render();
    // Answers keep arriving while the faces load (the hardware's banner), so ask again until
    // the texts shown need nothing more, in a bounded number of rounds.
    for (let round = 0; round <= MAX_FACE_ROUNDS; round++) {
      const more = forShown();
      if (!more) break;
      await more;
    }
    root.style.removeProperty("display");
    textFaces?.markDrawn();
  })();
}
