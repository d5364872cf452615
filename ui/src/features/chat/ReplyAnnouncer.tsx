// A polite live region that tells a screen reader once that a reply has ended, with the reply's
// last words; the tokens as they stream are never read out.
import { useEffect, useState } from "react";
import { useT } from "../../i18n/useT";
import { useStoreApi } from "../../store/context";
import { VISUALLY_HIDDEN } from "../../widgets/visuallyHidden";
import type { AppState } from "../../store/appState";
import type { ChatMessage } from "./sessions";

/** About this many characters of the reply's end are read out: enough to know which reply it was. */
export const ANNOUNCED_CHARS = 160;

/** The reply of `next` that was streaming in `prev` and no longer is, in the same conversation. */
export function endedReply(prev: Pick<AppState, "chatMsgs" | "activeSessionId">, next: Pick<AppState, "chatMsgs" | "activeSessionId">): ChatMessage | null {
  if (prev.chatMsgs === next.chatMsgs || prev.activeSessionId !== next.activeSessionId) return null;
  const was = new Set(prev.chatMsgs.filter((m) => m.role === "asst" && m.streaming).map((m) => m.id));
  if (was.size === 0) return null;
  for (let i = next.chatMsgs.length - 1; i >= 0; i--) {
    const m = next.chatMsgs[i]!;
    if (m.role === "asst" && !m.streaming && was.has(m.id)) return m;
  }
  return null;
}

/** The reply's end as plain words: markup marks dropped, cut at a word near ANNOUNCED_CHARS from the end. */
export function replyEnd(content: string): string {
  const plain = content
    .replace(/```[^\n]*\n?/g, " ")
    .replace(/^\s*(?:[#>]+|[-*+] |\d+\. )\s*/gm, "")
    .replace(/[*`~]+/g, "")
    .replace(/\||-{3,}/g, " ")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\s+/g, " ")
    .trim();
  if (plain.length <= ANNOUNCED_CHARS) return plain;
  const tail = plain.slice(plain.length - ANNOUNCED_CHARS);
  const space = tail.indexOf(" ");
  return "…" + (space >= 0 && space < 40 ? tail.slice(space + 1) : tail);
}

export function ReplyAnnouncer() {
  const t = useT();
  const store = useStoreApi();
  const [said, setSaid] = useState("");
  useEffect(
    () =>
      store.subscribe((next, prev) => {
        const m = endedReply(prev, next);
        if (!m) return;
        const text = replyEnd(m.content);
        setSaid(t(m.interrupted ? "chat.replyInterrupted" : "chat.replyEnded", { text }));
      }),
    [store, t],
  );
  return (
    <div role="status" aria-live="polite" aria-atomic="true" style={VISUALLY_HIDDEN} data-testid="reply-announcer">
      {said}
    </div>
  );
}
