// Typed access to the desktop host's bridge object. The host rejects with plain strings.
import { DRAG_DROP_EVENT, DRAG_ENTER_EVENT, DRAG_LEAVE_EVENT, DRAG_OVER_EVENT, QB_IPC_GLOBAL, WINDOW_RESIZED_EVENT } from "./constants";

export type Unlisten = () => void;

export interface QbChannel {
  onmessage: (msg: unknown) => void;
}

export interface QbIpc {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  Channel: new (onmessage: (msg: unknown) => void) => QbChannel;
}

/** The host's bridge object, or undefined outside the desktop web view. */
export function bridgeObject(): QbIpc | undefined {
  if (typeof window === "undefined") return undefined;
  const ipc = (window as unknown as Record<string, unknown>)[QB_IPC_GLOBAL];
  return ipc ? (ipc as QbIpc) : undefined;
}

function requireBridge(): QbIpc {
  const ipc = bridgeObject();
  if (!ipc) throw new Error("desktop bridge not available");
  return ipc;
}

export function ipcInvoke<T = unknown>(cmd: string, args?: object): Promise<T> {
  try {
    return requireBridge().invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export function ipcListen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return requireBridge().listen(event, handler as (payload: unknown) => void);
}

/** A per-call channel; pass it as an argument value, messages arrive in order. */
export function ipcChannel<T = unknown>(onmessage: (msg: T) => void): QbChannel {
  const Channel = requireBridge().Channel;
  return new Channel(onmessage as (msg: unknown) => void);
}

// Window operations.
export const windowClose = () => ipcInvoke<null>("plugin:window|close");
export const windowMinimize = () => ipcInvoke<null>("plugin:window|minimize");
export const windowToggleMaximize = () => ipcInvoke<null>("plugin:window|toggle_maximize");
export const windowIsMaximized = () => ipcInvoke<boolean>("plugin:window|is_maximized");

export interface WindowSize {
  width: number;
  height: number;
}
export const onWindowResized = (handler: (size: WindowSize) => void) => ipcListen<WindowSize>(WINDOW_RESIZED_EVENT, handler);

// Web view zoom.
export const setWebviewZoom = (value: number) => ipcInvoke<null>("plugin:webview|set_webview_zoom", { value });

// Opener (the host checks the URL against its scope).
export const openUrl = (url: string) => ipcInvoke<null>("plugin:opener|open_url", { url });

// Launch at login.
export const autostartEnable = () => ipcInvoke<null>("plugin:autostart|enable");
export const autostartDisable = () => ipcInvoke<null>("plugin:autostart|disable");

// Dialogs.
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
}
export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}
export type MessageKind = "info" | "warning" | "error";

export const dialogOpen = (options: OpenDialogOptions) => ipcInvoke<string | string[] | null>("plugin:dialog|open", { options });
export const dialogSave = (options: SaveDialogOptions) => ipcInvoke<string | null>("plugin:dialog|save", { options });
export const dialogMessage = (message: string, opts: { title?: string; kind?: MessageKind } = {}) =>
  ipcInvoke<null>("plugin:dialog|message", { message, ...opts });

// File drag-and-drop onto the window.
export interface DragPosition {
  x: number;
  y: number;
}
export interface DragPayload {
  paths: string[];
  position: DragPosition;
}
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DragPosition }
  | { type: "over"; paths: string[]; position: DragPosition }
  | { type: "drop"; paths: string[]; position: DragPosition }
  | { type: "leave" };

/** Subscribes to the four drag-and-drop events; returns one function ending all four. */
export function onDragDrop(handler: (event: DragDropEvent) => void): Unlisten {
  const withPaths = (type: "enter" | "over" | "drop") => (p: DragPayload) =>
    handler({
      type,
      paths: Array.isArray(p?.paths) ? p.paths : [],
      position: p?.position ?? { x: 0, y: 0 },
    });
  const offs = [
    ipcListen<DragPayload>(DRAG_ENTER_EVENT, withPaths("enter")),
    ipcListen<DragPayload>(DRAG_OVER_EVENT, withPaths("over")),
    ipcListen<DragPayload>(DRAG_DROP_EVENT, withPaths("drop")),
    ipcListen(DRAG_LEAVE_EVENT, () => handler({ type: "leave" })),
  ];
  return () => offs.forEach((off) => off());
}
