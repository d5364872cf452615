import type { MouseEvent } from "react";
import { useT } from "../../i18n/useT";
import { useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Button, Chip, ProgressBar, StatusPill, Tooltip } from "../../widgets";
import type { ActionButton, RowVm } from "./libraryViewModel";
import { LazyTips } from "./LazyTip";
import { ModelLogo } from "../../widgets/ModelLogo";
import { logoMark } from "../../domain/library/catalog";
import styles from "./Models.module.css";

export function ActionButtons({
  id,
  primary,
  secondary,
  size = "sm",
}: {
  id: string;
  primary: ActionButton | null;
  secondary: ActionButton | null;
  size?: "sm" | "md";
}) {
  const store = useStoreApi();
  const run = (b: ActionButton) => (e: MouseEvent) => {
    // The card behind opens the drawer; a button never does.
    e.stopPropagation();
    store.getState().runModelAction(id, b.action);
  };
  return (
    <div className={styles.actions}>
      {secondary && (
        <Button size={size} variant={secondary.variant} onClick={run(secondary)} data-action={secondary.action}>
          {secondary.label}
        </Button>
      )}
      {primary && (
        <Button
          size={size}
          variant={primary.variant}
          busy={primary.busy}
          className={primary.busy ? styles.dimmed : undefined}
          onClick={run(primary)}
          data-action={primary.action}
        >
          {primary.label}
        </Button>
      )}
    </div>
  );
}

/** A card's own action: its name, a button that opens the model's details. */
export function OpenDetails({ id, name, className }: { id: string; name: string; className?: string }) {
  const store = useStoreApi();
  return (
    <button
      type="button"
      className={cx(styles.name, styles.openDetails, className)}
      data-testid="card-open"
      onClick={(e) => {
        e.stopPropagation();
        store.getState().openDetail(id);
      }}
    >
      {name}
    </button>
  );
}

export function ModelCard({ row, stack }: { row: RowVm; stack?: { count: number; active: number; expanded: boolean; onToggle: () => void } }) {
  const t = useT();
  const store = useStoreApi();
  const m = row.model;
  return (
    // The card is no control itself: its name is the one that opens the details (a click anywhere
    // on the card does the same), and its buttons stand beside it, not inside it.
    <div data-testid="model-card" data-model-id={m.id} data-status={m.status} className={styles.card} onClick={() => store.getState().openDetail(m.id)}>
      <ModelLogo mark={logoMark(m)} />
      <div className={styles.cardMain}>
        <div className={styles.nameRow}>
          <OpenDetails id={m.id} name={m.name} />
          <LazyTips>
            {(armed) =>
              row.chips.map((c) => (
                <Chip key={c.label} tone={c.tone} size="xs" tip={armed ? c.tip : undefined}>
                  {c.label}
                </Chip>
              ))
            }
          </LazyTips>
        </div>
        <div className={styles.meta}>{row.meta}</div>
        {row.errorLine && <div className={styles.errLine}>{row.errorLine}</div>}
        {stack && stack.count > 1 && !stack.expanded && (
          <div className={styles.stackRow}>
            <button
              type="button"
              className={styles.stackButton}
              data-testid="stack-count"
              onClick={(e) => {
                e.stopPropagation();
                stack.onToggle();
              }}
            >
              {t("library.stack.count", { n: stack.count })} <span aria-hidden="true">▾</span>
            </button>
            {stack.active > 1 && (
              <Chip tone="info" size="xs">
                {t("library.stack.active", { n: stack.active })}
              </Chip>
            )}
          </div>
        )}
      </div>
      {row.progress && (
        <div className={styles.progress} data-testid="row-progress">
          <div className={styles.progressText}>
            <span>{row.progress.left}</span>
            <span>{row.progress.right}</span>
          </div>
          <ProgressBar pct={row.progress.pct} tone={row.progress.tone} height={5} indeterminate={row.progress.indeterminate} />
        </div>
      )}
      {row.tps !== null && (
        <div className={styles.tps}>
          <span className={styles.tpsValue}>{row.tps}</span>
          <span className={styles.tpsCaption}>tok / s</span>
        </div>
      )}
      <div className={cx(styles.statusCell)} data-testid="row-status">
        <LazyTips>
          {(armed) => (
            // The hint opens to the chip's left, clear of the action buttons beside it.
            <Tooltip label={armed ? row.hint : undefined} pos="left">
              <span className={styles.pillWrap} data-testid="status-pill">
                <StatusPill tone={row.tone} label={row.label} />
              </span>
            </Tooltip>
          )}
        </LazyTips>
      </div>
      <ActionButtons id={m.id} primary={row.primary} secondary={row.secondary} />
    </div>
  );
}
