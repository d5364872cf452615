// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ServerLogLine } from "./serverLog";
import { appendServerLog, formatServerLogLine, gapText, serverLogLevel } from "./serverLog";

const line = (text: string, extra: Partial<ServerLogLine> = {}): ServerLogLine => ({
  time: "10:00:00",
  src: "stdout",
  level: "INFO",
  text,
  ...extra,
});

describe("serverLogLevel", () => {
  it.each([
    ["  WARNING: low memory", "WARN"],
    ["error: failed", "ERROR"],
    ["CRITICAL: x", "ERROR"],
    ["[2026-01-01 10:00] DEBUG loading", "DEBUG"],
    ["[x] fatal boom", "ERROR"],
    ["note: nothing", "INFO"],
    ["plain text", "INFO"],
  ])("%j → %s", (text, want) => expect(serverLogLevel(text)).toBe(want));
});

describe("appendServerLog", () => {
  it("replaces a moving progress line and folds repeats", () => {
    let l = appendServerLog([], line("Loading weights: 10%", { kind: "progress" }));
    l = appendServerLog(l, line("Loading weights: 55%", { kind: "progress" }));
    expect(l.map((x) => x.text)).toEqual(["Loading weights: 55%"]);
    l = appendServerLog(l, line("same"));
    l = appendServerLog(l, line("same", { time: "10:00:05" }));
    expect(l).toHaveLength(2);
    expect(l[1]).toMatchObject({ count: 2, time: "10:00:05" });
    expect(formatServerLogLine(l[1])).toBe("[10:00:05] stdout/INFO  same  (×2)");
    expect(formatServerLogLine(l[0])).toBe("[10:00:00] stdout/INFO  Loading weights: 55%");
  });

  it("keeps the head up to the ready line and folds the next lines into one gap", () => {
    const full = Array.from({ length: 1000 }, (_, i) => line(`l${i}`, i === 0 ? { start: true, src: "cmd" } : i === 30 ? { ready: true } : {}));
    let l = appendServerLog(full, line("new1"));
    expect(l).toHaveLength(1000);
    expect(l[30].text).toBe("l30");
    expect(l[31]).toMatchObject({ kind: "gap", dropped: 2, src: "app", text: gapText(2) });
    expect(l[32].text).toBe("l33");
    l = appendServerLog(l, line("new2"));
    expect(l).toHaveLength(1000);
    expect(l[31]).toMatchObject({ dropped: 3, text: "··· 3 lines dropped (log buffer full) ···" });
    expect(l[32].text).toBe("l34");
    expect(l.at(-1)?.text).toBe("new2");
  });

  it("drops the oldest line when a later run started, or when nothing is protected", () => {
    const withLaterStart = Array.from({ length: 1000 }, (_, i) => line(`l${i}`, i === 500 ? { start: true } : {}));
    expect(appendServerLog(withLaterStart, line("x"))[0].text).toBe("l1");
    const plain = Array.from({ length: 1000 }, (_, i) => line(`l${i}`));
    expect(appendServerLog(plain, line("x"))[0].text).toBe("l1");
  });

  it("protects the first 200 lines of a run that never became ready", () => {
    const full = Array.from({ length: 1000 }, (_, i) => line(`l${i}`, i === 0 ? { start: true } : {}));
    const l = appendServerLog(full, line("x"));
    expect(l[199].text).toBe("l199");
    expect(l[200]).toMatchObject({ kind: "gap", dropped: 2 });
  });
});
