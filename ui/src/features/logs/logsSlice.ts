// The Logs page's actions over the engine slice's request log and server log.
import { translate } from "../../i18n/translate";
import { defineSlice } from "../../store/appState";
import { copyText } from "../../widgets/copyText";
import { serverLogLine } from "./logLines";

export interface LogsActions {
  setLogTab(tab: "api" | "server"): void;
  /** Empties the shown tab; the request log keeps its cursor so old entries never come back. */
  clearLogs(): void;
  copyServerLogs(): Promise<void>;
  copyLogText(text: string): Promise<void>;
}

declare module "../../store/appState" {
  interface AppState extends LogsActions {}
}

export const logsSlice = defineSlice<LogsActions>((set, get) => {
  const copyLogText = async (text: string) => {
    const ok = await copyText(text);
    get().showToast(translate(get().lang, ok ? "logs.copied" : "logs.copyFailed"));
  };
  return {
    setLogTab: (logTab) => set({ logTab }),
    clearLogs: () => set(get().logTab === "api" ? { logs: [] } : { serverLogs: [] }),
    copyServerLogs: () => copyLogText(get().serverLogs.map(serverLogLine).join("\n")),
    copyLogText,
  };
});
