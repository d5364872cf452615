// The model a reply comes from and the limits that bound it, read from the engine's state.
import type { ModelEntry } from "../../domain/library/modelList";
import { isEmbeddingModel } from "./chatView";

/** A finite number, else null. */
export const finiteOrNull = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/** The model a reply comes from: the first running one that is not an embedding model. */
export const chatModel = (models: readonly ModelEntry[]): ModelEntry | null => models.find((m) => m.status === "running" && !isEmbeddingModel(m)) ?? null;

/** The loaded model's context length as the engine reports it (0 when not known). */
export const engineCtx = (stats: unknown): number => finiteOrNull(obj(obj(stats)?.model)?.ctx) ?? 0;

/** The largest KV size in tokens the cache geometry allows (0 when not known). */
export const kvMaxOf = (geometry: unknown): number => finiteOrNull(obj(obj(obj(geometry)?.limits)?.kv_tokens)?.max) ?? 0;
