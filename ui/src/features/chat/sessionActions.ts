// The sessions: the open one and its draft, switching, renaming, deleting and clearing, their
// files, and the first load after start-up. A switch or a load that answers after a newer change
// of the open session lands nowhere (the records' generation).
import type { AppDeps, GetState, SetState } from "../../store/appState";
import type { ChatRecords } from "./chatRecords";
import { finiteOrNull } from "./replyTarget";
import { deriveTitle, indexEntryOf, lastModel, latestEntry, removeEntry, upsertEntry, type ChatSession, type IndexEntry } from "./sessions";

export interface ChatSessionActions {
  setInput(text: string): void;
  clearChat(): void;
  persistSessionSnapshot(snap: ChatSession): void;
  persistActiveSession(): void;
  newSession(): void;
  switchSession(id: string): Promise<void>;
  renameSession(id: string, text: string): Promise<void>;
  deleteSession(id: string): void;
  toggleSessions(): void;
  /** Called once by the engine bridge after its start-up steps. */
  hydrateSessions(): Promise<void>;
  /** True while a session load is in progress. */
  sessionLoading(): boolean;
}

export function createSessionActions(set: SetState, get: GetState, _deps: AppDeps, records: ChatRecords): ChatSessionActions {
  const { files, live, cache, newId, hasBackend, entryOf, anyStreaming } = records;

  const saveSettings = () => {
    if (hasBackend) get().scheduleSettingsSave();
  };

  const applySession = (snap: ChatSession) => {
    const s = get();
    set({
      chatMsgs: snap.msgs,
      chatCtxUsed: 0,
      activeSessionId: snap.id,
      input: snap.draft ?? "",
      chatStreaming: live.has(snap.id),
      chatAnyStreaming: anyStreaming(),
      systemPrompt: snap.systemPrompt ?? "",
      thinkGear: snap.thinkGear ?? null,
      temp: finiteOrNull(snap.params?.temp) ?? s.temp,
      topP: finiteOrNull(snap.params?.topP) ?? s.topP,
      topK: finiteOrNull(snap.params?.topK) ?? s.topK,
      maxTok: finiteOrNull(snap.params?.maxTok) ?? s.maxTok,
    });
  };

  const openFresh = () => {
    set({ chatMsgs: [], chatCtxUsed: 0, activeSessionId: newId(), input: "", chatStreaming: false, chatAnyStreaming: anyStreaming() });
    saveSettings();
  };

  const persist = (snap: ChatSession) => {
    const entry = entryOf(snap.id);
    const done: ChatSession = {
      ...snap,
      title: entry?.title || snap.title || deriveTitle(snap.msgs),
      createdAt: entry?.createdAt ?? snap.createdAt,
    };
    const model = lastModel(snap.msgs) ?? entry?.model ?? snap.model;
    if (model !== undefined) done.model = model;
    const rec = live.get(snap.id);
    if (rec && !rec.discarded) rec.stored = done;
    cache.set(done.id, done);
    const sessions = upsertEntry(get().sessions as IndexEntry[], indexEntryOf(done));
    set({ sessions });
    void files.save(done);
    void files.saveIndex(sessions);
  };

  const persistActive = () => {
    const s = get();
    const id = s.activeSessionId;
    if (!id || (s.chatMsgs.length === 0 && s.input === "")) return;
    persist(records.snapshot(s, id, s.chatMsgs, s.input, false));
  };

  const discard = (id: string) => {
    const rec = live.get(id);
    if (rec) {
      rec.discarded = true;
      live.delete(id);
      rec.controller.abort();
    }
    cache.delete(id);
  };

  return {
    toggleSessions: () => set((s) => ({ sessionsOpen: !s.sessionsOpen })),
    sessionLoading: records.loading,

    setInput: (text) => {
      if (records.loading()) return;
      const id = get().activeSessionId;
      if (id) {
        const withDraft = (snap: ChatSession): ChatSession => {
          const { draft: _old, ...rest } = snap;
          return text !== "" ? { ...rest, draft: text } : (rest as ChatSession);
        };
        const c = cache.get(id);
        if (c) cache.set(id, withDraft(c));
        const rec = live.get(id);
        if (rec) rec.stored = withDraft(rec.stored);
      }
      set({ input: text });
    },

    persistSessionSnapshot: persist,
    persistActiveSession: persistActive,

    newSession: () => {
      records.gen++;
      const s = get();
      if (s.chatMsgs.length === 0 && s.input === "") {
        if (!s.activeSessionId) set({ activeSessionId: newId(), input: "" });
        saveSettings();
        return;
      }
      persistActive();
      openFresh();
    },

    switchSession: async (id) => {
      const s = get();
      if (id === s.activeSessionId) {
        records.gen++;
        return;
      }
      persistActive();
      const my = ++records.gen;
      const held = live.get(id)?.stored ?? cache.get(id);
      if (held) {
        applySession(held);
        saveSettings();
        return;
      }
      records.loadGen = my;
      const snap = await files.load(id);
      if (records.gen !== my) return;
      records.loadGen = -1;
      if (!snap || !entryOf(id)) return;
      cache.set(id, snap);
      applySession(live.get(id)?.stored ?? snap);
      saveSettings();
    },

    renameSession: async (id, text) => {
      const title = text.trim();
      if (title === "") return;
      const entry = entryOf(id);
      if (!entry) return;
      const sessions = upsertEntry(get().sessions as IndexEntry[], { ...entry, title });
      set({ sessions });
      void files.saveIndex(sessions);
      const rec = live.get(id);
      if (rec) rec.stored = { ...rec.stored, title };
      const c = cache.get(id);
      if (c || rec) {
        const snap = { ...(rec?.stored ?? c!), title };
        cache.set(id, snap);
        void files.save(snap);
        return;
      }
      const onDisk = await files.load(id);
      if (onDisk) {
        const snap = { ...onDisk, title };
        void files.save(snap);
      }
    },

    deleteSession: (id) => {
      records.gen++;
      discard(id);
      const sessions = removeEntry(get().sessions as IndexEntry[], id);
      set({ sessions, chatAnyStreaming: anyStreaming() });
      void files.remove(id);
      void files.saveIndex(sessions);
      if (get().activeSessionId !== id) return;
      set({ chatMsgs: [], chatStreaming: false, input: "" });
      const next = latestEntry(sessions);
      if (!next) {
        openFresh();
        return;
      }
      const held = cache.get(next.id) ?? live.get(next.id)?.stored;
      if (held) {
        applySession(held);
        saveSettings();
        return;
      }
      const my = records.gen;
      records.loadGen = my;
      set({ activeSessionId: next.id });
      void files.load(next.id).then((snap) => {
        if (records.gen !== my) return;
        records.loadGen = -1;
        if (snap) {
          cache.set(snap.id, snap);
          applySession(live.get(snap.id)?.stored ?? snap);
          saveSettings();
        } else openFresh();
      });
    },

    clearChat: () => {
      records.gen++;
      const id = get().activeSessionId;
      if (id) {
        discard(id);
        if (entryOf(id)) {
          const sessions = removeEntry(get().sessions as IndexEntry[], id);
          set({ sessions });
          void files.remove(id);
          void files.saveIndex(sessions);
        }
      }
      openFresh();
    },

    hydrateSessions: async () => {
      const my = ++records.gen;
      records.loadGen = my;
      const list = await files.loadIndex();
      if (records.gen !== my) return;
      set({ sessions: list });
      const last = get().lastSessionId;
      if (last && list.some((e) => e.id === last)) {
        const snap = await files.load(last);
        if (records.gen !== my) return;
        if (snap) {
          records.loadGen = -1;
          cache.set(snap.id, snap);
          applySession(live.get(snap.id)?.stored ?? snap);
          return;
        }
      }
      records.loadGen = -1;
      // The mock profile's demo conversation stays on screen under a fresh id.
      if (!hasBackend && get().activeSessionId === null && get().chatMsgs.length > 0) {
        set({ activeSessionId: newId() });
        return;
      }
      openFresh();
    },
  };
}
