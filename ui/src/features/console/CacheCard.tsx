// The cache card: sliders within the engine's limits, presets, the estimate against the budget,
// Apply and Reset, and the dialog that explains a failed apply.
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import type { CacheProfile } from "../../domain/engine/types";
import { cx } from "../../theme/cx";
import { Button, Chip, Dialog, DialogTitle } from "../../widgets";
import { formatGiB, MOCK_BUDGET_GIB, type SliderView } from "./cacheMath";
import styles from "./CacheCard.module.css";
import { cacheViewFor } from "./consoleSlice";
import { RangeSlider } from "../../widgets/RangeSlider";

export function CacheCard() {
  const t = useT();
  const store = useStoreApi();
  const models = useAppStore((s) => s.models);
  const engineStats = useAppStore((s) => s.engineStats);
  const catalog = useAppStore((s) => s.catalog);
  const cacheGeometry = useAppStore((s) => s.cacheGeometry);
  const cacheDraft = useAppStore((s) => s.cacheDraft);
  const cacheApplied = useAppStore((s) => s.cacheApplied);
  const cachePreset = useAppStore((s) => s.cachePreset);
  const cacheApplying = useAppStore((s) => s.cacheApplying);
  const tourStop = useAppStore((s) => s.tourStop);
  // The view model builds its keys (status.*, cache.preset.*): it takes plain strings.
  const vm = cacheViewFor({ models, engineStats, catalog, cacheGeometry, cacheDraft, cacheApplied, cachePreset, cacheApplying, tourStop }, t);
  const st = () => store.getState();
  const idle = vm.dirty && !cacheApplying;

  const head = (
    <div className={styles.head}>
      <div className={styles.headText}>
        <div className={styles.titleRow}>
          <span className={styles.title}>{t("console.cacheConfig")}</span>
          <span className={styles.chips} data-testid="cache-chips">
            {vm.flags.moe && (
              <Chip size="sm" tone="accent">
                MoE
              </Chip>
            )}
            {vm.flags.swa && (
              <Chip size="sm" tone="info">
                SWA
              </Chip>
            )}
            {vm.flags.mamba && (
              <Chip size="sm" tone="warn">
                Mamba
              </Chip>
            )}
            {vm.state === "sample" && (
              <Chip size="sm" tone="warn">
                {t("console.cacheDemo")}
              </Chip>
            )}
          </span>
        </div>
        {vm.state !== "empty" && <div className={styles.hint}>{t("console.cacheHint", { model: vm.modelName })}</div>}
      </div>
      {vm.state !== "empty" && (
        <span className={cx(styles.status, styles[vm.status])} data-testid="cache-state" data-status={vm.status}>
          {t(`status.${vm.status}`)}
        </span>
      )}
    </div>
  );

  if (vm.state === "empty") {
    return (
      <section className={styles.card} data-testid="cache-card" data-tour="cache" data-state="empty">
        {head}
        <div className={styles.empty}>{t("cache.empty")}</div>
      </section>
    );
  }

  return (
    <section className={styles.card} data-testid="cache-card" data-tour="cache" data-state={vm.state}>
      {head}
      <div className={styles.presetBlock}>
        <div className={styles.sectionLabel}>{t("cache.preset.label")}</div>
        <div className={styles.presets}>
          {vm.presets.map((p) => (
            <button
              key={p.key}
              type="button"
              className={cx(styles.preset, p.active && styles.presetActive)}
              aria-pressed={p.active}
              data-testid={`preset-${p.key}`}
              onClick={() => st().pickCachePreset(p.key, p.patch)}
            >
              <span className={styles.presetLabel}>{p.label}</span>
              <span className={styles.presetDesc}>{p.desc}</span>
            </button>
          ))}
        </div>
      </div>
      <div className={styles.sliders}>
        {vm.sliders.map((sl) => (
          <CacheSlider key={sl.key} view={sl} onPatch={(patch) => st().setCacheDraft(patch)} />
        ))}
      </div>
      <div className={styles.foot}>
        <span data-testid="cache-estimate" className={cx(styles.estimate, vm.over && styles.over)}>
          {t("console.estVram")}{" "}
          <b className={styles.total}>
            {formatGiB(vm.totalGiB)}
            {vm.budgetGiB !== null && ` / ${formatGiB(vm.budgetGiB)}`}
          </b>
          {vm.over && <span> · {t("console.overBudget")}</span>}
        </span>
        <span className={styles.actions}>
          <Button size="sm" variant="ghost" data-testid="cache-reset" disabled={!idle} onClick={() => idle && st().resetCacheDraft()}>
            {t("common.reset")}
          </Button>
          <Button
            size="sm"
            variant="primary"
            data-testid="cache-apply"
            busy={cacheApplying}
            disabled={!vm.dirty && !cacheApplying}
            onClick={() => idle && void st().applyCacheConfig(Math.round(vm.totalGiB * 10) / 10)}
          >
            {cacheApplying ? t("status.applying") : t("common.apply")}
          </Button>
        </span>
      </div>
      <CacheErrorDialog />
    </section>
  );
}

/** One cache: the shared slider, with the VRAM this cache takes beside it. */
function CacheSlider({ view, onPatch }: { view: SliderView; onPatch: (p: Partial<CacheProfile>) => void }) {
  const m = view.marker;
  return (
    <div className={styles.slider} data-testid={`cache-slider-${view.key}`}>
      <RangeSlider
        testId={`slider-${view.key}`}
        label={view.label}
        desc={view.desc}
        unit={view.unit}
        value={view.value}
        min={view.min}
        max={view.max}
        step={view.step}
        steps={view.steps}
        format={view.format}
        // A click on the marker picks the marked value (and what goes with it), not only the thumb.
        marker={m && { at: m.at, tip: m.tip, onPick: () => onPatch(m.patch) }}
        hint={view.hint}
        onChange={(v) => onPatch(view.patch(v))}
      />
      <span className={styles.vram} data-testid={`slider-${view.key}-vram`}>
        <Chip size="xs">{view.vramText}</Chip>
      </span>
    </div>
  );
}

function CacheErrorDialog() {
  const t = useT();
  const store = useStoreApi();
  const err = useAppStore((s) => s.cacheError);
  const close = () => store.getState().dismissCacheError();
  const vram = err?.kind === "vram";
  const failure = err && err.kind !== "vram" ? err.kind : null;
  const need = err ? err.estGb.toFixed(1) : "";
  return (
    <Dialog open={err !== null} onClose={close} role="alertdialog" maxWidth={460}>
      <DialogTitle className={styles.dialogTitle}>{vram ? t("modal.vramError.title") : t("modal.cacheErr.title")}</DialogTitle>
      {err && (
        <div data-testid="cache-error" data-kind={err.kind} className={styles.dialogBody}>
          {vram ? (
            <>
              <p>{t("modal.vramError.body", { need, budget: MOCK_BUDGET_GIB })}</p>
              <code className={styles.code}>{t("modal.vramError.code", { need, budget: MOCK_BUDGET_GIB })}</code>
            </>
          ) : (
            <>
              <p>{failure && t(`modal.cacheErr.${failure}`)}</p>
              {err.message && <code className={styles.code}>{err.message}</code>}
            </>
          )}
        </div>
      )}
      <div className={styles.dialogFoot}>
        <Button variant="primary" size="sm" onClick={close}>
          {t("common.gotIt")}
        </Button>
      </div>
    </Dialog>
  );
}
