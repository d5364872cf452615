// The server log buffer: level parsing, progress replacement, repeat folding and trimming.

export interface ServerLogLine {
  time: string;
  src: string;
  level: "DEBUG" | "INFO" | "WARN" | "ERROR" | "ACCESS" | string;
  text: string;
  kind?: string;
  ready?: true;
  start?: true;
  count?: number;
  dropped?: number;
}

export const SERVER_LOG_CAP = 1000;
export const READY_MARKER = "API server is ready to serve";

const LEVELS: Record<string, ServerLogLine["level"]> = {
  DEBUG: "DEBUG",
  INFO: "INFO",
  WARN: "WARN",
  WARNING: "WARN",
  ERROR: "ERROR",
  CRITICAL: "ERROR",
  FATAL: "ERROR",
};

export function serverLogLevel(text: string): "DEBUG" | "INFO" | "WARN" | "ERROR" {
  const t = text.trimStart();
  const lead = /^([A-Za-z]+):/.exec(t);
  const a = lead ? LEVELS[lead[1].toUpperCase()] : undefined;
  if (a) return a as "DEBUG" | "INFO" | "WARN" | "ERROR";
  const bracket = /\]\s+([A-Za-z]+)/.exec(t);
  const b = bracket ? LEVELS[bracket[1].toUpperCase()] : undefined;
  if (b) return b as "DEBUG" | "INFO" | "WARN" | "ERROR";
  return "INFO";
}

const beforeColon = (s: string) => {
  const i = s.indexOf(":");
  return i < 0 ? s : s.slice(0, i);
};

export const gapText = (n: number) => `··· ${n} lines dropped (log buffer full) ···`;

function trimOne(lines: ServerLogLine[]): ServerLogLine[] {
  const n = lines.length;
  if (lines.some((l, i) => i > 0 && l.start)) return lines.slice(1);
  let headEnd = -1; // index of the last protected line
  const readyWindow = Math.min(400, n - 2);
  for (let i = 0; i < readyWindow; i++) {
    if (lines[i].ready) {
      headEnd = i;
      break;
    }
  }
  if (headEnd < 0 && lines[0]?.start) headEnd = Math.min(200, n - 2) - 1;
  if (headEnd < 0) return lines.slice(1);
  const at = headEnd + 1;
  const first = lines[at];
  const next = lines[at + 1];
  let gap: ServerLogLine;
  if (first.kind === "gap") {
    const dropped = (first.dropped ?? 0) + 1;
    gap = { ...first, time: next.time, dropped, text: gapText(dropped) };
  } else {
    gap = { time: next.time, src: "app", level: "INFO", text: gapText(2), kind: "gap", dropped: 2 };
  }
  return [...lines.slice(0, at), gap, ...lines.slice(at + 2)];
}

export function appendServerLog(lines: ServerLogLine[], line: ServerLogLine): ServerLogLine[] {
  const last = lines[lines.length - 1];
  if (last && last.kind === "progress" && last.src === line.src && beforeColon(last.text) === beforeColon(line.text)) {
    return [...lines.slice(0, -1), line];
  }
  if (last && last.text === line.text && last.src === line.src && last.level === line.level) {
    return [...lines.slice(0, -1), { ...last, time: line.time, count: (last.count ?? 1) + 1 }];
  }
  if (lines.length < SERVER_LOG_CAP) return [...lines, line];
  return [...trimOne(lines), line];
}

export function formatServerLogLine(l: ServerLogLine): string {
  const rep = l.count !== undefined && l.count > 1 ? `  (×${l.count})` : "";
  return `[${l.time}] ${l.src}/${l.level}  ${l.text}${rep}`;
}

const two = (n: number) => String(n).padStart(2, "0");
export const clockTime = (d: Date = new Date()) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
