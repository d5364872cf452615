// The Console's drawn widgets: the ring gauge, the stat card and the live pill.
import type { CSSProperties, ReactNode } from "react";
import { cx } from "../../theme/cx";
import styles from "./Console.module.css";

/** Danger from 95 %, warn from 85 %, else the accent. */
export const gaugeColor = (pct: number) => (pct >= 95 ? "var(--danger)" : pct >= 85 ? "var(--warn)" : "var(--accent)");

const R = 48;
const C = 2 * Math.PI * R;
const clamp = (p: number | null | undefined) => Math.min(100, Math.max(0, typeof p === "number" && Number.isFinite(p) ? p : 0));

/** Dash pattern drawing `pct` of the circle. */
export const arcDash = (pct: number) => `${(C * clamp(pct)) / 100} ${C}`;

function Arc({ pct, stroke }: { pct: number; stroke: string }) {
  if (clamp(pct) <= 0) return null;
  return <circle cx={60} cy={60} r={R} fill="none" strokeWidth={7} strokeLinecap="round" strokeDasharray={arcDash(pct)} style={{ stroke }} />;
}

/**
 * One resource: label and unit on top, a ring from the top filled to the total, the
 * application's share drawn over a tint of it, and the sub line under it. Hovering a gauge
 * with a detail shows whose share it is in the centre.
 */
export function GaugeRing({
  label,
  unit,
  pct,
  sub,
  appPct,
  appLabel,
  detail,
  testId,
}: {
  label: string;
  unit?: string;
  pct: number;
  sub: string;
  appPct?: number | null;
  /** "App {pct}%" under the total. */
  appLabel?: string;
  /** "{GiB} GiB · {pct}%" of the application's share. */
  detail?: string;
  testId?: string;
}) {
  const v = clamp(pct);
  const color = gaugeColor(v);
  const share = appPct !== null && appPct !== undefined;
  return (
    <div className={cx(styles.gauge, detail && styles.gaugeHover)} data-testid={testId}>
      <div className={styles.gaugeHead}>
        <span className={styles.gaugeLabel}>{label}</span>
        {unit && (
          <span className={styles.gaugeUnit} data-testid={testId && `${testId}-unit`}>
            {unit}
          </span>
        )}
      </div>
      <div className={styles.ring}>
        <svg viewBox="0 0 120 120" width={128} height={128} aria-hidden="true">
          <circle cx={60} cy={60} r={R} fill="none" strokeWidth={7} style={{ stroke: "var(--track)" }} />
          <g transform="rotate(-90 60 60)">
            <Arc pct={v} stroke={share ? `color-mix(in srgb, ${color} 30%, transparent)` : color} />
            {share && <Arc pct={Math.min(v, clamp(appPct))} stroke={color} />}
          </g>
        </svg>
        <div className={styles.centre} data-testid={testId && `${testId}-centre`}>
          <span className={styles.gaugeValue}>
            {Math.round(v)}
            <small>%</small>
          </span>
          {share && appLabel && <span className={styles.gaugeApp}>{appLabel}</span>}
        </div>
        {detail && (
          <div className={styles.centreHover} data-testid={testId && `${testId}-detail`}>
            <span className={styles.gaugeBrand}>Quillberg</span>
            <span className={styles.gaugeDetail}>{detail}</span>
          </div>
        )}
      </div>
      <div className={styles.gaugeSub} data-testid={testId && `${testId}-sub`}>
        {sub}
      </div>
    </div>
  );
}

/** A bordered card with a label, a large value (and unit), a sub line and a block at the right. */
export function StatCard({
  label,
  value,
  unit,
  sub,
  aside,
  tone,
  style,
  testId,
}: {
  label: string;
  value: ReactNode;
  unit?: ReactNode;
  sub?: ReactNode;
  aside?: ReactNode;
  /** "success" tints the border and background and colours the value. */
  tone?: "success";
  style?: CSSProperties;
  testId?: string;
}) {
  return (
    <div className={cx(styles.statCard, tone === "success" && styles.statSuccess)} style={style} data-testid={testId}>
      <div className={styles.statMain}>
        <div className={styles.statLabel}>{label}</div>
        <div className={styles.statValue} data-testid={testId && `${testId}-value`}>
          {value}
          {unit && <small className={styles.statUnit}>{unit}</small>}
        </div>
        {sub && <div className={styles.statSub}>{sub}</div>}
      </div>
      {aside && <div className={styles.statAside}>{aside}</div>}
    </div>
  );
}

/** The bordered "live" pill with its green dot. */
export function LivePill({ children, testId }: { children: ReactNode; testId?: string }) {
  return (
    <span className={styles.live} data-testid={testId}>
      <span className={styles.liveDot} aria-hidden="true" />
      {children}
    </span>
  );
}
