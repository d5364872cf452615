// Small marks of our own for the Apps cards: simple line drawings on the 24-unit icon grid that hint
// at each tool's name. They are not the tools' logos, and no outside artwork is copied.
import type { ReactNode } from "react";

const MARKS: Record<string, ReactNode> = {
  // A terminal window with a prompt: a coding agent that lives in the terminal.
  claude: (
    <>
      <rect x="3" y="4.5" width="18" height="15" rx="3" />
      <path d="M7.5 10l3 2.5-3 2.5M12.5 15.5h4" />
    </>
  ),
  // An open book: a codex in the old sense.
  codex: (
    <>
      <path d="M3 6.5c3-1.6 6-1.6 9 .4 3-2 6-2 9-.4v12c-3-1.6-6-1.6-9 .4-3-2-6-2-9-.4z" />
      <path d="M12 6.9v12" />
    </>
  ),
  // Code brackets held apart around an open circle.
  opencode: (
    <>
      <path d="M7.5 7L3 12l4.5 5M16.5 7L21 12l-4.5 5" />
      <circle cx="12" cy="12" r="2.2" />
    </>
  ),
  // Three claw marks.
  openclaw: <path d="M10 3.5c1 4.5-1 10.5-5.5 16M15 3.5c1 4.5-1 10.5-5.5 16.5M20 4c1 4.5-1 10-5.5 15.5" />,
  // A wing of three feathers: the messenger.
  hermes: <path d="M3 17.5h8.5c4.5 0 8-4 9.5-11-3 3-6 4.5-9.5 5M5 14c3 0 6-1 8.5-3.5M7.5 10.5c2 0 4-.8 5.5-2.5" />,
  // A lens over a wave: looking deep.
  deepseek: (
    <>
      <circle cx="10.5" cy="10.5" r="6.5" />
      <path d="M15.3 15.3L21 21M6.8 11.2c1.2-1.3 2.5-1.3 3.7 0s2.5 1.3 3.7 0" />
    </>
  ),
};

/** The mark drawn for a brand, or null when there is none (the card then shows the initial). */
export function appMark(brand: string, size = 22): ReactNode | null {
  const mark = MARKS[brand];
  if (!mark) return null;
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {mark}
    </svg>
  );
}
