// The building blocks of the Settings cards: the card frame, its status tag and a labelled row.
import type { ReactNode } from "react";
import type { TextId } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore } from "../../store/context";
import { cx } from "../../theme/cx";
import type { Tone } from "../../theme/tone";
import styles from "./Settings.module.css";

export type SectionKey = "update" | "service" | "engine" | "appearance" | "guide" | "proxy" | "storage";

/** Per-card status: restarting, unapplied changes or synced. */
export function CardStatus({ dirty }: { dirty: boolean }) {
  const t = useT();
  const restarting = useAppStore((s) => s.engineRestartPct !== null);
  const [id, tone]: [TextId, Tone | "muted"] = restarting ? ["status.restarting", "info"] : dirty ? ["status.dirty", "warn"] : ["status.synced", "muted"];
  return (
    <span className={cx(styles.stStatus, styles[`stTone_${tone}`])} data-testid="card-status">
      {t(id)}
    </span>
  );
}

export function Card({
  id,
  title,
  extra,
  children,
  className,
  tour,
}: {
  id: SectionKey;
  title: string;
  extra?: ReactNode;
  children: ReactNode;
  className?: string;
  tour?: string;
}) {
  return (
    <section id={`settings-${id}`} data-section-key={id} data-testid={`settings-card-${id}`} data-tour={tour} className={cx(styles.stCard, className)}>
      <header className={styles.stCardHead}>
        <h2 className={styles.stCardTitle}>{title}</h2>
        {extra}
      </header>
      {children}
    </section>
  );
}

export function Row({
  label,
  desc,
  children,
  testId,
  wide = false,
}: {
  label: string;
  desc?: ReactNode;
  children: ReactNode;
  testId?: string;
  wide?: boolean;
}) {
  return (
    <div className={cx(styles.stRow, wide && styles.stRowWide)} data-testid={testId}>
      <div className={styles.stRowText}>
        <div className={styles.stRowLabel}>{label}</div>
        {desc && <div className={styles.stRowDesc}>{desc}</div>}
      </div>
      <div className={styles.stRowControl}>{children}</div>
    </div>
  );
}
