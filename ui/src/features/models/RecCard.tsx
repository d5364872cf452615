import { useStoreApi } from "../../store/context";
import { Chip, ProgressBar } from "../../widgets";
import type { RecVm } from "./libraryViewModel";
import { ActionButtons } from "./ModelCard";
import { ModelLogo } from "./ModelLogo";
import styles from "./Models.module.css";

export function RecCard({ rec }: { rec: RecVm }) {
  const store = useStoreApi();
  const { row } = rec;
  const m = row.model;
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="rec-card"
      data-model-id={m.id}
      data-tier={rec.tier}
      className={styles.rec}
      onClick={() => store.getState().openDetail(m.id)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && e.target === e.currentTarget) store.getState().openDetail(m.id);
      }}
    >
      <div className={styles.recTier}>
        <Chip tone={rec.tierTone} size="sm">
          {rec.tierLabel}
        </Chip>
      </div>
      <ModelLogo model={m} />
      <div className={styles.name}>{m.name}</div>
      <div className={styles.publisher}>{row.publisher}</div>
      <div className={styles.meta}>{row.meta}</div>
      <div className={styles.recDesc}>{rec.desc}</div>
      {row.progress && <ProgressBar pct={row.progress.pct} tone={row.progress.tone} height={3} indeterminate={row.progress.indeterminate} />}
      <div className={styles.recFoot}>
        <span className={styles.recState}>{rec.stateText}</span>
        <ActionButtons id={m.id} primary={row.primary} secondary={row.secondary} />
      </div>
    </div>
  );
}
