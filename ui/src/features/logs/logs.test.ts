// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fakeApi, makeStore } from "../../app/testing";
import type { ApiLogRow } from "../../domain/engine/types";
import { translate } from "../../i18n/translate";
import {
  apiLogLine,
  clickSelect,
  detailCopyText,
  detailRows,
  detailTime,
  dragSelect,
  emptySelection,
  levelTone,
  selectedText,
  serverLogLine,
  showJump,
  statusTone,
} from "./logLines";

const row = (over: Partial<ApiLogRow> = {}): ApiLogRow => ({
  time: "10:11:12",
  status: 200,
  method: "POST",
  path: "/v1/chat/completions",
  model: "M",
  dur: "1.5s",
  detail: "↑5 ↓0 tok",
  ...over,
});

describe("log tones and copy formats", () => {
  it.each([
    [200, "success"],
    [399, "success"],
    [429, "warn"],
    [500, "danger"],
    [503, "danger"],
  ])("status %i is %s", (s, tone) => expect(statusTone(s)).toBe(tone));
  it.each([
    ["ERROR", "danger"],
    ["WARN", "warn"],
    ["DEBUG", "muted"],
    ["ACCESS", "success"],
    ["INFO", "info"],
    ["other", "info"],
  ])("level %s is %s", (l, tone) => expect(levelTone(l)).toBe(tone));
  it("writes request and server lines as they are copied", () => {
    expect(apiLogLine(row())).toBe("10:11:12  200  POST /v1/chat/completions  M  1.5s  ↑5 ↓0 tok");
    expect(serverLogLine({ time: "01:02:03", src: "stdout", level: "WARN", text: "x", count: 3 })).toBe("[01:02:03] stdout/WARN  x  (×3)");
    expect(detailTime("2026-01-01T10:11:12.345Z")).toBe("2026-01-01 10:11:12");
  });
});

describe("request detail", () => {
  const en = (id: Parameters<typeof translate>[1], v?: Parameters<typeof translate>[2]) => translate("en", id, v);
  const zh = (id: Parameters<typeof translate>[1], v?: Parameters<typeof translate>[2]) => translate("zh", id, v);
  const value = (r: ApiLogRow, label: string) => detailRows(r, en).find(([l]) => l === label)?.[1];

  it.each<[string, Partial<ApiLogRow>, string, string]>([
    ["both counts", { promptTokens: 12, completionTokens: 340, stream: true }, "↑12  ↓340", "Yes"],
    ["one count, the other as 0", { completionTokens: 7, stream: false }, "↑0  ↓7", "No"],
    ["nothing known", {}, "—", "—"],
  ])("tokens and stream with %s", (_case, over, tokens, stream) => {
    expect([value(row(over), "Tokens"), value(row(over), "Stream")]).toEqual([tokens, stream]);
  });

  it("takes the time from the record's timestamp, else the row's time", () => {
    expect(value(row({ ts: "2026-01-01T10:11:12.345Z" }), "Time")).toBe("2026-01-01 10:11:12");
    expect(value(row(), "Time")).toBe("10:11:12");
  });

  it("copies the table as label: value lines in the page's language, the error last", () => {
    const r = row({ ts: "2026-01-01T10:11:12Z", status: 500, promptTokens: 5, error: "model not loaded" });
    expect(detailCopyText(r, en)).toBe(
      [
        "Time: 2026-01-01 10:11:12",
        "Endpoint: POST /v1/chat/completions",
        "Status: 500",
        "Model: M",
        "Duration: 1.5s",
        "Tokens: ↑5  ↓0",
        "Stream: —",
        "Error: model not loaded",
      ].join("\n"),
    );
    expect(detailCopyText(row(), zh).split("\n")[1]).toBe(`${zh("logs.detail.endpoint")}: POST /v1/chat/completions`);
    expect(detailCopyText(row(), en)).not.toContain("Error");
  });
});

describe("jump to bottom", () => {
  it.each([
    // scroll height, client height, scroll top, shown
    [500, 500, 0, false], // nothing to scroll
    [540, 500, 0, false], // only 40 px to scroll
    [541, 400, 0, true],
    [1000, 400, 520, false], // 80 px from the end
    [1000, 400, 519, true],
    [1000, 400, 600, false], // at the end
  ])("height %i, view %i, top %i: %s", (h, c, top, shown) => expect(showJump(h, c, top)).toBe(shown));
});

describe("row selection", () => {
  const rows = ["a", "b", "c", "d", "e", "f"];
  it("picks, extends with Shift, toggles with Ctrl/Cmd and drags", () => {
    let s = clickSelect(emptySelection(), 1, {});
    s = clickSelect(s, 4, { shift: true });
    expect(selectedText(rows, s, (r) => r)).toBe("b\nc\nd\ne");
    s = clickSelect(s, 2, { toggle: true });
    expect(selectedText(rows, s, (r) => r)).toBe("b\nd\ne");
    s = dragSelect(clickSelect(s, 5, {}), 3);
    expect(selectedText(rows, s, (r) => r)).toBe("d\ne\nf");
    // Shift with no anchor yet is a plain click; rows gone since are skipped.
    expect([...clickSelect(emptySelection(), 3, { shift: true }).picked]).toEqual([3]);
    expect(selectedText(["a"], s, (r) => r)).toBe("");
  });
});

describe("logs actions", () => {
  it("clears the shown tab only and keeps the request cursor", () => {
    const store = makeStore(fakeApi().api);
    store.setState({ logs: [row()], logCursor: 9, serverLogs: [{ time: "", src: "stdout", level: "INFO", text: "x" }] });
    store.getState().clearLogs();
    expect(store.getState()).toMatchObject({ logs: [], logCursor: 9 });
    expect(store.getState().serverLogs).toHaveLength(1);
    store.getState().setLogTab("server");
    store.getState().clearLogs();
    expect(store.getState().serverLogs).toEqual([]);
  });

  it("folds repeated server lines into one with a count and replaces progress in place", () => {
    const store = makeStore(fakeApi().api);
    const push = (text: string, kind?: string) => store.getState().pushServerLog({ time: "t", src: "stdout", level: "INFO", text, kind });
    push("GET /v1/models 200");
    push("GET /v1/models 200");
    push("Loading: 10%", "progress");
    push("Loading: 90%", "progress");
    expect(store.getState().serverLogs.map(serverLogLine)).toEqual(["[t] stdout/INFO  GET /v1/models 200  (×2)", "[t] stdout/INFO  Loading: 90%"]);
  });
});
