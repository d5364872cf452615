import { firstFacesLoaded } from "./app/firstFaces";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import "./theme/theme.css";
import { documentLang, Shell } from "./app/Shell";
import { AppProvider } from "./store/context";
import { createApp } from "./app/createAppStore";
import { renderBeforeFaces } from "./theme/faces";

const root = document.getElementById("root");
if (root) {
  // Everything with state (store, client, token, event stream) is made here, once.
  const app = createApp();
  // The start-up commands (the model scan first) go out before the first render, so their answers
  // are on their way while the shell is built; the shell's own call to start is then a no-op.
  void app.store.getState().start();
  // Set before the first layout: a change after it sets all the text again, in fonts looked up anew.
  document.documentElement.lang = documentLang(app.store.getState().lang);
  renderBeforeFaces(root, firstFacesLoaded, () =>
    createRoot(root).render(
      <StrictMode>
        <AppProvider app={app}>
          <Shell />
        </AppProvider>
      </StrictMode>,
    ),
  );
}
