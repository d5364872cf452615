// The shell's slice: theme, language, zoom, navigation and its overlays.
import { hasBackendIn, type RunMode } from "../../bridge/runMode";
import { isLang, languageText, pickSystemLanguage } from "../../i18n/translate";
import { defineSlice } from "../../store/appState";
import { QDS, TAB, parseUiScale, readKey, readTabKey, writeKey, writeTabKey } from "../../store/browserStorage";
import { startingTheme } from "../../store/documentTheme";

import { driverProblem, type DriverGate } from "../../domain/engine/driverProblem";
import { shellStartup } from "./startup";
import type { Lang } from "../../i18n/translate";
import type { UnreadableDocument } from "../../api/types";

export type ThemeMode = "dark" | "light";

/** The first screen, the Models list: a page starts there. */
export const FIRST_SECTION = "library";

/**
 * The screen a page starts on: the first screen, except in the desktop window when this window's
 * page was on another of the page's screens (`known`) before it was loaded again (after its web
 * process died).
 */
export function firstSection(mode: RunMode, kept: string | null, known: readonly string[]): string {
  return mode === "desktop" && kept !== null && known.includes(kept) ? kept : FIRST_SECTION;
}

export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel: string;
  confirmVariant?: string;
  dismissLabel?: string;
  onConfirm: () => void;
}

/** The shell: theme, language, zoom, navigation and its overlays. */
export interface ShellData {
  mode: ThemeMode;
  lang: Lang;
  uiScale: number;
  section: string;
  sidebarUser: null | "expanded" | "collapsed";
  openMenuId: string | null;
  toast: string | null;
  banner: string | null;
  /** Stored documents the back end could not read, with where it kept their bytes. */
  unreadableDocs: UnreadableDocument[];
  errorModal: { title: string; message: string } | null;
  confirm: ConfirmRequest | null;
}

export interface ShellActions {
  setMode(mode: ThemeMode): void;
  /** `showLang`, then the language is saved. */
  setLang(lang: Lang): void;
  /**
   * Shows the page in `lang` once the faces of its texts have loaded (or failed to), so
   * the switch never draws empty boxes; at once when they are there. A later call wins.
   */
  showLang(lang: Lang, then?: () => void): void;
  setUiScale(scale: number): void;
  setSection(key: string): void;
  toggleSidebar(): void;
  closeMenus(): void;
  showToast(text: string): void;
  showError(title: string, message: string): void;
  dismissError(): void;
  showBanner(text: string): void;
  dismissBanner(): void;
  /** Asks the back end once which stored documents could not be read; failures are ignored. */
  loadUnreadableDocs(): Promise<void>;
  dismissUnreadableDoc(copy: string): void;
  requestConfirm(request: ConfirmRequest): void;
  dismissConfirm(): void;
}

export interface ShellLifecycle {
  driverGate: DriverGate;
  setDriverGate(gate: DriverGate): void;
  /** Ends the toast and its hide timer (the page's stop). */
  clearToast(): void;
}

declare module "../../store/appState" {
  interface AppState extends ShellData, ShellActions, ShellLifecycle {}
}

export const shellSlice = defineSlice<ShellData & ShellActions & ShellLifecycle>((set, get, deps) => {
  const hasBackend = hasBackendIn(deps.runtime.mode);
  // The toast's one hide timer belongs to this store: no component renders it.
  let toastTimer: ReturnType<typeof setTimeout> | null = null;
  let langSwitch = 0;

  const storedLang = readKey(QDS.lang);
  return {
    mode: startingTheme(deps.runtime.mode),
    lang: isLang(storedLang) ? storedLang : pickSystemLanguage(),
    uiScale: parseUiScale(readKey(QDS.uiScale)),
    section: firstSection(deps.runtime.mode, readTabKey(TAB.section), deps.screens ?? []),
    sidebarUser: null,
    openMenuId: null,
    toast: null,
    banner: null,
    unreadableDocs: [],
    errorModal: null,
    confirm: null,
    driverGate: driverProblem(deps.runtime.mode),

    setMode: (mode) => {
      set({ mode });
      if (hasBackend) get().scheduleSettingsSave();
      else writeKey(QDS.mode, mode);
    },
    setLang: (lang) =>
      get().showLang(lang, () => {
        if (hasBackend) get().scheduleSettingsSave();
        else writeKey(QDS.lang, lang);
      }),
    showLang: (lang, then) => {
      const mine = ++langSwitch;
      const apply = () => {
        if (mine !== langSwitch) return;
        set({ lang });
        then?.();
      };
      const tf = deps.textFaces;
      const faces = lang === get().lang || !tf?.drawn() ? null : tf.forText(languageText(lang));
      // No deadline: a character shown before its face is an empty box where no system font has it.
      if (!faces) return apply();
      void faces.then(apply);
    },
    setUiScale: (uiScale) => {
      set({ uiScale });
      writeKey(QDS.uiScale, String(uiScale));
    },
    setSection: (section) => {
      set({ section, openMenuId: null });
      if (deps.runtime.mode === "desktop") writeTabKey(TAB.section, section);
    },
    toggleSidebar: () => set((s) => ({ sidebarUser: s.sidebarUser === "collapsed" ? "expanded" : "collapsed" })),
    closeMenus: () => set((s) => (s.openMenuId === null ? s : { openMenuId: null })),
    showToast: (text) => {
      if (toastTimer !== null) clearTimeout(toastTimer);
      set({ toast: text });
      toastTimer = setTimeout(() => {
        toastTimer = null;
        set({ toast: null });
      }, deps.timings.toastMs);
    },
    showError: (title, message) => set({ errorModal: { title, message } }),
    dismissError: () => set({ errorModal: null }),
    showBanner: (text) => set({ banner: text }),
    dismissBanner: () => set({ banner: null }),
    loadUnreadableDocs: async () => {
      if (!hasBackend) return;
      let found: UnreadableDocument[];
      try {
        found = await deps.api.unreadableDocuments();
      } catch {
        return; // a back end without the command: nothing to tell
      }
      if (!Array.isArray(found) || found.length === 0) return;
      set((s) => {
        const fresh = found.filter((d) => !s.unreadableDocs.some((o) => o.copy === d.copy));
        return fresh.length === 0 ? s : { unreadableDocs: [...s.unreadableDocs, ...fresh] };
      });
    },
    dismissUnreadableDoc: (copy) => set((s) => ({ unreadableDocs: s.unreadableDocs.filter((d) => d.copy !== copy) })),
    requestConfirm: (request) => set({ confirm: request }),
    dismissConfirm: () => set({ confirm: null }),
    setDriverGate: (driverGate) => set({ driverGate }),

    clearToast: () => {
      if (toastTimer !== null) clearTimeout(toastTimer);
      toastTimer = null;
      set((s) => (s.toast === null ? s : { toast: null }));
    },
  };
}, shellStartup);
