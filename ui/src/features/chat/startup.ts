// The chat's start-up: the saved sessions, once the engine's chain has run.
import { atStartup } from "../../store/appState";

export const chatStartup = atStartup({
  engineReady: ({ st }) => st().hydrateSessions(),
});
