// What the Chat page's parts share: the model they talk to, loose readers of the engine's
// statistics, and texts named by a computed id.
import { useMemo } from "react";
import type { TextId } from "../../i18n/translate";
import type { useT } from "../../i18n/useT";
import { useAppStore } from "../../store/context";
import { chatModel } from "./chatSlice";
import { isEmbeddingModel } from "./chatView";

type T = ReturnType<typeof useT>;
export const tx = (t: T) => (id: string, v?: Record<string, string>) => t(id as TextId, v);

export const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" ? (v as Record<string, unknown>) : null);
export const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The model the chat talks to (else the running one) and the one loading, with the whole list. */
export function useActiveModels() {
  const models = useAppStore((s) => s.models);
  return useMemo(() => {
    const active = chatModel(models) ?? models.find((m) => m.status === "running") ?? null;
    const loading = models.find((m) => m.status === "loading" && !isEmbeddingModel(m)) ?? null;
    return { active, loading, models };
  }, [models]);
}
