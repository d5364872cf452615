// One exchange, from send to its end: the request built from the open session and the
// parameters, the reply streamed (or fetched whole) into the session's live record, and how it
// ended (done, cut at its length, interrupted, failed). The session is saved when it starts, as
// the reply grows (at most every `chatPartialSaveMs`, a long reply less often, and when the page
// goes) and when it ends.
import { errorText } from "../../api/client";
import { engineBaseUrl } from "../../domain/engine/engineAddress";
import { translate } from "../../i18n/translate";
import type { AppDeps, GetState, SetState } from "../../store/appState";
import {
  buildChatBody,
  createFrameBatcher,
  effectiveGear,
  fetchChatCompletion,
  isAbortError,
  isContextOverflow,
  lengthTruncation,
  promptTruncation,
  reasoningOf,
  statsLine,
  streamChatCompletion,
  type ChatUsage,
} from "./chatClient";
import type { ChatRecords, LiveRecord } from "./chatRecords";
import { chatModel, engineCtx, finiteOrNull, kvMaxOf } from "./replyTarget";
import { settled, type ChatMessage, type ChatSession } from "./sessions";

/**
 * Characters of reply a partial save may write per millisecond of streaming. Each save writes the
 * whole session, so a long reply's saves are spaced by its length: what a stream writes stays in
 * proportion to the reply rather than to its square, and a page that dies loses a few seconds.
 */
export const PARTIAL_SAVE_CHARS_PER_MS = 64;

/** How long after a partial save the next one may come, for a reply of `chars` characters. */
export const partialSaveDelay = (chars: number, minMs: number): number => Math.max(minMs, Math.round(chars / PARTIAL_SAVE_CHARS_PER_MS));

export interface ChatExchangeActions {
  sendMsg(): Promise<void>;
  interruptChat(): void;
  /** Writes every streaming reply as it stands (the page is going). */
  saveStreamingReplies(): void;
}

export function createExchangeActions(set: SetState, get: GetState, deps: AppDeps, records: ChatRecords): ChatExchangeActions {
  const { runtime } = deps;
  const { live, cache, now, anyStreaming } = records;
  const persist = (snap: ChatSession) => get().persistSessionSnapshot(snap);
  /** The session with its reply's streaming mark gone: the reply ended, one way or another. */
  const ended = (snap: ChatSession, id: number): ChatSession => ({ ...snap, msgs: snap.msgs.map((m) => (m.id === id && m.role === "asst" ? settled(m) : m)) });

  return {
    sendMsg: async () => {
      const s0 = get();
      const text = s0.input.trim();
      if (text === "" || records.loading()) return;
      const model = chatModel(s0.models);
      if (!model) return;
      let sid = s0.activeSessionId;
      if (!sid) {
        sid = records.newId();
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
      const asst: ChatMessage = {
        id: t0 + 1,
        role: "asst",
        content: "",
        model: model.name,
        at: t0 + 1,
        streaming: true,
        ...(gear !== null ? { thinkGear: gear } : {}),
      };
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
        stored: { ...records.snapshot(s, sid, msgs, "", true) },
        discarded: false,
      };
      delete rec.stored.draft;
      live.set(sid, rec);
      set({ chatMsgs: msgs, input: "", chatStreaming: true, chatAnyStreaming: true });
      persist(rec.stored);

      const current = () => !rec.discarded && live.get(rec.sessionId) === rec;
      // What came so far reaches the file now and then: a page that dies keeps it.
      let saveTimer: ReturnType<typeof setTimeout> | null = null;
      let replyChars = 0;
      const saveSoon = () => {
        if (saveTimer !== null) return;
        saveTimer = setTimeout(
          () => {
            saveTimer = null;
            if (current()) void records.files.save(rec.stored);
          },
          partialSaveDelay(replyChars, deps.timings.chatPartialSaveMs),
        );
      };
      const change = (fn: (m: ChatMessage) => ChatMessage) => {
        if (!current()) return;
        const msgsNow = rec.stored.msgs.map((m) => (m.id === rec.assistantId && m.role === "asst" ? fn(m) : m));
        rec.stored = { ...rec.stored, msgs: msgsNow };
        if (get().activeSessionId === rec.sessionId) set({ chatMsgs: msgsNow });
      };

      let firstReasoning: number | null = null;
      let thinkMs: number | undefined;
      const batcher = createFrameBatcher((d) => {
        replyChars += d.content.length + d.reasoning.length;
        change((m) => ({
          ...m,
          content: m.content + d.content,
          ...(d.reasoning !== "" ? { reasoning: (m.reasoning ?? "") + d.reasoning } : {}),
        }));
        saveSoon();
      }, deps.timings.chatFlushMs);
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
            const p = finiteOrNull(usage?.prompt_tokens) ?? 0;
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
      if (saveTimer !== null) clearTimeout(saveTimer);
      if (live.get(rec.sessionId) === rec) {
        live.delete(rec.sessionId);
        rec.stored = { ...ended(rec.stored, rec.assistantId), updatedAt: now() };
        const open = get().activeSessionId === rec.sessionId;
        set({ chatAnyStreaming: anyStreaming(), ...(open ? { chatMsgs: rec.stored.msgs, chatStreaming: false } : {}) });
        if (!rec.discarded) persist(rec.stored);
      }
    },

    interruptChat: () => {
      const id = get().activeSessionId;
      const rec = id ? live.get(id) : undefined;
      if (!rec) return;
      const msgs = rec.stored.msgs.map((m) => (m.id === rec.assistantId && m.role === "asst" ? { ...settled(m), interrupted: true } : m));
      const snap: ChatSession = { ...rec.stored, msgs, updatedAt: now() };
      rec.discarded = true;
      live.delete(rec.sessionId);
      cache.set(snap.id, snap);
      rec.controller.abort();
      set({ chatStreaming: false, chatAnyStreaming: anyStreaming(), chatMsgs: msgs });
      persist(snap);
    },

    saveStreamingReplies: () => {
      for (const rec of live.values()) if (!rec.discarded) void records.files.save(rec.stored);
    },
  };
}
