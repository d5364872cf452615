// Rendered replies: Markdown with GitHub extensions and TeX math, no raw HTML, KaTeX without
// trust, links only through the scope-checked opener. A streamed reply is cut into finished
// blocks (each memoised) and the live tail, so a token re-parses only the last block.
import hljs from "highlight.js/lib/common";
import "katex/dist/katex.min.css";
import { memo, useMemo, useRef, useState, type MouseEvent } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { useT } from "../../i18n/useT";
import { useDeps } from "../../store/context";
import { fenceCount, mathPrepass, splitBlocksFrom } from "./chatView";
import { useCopy } from "./copy";
import styles from "./ChatPage.module.css";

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

interface SplitCache {
  text: string;
  done: string[];
  tailStart: number;
}

/** A reply; finished blocks keep their rendering while the tail grows. */
export const Markdown = memo(function Markdown({ text, streaming }: { text: string; streaming: boolean }) {
  const cache = useRef<SplitCache>({ text: "", done: [], tailStart: 0 });
  const c = cache.current;
  if (c.text !== text) {
    // A streamed reply only grows: resume after the blocks already finished.
    if (text.startsWith(c.text)) {
      const more = splitBlocksFrom(text, c.tailStart);
      cache.current = { text, done: more.done.length > 0 ? [...c.done, ...more.done] : c.done, tailStart: more.tailStart };
    } else {
      const all = splitBlocksFrom(text);
      cache.current = { text, done: all.done, tailStart: all.tailStart };
    }
  }
  const { done, tailStart } = cache.current;
  const openFence = streaming && fenceCount(text) % 2 === 1;
  return (
    <div className={`md ${styles.md}`} data-testid="md">
      {done.map((b, i) => (
        <div key={i} className={styles.blk}>
          <Block text={b} streamingCode={false} />
        </div>
      ))}
      <div key={done.length} className={styles.blk}>
        <Block text={text.slice(tailStart)} streamingCode={openFence} />
      </div>
    </div>
  );
});
