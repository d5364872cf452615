// The reply's parameters and the panel that shows them. None changes while a session loads: the
// loaded session brings its own.
import type { AppDeps, AppState, GetState, SetState } from "../../store/appState";
import type { ChatRecords } from "./chatRecords";

export interface ChatParamActions {
  setTemp(v: number): void;
  setTopP(v: number): void;
  setTopK(v: number): void;
  setMaxTok(v: number): void;
  toggleStream(): void;
  setStopSeqs(v: string): void;
  setSystemPrompt(v: string): void;
  setThinkGear(v: string | null): void;
  toggleParams(): void;
}

export function createParamActions(set: SetState, _get: GetState, _deps: AppDeps, records: ChatRecords): ChatParamActions {
  const param =
    <K extends "temp" | "topP" | "topK" | "maxTok" | "stopSeqs" | "systemPrompt" | "thinkGear">(key: K) =>
    (v: AppState[K]) => {
      if (records.loading()) return;
      set({ [key]: v } as Partial<AppState>);
    };
  return {
    setTemp: param("temp"),
    setTopP: param("topP"),
    setTopK: param("topK"),
    setMaxTok: param("maxTok"),
    setStopSeqs: param("stopSeqs"),
    setSystemPrompt: param("systemPrompt"),
    setThinkGear: param("thinkGear"),
    toggleStream: () => {
      if (!records.loading()) set((s) => ({ stream: !s.stream }));
    },
    toggleParams: () => set((s) => ({ paramsOpen: !s.paramsOpen })),
  };
}
