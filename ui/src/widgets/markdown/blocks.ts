// Markdown text before it is parsed: the math pre-pass and the cut into finished blocks and the
// growing tail.

/** Code parts (fenced blocks, single-line code spans) stay untouched; math elsewhere is normalised. */
export function mathPrepass(text: string): string {
  const re = /```[\s\S]*?(?:```|$)|`[^`\n]*`/g;
  let out = "";
  let last = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    out += rewriteMath(text.slice(last, m.index)) + m[0];
    last = m.index + m[0].length;
    if (m[0].length === 0) re.lastIndex++;
  }
  return out + rewriteMath(text.slice(last));
}

function rewriteMath(s: string): string {
  return s
    .replace(/(^|\n)[ \t]*\$\$([\s\S]+?)\$\$/g, (_a, pre: string, body: string) => `${pre}\n$$\n${body.trim()}\n$$\n`)
    .replace(/(^|\n)[ \t]*\\\[([\s\S]+?)\\\]/g, (_a, pre: string, body: string) => `${pre}\n$$\n${body.trim()}\n$$\n`)
    .replace(/\\\[([\s\S]+?)\\\]/g, (_a, body: string) => `$${body.trim()}$`)
    .replace(/\\\(([\s\S]+?)\\\)/g, (_a, body: string) => `$${body.trim()}$`);
}

export const fenceCount = (text: string): number => (text.match(/^[ \t]*```/gm) ?? []).length;

/**
 * Cuts a reply into finished blocks (separated by a blank line outside fences and display math)
 * and the tail still growing, so a stream re-parses only its last block. Splitting may resume
 * at `from`, a block boundary of an earlier pass over a prefix of the same text.
 */
export function splitBlocksFrom(text: string, from = 0): { done: string[]; tailStart: number } {
  const done: string[] = [];
  let fence = false;
  let math = false;
  let blockStart = from;
  let pos = from;
  while (pos <= text.length) {
    let end = text.indexOf("\n", pos);
    if (end < 0) end = text.length;
    const line = text.slice(pos, end);
    const last = end >= text.length;
    if (/^[ \t]*```/.test(line)) fence = !fence;
    else if (!fence && line.trim() === "$$") math = !math;
    const isBlank = !fence && !math && line.trim() === "";
    if (isBlank && !last && pos > blockStart) {
      // A list or a code indent continues across a blank line when the next line is indented.
      const nextEnd = text.indexOf("\n", end + 1);
      const next = text.slice(end + 1, nextEnd < 0 ? text.length : nextEnd);
      if (!/^\s+\S/.test(next)) {
        done.push(text.slice(blockStart, pos - 1));
        blockStart = end + 1;
      }
    } else if (isBlank && pos === blockStart && !last) {
      blockStart = end + 1;
    }
    if (last) break;
    pos = end + 1;
  }
  return { done, tailStart: blockStart };
}

export function splitBlocks(text: string): { done: string[]; tail: string } {
  const { done, tailStart } = splitBlocksFrom(text);
  return { done, tail: text.slice(tailStart) };
}
