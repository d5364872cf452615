// The settings' defaults: what the settings document starts from and the engine starts with.
import { APP_ORIGIN, DEV_SERVER_ORIGIN } from "../bridge/constants";

export type MoeMode = "auto" | "hybrid" | "offload" | "cpu";

export type ProxyMode = "off" | "system" | "custom";

/** Origins the engine accepts by default: the desktop page and the development server. */
export const DEFAULT_CORS_ORIGINS = [APP_ORIGIN, DEV_SERVER_ORIGIN].join(",");

export const settingsDefaults = {
  enginePort: 1919,
  daemonPort: 19000,
  serverHost: "127.0.0.1",
  corsOrigins: DEFAULT_CORS_ORIGINS,
  extraArgs: "",
  concurrency: 4,
  moeMode: "auto" as MoeMode,
  cpuThreads: 0,
  memoryRatio: 0.85,
  hfEndpoint: "",
  hfToken: "",
  gpuUuids: [] as string[],
  proxyMode: "system" as ProxyMode,
  proxyUrl: "",
  proxyUsername: "",
  proxyPassword: "",
};
