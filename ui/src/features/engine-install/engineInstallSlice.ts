// Installing the engine: the dialog's phases, its terminal, the banner flags and the start-up
// opening. The installer's output arrives as events; the dialog subscribes to them once.
import { errorText } from "../../api/client";
import type { InstallDoneEvent, TextEvent } from "../../api/types";
import { isWindowsAgent } from "../../bridge/host";
import type { Unlisten } from "../../bridge/ipc";
import { translate } from "../../i18n/translate";
import { defineSlice, type SliceCreator } from "../../store/appState";
import { engineInstallStartup } from "./startup";
import { copyText } from "../../widgets/copyText";
import { failureLine, logText, terminalLine } from "./installText";

// The installer's output events: the bare text the back end sends, or {text}.
const eventText = (ev: TextEvent | null | undefined): string => (typeof ev === "string" ? ev : typeof ev?.text === "string" ? ev.text : "");

/** What the dialog needs of a terminal emulator. */
export interface InstallTerminal {
  write(data: string): void;
  /** Back to the starting state (modes, colours, contents). */
  reset(): void;
  clear(): void;
  scrollToBottom(): void;
  /** The buffer's lines as text, scroll-back included. */
  lines(): string[];
}

export type InstallPhase = "idle" | "installing" | "done" | "failed";

export interface InstallView {
  phase: InstallPhase;
  message: string | null;
  copied: boolean;
  hadOutput: boolean;
  startedAt: number | null;
  lastOutputAt: number | null;
  now: number;
  cancelRequested: boolean;
  ptySeen: boolean;
}

export interface EngineInstallFields {
  engineInstallOpen: boolean;
  engineInstallNeeded: boolean;
  engineInstalling: boolean;
  engineBundled: boolean;
  engineUpdateAvailable: boolean;
  engineInstallView: InstallView;
}

export interface EngineInstallActions {
  openEngineInstall(): void;
  closeEngineInstall(): void;
  setEngineInstallNeeded(v: boolean): void;
  setEngineInstalling(v: boolean): void;
  setEngineUpdateAvailable(v: boolean): void;
  setEngineBundled(v: boolean): void;
  setEngineInstallTerminal(term: InstallTerminal | null): void;
  /** Subscribes to the installer's three events; answers the function that ends it. */
  listenEngineInstall(): () => void;
  startEngineInstall(): Promise<void>;
  cancelEngineInstall(): Promise<void>;
  copyEngineInstallLog(): Promise<void>;
  engineInstallLog(ev: TextEvent): void;
  engineInstallPty(ev: TextEvent): void;
  engineInstallDone(ev: InstallDoneEvent): void;
}

declare module "../../store/appState" {
  interface AppState extends EngineInstallFields, EngineInstallActions {}
}

export const idleView = (now: number): InstallView => ({
  phase: "idle",
  message: null,
  copied: false,
  hadOutput: false,
  startedAt: null,
  lastOutputAt: null,
  now,
  cancelRequested: false,
  ptySeen: false,
});

export interface EngineInstallOptions {
  now?: () => number;
  /** Whether the page runs on Windows (its pseudo console needs a reset before its first chunk). */
  windows?: boolean;
  copy?: (text: string) => Promise<boolean>;
}

export function engineInstallSliceWith(opts: EngineInstallOptions = {}) {
  const create: SliceCreator<EngineInstallFields & EngineInstallActions> = (set, get, deps) => {
    const now = opts.now ?? Date.now;
    const timings = deps.timings;
    const windows = opts.windows ?? isWindowsAgent(typeof navigator === "undefined" ? undefined : navigator.userAgent);
    const copy = opts.copy ?? ((text: string) => copyText(text));
    const t = (key: string) => translate(get().lang, key);
    let term: InstallTerminal | null = null;
    // Output that arrives before the terminal (loaded on the dialog's first showing) is kept
    // and written into it when it comes.
    let early: string[] = [];
    const write = (data: string) => {
      if (term) term.write(data);
      else early.push(data);
    };
    let ticker: ReturnType<typeof setInterval> | null = null;
    let copiedTimer: ReturnType<typeof setTimeout> | null = null;

    const view = () => get().engineInstallView;
    const patchView = (p: Partial<InstallView>) => set((s) => ({ engineInstallView: { ...s.engineInstallView, ...p } }));
    const setPhase = (phase: InstallPhase, p: Partial<InstallView> = {}) => {
      patchView({ ...p, phase });
      set({ engineInstalling: phase === "installing" });
      if (phase === "installing" && ticker === null) {
        ticker = setInterval(() => patchView({ now: now() }), timings.tickMs);
      } else if (phase !== "installing" && ticker !== null) {
        clearInterval(ticker);
        ticker = null;
      }
    };
    const noteOutput = () => {
      const at = now();
      patchView({ hadOutput: true, lastOutputAt: at, now: at });
    };

    return {
      engineInstallOpen: false,
      engineInstallNeeded: false,
      engineInstalling: false,
      engineBundled: false,
      engineUpdateAvailable: false,
      engineInstallView: idleView(now()),

      openEngineInstall: () => {
        if (view().phase === "installing") term?.scrollToBottom();
        else {
          early = [];
          term?.reset();
          term?.clear();
          patchView({ ...idleView(now()) });
        }
        set({ engineInstallOpen: true });
      },
      closeEngineInstall: () => {
        set({ engineInstallOpen: false });
        const s = get();
        if (s.tourDoneVersion == null && !s.onboardingOpen) s.startTour();
      },
      setEngineInstallNeeded: (engineInstallNeeded) => set({ engineInstallNeeded }),
      setEngineInstalling: (engineInstalling) => set({ engineInstalling }),
      setEngineUpdateAvailable: (engineUpdateAvailable) => set({ engineUpdateAvailable }),
      setEngineBundled: (engineBundled) => set({ engineBundled }),
      setEngineInstallTerminal: (next) => {
        term = next;
        if (next) for (const data of early.splice(0)) next.write(data);
      },

      listenEngineInstall: () => {
        const ev = deps.events;
        const subs: Promise<Unlisten>[] = [
          ev.onEngineInstallLog((p) => get().engineInstallLog(p)),
          ev.onEngineInstallPty((p) => get().engineInstallPty(p)),
          ev.onEngineInstallDone((p) => get().engineInstallDone(p)),
        ];
        return () => {
          for (const s of subs)
            void s.then(
              (off) => off(),
              () => undefined,
            );
        };
      },

      startEngineInstall: async () => {
        if (view().phase === "installing") return;
        const at = now();
        early = [];
        term?.clear();
        setPhase("installing", {
          message: null,
          hadOutput: false,
          cancelRequested: false,
          ptySeen: false,
          copied: false,
          startedAt: at,
          lastOutputAt: at,
          now: at,
        });
        try {
          // A running engine first settles its accounting, then stops.
          if (get().engineConn !== "offline") await get().stopEngineForLifecycle();
          await deps.api.engineInstall();
        } catch (err) {
          setPhase("failed", { message: errorText(err) });
        }
      },

      cancelEngineInstall: async () => {
        if (view().phase !== "installing") return;
        patchView({ cancelRequested: true });
        await deps.api.engineInstallCancel().catch(() => undefined);
      },

      copyEngineInstallLog: async () => {
        if (!term || !view().hadOutput) return;
        const ok = await copy(logText(term.lines()));
        if (!ok) return;
        patchView({ copied: true });
        if (copiedTimer !== null) clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => {
          copiedTimer = null;
          patchView({ copied: false });
        }, timings.copiedMs);
      },

      engineInstallLog: (ev) => {
        const text = eventText(ev);
        noteOutput();
        write(terminalLine(text));
      },

      engineInstallPty: (ev) => {
        const text = eventText(ev);
        noteOutput();
        if (windows && !view().ptySeen) {
          early = [];
          term?.reset();
        }
        if (!view().ptySeen) patchView({ ptySeen: true });
        write(text);
      },

      engineInstallDone: (ev) => {
        const success = ev?.success === true;
        const message = typeof ev?.message === "string" && ev.message !== "" ? ev.message : null;
        const s = get();
        if (success) {
          s.dismissBanner();
          set({ engineInstallNeeded: false, engineUpdateAvailable: false });
          deps.api.engineVersion().then(
            (v) => get().setEngineVersion(v ?? null, true),
            () => undefined,
          );
          setPhase("done", { message: null, cancelRequested: false });
        } else if (view().cancelRequested) {
          setPhase("idle", { cancelRequested: false, message: null });
          s.showToast(t("engineInstall.cancelled"));
          return;
        } else {
          setPhase("failed", { message });
        }
        if (!get().engineInstallOpen) s.showToast(success ? t("engineInstall.doneOk") : failureLine(message, t));
      },
    };
  };
  return defineSlice<EngineInstallFields & EngineInstallActions>(create, engineInstallStartup);
}

export const engineInstallSlice = engineInstallSliceWith();
