// Window, opener and launch-at-login wrappers: each does nothing outside the desktop run mode.
import { isDesktop } from "../api/runMode";
import {
  autostartDisable,
  autostartEnable,
  onWindowResized,
  openUrl,
  setWebviewZoom,
  windowClose,
  windowIsMaximized,
  windowMinimize,
  windowToggleMaximize,
  type Unlisten,
  type WindowSize,
} from "./ipc";

const quiet = (p: Promise<unknown>) => p.then(() => undefined, () => undefined);

export function close(): Promise<void> {
  return isDesktop() ? quiet(windowClose()) : Promise.resolve();
}
export function minimize(): Promise<void> {
  return isDesktop() ? quiet(windowMinimize()) : Promise.resolve();
}
export function toggleMaximize(): Promise<void> {
  return isDesktop() ? quiet(windowToggleMaximize()) : Promise.resolve();
}
export async function isMaximized(): Promise<boolean> {
  if (!isDesktop()) return false;
  try {
    return (await windowIsMaximized()) === true;
  } catch {
    return false;
  }
}
export function onResized(callback: (size: WindowSize) => void): Unlisten {
  if (!isDesktop()) return () => {};
  try {
    return onWindowResized(callback);
  } catch {
    return () => {};
  }
}
export function openExternal(url: string): Promise<void> {
  if (isDesktop()) return quiet(openUrl(url));
  window.open(url, "_blank", "noopener,noreferrer");
  return Promise.resolve();
}
export function setAutostart(on: boolean): Promise<void> {
  if (!isDesktop()) return Promise.resolve();
  return quiet(on ? autostartEnable() : autostartDisable());
}

/** Zoom of the whole interface: the web view's zoom in the desktop, else CSS zoom on the root. */
export function applyZoom(scale: number): void {
  if (isDesktop()) {
    void quiet(setWebviewZoom(scale));
    return;
  }
  (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(scale);
}

/** Caption buttons go right on Windows, left elsewhere; decided once per page. */
export const IS_WINDOWS: boolean =
  typeof navigator !== "undefined" && /windows/i.test(navigator.userAgent ?? "");
