// The chat's start-up: the saved sessions, once the engine's chain has run, and the streaming
// replies written out when the page goes.
import { atStartup } from "../../store/appState";

export const chatStartup = atStartup("chat", {
  beforePaint: ({ st, keep }) => {
    if (typeof window === "undefined") return;
    const save = () => st().saveStreamingReplies();
    window.addEventListener("pagehide", save);
    keep(() => window.removeEventListener("pagehide", save));
  },
  engineReady: ({ st }) => st().hydrateSessions(),
});
