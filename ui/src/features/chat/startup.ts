// The chat's start-up: the saved sessions, once the engine's chain has run.
import { atStartup } from "../../store/appState";

export const chatStartup = atStartup("chat", {
  engineReady: ({ st }) => st().hydrateSessions(),
});
