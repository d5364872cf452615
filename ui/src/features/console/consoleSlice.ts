// The cache configuration of the Console: the draft, presets, the apply through the engine's
// rebuild, the error dialog's state, and the saved per-model profiles re-applied after a load.
import { translate } from "../../i18n/translate";
import { defineSlice, type AppState, type GetState, type SetState } from "../../store/appState";
import { DEMO_ARCH } from "../../store/mockData";
import type { CacheData, CacheProfile, ModelEntry } from "../../store/types";
import { postCacheRebuild } from "../engine/engineApi";
import {
  adoptGeometry,
  archOf,
  budgetBytes,
  estimateBytes,
  gib,
  presetProfile,
  rebuildFields,
  sameProfile,
  type ArchFlags,
  type Geometry,
  type PresetKey,
  unitCosts,
} from "./cacheMath";

export const defaultCacheProfile = (): CacheProfile => ({ kvSize: 8192, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 });

/** Mock mode has no engine: an apply takes this long against this budget. */
export const MOCK_APPLY_MS = 1000;
export const MOCK_BUDGET_GIB = 14;

export interface ConsoleActions {
  setCacheDraft(patch: Partial<CacheProfile>): void;
  pickCachePreset(key: PresetKey): void;
  resetCacheDraft(): void;
  applyCacheConfig(estGb: number, restoring?: boolean): Promise<boolean>;
  dismissCacheError(): void;
  maybeRestoreCacheProfile(): void;
  /** How the engine slice turns a cache geometry into a profile. */
  adoptCacheGeometry(g: Geometry, p: CacheProfile): CacheProfile;
}

declare module "../../store/appState" {
  interface AppState extends CacheData, ConsoleActions {}
}

/** The model the cache card configures: the running one. */
export const cacheModel = (s: Pick<AppState, "models">): ModelEntry | null => s.models.find((m) => m.status === "running") ?? null;

export function cacheContext(s: Pick<AppState, "models" | "cacheGeometry">): { g: Geometry | null; arch: ArchFlags; ctx?: number } {
  const m = cacheModel(s);
  const g = (s.cacheGeometry as Geometry | null) ?? null;
  const demo = m ? DEMO_ARCH[m.id] : undefined;
  return { g, arch: archOf(g, demo ?? { moe: m?.moe ?? false }), ctx: m?.ctx };
}

export const consoleSlice = defineSlice<CacheData & ConsoleActions>((set: SetState, get: GetState) => {
  // The engine side knows whether a back end (and so an engine) can exist; mock mode has none.
  const hasBackend = () => get().engineRuntime.deps.hasBackend();
  const t = (key: string, vars?: Record<string, string | number>) => translate(get().lang, key, vars);

  const saveProfile = (modelId: string, p: CacheProfile) => {
    set((s) => ({ cacheProfiles: { ...s.cacheProfiles, [modelId]: p } }));
    if (hasBackend()) get().scheduleSettingsSave();
  };

  const apply = async (estGb: number, restoring: boolean): Promise<boolean> => {
    const s = get();
    const model = cacheModel(s);
    if (!model || s.cacheApplying) return false;
    const draft = s.cacheDraft;
    const { g, arch, ctx } = cacheContext(s);
    set({ cacheApplying: true, cacheError: null });
    try {
      if (!hasBackend()) {
        await new Promise((ok) => setTimeout(ok, MOCK_APPLY_MS));
        if (estGb > MOCK_BUDGET_GIB) {
          set({ cacheError: { kind: "vram", estGb } });
          return false;
        }
      } else {
        const budget = gib(budgetBytes(g, arch, ctx));
        // Only an exact estimate may refuse: sample costs are too rough to stop the user.
        if (!restoring && unitCosts(g, arch, ctx).exact && gib(estimateBytes(draft, g, arch, ctx)) > budget) {
          set({ cacheError: { kind: "vram", estGb } });
          return false;
        }
        const rt = get().engineRuntime;
        const r = await postCacheRebuild(rt.endpoint(get().engineApplied), rebuildFields(draft, g, arch, ctx), rt.deps.fetcher);
        if (!r.ok) {
          if (restoring) get().showToast(t("cache.restoreFailed", { model: model.name }));
          else set({ cacheError: { kind: r.kind, estGb, message: r.message ?? undefined } });
          return false;
        }
        const geo = r.body && typeof r.body === "object" ? (r.body as Record<string, unknown>).geometry : undefined;
        if (geo && typeof geo === "object") set((x) => ({ cacheGeometry: { ...((x.cacheGeometry as object) ?? {}), ...(geo as object) } }));
      }
      set({ cacheApplied: draft });
      saveProfile(model.id, draft);
      if (restoring) get().showToast(t("cache.restored", { model: model.name }));
      return true;
    } finally {
      set({ cacheApplying: false });
    }
  };

  return {
    cacheApplied: defaultCacheProfile(),
    cacheDraft: defaultCacheProfile(),
    cachePreset: null,
    cacheApplying: false,
    cacheError: null,
    cacheProfiles: {},
    cacheRestoreFor: null,

    setCacheDraft: (patch) => set((s) => ({ cacheDraft: { ...s.cacheDraft, ...patch }, cachePreset: null })),
    pickCachePreset: (key) =>
      set((s) => {
        const { g, arch, ctx } = cacheContext(s);
        return { cacheDraft: presetProfile(key, s.cacheDraft, g, arch, ctx), cachePreset: key };
      }),
    resetCacheDraft: () => set((s) => ({ cacheDraft: s.cacheApplied, cachePreset: null })),
    applyCacheConfig: (estGb, restoring = false) => apply(estGb, restoring),
    dismissCacheError: () => set({ cacheError: null }),
    adoptCacheGeometry: adoptGeometry,

    maybeRestoreCacheProfile: () => {
      const s = get();
      const id = s.cacheRestoreFor;
      const g = s.cacheGeometry as Geometry | null;
      if (!id || !g || !((typeof g.num_pages === "number" ? g.num_pages : 0) > 0)) return;
      const model = cacheModel(s);
      if (!model || model.id !== id) return;
      // Once per load: whatever happens next, this load has had its turn.
      set({ cacheRestoreFor: null });
      const saved = s.cacheProfiles[id];
      if (!saved || sameProfile(saved, adoptGeometry(g, s.cacheApplied))) return;
      set({ cacheDraft: saved, cachePreset: null });
      const { arch, ctx } = cacheContext(get());
      void apply(gib(estimateBytes(saved, g, arch, ctx)), true);
    },
  };
});
