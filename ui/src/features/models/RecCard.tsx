import { Fragment } from "react";
import { useStoreApi } from "../../store/context";
import { Chip, ProgressBar } from "../../widgets";
import { META_SEP, type RecVm } from "./libraryViewModel";
import { ActionButtons, OpenDetails } from "./ModelCard";
import { ModelLogo } from "../../widgets/ModelLogo";
import { logoMark } from "../../domain/library/catalog";
import styles from "./Models.module.css";

export function RecCard({ rec }: { rec: RecVm }) {
  const store = useStoreApi();
  const { row } = rec;
  const m = row.model;
  return (
    <div data-testid="rec-card" data-model-id={m.id} data-tier={rec.tier} className={styles.rec} onClick={() => store.getState().openDetail(m.id)}>
      <div className={styles.recTier}>
        <Chip tone={rec.tierTone} size="sm">
          {rec.tierLabel}
        </Chip>
      </div>
      <ModelLogo mark={logoMark(m)} />
      <OpenDetails id={m.id} name={m.name} className={styles.recName} />
      <div className={styles.publisher}>{row.publisher}</div>
      {/* A narrow card wraps its meta line between whole parts instead of cutting the context. */}
      <div className={`${styles.meta} ${styles.recMeta}`} data-testid="rec-meta">
        {row.meta.split(META_SEP).map((part, i) => (
          <Fragment key={i}>
            {i > 0 && " · "}
            <span className={styles.nowrap}>{part}</span>
          </Fragment>
        ))}
      </div>
      <div className={styles.recDesc}>{rec.desc}</div>
      {row.progress && <ProgressBar pct={row.progress.pct} tone={row.progress.tone} height={3} indeterminate={row.progress.indeterminate} />}
      <div className={styles.recFoot}>
        <span className={styles.recState}>{rec.stateText}</span>
        <ActionButtons id={m.id} primary={row.primary} secondary={row.secondary} />
      </div>
    </div>
  );
}
