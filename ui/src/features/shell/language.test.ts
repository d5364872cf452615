// A language switch waits for the faces of the new language's texts, within its bound.
import { describe, expect, it, vi } from "vitest";
import { freshPageEachTest } from "../../../tests/fakes";
import { createApp } from "../../app/createAppStore";
import { languageText } from "../../i18n/translate";
import type { TextFaces } from "../../theme/faces";

freshPageEachTest({ lang: "en" });

/** Faces whose loads the test answers; `drawn` says whether the first frame is out. */
function faces(drawn = true) {
  const loads: { text: string; arrive: () => void }[] = [];
  const tf: TextFaces = {
    drawn: () => drawn,
    markDrawn: () => undefined,
    forText: (text) => new Promise<void>((arrive) => loads.push({ text, arrive })),
  };
  return { tf, loads };
}

function rig(tf: TextFaces) {
  const app = createApp({ textFaces: tf });
  return app.store;
}

describe("switching the language", () => {
  it("shows the new language once its texts' faces have loaded, and saves it then", async () => {
    const { tf, loads } = faces();
    const store = rig(tf);
    store.getState().setLang("zh");
    expect(store.getState().lang).toBe("en");
    expect(loads.map((l) => l.text)).toEqual([languageText("zh")]);
    expect(localStorage.getItem("qds-lang")).toBe("en");
    loads[0].arrive();
    await vi.waitFor(() => expect(store.getState().lang).toBe("zh"));
    expect(localStorage.getItem("qds-lang")).toBe("zh");
    store.getState().stop();
  });

  it("a later switch wins over one still waiting", async () => {
    const { tf, loads } = faces();
    const store = rig(tf);
    store.getState().setLang("zh");
    store.getState().setLang("en");
    // Back to the language shown: nothing to wait for.
    expect(store.getState().lang).toBe("en");
    loads[0].arrive();
    await Promise.resolve();
    await Promise.resolve();
    expect(store.getState().lang).toBe("en");
    store.getState().stop();
  });

  // A character shown before its face is an empty box where no system font has it.
  it("waits for the new texts' face however long it takes", async () => {
    vi.useFakeTimers();
    const { tf, loads } = faces();
    const store = rig(tf);
    store.getState().setLang("zh");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(store.getState().lang).toBe("en");
    loads[0].arrive();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().lang).toBe("zh");
    store.getState().stop();
  });

  it("before the first frame is out, switches at once: the first frame waits for its own texts", () => {
    const { tf, loads } = faces(false);
    const store = rig(tf);
    store.getState().showLang("zh");
    expect(store.getState().lang).toBe("zh");
    expect(loads).toEqual([]);
    store.getState().stop();
  });
});
