// The cache card: sliders within the engine's limits, presets, the estimate against the budget,
// Apply and Reset, and the dialog that explains a failed apply.
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import { Button, Dialog, DialogTitle } from "../../widgets";
import {
  budgetBytes,
  CODING_MARKER,
  estimateBytes,
  expertBounds,
  gib,
  kvRange,
  mambaRange,
  PRESETS,
  sameProfile,
  swaRange,
  tokensLabel,
  unitCosts,
} from "./cacheMath";
import styles from "./Console.module.css";
import { cacheContext, cacheModel, MOCK_BUDGET_GIB } from "./consoleSlice";
import { RangeSlider } from "./widgets";

export function CacheCard() {
  const t = useT();
  const store = useStoreApi();
  const models = useAppStore((s) => s.models);
  const cacheGeometry = useAppStore((s) => s.cacheGeometry);
  const draft = useAppStore((s) => s.cacheDraft);
  const applied = useAppStore((s) => s.cacheApplied);
  const preset = useAppStore((s) => s.cachePreset);
  const applying = useAppStore((s) => s.cacheApplying);
  const model = cacheModel({ models });
  if (!model) {
    return (
      <section className={styles.card} data-testid="cache-card" data-tour="cache">
        <div className={styles.cardTitle}>{t("console.cacheConfig")}</div>
        <div className={styles.muted}>{t("cache.empty")}</div>
      </section>
    );
  }
  const { g, arch, ctx } = cacheContext({ models, cacheGeometry });
  const kv = kvRange(g, ctx);
  const e = expertBounds(g, arch);
  const est = gib(estimateBytes(draft, g, arch, ctx));
  const exact = g !== null && unitCosts(g, arch, ctx).exact;
  const budget = g ? gib(budgetBytes(g, arch, ctx)) : MOCK_BUDGET_GIB;
  const over = exact && est > budget;
  const dirty = !sameProfile(draft, applied);
  const set = store.getState().setCacheDraft;
  const num = (n: number) => String(n);

  return (
    <section className={styles.card} data-testid="cache-card" data-tour="cache">
      <div className={styles.cardHead}>
        <div>
          <div className={styles.cardTitle}>{t("console.cacheConfig")}</div>
          <div className={styles.muted}>{t("console.cacheHint", { model: model.name })}{g ? "" : ` · ${t("console.cacheDemo")}`}</div>
        </div>
        <div className={styles.actions}>
          <span className={styles.muted}>{t("cache.preset.label")}</span>
          {PRESETS.map((p) => (
            <Button key={p} size="sm" variant={preset === p ? "accent" : "secondary"} data-testid={`preset-${p}`} title={t(`cache.preset.${p}.desc` as never)} onClick={() => store.getState().pickCachePreset(p)}>
              {t(`cache.preset.${p}` as never)}
            </Button>
          ))}
        </div>
      </div>
      <div className={styles.sliders}>
        <RangeSlider
          testId="slider-kv" label={t("cache.kv.label")} desc={t("cache.kv.desc")} unit={t("cache.unit.tokens")}
          value={draft.kvSize} min={kv.min} max={kv.max} step={kv.step} steps={kv.steps} format={tokensLabel}
          marker={{ at: CODING_MARKER, tip: t("cache.kv.codingHint") }} onChange={(v) => set({ kvSize: v })}
        />
        {arch.moe && (
          <RangeSlider
            testId="slider-moe" label={t("cache.moe.label")} desc={t("cache.moe.desc", { total: e.max })} unit={t("cache.unit.slots")}
            value={draft.moeExperts} min={e.min} max={e.max} step={1} format={num}
            marker={{ at: e.overlapAt, tip: t("cache.moe.overlapTip", { n: e.min }) }}
            hint={t("cache.moe.overlap", { n: e.overlapAt })} onChange={(v) => set({ moeExperts: v })}
          />
        )}
        {arch.swa && (() => {
          const r = swaRange(g, ctx);
          return <RangeSlider testId="slider-swa" label={t("cache.swa.label")} desc={t("cache.swa.desc")} unit={t("cache.unit.tokens")} value={draft.swaTokens} min={r.min} max={r.max} step={r.step} format={tokensLabel} onChange={(v) => set({ swaTokens: v })} />;
        })()}
        {arch.mamba && (() => {
          const r = mambaRange(g);
          return <RangeSlider testId="slider-mamba" label={t("cache.mamba.label")} desc={t("cache.mamba.desc")} unit={t("cache.unit.slots")} value={draft.mambaSlots} min={r.min} max={r.max} step={1} format={num} onChange={(v) => set({ mambaSlots: v })} />;
        })()}
      </div>
      <div className={styles.cardFoot}>
        <span data-testid="cache-estimate" className={over ? styles.over : undefined}>
          {t("console.estVram")} {est.toFixed(1)} GiB{exact ? ` / ${budget.toFixed(1)} GiB` : ""}
          {over ? ` · ${t("console.overBudget")}` : ""}
        </span>
        <span className={styles.actions}>
          <span className={styles.muted} data-testid="cache-state">{applying ? t("status.applying") : dirty ? "" : t("status.synced")}</span>
          <Button size="sm" variant="ghost" disabled={!dirty || applying} onClick={() => store.getState().resetCacheDraft()}>{t("common.reset")}</Button>
          <Button size="sm" variant="primary" data-testid="cache-apply" busy={applying} disabled={!dirty || applying} onClick={() => void store.getState().applyCacheConfig(Math.round(est * 10) / 10)}>
            {t("common.apply")}
          </Button>
        </span>
      </div>
      <CacheErrorDialog budget={budget} />
    </section>
  );
}

function CacheErrorDialog({ budget }: { budget: number }) {
  const t = useT();
  const store = useStoreApi();
  const err = useAppStore((s) => s.cacheError);
  const close = () => store.getState().dismissCacheError();
  const vram = err?.kind === "vram";
  return (
    <Dialog open={err !== null} onClose={close} role="alertdialog" maxWidth={460}>
      <DialogTitle className={styles.dialogTitle}>{vram ? t("modal.vramError.title") : t("modal.cacheErr.title")}</DialogTitle>
      {err && (
        <div data-testid="cache-error" data-kind={err.kind}>
          {vram ? (
            <>
              <p>{t("modal.vramError.body", { need: err.estGb.toFixed(1), budget: budget.toFixed(1) })}</p>
              <code className={styles.code}>{t("modal.vramError.code", { need: err.estGb.toFixed(1), budget: Number(budget.toFixed(1)) })}</code>
            </>
          ) : (
            <>
              <p>{t(`modal.cacheErr.${err.kind}` as never)}</p>
              {err.message && <code className={styles.code}>{err.message}</code>}
            </>
          )}
        </div>
      )}
      <div className={styles.dialogFoot}>
        <Button variant="primary" size="sm" onClick={close}>{t("common.gotIt")}</Button>
      </div>
    </Dialog>
  );
}
