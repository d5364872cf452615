// Window, opener and launch-at-login wrappers: each does nothing outside the desktop run mode.
import type { RunMode } from "./runMode";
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

const quiet = (p: Promise<unknown>) =>
  p.then(
    () => undefined,
    () => undefined,
  );

export function createHost(mode: RunMode, win: Window | undefined = typeof window === "undefined" ? undefined : window) {
  const desktop = mode === "desktop";
  return {
    close: (): Promise<void> => (desktop ? quiet(windowClose()) : Promise.resolve()),
    minimize: (): Promise<void> => (desktop ? quiet(windowMinimize()) : Promise.resolve()),
    toggleMaximize: (): Promise<void> => (desktop ? quiet(windowToggleMaximize()) : Promise.resolve()),
    async isMaximized(): Promise<boolean> {
      if (!desktop) return false;
      try {
        return (await windowIsMaximized()) === true;
      } catch {
        return false;
      }
    },
    onResized(callback: (size: WindowSize) => void): Unlisten {
      if (!desktop) return () => {};
      try {
        return onWindowResized(callback);
      } catch {
        return () => {};
      }
    },
    openExternal(url: string): Promise<void> {
      if (desktop) return quiet(openUrl(url));
      win?.open(url, "_blank", "noopener,noreferrer");
      return Promise.resolve();
    },
    setAutostart(on: boolean): Promise<void> {
      if (!desktop) return Promise.resolve();
      return quiet(on ? autostartEnable() : autostartDisable());
    },
    /** As setAutostart, but a refused change rejects so the switch can flip back. */
    async changeAutostart(on: boolean): Promise<void> {
      if (!desktop) return;
      await (on ? autostartEnable() : autostartDisable());
    },
    /**
     * Zoom of the whole interface: the web view's zoom in the desktop, else CSS zoom on the root
     * element (the shell's height follows the window, not the zoomed viewport units).
     */
    applyZoom(scale: number): void {
      if (desktop) {
        void quiet(setWebviewZoom(scale));
        return;
      }
      if (win) (win.document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(scale);
    },
  };
}

export type Host = ReturnType<typeof createHost>;

/** Caption buttons go right on Windows, left elsewhere. */
export const isWindowsAgent = (userAgent: string | undefined): boolean => /windows/i.test(userAgent ?? "");
