import { firstFacesLoaded } from "./app/firstFaces";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import "./theme/theme.css";
import { documentLang, prefetchOverlays, Shell } from "./app/Shell";
import { AppProvider } from "./store/context";
import { createApp } from "./app/createAppStore";
import { whileShown } from "./app/shownStore";
import { createTextFaces, deadlineIn, renderAfterFaces } from "./theme/faces";

const root = document.getElementById("root");
if (root) {
  // Everything with state (store, client, token, event stream) is made here, once.
  const textFaces = createTextFaces(document.fonts);
  const app = createApp({ textFaces });
  // The start-up commands (the model scan first) go out before the first render, so their answers
  // are on their way while the shell is built; the shell's own call to start is then a no-op.
  void app.store.getState().start();
  // The components see the store through a view that is still while the window is hidden.
  const view = { ...app, store: whileShown(app.store, document) };
  // Rendered once the first answers are in (the saved settings, so the saved language, and the
  // model scan's models: a first frame without them is an empty list that fills a moment later)
  // and the first faces, then kept out of layout until its own texts' faces are. The faces'
  // deadline bounds only the first faces; the answers have a bound of their own, for a back end
  // that does not answer at all.
  const firstAnswers = deadlineIn(app.deps.timings.firstAnswersMs).within(app.store.getState().beforePaintDone());
  void renderAfterFaces(
    root,
    Promise.all([firstFacesLoaded, firstAnswers]).then(() => undefined),
    () => {
      // Set before the first layout: a change after it sets all the text again, in fonts looked up anew.
      document.documentElement.lang = documentLang(app.store.getState().lang);
      flushSync(() =>
        createRoot(root).render(
          <StrictMode>
            <AppProvider app={view}>
              <Shell />
            </AppProvider>
          </StrictMode>,
        ),
      );
    },
    textFaces,
  ).then(() =>
    // After the frame that shows the page: the code of what it does not show yet.
    requestAnimationFrame(() =>
      setTimeout(() => {
        prefetchOverlays().catch((err: unknown) => console.warn("a dialog's code failed to load", err));
      }, 0),
    ),
  );
}
