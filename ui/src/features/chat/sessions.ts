// Conversations as files: one document per session plus the index, through the back end's
// session commands (browser storage in mock mode), with per-file write queues; titles; export.
import type { BackendApi } from "../../api/backend";
import { QDS, readKey, writeKey } from "../../store/browserStorage";

export interface ChatMessage {
  id: number;
  role: "user" | "asst";
  label?: string;
  content: string;
  model?: string;
  at: number;
  thinkGear?: string;
  reasoning?: string;
  truncated?: "maxtok" | "kv" | "ctxfull" | "promptkv" | "promptfull";
  thinkMs?: number;
  stats?: string;
  interrupted?: boolean;
  /** Set while the reply streams: a file read back with it holds a reply the page never finished. */
  streaming?: boolean;
}

export interface SessionIndexEntry {
  id: string;
  title: string;
  [key: string]: unknown;
}

export interface ChatSession {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  model?: string;
  schemaVersion: 1;
  draft?: string;
  systemPrompt?: string;
  params: { temp: number; topP: number; topK: number; maxTok: number };
  thinkGear: string | null;
  msgs: ChatMessage[];
}

export interface IndexEntry extends SessionIndexEntry {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  model?: string;
}

const INDEX = "index";
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function isIndexEntry(v: unknown): v is IndexEntry {
  return isObj(v) && typeof v.id === "string" && typeof v.title === "string" && typeof v.createdAt === "number" && typeof v.updatedAt === "number";
}

export const isSession = (v: unknown): v is ChatSession => isIndexEntry(v) && Array.isArray((v as { msgs?: unknown }).msgs);

/** The message without its streaming mark. */
export function settled(m: ChatMessage): ChatMessage {
  if (!("streaming" in m)) return m;
  const { streaming: _s, ...rest } = m;
  return rest;
}

/** A session read back: a reply still marked streaming was cut off with its page, and says so. */
export function withUnfinishedInterrupted(session: ChatSession): ChatSession {
  if (!session.msgs.some((m) => isObj(m) && m.streaming)) return session;
  return { ...session, msgs: session.msgs.map((m) => (isObj(m) && m.streaming ? { ...settled(m), interrupted: true } : m)) };
}

/** JSON with undefined keys left out, indented by 2. */
export const toJson = (v: unknown): string => JSON.stringify(v, null, 2);

export interface SessionStore {
  readText(name: string): Promise<string | null>;
  writeText(name: string, text: string): Promise<void>;
  deleteText(name: string): Promise<void>;
  loadIndex(): Promise<IndexEntry[]>;
  saveIndex(list: readonly IndexEntry[]): Promise<void>;
  load(id: string): Promise<ChatSession | null>;
  save(session: ChatSession): Promise<void>;
  remove(id: string): Promise<void>;
}

type SessionCommands = Pick<BackendApi, "sessionRead" | "sessionWrite" | "sessionDelete">;

/** Back-end files, or browser storage when there is no back end. */
export function createSessionStore(api: SessionCommands | null): SessionStore {
  const key = (name: string) => (name === INDEX ? QDS.sessionIndex : QDS.sessionPrefix + name);
  const queues = new Map<string, Promise<void>>();
  let indexChain: Promise<void> = Promise.resolve();

  const readText = async (name: string): Promise<string | null> => {
    if (!api) return readKey(key(name));
    try {
      const t = await api.sessionRead(name);
      return typeof t === "string" ? t : null;
    } catch {
      return null;
    }
  };
  const writeText = async (name: string, text: string): Promise<void> => {
    if (!api) return writeKey(key(name), text);
    try {
      await api.sessionWrite(name, text);
    } catch {
      // the in-memory state stays; the next write tries again
    }
  };
  const deleteText = async (name: string): Promise<void> => {
    if (!api) {
      try {
        localStorage.removeItem(key(name));
      } catch {
        // storage unavailable
      }
      return;
    }
    try {
      await api.sessionDelete(name);
    } catch {
      // ignored
    }
  };
  const enqueue = (id: string, op: () => Promise<void>): Promise<void> => {
    const next = (queues.get(id) ?? Promise.resolve()).then(op, op);
    queues.set(id, next);
    void next.then(() => {
      if (queues.get(id) === next) queues.delete(id);
    });
    return next;
  };
  const parse = (text: string | null): unknown => {
    if (text === null) return null;
    try {
      return JSON.parse(text) as unknown;
    } catch {
      return null;
    }
  };

  return {
    readText,
    writeText,
    deleteText,
    async loadIndex() {
      const v = parse(await readText(INDEX));
      return Array.isArray(v) ? v.filter(isIndexEntry) : [];
    },
    saveIndex(list) {
      const text = toJson(list);
      indexChain = indexChain.then(() => writeText(INDEX, text));
      return indexChain;
    },
    async load(id) {
      const v = parse(await readText(id));
      return isSession(v) ? withUnfinishedInterrupted(v) : null;
    },
    save(session) {
      const text = toJson(session);
      return enqueue(session.id, () => writeText(session.id, text));
    },
    remove(id) {
      return enqueue(id, () => deleteText(id));
    },
  };
}

export const TITLE_MAX = 48;

/** The first non-blank user turn, white space collapsed, cut at 48 characters. */
export function deriveTitle(msgs: readonly ChatMessage[]): string {
  const first = msgs.find((m) => m.role === "user" && m.content.trim() !== "");
  if (!first) return "";
  const t = first.content.trim().replace(/\s+/g, " ");
  const chars = Array.from(t);
  return chars.length > TITLE_MAX ? chars.slice(0, TITLE_MAX).join("") + "…" : t;
}

export function lastModel(msgs: readonly ChatMessage[]): string | undefined {
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i]!;
    if (m.role === "asst" && m.model) return m.model;
  }
  return undefined;
}

export const indexEntryOf = (s: ChatSession): IndexEntry => ({
  id: s.id,
  title: s.title,
  createdAt: s.createdAt,
  updatedAt: s.updatedAt,
  ...(s.model !== undefined ? { model: s.model } : {}),
});

/** Replaces the entry in place, or puts a new one first. */
export function upsertEntry(list: readonly IndexEntry[], entry: IndexEntry): IndexEntry[] {
  const i = list.findIndex((e) => e.id === entry.id);
  if (i < 0) return [entry, ...list];
  const out = list.slice();
  out[i] = entry;
  return out;
}

export const removeEntry = (list: readonly IndexEntry[], id: string): IndexEntry[] => list.filter((e) => e.id !== id);

/** The entry updated most recently, if any. */
export function latestEntry(list: readonly IndexEntry[]): IndexEntry | null {
  let best: IndexEntry | null = null;
  for (const e of list) if (!best || e.updatedAt > best.updatedAt) best = e;
  return best;
}

export const sortedByUpdate = (list: readonly IndexEntry[]): IndexEntry[] => list.slice().sort((a, b) => b.updatedAt - a.updatedAt);

export interface ExportLabels {
  title: string;
  user: string;
  assistant: string;
  thinking: string;
}

export function exportMarkdown(msgs: readonly ChatMessage[], labels: ExportLabels): string {
  const blocks = [`# ${labels.title}`];
  for (const m of msgs) {
    const parts = [`## ${m.role === "user" ? labels.user : labels.assistant}`];
    if (m.role === "asst" && m.reasoning && m.reasoning.trim() !== "") {
      const lines = m.reasoning
        .trimEnd()
        .split("\n")
        .map((l) => (l === "" ? ">" : `> ${l}`));
      parts.push([`> **${labels.thinking}**`, ">", ...lines].join("\n"));
    }
    const body = m.content.trimEnd();
    if (body !== "") parts.push(body);
    blocks.push(parts.join("\n\n"));
  }
  return blocks.join("\n\n") + "\n";
}

const two = (n: number) => String(n).padStart(2, "0");

export function exportFileName(model: string | null | undefined, at: Date): string {
  const slug =
    (model ?? "chat")
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "") || "chat";
  const stamp = `${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}-${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
  return `quillberg-chat-${slug}-${stamp}.md`;
}

/** The list's time: "HH:MM" today, "MM-DD" this year, else "YYYY-MM-DD". */
export function listTime(ms: number, now: Date): string {
  const d = new Date(ms);
  if (d.toDateString() === now.toDateString()) return `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (d.getFullYear() === now.getFullYear()) return `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}
