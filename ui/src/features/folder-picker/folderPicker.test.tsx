import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, freshPageEachTest } from "../../../tests/fakes";
import type { AppDeps } from "../../store/appState";
import { AppProvider } from "../../store/context";
import { createAppDeps, createAppStore } from "../../app/createAppStore";
import { FolderPicker } from "./FolderPicker";
import { breadcrumbs, joinPath } from "./folderPath";

freshPageEachTest();

describe("folder paths", () => {
  it.each([
    ["/home/u", "models", "/home/u/models"],
    ["/", "etc", "/etc"],
    ["/data/", "x y", "/data/x y"],
    ["", "rel", "rel"],
  ])("joins %j and %j without doubling the slash", (parent, name, want) => {
    expect(joinPath(parent, name)).toBe(want);
  });

  it.each([
    ["/", [["/", "/"]]],
    [
      "/home/u/models",
      [
        ["/", "/"],
        ["home", "/home"],
        ["u", "/home/u"],
        ["models", "/home/u/models"],
      ],
    ],
    [
      "/a//b/",
      [
        ["/", "/"],
        ["a", "/a"],
        ["b", "/a/b"],
      ],
    ],
  ])("breadcrumbs of %j lead to their cumulative paths", (path, want) => {
    expect(breadcrumbs(path).map((c) => [c.label, c.path])).toEqual(want);
  });
});

describe("chooseFolder in the desktop", () => {
  it.each<[string, () => unknown, string | null]>([
    ["a chosen folder", () => "/data/models", "/data/models"],
    ["a one-element list", () => ["/data/a"], "/data/a"],
    ["a cancel", () => null, null],
    [
      "an error",
      () => {
        throw "portal gone";
      },
      null,
    ],
  ])("opens the native folder dialog at the start folder; %s answers %j", async (_name, answer, want) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const fake = installFakeBridge({ "plugin:dialog|open": answer });
    const store = createAppStore();
    expect(await store.getState().chooseFolder("/home/u", "Pick the models folder")).toBe(want);
    expect(fake.calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { directory: true, multiple: false, title: "Pick the models folder", defaultPath: "/home/u" } } },
    ]);
    expect(store.getState().folderPicker).toBeNull();
  });

  it("passes no start folder when there is none, and titles the dialog in the page's language", async () => {
    const fake = installFakeBridge({ "plugin:dialog|open": () => null });
    const store = createAppStore();
    store.setState({ lang: "zh" });
    await store.getState().chooseFolder(null);
    expect(fake.calls[0].args).toEqual({ options: { directory: true, multiple: false, title: "选择文件夹" } });
  });
});

describe("chooseFolder without the native dialog", () => {
  it("opens the in-page picker and answers what it closes with; a second opening cancels the first", async () => {
    const store = createAppStore();
    const first = store.getState().chooseFolder("/srv");
    expect(store.getState().folderPicker).toMatchObject({ start: "/srv", title: null });
    const id = store.getState().folderPicker!.id;
    const second = store.getState().chooseFolder(null, "Import");
    expect(await first).toBeNull();
    expect(store.getState().folderPicker).toMatchObject({ start: "", title: "Import" });
    expect(store.getState().folderPicker!.id).not.toBe(id);
    store.getState().closeFolderPicker("/srv/models");
    expect(await second).toBe("/srv/models");
    expect(store.getState().folderPicker).toBeNull();
  });
});

// A host whose folders are a small tree; anything else is "No such file or directory".
const TREE: Record<string, string[]> = {
  "/home/u": ["Downloads", "models"],
  "/home/u/models": [],
  "/home": ["u"],
  "/": ["home", "srv"],
  "/srv": ["data"],
};

function rig() {
  const readDir = vi.fn(async (path: string) => {
    const p = path === "" ? "/home/u" : path.replace(/\/+$/, "") || "/";
    if (!(p in TREE)) throw `cannot read ${p}: No such file or directory`;
    return { path: p, parent: null, dirs: TREE[p] };
  });
  const deps: AppDeps = { ...createAppDeps(), api: { ...createAppDeps().api, readDir } as AppDeps["api"] };
  const store = createAppStore(deps);
  render(
    <AppProvider app={{ store, deps }}>
      <FolderPicker />
    </AppProvider>,
  );
  const open = (start: string | null = null) => {
    let answer!: Promise<string | null>;
    act(() => {
      answer = store.getState().chooseFolder(start);
    });
    return answer;
  };
  const picker = () => screen.getByTestId("folder-picker");
  const listed = () => picker().dataset.path;
  const rows = () => screen.queryAllByTestId("folder-row").map((r) => r.textContent);
  const typePath = (text: string) => {
    fireEvent.click(screen.getByRole("button", { name: "Edit path" }));
    const input = screen.getByTestId("folder-path-input") as HTMLInputElement;
    fireEvent.change(input, { target: { value: text } });
    fireEvent.keyDown(input, { key: "Enter" });
  };
  return { store, readDir, open, picker, listed, rows, typePath };
}

describe("the in-page folder picker", () => {
  beforeEach(() => localStorage.setItem("qds-lang", "en"));

  it("starts at the home folder, walks into a sub-folder and back through the breadcrumbs, and selects", async () => {
    const r = rig();
    const answer = r.open();
    await waitFor(() => expect(r.listed()).toBe("/home/u"));
    expect(r.readDir).toHaveBeenCalledWith("");
    expect(r.rows()).toEqual(["Downloads", "models"]);
    expect(screen.getByTestId("folder-crumbs").textContent).toBe("/home/u");
    fireEvent.click(screen.getByText("models"));
    await waitFor(() => expect(r.listed()).toBe("/home/u/models"));
    expect(r.readDir).toHaveBeenLastCalledWith("/home/u/models");
    screen.getByText("No sub-folders");
    fireEvent.click(screen.getByRole("button", { name: "home" }));
    await waitFor(() => expect(r.listed()).toBe("/home"));
    fireEvent.click(screen.getByRole("button", { name: "/" }));
    await waitFor(() => expect(r.rows()).toEqual(["home", "srv"]));
    fireEvent.click(screen.getByText("srv"));
    await waitFor(() => expect(r.listed()).toBe("/srv"));
    expect(r.readDir).toHaveBeenLastCalledWith("/srv");
    fireEvent.click(screen.getByRole("button", { name: "Select this folder" }));
    expect(await answer).toBe("/srv");
    expect(screen.queryByTestId("folder-picker")).toBeNull();
  });

  it("lists a typed path (trimmed); one that does not exist keeps the listing and shows nothing new", async () => {
    const r = rig();
    void r.open("/home/u");
    await waitFor(() => expect(r.listed()).toBe("/home/u"));
    r.typePath("  /srv  ");
    await waitFor(() => expect(r.listed()).toBe("/srv"));
    expect(r.readDir).toHaveBeenLastCalledWith("/srv");
    expect(screen.queryByTestId("folder-path-input")).toBeNull();
    r.typePath("/nowhere");
    await waitFor(() => expect(r.readDir).toHaveBeenLastCalledWith("/nowhere"));
    await waitFor(() => expect(r.rows()).toEqual(["data"]));
    expect(r.listed()).toBe("/srv");
    expect(screen.queryByTestId("folder-picker-error")).toBeNull();
    // Blank text lists nothing.
    const calls = r.readDir.mock.calls.length;
    r.typePath("   ");
    expect(r.readDir.mock.calls.length).toBe(calls);
  });

  it("shows the back end's reason on a fresh picker, with Select disabled until a listing comes", async () => {
    const r = rig();
    void r.open("/gone");
    await screen.findByText("cannot read /gone: No such file or directory");
    expect((screen.getByRole("button", { name: "Select this folder" }) as HTMLButtonElement).disabled).toBe(true);
    r.typePath("/srv");
    await waitFor(() => expect(r.rows()).toEqual(["data"]));
    expect(screen.queryByTestId("folder-picker-error")).toBeNull();
    expect((screen.getByRole("button", { name: "Select this folder" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["the backdrop", () => fireEvent.click(screen.getByTestId("dialog-backdrop"))],
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" })],
  ])("%s answers null", async (_name, dismiss) => {
    const r = rig();
    const answer = r.open("/home/u");
    await waitFor(() => expect(r.listed()).toBe("/home/u"));
    dismiss();
    expect(await answer).toBeNull();
    expect(r.store.getState().folderPicker).toBeNull();
  });

  it("Escape in the path field leaves editing, not the picker; each opening starts afresh", async () => {
    const r = rig();
    void r.open("/home/u");
    await waitFor(() => expect(r.listed()).toBe("/home/u"));
    fireEvent.click(screen.getByTestId("folder-crumbs"));
    const input = screen.getByTestId("folder-path-input") as HTMLInputElement;
    expect(input.value).toBe("/home/u");
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByTestId("folder-path-input")).toBeNull();
    expect(r.store.getState().folderPicker).not.toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    void r.open("/srv");
    await waitFor(() => expect(r.listed()).toBe("/srv"));
    expect(r.rows()).toEqual(["data"]);
  });
});
