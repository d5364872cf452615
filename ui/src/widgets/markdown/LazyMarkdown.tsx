// Markdown, math and code highlighting are about half of the page's script: they load when the
// first rendered text is shown, not with the page. Until then the text stands as it is.
import { lazy, Suspense } from "react";
import styles from "./Markdown.module.css";

const Rendered = lazy(() => import("./Markdown").then((m) => ({ default: m.Markdown })));

export function Markdown({ text, streaming }: { text: string; streaming: boolean }) {
  return (
    <Suspense
      fallback={
        <div className={`md ${styles.md}`} data-testid="md-pending" style={{ whiteSpace: "pre-wrap" }}>
          {text}
        </div>
      }
    >
      <Rendered text={text} streaming={streaming} />
    </Suspense>
  );
}
