import type { MoeMode } from "../settingsDefaults";

export interface CacheProfile {
  kvSize: number;
  moeExperts: number;
  swaTokens: number;
  mambaSlots: number;
}

export interface ApiLogRow {
  time: string;
  status: number;
  method: string;
  path: string;
  model: string;
  dur: string;
  detail: string;
  ts?: string;
  promptTokens?: number;
  completionTokens?: number;
  stream?: boolean;
  error?: string;
}

export interface EngineApplied {
  concurrency: number;
  moeMode: MoeMode;
  cpuThreads: number;
  memoryRatio: number;
  gpuUuids: string[];
  enginePort: number;
  serverHost: string;
  corsOrigins: string;
  extraArgs: string;
}
