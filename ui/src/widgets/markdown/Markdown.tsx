// Rendered replies: Markdown with GitHub extensions and TeX math, no raw HTML, KaTeX without
// trust, links only through the scope-checked opener. A reply is cut into finished blocks (each
// memoised) and the live tail, so a token re-parses only the last block, and a long reply is
// rendered a slice of blocks per frame.
import hljs from "highlight.js/lib/common";
import "katex/dist/katex.min.css";
import { memo, useContext, useLayoutEffect, useMemo, useReducer, useRef, useState, type MouseEvent } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { useT } from "../../i18n/useT";
import { useDeps } from "../../store/context";
import { fenceCount, mathPrepass, splitBlocksFrom } from "./blocks";
import { cx } from "../../theme/cx";
import { useCopy } from "../copyText";
import { createRenderBudget, growShown, RenderBudgetContext, type Shown, type SliceJob } from "./renderSlices";
import styles from "./Markdown.module.css";

const REMARK = [remarkGfm, remarkMath];
const REHYPE: NonNullable<Parameters<typeof ReactMarkdown>[0]["rehypePlugins"]> = [[rehypeKatex, { trust: false, throwOnError: false, strict: "ignore" }]];

export const COLLAPSE_LINES = 20;

function highlight(code: string, lang: string | null): { html: string; lang: string | null } | null {
  try {
    if (lang && hljs.getLanguage(lang)) return { html: hljs.highlight(code, { language: lang, ignoreIllegals: true }).value, lang };
    const r = hljs.highlightAuto(code);
    return { html: r.value, lang: r.language ?? null };
  } catch {
    return null;
  }
}

export const CodeBlock = memo(function CodeBlock({ code, lang, streaming }: { code: string; lang: string | null; streaming: boolean }) {
  const t = useT();
  const copy = useCopy();
  const detected = useRef<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const useLang = lang ?? detected.current;
  const out = useMemo(() => highlight(code, useLang), [code, useLang]);
  if (!lang && !detected.current && out?.lang && code.length > 40) detected.current = out.lang;
  const lines = code.split("\n").length;
  const collapsible = !streaming && lines > COLLAPSE_LINES;
  const collapsed = collapsible && !expanded;
  const toggle = () => collapsible && setExpanded((v) => !v);
  return (
    <div className={styles.code} data-testid="code-block" data-collapsed={collapsed ? "true" : "false"} data-streaming={streaming ? "true" : "false"}>
      <div className={styles.codeHead} onClick={toggle}>
        <span>{lang ?? "text"}</span>
        {collapsible && <span className={styles.codeHint}>{expanded ? t("chat.codeCollapse") : t("chat.codeExpand", { n: String(lines) })}</span>}
        <button
          type="button"
          className={styles.linkBtn}
          onClick={(e) => {
            e.stopPropagation();
            void copy(code, "chat.codeCopied");
          }}
        >
          {t("chat.copyCode")}
        </button>
      </div>
      <pre className={styles.pre} style={collapsed ? { maxHeight: `calc(${COLLAPSE_LINES * 1.5}em + 20px)`, overflow: "hidden" } : undefined}>
        {out ? <code className="hljs" dangerouslySetInnerHTML={{ __html: out.html }} /> : <code>{code}</code>}
      </pre>
      {collapsible && (
        <button type="button" className={styles.codeToggle} data-testid="code-toggle" onClick={toggle}>
          {expanded ? t("chat.codeCollapse") : t("chat.codeExpand", { n: String(lines) })}
        </button>
      )}
    </div>
  );
});

const safeHref = (href: string | undefined): string | null => (href && /^(https?:|mailto:)/i.test(href) ? href : null);

function useComponents(streamingCode: boolean): Components {
  const { host } = useDeps();
  return useMemo<Components>(
    () => ({
      a({ href, children }) {
        const url = safeHref(href);
        const open = (e: MouseEvent) => {
          e.preventDefault();
          if (url) void host.openExternal(url);
        };
        return (
          <a href={url ?? undefined} onClick={open} rel="noreferrer noopener">
            {children}
          </a>
        );
      },
      pre({ children }) {
        return <>{children}</>;
      },
      code({ className, children }) {
        const text = String(children ?? "");
        const m = /language-([\w+#.-]+)/.exec(className ?? "");
        if (!m && !text.includes("\n") && !/\bblock\b/.test(className ?? "")) return <code className={styles.inline}>{children}</code>;
        return <CodeBlock code={text.replace(/\n$/, "")} lang={m ? m[1]! : null} streaming={streamingCode} />;
      },
      img({ alt }) {
        // Images would fetch from anywhere; their text stands in.
        return <span>{alt}</span>;
      },
    }),
    [host, streamingCode],
  );
}

const Block = memo(function Block({ text, streamingCode }: { text: string; streamingCode: boolean }) {
  const components = useComponents(streamingCode);
  const prepared = useMemo(() => mathPrepass(text), [text]);
  return (
    <ReactMarkdown remarkPlugins={REMARK} rehypePlugins={REHYPE} components={components} skipHtml>
      {prepared}
    </ReactMarkdown>
  );
});

interface View {
  text: string;
  done: string[];
  /** The finished blocks' lengths, grown with them. */
  lengths: number[];
  /** Bumped when the blocks are cut afresh: within one, `done` only grows, its blocks never change. */
  gen: number;
  tailStart: number;
  /** The finished blocks rendered; the rest wait for later frames. */
  shown: Shown;
}

const lengthsOf = (blocks: readonly string[]) => blocks.map((b) => b.length);
let gens = 0;

/**
 * Finished blocks go in groups, the unit a render compares. The live tail sits in its group at
 * the place of the block it becomes, so the block it turns into keeps the tail's last rendering
 * instead of being rendered again.
 */
const GROUP = 16;

interface Tail {
  text: string;
  streamingCode: boolean;
}

interface GroupProps {
  blocks: readonly string[];
  gen: number;
  start: number;
  /** The shown range of the whole reply. */
  from: number;
  to: number;
  /** The live tail, in the group holding index `blocks.length`. */
  tail: Tail | null;
}

/**
 * Where block `i` stands: rendered, holding its place above the rendered ones (an opened reply
 * fills upwards into these) or waiting below them (a stream's burst, filled in downwards where
 * the reader is: nothing to hold, an empty block there is just not grown yet).
 */
const placeOf = (p: Pick<GroupProps, "from" | "to">, i: number): "shown" | "held" | "waiting" => (i < p.from ? "held" : i < p.to ? "shown" : "waiting");

const Group = memo(
  function Group({ blocks, start, from, to, tail }: GroupProps) {
    const end = Math.min(blocks.length, start + GROUP);
    const out = [];
    for (let i = start; i < end; i++) {
      out.push(
        <div key={i} className={i < from ? styles.held : styles.blk}>
          {i >= from && i < to && <Block text={blocks[i]!} streamingCode={false} />}
        </div>,
      );
    }
    if (tail) {
      out.push(
        <div key={blocks.length} className={styles.blk}>
          <Block text={tail.text} streamingCode={tail.streamingCode} />
        </div>,
      );
    }
    return <div className={cx(styles.grp, tail && styles.live)}>{out}</div>;
  },
  // Only its own blocks and where they stand matter; the reply's array is new on every growth.
  (a, b) => {
    if (a.start !== b.start || a.tail?.text !== b.tail?.text || a.tail?.streamingCode !== b.tail?.streamingCode) return false;
    const end = a.start + GROUP;
    for (let i = a.start; i < end; i++) if (a.blocks[i] !== b.blocks[i] || placeOf(a, i) !== placeOf(b, i)) return false;
    return true;
  },
);

/**
 * Groups go in sections of 16, each kept out of style, layout and paint as a whole while out of
 * view. A section is the only element of them that a frame checks for visibility: with one check
 * per group, every frame that scrolls (each of a stream's hand-overs) checked them all, a cost
 * growing with what was already shown and making a long stream's cost grow faster than its text.
 */
const SECTION = 16;
const SECTION_BLOCKS = SECTION * GROUP;

interface SectionProps extends Omit<GroupProps, "start"> {
  /** The section's first group. */
  first: number;
  /** The group holding the live tail, or -1. */
  tailGroup: number;
}

const Section = memo(
  function Section({ blocks, gen, first, from, to, tail, tailGroup }: SectionProps) {
    const out = [];
    for (let g = first; g < first + SECTION && (g * GROUP < blocks.length || g === tailGroup); g++) {
      out.push(<Group key={g} blocks={blocks} gen={gen} start={g * GROUP} from={from} to={to} tail={g === tailGroup ? tail : null} />);
    }
    const live = tailGroup >= first && tailGroup < first + SECTION;
    return <div className={cx(styles.sec, live && styles.live)}>{out}</div>;
  },
  (a, b) => {
    if (a.first !== b.first || a.tailGroup !== b.tailGroup || a.tail?.text !== b.tail?.text || a.tail?.streamingCode !== b.tail?.streamingCode) return false;
    const start = a.first * GROUP;
    const end = start + SECTION_BLOCKS;
    // A full section shown whole before and after, of the same cut: nothing in it can differ. A
    // long stream's every render passes all of them, so none may cost a walk over its blocks.
    const whole = (p: SectionProps) => end <= p.blocks.length && p.from <= start && end <= p.to;
    if (a.gen === b.gen && whole(a) && whole(b)) return true;
    for (let i = start; i < end; i++) if (a.blocks[i] !== b.blocks[i] || placeOf(a, i) !== placeOf(b, i)) return false;
    return true;
  },
);

/** The tail as its finished block will read: the line breaks closing it say nothing yet. */
export const tailText = (tail: string, openFence: boolean): string => (openFence ? tail : tail.replace(/\n[ \t]*(?:\n[ \t]*)*$/, ""));

/**
 * A reply; finished blocks keep their rendering while the tail grows. A long reply is rendered a
 * slice per frame within the list's budget: an opened one from its end upwards, a stream's burst
 * of finished blocks downwards; `data-filling` marks the time until it is whole. A block not
 * rendered yet holds its place empty: out of view it keeps the held size of a block skipped by
 * `content-visibility`. A rendered one is contained the same way but is not one of the
 * visibility checks a frame runs over every such block.
 */
export const Markdown = memo(function Markdown({ text, streaming }: { text: string; streaming: boolean }) {
  const shared = useContext(RenderBudgetContext);
  const [own] = useState(() => (shared ? null : createRenderBudget()));
  const budget = shared ?? own!;
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const el = useRef<HTMLDivElement>(null);
  const view = useRef<View | null>(null);
  const v0 = view.current;
  if (!v0 || v0.text !== text) {
    let next: View;
    let chars = 0;
    if (v0 && text.startsWith(v0.text)) {
      // A streamed reply only grows: resume after the blocks already finished.
      const more = splitBlocksFrom(text, v0.tailStart);
      const done = more.done.length > 0 ? [...v0.done, ...more.done] : v0.done;
      const lengths = more.done.length > 0 ? [...v0.lengths, ...lengthsOf(more.done)] : v0.lengths;
      // While a stream runs, its renders fill the reply in (a frame's later slice would lay it out
      // again); at least a block each, so what the live tail showed stays shown.
      const behind = v0.shown.from > 0 || v0.shown.to < done.length;
      const g = behind ? growShown(lengths, v0.shown, budget.charsLeft(), true) : { ...v0.shown, chars: 0 };
      next = { text, done, lengths, gen: v0.gen, tailStart: more.tailStart, shown: { from: g.from, to: g.to } };
      chars = g.chars;
    } else {
      // A reply shown afresh starts with its end, the part in view.
      const all = splitBlocksFrom(text);
      const tail = text.length - all.tailStart;
      const end = { from: all.done.length, to: all.done.length };
      const lengths = lengthsOf(all.done);
      const g = growShown(lengths, end, budget.charsLeft() - tail, text.slice(all.tailStart).trim() === "");
      next = { text, done: all.done, lengths, gen: ++gens, tailStart: all.tailStart, shown: { from: g.from, to: g.to } };
      chars = g.chars + tail;
    }
    view.current = next;
    if (chars > 0) budget.began(chars);
    // What waits fills in with the stream's next text rather than in frames of its own.
    if (streaming) budget.live();
  }
  const v = view.current!;
  const { done, gen, tailStart, shown } = v;
  const filling = shown.from > 0 || shown.to < done.length;
  const job = useRef<SliceJob | null>(null);
  job.current ??= {
    el: null,
    run(maxChars, first) {
      const cur = view.current!;
      const g = growShown(cur.lengths, cur.shown, maxChars, first);
      if (g.chars > 0) {
        view.current = { ...cur, shown: { from: g.from, to: g.to } };
        bump();
      }
      return { took: g.chars, more: g.from > 0 || g.to < cur.done.length };
    },
  };
  useLayoutEffect(() => {
    budget.committed();
    if (!filling) return;
    job.current!.el = el.current;
    return budget.later(job.current!);
  });
  // Blocks end outside fences only, so a fence still open is one the tail opened.
  const rest = text.slice(tailStart);
  const openFence = streaming && fenceCount(rest) % 2 === 1;
  const tail = shown.to === done.length ? { text: tailText(rest, openFence), streamingCode: openFence } : null;
  const tailGroup = tail ? Math.floor(done.length / GROUP) : -1;
  const sections: number[] = [];
  for (let g = 0; g * GROUP < done.length || g <= tailGroup; g += SECTION) sections.push(g);
  return (
    <div ref={el} className={`md ${styles.md}`} data-testid="md" data-filling={filling ? "true" : undefined}>
      {sections.map((first) => (
        <Section
          key={first}
          blocks={done}
          gen={gen}
          first={first}
          from={shown.from}
          to={shown.to}
          tail={tailGroup >= first && tailGroup < first + SECTION ? tail : null}
          tailGroup={tailGroup >= first && tailGroup < first + SECTION ? tailGroup : -1}
        />
      ))}
    </div>
  );
});
