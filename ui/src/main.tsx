import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import "./theme/theme.css";
import { Shell } from "./app/Shell";
import { AppProvider } from "./store/context";
import { createApp } from "./app/createAppStore";

const root = document.getElementById("root");
if (root) {
  // Everything with state (store, client, token, event stream) is made here, once.
  const app = createApp();
  createRoot(root).render(
    <StrictMode>
      <AppProvider app={app}>
        <Shell />
      </AppProvider>
    </StrictMode>,
  );
}
