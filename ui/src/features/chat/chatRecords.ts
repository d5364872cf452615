// What the chat's action files share within one store: the replies in flight (several sessions
// may stream at once, each into its own live record), the sessions held in memory, the session
// files, and the generation that turns a load answered too late into nothing.
import { hasBackendIn } from "../../bridge/runMode";
import type { AppDeps, AppState, GetState } from "../../store/appState";
import { newSessionId } from "./chatClient";
import { createSessionStore, deriveTitle, lastModel, type ChatMessage, type ChatSession, type IndexEntry, type SessionStore } from "./sessions";

export interface ChatSliceOptions {
  now?: () => number;
  newId?: () => string;
}

/** One reply streaming into its session; `stored` is that session as it will be saved. */
export interface LiveRecord {
  sessionId: string;
  assistantId: number;
  controller: AbortController;
  stored: ChatSession;
  discarded: boolean;
}

export interface ChatRecords {
  readonly now: () => number;
  readonly newId: () => string;
  readonly hasBackend: boolean;
  readonly files: SessionStore;
  readonly live: Map<string, LiveRecord>;
  readonly cache: Map<string, ChatSession>;
  /** Moves on at every change of the open session; a load still on its way then lands nowhere. */
  gen: number;
  /** The generation of the load in progress, -1 when none. */
  loadGen: number;
  loading(): boolean;
  anyStreaming(): boolean;
  entryOf(id: string): IndexEntry | undefined;
  /** The session `id` as the screen holds it now, with what its index and records already know. */
  snapshot(s: AppState, id: string, msgs: ChatMessage[], draft: string, touch: boolean): ChatSession;
}

export function createChatRecords(get: GetState, deps: AppDeps, opts: ChatSliceOptions): ChatRecords {
  const now = opts.now ?? Date.now;
  const hasBackend = hasBackendIn(deps.runtime.mode);
  const live = new Map<string, LiveRecord>();
  const cache = new Map<string, ChatSession>();
  const entryOf = (id: string): IndexEntry | undefined => get().sessions.find((e) => e.id === id) as IndexEntry | undefined;

  const records: ChatRecords = {
    now,
    newId: opts.newId ?? newSessionId,
    hasBackend,
    files: createSessionStore(hasBackend ? deps.api : null),
    live,
    cache,
    gen: 0,
    loadGen: -1,
    loading: () => records.loadGen === records.gen,
    anyStreaming: () => [...live.values()].some((r) => !r.discarded),
    entryOf,
    snapshot: (s, id, msgs, draft, touch) => {
      const entry = entryOf(id);
      const known = live.get(id)?.stored.updatedAt ?? cache.get(id)?.updatedAt ?? entry?.updatedAt;
      const title = entry?.title || cache.get(id)?.title || deriveTitle(msgs);
      const model = lastModel(msgs) ?? entry?.model;
      return {
        id,
        title,
        createdAt: entry?.createdAt ?? cache.get(id)?.createdAt ?? now(),
        updatedAt: touch || known === undefined ? now() : known,
        ...(model !== undefined ? { model } : {}),
        schemaVersion: 1,
        ...(draft !== "" ? { draft } : {}),
        ...(s.systemPrompt !== "" ? { systemPrompt: s.systemPrompt } : {}),
        params: { temp: s.temp, topP: s.topP, topK: s.topK, maxTok: s.maxTok },
        thinkGear: s.thinkGear,
        msgs,
      };
    },
  };
  return records;
}
