// The Apps page's state: which agent tools are installed, which server tool runs, installs in
// flight with their poll, and the working directory launched agents start in.
import { errorText } from "../../api/client";
import { hasBackendIn } from "../../bridge/runMode";
import { translate } from "../../i18n/translate";
import { defineSlice, type AppState } from "../../store/appState";
import { appsStartup } from "./startup";

import { engineBaseUrl } from "../../domain/engine/engineAddress";
import { isServerTool, MOCK_APP_TOOLS, parseAppsStatus } from "./tools";

/** The apps screen (appTools is absent until the first refresh). */
export interface AppsData {
  appTools?: { id: string; installed: boolean }[];
  runningApps: string[];
  stoppingApps: string[];
  installingApps: string[];
}

export const APP_INSTALL_POLL_MAX = 150;

export interface AppsActions {
  refreshApps(): Promise<void>;
  launchApp(tool: string): Promise<void>;
  stopApp(tool: string): Promise<void>;
  settleAppRun(event: { tool?: unknown } | string): void;
  setAgentWorkDir(path: string | null): void;
  installApp(tool: string): Promise<void>;
  settleAppInstall(event: { tool?: unknown } | string): Promise<void>;
}

declare module "../../store/appState" {
  interface AppState extends AppsData, AppsActions {}
}

/** The model agents talk to: the first running one that is not an embedding model. */
export const runningChatModel = (s: AppState) => s.models.find((m) => m.status === "running" && m.type !== "EMBED") ?? null;

/** The engine's base address as outside tools reach it. */
export const appsEngineBase = (s: AppState, httpMode: boolean) => engineBaseUrl(s.engineApplied.enginePort, s.engineApplied.serverHost, httpMode);

const toolOf = (event: { tool?: unknown } | string): string | null => {
  if (typeof event === "string") return event;
  return event && typeof event.tool === "string" ? event.tool : null;
};

const without = (list: string[], id: string) => list.filter((x) => x !== id);

export const appsSlice = defineSlice<AppsData & AppsActions>((set, get, deps) => {
  const { api, runtime } = deps;
  const hasBackend = hasBackendIn(runtime.mode);
  const t = (key: string, vars?: Record<string, string | number>) => translate(get().lang, key, vars);
  const polls = new Map<string, ReturnType<typeof setTimeout>>();

  const stopPoll = (tool: string) => {
    const timer = polls.get(tool);
    if (timer !== undefined) clearTimeout(timer);
    polls.delete(tool);
  };
  const stillInstalling = (tool: string) => get().installingApps.includes(tool);
  const endInstall = (tool: string) => {
    stopPoll(tool);
    set((s) => ({ installingApps: without(s.installingApps, tool) }));
  };
  const failed = (err: unknown) => get().showError(t("nav.apps"), errorText(err));

  const poll = (tool: string, count: number) => {
    polls.set(
      tool,
      setTimeout(() => void check(tool, count), deps.timings.appInstallPollMs),
    );
  };
  // Every failure of the check is caught inside, so the timer's callback needs no promise.
  const check = async (tool: string, count: number) => {
    polls.delete(tool);
    if (!stillInstalling(tool) || count >= APP_INSTALL_POLL_MAX) {
      endInstall(tool);
      return;
    }
    try {
      const list = parseAppsStatus(await api.appsStatus());
      // The exit event may have settled it while the call ran.
      if (!stillInstalling(tool)) return;
      if (list) set({ appTools: list });
      if (list?.some((e) => e.id === tool && e.installed)) {
        endInstall(tool);
        get().showToast(t("apps.installDone", { name: tool }));
        return;
      }
    } catch {
      // a failed poll waits for the next
      if (!stillInstalling(tool)) return;
    }
    poll(tool, count + 1);
  };

  return {
    runningApps: [],
    stoppingApps: [],
    installingApps: [],

    refreshApps: async () => {
      if (!hasBackend) {
        set({ appTools: MOCK_APP_TOOLS.map((e) => ({ ...e })) });
        return;
      }
      await Promise.all([
        api.appsStatus().then(
          (raw) => {
            const list = parseAppsStatus(raw);
            if (list) set({ appTools: list });
          },
          () => undefined,
        ),
        api.runningApps().then(
          (raw) => {
            if (Array.isArray(raw)) set({ runningApps: raw.filter((x): x is string => typeof x === "string") });
          },
          () => undefined,
        ),
      ]);
    },

    launchApp: async (tool) => {
      const s = get();
      if (!runningChatModel(s)) {
        s.showToast(t("apps.needModel"));
        return;
      }
      if (!hasBackend) {
        s.showToast(t("apps.launching", { name: tool }));
        return;
      }
      const server = isServerTool(tool);
      if (server) {
        if (s.runningApps.includes(tool)) return;
        set({ runningApps: [...s.runningApps, tool] });
      }
      const cwd = s.agentWorkDir && s.agentWorkDir.trim() !== "" ? s.agentWorkDir : null;
      try {
        await api.launchApp(tool, appsEngineBase(s, runtime.mode === "http"), cwd);
      } catch (err) {
        if (server) set((st) => ({ runningApps: without(st.runningApps, tool) }));
        failed(err);
      }
    },

    stopApp: async (tool) => {
      if (!hasBackend || get().stoppingApps.includes(tool)) return;
      set((s) => ({ stoppingApps: [...s.stoppingApps, tool] }));
      try {
        await api.stopApp(tool);
        set((s) => ({ runningApps: without(s.runningApps, tool) }));
      } catch (err) {
        failed(err);
      } finally {
        set((s) => ({ stoppingApps: without(s.stoppingApps, tool) }));
      }
    },

    settleAppRun: (event) => {
      const tool = toolOf(event);
      if (!tool) return;
      set((s) => ({ runningApps: without(s.runningApps, tool), stoppingApps: without(s.stoppingApps, tool) }));
    },

    setAgentWorkDir: (path) => {
      set({ agentWorkDir: path && path.trim() !== "" ? path : null });
      get().scheduleSettingsSave();
    },

    installApp: async (tool) => {
      if (stillInstalling(tool)) return;
      if (!hasBackend) {
        get().showToast(t("apps.installDesktopOnly"));
        return;
      }
      set((s) => ({ installingApps: [...s.installingApps, tool] }));
      try {
        await api.installApp(tool);
      } catch (err) {
        endInstall(tool);
        failed(err);
        return;
      }
      if (!stillInstalling(tool)) return;
      get().showToast(t("apps.installStarted", { name: tool }));
      stopPoll(tool);
      poll(tool, 0);
    },

    settleAppInstall: async (event) => {
      const tool = toolOf(event);
      if (!tool || !stillInstalling(tool)) return;
      stopPoll(tool);
      try {
        const list = parseAppsStatus(await api.appsStatus());
        if (list) set({ appTools: list });
        set((s) => ({ installingApps: without(s.installingApps, tool) }));
        if (list?.some((e) => e.id === tool && e.installed)) get().showToast(t("apps.installDone", { name: tool }));
      } catch {
        set((s) => ({ installingApps: without(s.installingApps, tool) }));
      }
    },
  };
}, appsStartup);
