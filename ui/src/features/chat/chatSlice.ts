// The Chat page's slice: parameters, one exchange from send to its end (several sessions may
// stream at once, each into its own live record), the sessions and their files, and the export.
import { hasBackendIn } from "../../bridge/runMode";
import { errorText } from "../../api/client";
import { dialogMessage, dialogSave } from "../../bridge/ipc";
import { translate } from "../../i18n/translate";
import { defineSlice, type AppState, type GetState, type SetState } from "../../store/appState";
import { chatStartup } from "./startup";
import { demoChat } from "./demoChat";
import { engineBaseUrl } from "../../domain/engine/engineAddress";
import type { ChatMessage } from "./sessions";
import type { ModelEntry } from "../../domain/library/modelList";
import {
  buildChatBody,
  createFrameBatcher,
  effectiveGear,
  fetchChatCompletion,
  isAbortError,
  isContextOverflow,
  lengthTruncation,
  newSessionId,
  promptTruncation,
  reasoningOf,
  statsLine,
  streamChatCompletion,
  type ChatUsage,
} from "./chatClient";
import {
  createSessionStore,
  deriveTitle,
  exportFileName,
  exportMarkdown,
  indexEntryOf,
  lastModel,
  latestEntry,
  removeEntry,
  upsertEntry,
  type ChatSession,
  type IndexEntry,
  type SessionStore,
} from "./sessions";
import type { SessionIndexEntry } from "./sessions";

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

export interface ChatActions {
  sendMsg(): Promise<void>;
  interruptChat(): void;
  setTemp(v: number): void;
  setTopP(v: number): void;
  setTopK(v: number): void;
  setMaxTok(v: number): void;
  toggleStream(): void;
  setStopSeqs(v: string): void;
  setSystemPrompt(v: string): void;
  setThinkGear(v: string | null): void;
  toggleParams(): void;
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
  exportChat(): Promise<void>;
}

declare module "../../store/appState" {
  interface AppState extends ChatData, ChatActions {}
}

interface LiveRecord {
  sessionId: string;
  assistantId: number;
  controller: AbortController;
  stored: ChatSession;
  discarded: boolean;
}

const isEmbedding = (m: ModelEntry) => /embed/i.test(m.type);

/** The model a reply comes from: the first running one that is not an embedding model. */
export const chatModel = (models: readonly ModelEntry[]): ModelEntry | null => models.find((m) => m.status === "running" && !isEmbedding(m)) ?? null;

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/** The loaded model's context length as the engine reports it (0 when not known). */
export const engineCtx = (stats: unknown): number => num(obj(obj(stats)?.model)?.ctx) ?? 0;

/** The largest KV size in tokens the cache geometry allows (0 when not known). */
export const kvMaxOf = (geometry: unknown): number => num(obj(obj(obj(geometry)?.limits)?.kv_tokens)?.max) ?? 0;

export interface ChatSliceOptions {
  now?: () => number;
  newId?: () => string;
}

export function makeChatSlice(opts: ChatSliceOptions = {}) {
  const now = opts.now ?? Date.now;
  const newId = opts.newId ?? newSessionId;
  return defineSlice<ChatData & ChatActions>((set: SetState, get: GetState, deps) => {
    const { runtime, api } = deps;
    const hasBackend = hasBackendIn(runtime.mode);
    const files: SessionStore = createSessionStore(hasBackend ? api : null);
    const live = new Map<string, LiveRecord>();
    const cache = new Map<string, ChatSession>();
    let gen = 0;
    let loadGen = -1;

    const loading = () => loadGen === gen;
    const saveSettings = () => {
      if (hasBackend) get().scheduleSettingsSave();
    };
    const anyStreaming = () => [...live.values()].some((r) => !r.discarded);
    const entryOf = (id: string): IndexEntry | undefined => get().sessions.find((e) => e.id === id) as IndexEntry | undefined;

    const snapshot = (s: AppState, id: string, msgs: ChatMessage[], draft: string, touch: boolean): ChatSession => {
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
        temp: num(snap.params?.temp) ?? s.temp,
        topP: num(snap.params?.topP) ?? s.topP,
        topK: num(snap.params?.topK) ?? s.topK,
        maxTok: num(snap.params?.maxTok) ?? s.maxTok,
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
      persist(snapshot(s, id, s.chatMsgs, s.input, false));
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

    const param =
      <K extends "temp" | "topP" | "topK" | "maxTok" | "stopSeqs" | "systemPrompt" | "thinkGear">(key: K) =>
      (v: ChatData[K]) => {
        if (loading()) return;
        set({ [key]: v } as Partial<AppState>);
      };

    const hydrate = async () => {
      const my = ++gen;
      loadGen = my;
      const list = await files.loadIndex();
      if (gen !== my) return;
      set({ sessions: list });
      const last = get().lastSessionId;
      if (last && list.some((e) => e.id === last)) {
        const snap = await files.load(last);
        if (gen !== my) return;
        if (snap) {
          loadGen = -1;
          cache.set(snap.id, snap);
          applySession(live.get(snap.id)?.stored ?? snap);
          return;
        }
      }
      loadGen = -1;
      // The mock profile's demo conversation stays on screen under a fresh id.
      if (!hasBackend && get().activeSessionId === null && get().chatMsgs.length > 0) {
        set({ activeSessionId: newId() });
        return;
      }
      openFresh();
    };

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
      chatMsgs: runtime.mode === "mock" ? demoChat() : [],
      chatStreaming: false,
      chatAnyStreaming: false,
      sessions: [],
      activeSessionId: null,
      lastSessionId: null,
      sessionsOpen: true,
      paramsOpen: false,

      setTemp: param("temp"),
      setTopP: param("topP"),
      setTopK: param("topK"),
      setMaxTok: param("maxTok"),
      setStopSeqs: param("stopSeqs"),
      setSystemPrompt: param("systemPrompt"),
      setThinkGear: param("thinkGear"),
      toggleStream: () => {
        if (!loading()) set((s) => ({ stream: !s.stream }));
      },
      toggleParams: () => set((s) => ({ paramsOpen: !s.paramsOpen })),
      toggleSessions: () => set((s) => ({ sessionsOpen: !s.sessionsOpen })),
      sessionLoading: loading,

      setInput: (text) => {
        if (loading()) return;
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

      sendMsg: async () => {
        const s0 = get();
        const text = s0.input.trim();
        if (text === "" || loading()) return;
        const model = chatModel(s0.models);
        if (!model) return;
        let sid = s0.activeSessionId;
        if (!sid) {
          sid = newId();
          set({ activeSessionId: sid });
        }
        if (live.has(sid)) return;
        const s = get();
        const info = reasoningOf(s.cacheGeometry);
        const gear = effectiveGear(info, s.thinkGear);
        const kwargs = gear !== null ? (info?.kwargs?.[gear] ?? null) : null;
        const ctx = engineCtx(s.engineStats);
        const maxTokens = ctx > 0 ? Math.min(s.maxTok, ctx) : s.maxTok;
        const t0 = now();
        const user: ChatMessage = { id: t0, role: "user", label: "You", content: text, at: t0 };
        const asst: ChatMessage = { id: t0 + 1, role: "asst", content: "", model: model.name, at: t0 + 1, ...(gear !== null ? { thinkGear: gear } : {}) };
        const body = buildChatBody(model.name, [...s.chatMsgs, user], {
          systemPrompt: s.systemPrompt,
          temp: s.temp,
          topP: s.topP,
          topK: s.topK,
          maxTokens,
          stream: s.stream,
          stopSeqs: s.stopSeqs,
          templateKwargs: kwargs,
        });
        const base = engineBaseUrl(s.engineApplied.enginePort, s.engineApplied.serverHost, runtime.mode === "http");
        const kvApplied = s.cacheApplied?.kvSize ?? 0;
        const kvMax = kvMaxOf(s.cacheGeometry);
        const msgs = [...s.chatMsgs, user, asst];
        const rec: LiveRecord = {
          sessionId: sid,
          assistantId: asst.id,
          controller: new AbortController(),
          stored: { ...snapshot(s, sid, msgs, "", true) },
          discarded: false,
        };
        delete rec.stored.draft;
        live.set(sid, rec);
        set({ chatMsgs: msgs, input: "", chatStreaming: true, chatAnyStreaming: true });
        persist(rec.stored);

        const current = () => !rec.discarded && live.get(rec.sessionId) === rec;
        const change = (fn: (m: ChatMessage) => ChatMessage) => {
          if (!current()) return;
          const msgsNow = rec.stored.msgs.map((m) => (m.id === rec.assistantId && m.role === "asst" ? fn(m) : m));
          rec.stored = { ...rec.stored, msgs: msgsNow };
          if (get().activeSessionId === rec.sessionId) set({ chatMsgs: msgsNow });
        };

        let firstReasoning: number | null = null;
        let thinkMs: number | undefined;
        const batcher = createFrameBatcher(
          (d) =>
            change((m) => ({
              ...m,
              content: m.content + d.content,
              ...(d.reasoning !== "" ? { reasoning: (m.reasoning ?? "") + d.reasoning } : {}),
            })),
          deps.timings.chatFlushMs,
        );
        let usage: ChatUsage | null = null;
        let finish: string | null = null;
        try {
          if (s.stream) {
            const r = await streamChatCompletion(
              base,
              body,
              (d) => {
                if (d.reasoning !== "" && firstReasoning === null) firstReasoning = now();
                if (d.content !== "" && firstReasoning !== null && thinkMs === undefined) thinkMs = now() - firstReasoning;
                batcher.push(d);
              },
              rec.controller.signal,
              deps.timings.abortWatchdogMs,
            );
            batcher.flush();
            if (firstReasoning !== null && thinkMs === undefined) thinkMs = now() - firstReasoning;
            usage = r.usage;
            finish = r.finishReason;
            // The engine went away mid-reply (its connection closed without the stream's end).
            if (!r.done && finish === null) change((m) => ({ ...m, interrupted: true }));
          } else {
            const r = await fetchChatCompletion(base, body, rec.controller.signal, deps.timings.abortWatchdogMs);
            usage = r.usage;
            finish = r.finishReason;
            change((m) => {
              const out: ChatMessage = { ...m, content: r.content };
              if (r.reasoning !== "") out.reasoning = r.reasoning;
              else delete out.reasoning;
              return out;
            });
          }
          const elapsed = now() - t0;
          change((m) => {
            const out: ChatMessage = { ...m };
            if (finish === "length") {
              const p = num(usage?.prompt_tokens) ?? 0;
              out.truncated = lengthTruncation(maxTokens, kvApplied, ctx || model.ctx || 0, kvMax, p);
            }
            if (thinkMs !== undefined) out.thinkMs = thinkMs;
            out.stats = statsLine(elapsed, usage);
            return out;
          });
        } catch (err) {
          if (current()) batcher.flush();
          else batcher.cancel();
          if (isAbortError(err)) change((m) => ({ ...m, interrupted: true }));
          else if (isContextOverflow(err)) change((m) => ({ ...m, truncated: promptTruncation(kvApplied, kvMax) }));
          else {
            const msg = errorText(err);
            // A reply cut off by a lost engine keeps its text and says it was interrupted.
            change((m) => (m.content === "" ? { ...m, content: translate(get().lang, "chat.error", { msg }) } : { ...m, interrupted: true }));
          }
        }
        if (live.get(rec.sessionId) === rec) {
          live.delete(rec.sessionId);
          rec.stored = { ...rec.stored, updatedAt: now() };
          const open = get().activeSessionId === rec.sessionId;
          set({ chatAnyStreaming: anyStreaming(), ...(open ? { chatMsgs: rec.stored.msgs, chatStreaming: false } : {}) });
          if (!rec.discarded) persist(rec.stored);
        }
      },

      interruptChat: () => {
        const id = get().activeSessionId;
        const rec = id ? live.get(id) : undefined;
        if (!rec) return;
        const msgs = rec.stored.msgs.map((m) => (m.id === rec.assistantId && m.role === "asst" ? { ...m, interrupted: true } : m));
        const snap: ChatSession = { ...rec.stored, msgs, updatedAt: now() };
        rec.discarded = true;
        live.delete(rec.sessionId);
        cache.set(snap.id, snap);
        rec.controller.abort();
        set({ chatStreaming: false, chatAnyStreaming: anyStreaming(), chatMsgs: msgs });
        persist(snap);
      },

      persistSessionSnapshot: persist,
      persistActiveSession: persistActive,

      newSession: () => {
        gen++;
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
          gen++;
          return;
        }
        persistActive();
        const my = ++gen;
        const held = live.get(id)?.stored ?? cache.get(id);
        if (held) {
          applySession(held);
          saveSettings();
          return;
        }
        loadGen = my;
        const snap = await files.load(id);
        if (gen !== my) return;
        loadGen = -1;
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
        gen++;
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
        const my = gen;
        loadGen = my;
        set({ activeSessionId: next.id });
        void files.load(next.id).then((snap) => {
          if (gen !== my) return;
          loadGen = -1;
          if (snap) {
            cache.set(snap.id, snap);
            applySession(live.get(snap.id)?.stored ?? snap);
            saveSettings();
          } else openFresh();
        });
      },

      clearChat: () => {
        gen++;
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

      hydrateSessions: hydrate,

      exportChat: async () => {
        const s = get();
        if (s.chatMsgs.length === 0) return;
        const model = chatModel(s.models);
        const t = (k: Parameters<typeof translate>[1]) => translate(s.lang, k);
        const text = exportMarkdown(s.chatMsgs, {
          title: t("chat.exportTitle"),
          user: t("chat.you"),
          assistant: model?.name ?? t("chat.assistant"),
          thinking: t("chat.thinking"),
        });
        const name = exportFileName(model?.name ?? lastModel(s.chatMsgs) ?? null, new Date(now()));
        if (runtime.mode === "desktop") {
          let path: string | null = null;
          try {
            path = await dialogSave({ defaultPath: name, filters: [{ name: "Markdown", extensions: ["md"] }] });
          } catch {
            return;
          }
          if (!path) return;
          try {
            await api.saveTextFile(path, text);
          } catch (err) {
            const msg = translate(get().lang, "chat.exportFailed", { msg: errorText(err) });
            await dialogMessage(msg, { title: translate(get().lang, "common.export"), kind: "error" }).catch(() => undefined);
          }
          return;
        }
        const blob = new Blob([text], { type: "text/markdown;charset=utf-8" });
        const url = URL.createObjectURL(blob);
        const a = document.createElement("a");
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), deps.timings.exportRevokeMs);
      },
    };
  }, chatStartup);
}

export const chatSlice = makeChatSlice();
