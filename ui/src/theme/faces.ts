/**
 * The faces the first screen's text is set in. While a face is still on its way the web view lays
 * the text out in the rest of its family list, matching every size and weight against the system's
 * fonts one by one (a fontconfig search each, most of a slow first layout), and lays it all out
 * again once the face arrives. Keeping the first layout until these have come is sooner.
 */
export const FIRST_SCREEN_FACES: readonly { font: string; text?: string }[] = [
  ...["400", "500", "600", "700"].map((weight) => ({ font: `${weight} 14px "IBM Plex Sans"` })),
  ...["400", "500"].map((weight) => ({ font: `${weight} 14px "IBM Plex Mono"` })),
  // A model stack's fold mark is in the CJK face's symbols slice; the text picks that slice alone.
  { font: '14px "Noto Sans SC Variable"', text: "▾" },
];

/**
 * Settles once every face has loaded or failed, or after `capMs` should a load hang: a face that
 * never comes must not keep the page blank.
 */
export function loadFaces(fonts: Pick<FontFaceSet, "load"> | undefined, faces = FIRST_SCREEN_FACES, capMs = 1000): Promise<void> {
  if (!fonts) return Promise.resolve();
  let loads: Promise<unknown>;
  try {
    loads = Promise.allSettled(faces.map((f) => fonts.load(f.font, f.text)));
  } catch {
    return Promise.resolve();
  }
  return new Promise<void>((resolve) => {
    const cap = setTimeout(resolve, capMs);
    void loads.then(() => {
      clearTimeout(cap);
      resolve();
    });
  });
}

/**
 * Renders into `root` at once but keeps it out of layout until `faces` settles: the render (a
 * large part of the page's start) runs while the faces load, and the first layout still finds them there.
 */
export function renderBeforeFaces(root: HTMLElement, faces: Promise<void>, render: () => void): void {
  root.style.display = "none";
  void faces.then(() => root.style.removeProperty("display"));
  render();
}
