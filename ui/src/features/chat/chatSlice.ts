// The Chat page's slice: parameters, one exchange from send to its end (several sessions may
// stream at once, each into its own live record), the sessions and their files, and the export.
import { defineSlice, type GetState, type SetState } from "../../store/appState";
import { chatStartup } from "./startup";
import { demoChat } from "./demoChat";
import type { ChatMessage, SessionIndexEntry } from "./sessions";
import { createChatRecords, type ChatSliceOptions } from "./chatRecords";
import { createParamActions, type ChatParamActions } from "./paramActions";
import { createSessionActions, type ChatSessionActions } from "./sessionActions";
import { createExchangeActions, type ChatExchangeActions } from "./exchangeActions";
import { createExportActions, type ChatExportActions } from "./exportActions";

export { chatModel, engineCtx, kvMaxOf } from "./replyTarget";
export type { ChatSliceOptions } from "./chatRecords";

/** The chat screen. */
export interface ChatData {
  temp: number;
  topP: number;
  topK: number;
  maxTok: number;
  stream: boolean;
  stopSeqs: string;
  systemPrompt: string;
  thinkGear: string | null;
  input: string;
  chatMsgs: ChatMessage[];
  chatStreaming: boolean;
  chatAnyStreaming: boolean;
  sessions: SessionIndexEntry[];
  activeSessionId: string | null;
  lastSessionId: string | null;
  sessionsOpen: boolean;
  paramsOpen: boolean;
}

export interface ChatActions extends ChatParamActions, ChatSessionActions, ChatExchangeActions, ChatExportActions {}

declare module "../../store/appState" {
  interface AppState extends ChatData, ChatActions {}
}

export function makeChatSlice(opts: ChatSliceOptions = {}) {
  return defineSlice<ChatData & ChatActions>((set: SetState, get: GetState, deps) => {
    const records = createChatRecords(get, deps, opts);
    return {
      temp: 0.7,
      topP: 0.95,
      topK: 0,
      maxTok: 32768,
      stream: true,
      stopSeqs: "",
      systemPrompt: "",
      thinkGear: null,
      input: "",
      chatMsgs: deps.runtime.mode === "mock" ? demoChat() : [],
      chatStreaming: false,
      chatAnyStreaming: false,
      sessions: [],
      activeSessionId: null,
      lastSessionId: null,
      sessionsOpen: true,
      paramsOpen: false,

      ...createParamActions(set, get, deps, records),
      ...createSessionActions(set, get, deps, records),
      ...createExchangeActions(set, get, deps, records),
      ...createExportActions(set, get, deps, records),
    };
  }, chatStartup);
}

export const chatSlice = makeChatSlice();
