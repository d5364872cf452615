// The cache configuration of the Console: the draft, presets, the apply through the engine's
// rebuild, the error dialog's state, and the saved per-model profiles re-applied after a load.
import { translate, type Translate } from "../../i18n/translate";
import { defineSlice, type AppState, type GetState, type SetState } from "../../store/appState";
import { DEMO_ARCH } from "../../domain/mockData";
import type { CacheProfile } from "../../domain/engine/types";
import type { ModelEntry } from "../../domain/library/modelList";
import { fetchCacheGeometry, postCacheRebuild, type RebuildFailure } from "../../domain/engine/engineApi";
import { catalogArchOf } from "../../domain/library/catalog";
import { FINISH } from "../../domain/tour";
import {
  adoptGeometry,
  cacheViewModel,
  MOCK_BUDGET_GIB,
  rebuildBody,
  sameProfile,
  sentProfile,
  type ArchFlags,
  type CacheView,
  type Geometry,
} from "./cacheMath";

/** Cache configuration. */
export interface CacheData {
  cacheApplied: CacheProfile;
  cacheDraft: CacheProfile;
  cachePreset: string | null;
  cacheApplying: boolean;
  cacheError: { kind: "vram" | RebuildFailure; estGb: number; message?: string } | null;
  cacheProfiles: Record<string, CacheProfile>;
  cacheRestoreFor: string | null;
}

export const defaultCacheProfile = (): CacheProfile => ({ kvSize: 8192, moeExperts: 32, swaTokens: 2048, mambaSlots: 16 });

export interface ConsoleActions {
  setCacheDraft(patch: Partial<CacheProfile>): void;
  pickCachePreset(key: string, patch: Partial<CacheProfile>): void;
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

const statsModel = (s: Pick<AppState, "engineStats">) => s.engineStats?.model ?? null;

const NO_FLAGS: ArchFlags = { moe: false, swa: false, mamba: false };

/**
 * Which caches the running model has: the engine's statistics when they name it, else the
 * catalog's flags; the preview's demo entries, which no catalog lists, carry their own.
 */
export function archFlagsForCache(s: Pick<AppState, "engineStats" | "catalog">, running: ModelEntry | null): ArchFlags {
  if (!running) return NO_FLAGS;
  const m = statsModel(s);
  if (m && typeof m.id === "string" && (m.id === running.id || m.id === running.name)) {
    return { moe: m.moe === true, mamba: m.attn === "hybrid_linear", swa: m.attn === "hybrid_swa" };
  }
  const c = catalogArchOf(running, s.catalog);
  if (c.moe !== undefined || c.swa !== undefined || c.mamba !== undefined) return { moe: !!c.moe, swa: !!c.swa, mamba: !!c.mamba };
  const demo = DEMO_ARCH[running.id];
  if (demo) return { moe: demo.moe, swa: !!demo.swa, mamba: !!demo.linearAttn };
  return { ...NO_FLAGS, moe: running.moe === true };
}

type ViewState = Pick<
  AppState,
  "models" | "engineStats" | "catalog" | "cacheGeometry" | "cacheDraft" | "cacheApplied" | "cachePreset" | "cacheApplying" | "tourStop"
>;

export function cacheViewFor(s: ViewState, t: Translate): CacheView {
  const running = cacheModel(s);
  return cacheViewModel(
    {
      draft: s.cacheDraft,
      applied: s.cacheApplied,
      preset: s.cachePreset,
      applying: s.cacheApplying,
      geometry: (s.cacheGeometry as Geometry | null) ?? null,
      flags: archFlagsForCache(s, running),
      model: running?.name ?? null,
      touring: s.tourStop !== null && s.tourStop < FINISH,
      statsCtx: statsModel(s)?.ctx ?? null,
    },
    t,
  );
}

const numPages = (g: Geometry | null) => (g && typeof g.num_pages === "number" ? g.num_pages : 0);

export const consoleSlice = defineSlice<CacheData & ConsoleActions>((set: SetState, get: GetState, { timings }) => {
  // The engine side knows whether a back end (and so an engine) can exist; the preview has none.
  const hasBackend = () => get().engineRuntime.deps.hasBackend();
  const t = (key: string, vars?: Record<string, string | number>) => translate(get().lang, key, vars);

  const saveProfile = (modelId: string, p: CacheProfile) => {
    set((s) => ({ cacheProfiles: { ...s.cacheProfiles, [modelId]: p } }));
    if (hasBackend()) get().scheduleSettingsSave();
  };

  const applyPreview = async (estGb: number, model: ModelEntry | null): Promise<boolean> => {
    set({ cacheApplying: true, cacheError: null });
    // The browser preview has no engine: an apply takes this long against a fixed budget.
    await new Promise((ok) => setTimeout(ok, timings.mockApplyMs));
    if (estGb > MOCK_BUDGET_GIB) {
      set({ cacheApplying: false, cacheError: { kind: "vram", estGb } });
      return false;
    }
    const draft = get().cacheDraft;
    set({ cacheApplying: false, cacheApplied: draft });
    if (model) saveProfile(model.id, draft);
    return true;
  };

  const apply = async (estGb: number, restoring: boolean): Promise<boolean> => {
    const s = get();
    if (s.cacheApplying) return false;
    const model = cacheModel(s);
    if (!hasBackend()) return applyPreview(estGb, model);
    if (!model) return false;
    set({ cacheApplying: true, cacheError: null });
    const draft = s.cacheDraft;
    const g = (s.cacheGeometry as Geometry | null) ?? null;
    const sent = sentProfile(draft, g);
    const rt = s.engineRuntime;
    const endpoint = rt.endpoint(s.engineApplied);
    const r = await postCacheRebuild(endpoint, rebuildBody(sent, g, archFlagsForCache(s, model)), rt.deps.fetcher);
    if (!r.ok) {
      set({ cacheApplying: false });
      if (restoring) get().showToast(t("cache.restoreFailed", { model: model.name }));
      else set({ cacheError: { kind: r.kind, estGb, message: r.message ?? undefined } });
      return false;
    }
    // The rebuild's answer need not describe the whole cache: the status does.
    const fresh = await fetchCacheGeometry(endpoint, { fetcher: rt.deps.fetcher }).catch(() => null);
    set({ cacheApplying: false, cacheApplied: draft });
    // What the settings keep is what the engine now has, never a size the model cannot hold.
    saveProfile(model.id, fresh ? adoptGeometry(fresh, sent) : sent);
    if (fresh) get().setCacheGeometry(fresh);
    if (restoring) get().showToast(t("cache.restored", { model: model.name }));
    return true;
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
    pickCachePreset: (key, patch) => set((s) => ({ cacheDraft: { ...s.cacheDraft, ...patch }, cachePreset: key })),
    resetCacheDraft: () => set((s) => ({ cacheDraft: s.cacheApplied, cachePreset: null })),
    applyCacheConfig: (estGb, restoring = false) => apply(estGb, restoring),
    dismissCacheError: () => set({ cacheError: null }),
    adoptCacheGeometry: adoptGeometry,

    maybeRestoreCacheProfile: () => {
      const s = get();
      const id = s.cacheRestoreFor;
      if (!id || s.cacheApplying) return;
      const g = (s.cacheGeometry as Geometry | null) ?? null;
      if (!g || numPages(g) <= 0) return;
      // Once per load: whatever happens next, this load has had its turn.
      set({ cacheRestoreFor: null });
      if (!s.models.some((m) => m.id === id && m.status === "running")) return;
      const saved = s.cacheProfiles[id];
      if (!saved || sameProfile(adoptGeometry(g, saved), saved)) return;
      set({ cacheDraft: saved, cachePreset: null });
      void apply(0, true);
    },
  };
});
