// The installer's terminal view over @xterm/xterm: 80 x 16, read-only, dark.
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import type { InstallTerminal } from "./engineInstallSlice";

export const TERM_COLS = 80;
export const TERM_ROWS = 16;

export interface XtermView extends InstallTerminal {
  /** The element the terminal draws into; moved into the dialog whenever it shows. */
  element: HTMLDivElement;
  /** Puts the terminal on the page the first time; later calls only redraw. */
  attach(parent: HTMLElement): void;
  dispose(): void;
}

export function createXtermView(opts: { windows: boolean; fontFamily: string }): XtermView {
  const term = new Terminal({
    cols: TERM_COLS,
    rows: TERM_ROWS,
    fontSize: 11,
    fontFamily: opts.fontFamily,
    lineHeight: 1.2,
    scrollback: 4000,
    disableStdin: true,
    cursorInactiveStyle: "none",
    theme: { background: "#14171d", foreground: "#b8bfc9", selectionBackground: "#3a4150" },
    ...(opts.windows ? { windowsPty: { backend: "conpty" as const } } : {}),
  });
  const element = document.createElement("div");
  element.dataset.testid = "install-terminal";
  let opened = false;
  return {
    element,
    attach(parent) {
      if (element.parentElement !== parent) parent.appendChild(element);
      if (!opened) {
        term.open(element);
        opened = true;
      } else term.refresh(0, term.rows - 1);
    },
    write: (data) => term.write(data),
    reset: () => term.reset(),
    clear: () => term.clear(),
    scrollToBottom: () => term.scrollToBottom(),
    lines() {
      const buf = term.buffer.active;
      const out: string[] = [];
      for (let i = 0; i < buf.length; i++) out.push(buf.getLine(i)?.translateToString(true) ?? "");
      return out;
    },
    dispose: () => term.dispose(),
  };
}
