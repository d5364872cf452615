// The Console's own drawn widgets: the arc gauge, the stat card and the range slider.
import type { ReactNode } from "react";
import { Tooltip } from "../../widgets";
import styles from "./Console.module.css";

/** Danger from 95 %, warn from 85 %, else the accent. */
export const gaugeColor = (pct: number) => (pct >= 95 ? "var(--danger)" : pct >= 85 ? "var(--warn)" : "var(--accent)");

const R = 42;
const ARC = 0.75; // three quarters of a circle
const C = 2 * Math.PI * R;

export function GaugeRing({ label, pct, sub, appPct, appLabel, detail, testId }: {
  label: string; pct: number; sub: string; appPct?: number | null; appLabel?: string; detail?: string; testId?: string;
}) {
  const v = Math.max(0, Math.min(100, Number.isFinite(pct) ? pct : 0));
  const color = gaugeColor(v);
  const seg = (p: number) => `${(C * ARC * p) / 100} ${C}`;
  const ring = (
    <div className={styles.gauge} data-testid={testId}>
      <svg viewBox="0 0 100 100" width={112} height={112} aria-hidden>
        <g transform="rotate(135 50 50)">
          <circle cx={50} cy={50} r={R} fill="none" stroke="var(--border)" strokeWidth={8} strokeDasharray={seg(100)} strokeLinecap="round" />
          <circle cx={50} cy={50} r={R} fill="none" stroke={color} strokeOpacity={appPct != null ? 0.3 : 1} strokeWidth={8} strokeDasharray={seg(v)} strokeLinecap="round" />
          {appPct != null && <circle cx={50} cy={50} r={R} fill="none" stroke={color} strokeWidth={8} strokeDasharray={seg(Math.min(v, appPct))} strokeLinecap="round" />}
        </g>
        <text x={50} y={54} textAnchor="middle" className={styles.gaugeValue}>
          {Math.round(v)}
          <tspan className={styles.gaugePct}>%</tspan>
        </text>
      </svg>
      <div className={styles.gaugeLabel}>{label}</div>
      <div className={styles.gaugeSub} data-testid={testId && `${testId}-sub`}>{sub}</div>
      {appLabel && <div className={styles.gaugeApp}>{appLabel}</div>}
    </div>
  );
  return detail ? <Tooltip label={`Quillberg · ${detail}`}>{ring}</Tooltip> : ring;
}

export function StatCard({ label, value, sub, testId }: { label: string; value: ReactNode; sub?: ReactNode; testId?: string }) {
  return (
    <div className={styles.statCard} data-testid={testId}>
      <div className={styles.statLabel}>{label}</div>
      <div className={styles.statValue}>{value}</div>
      {sub && <div className={styles.statSub}>{sub}</div>}
    </div>
  );
}

export function RangeSlider({ label, desc, value, min, max, step, steps, unit, onChange, marker, hint, testId, format }: {
  label: string; desc?: string; value: number; min: number; max: number; step: number; steps?: number[]; unit: string;
  onChange: (v: number) => void; marker?: { at: number; tip: string }; hint?: ReactNode; testId: string; format: (v: number) => string;
}) {
  // A list of steps moves by index; a plain range by value.
  const idx = steps ? Math.max(0, steps.findIndex((s) => s >= value)) : 0;
  const shown = steps ? steps[idx] : Math.min(max, Math.max(min, value));
  const span = Math.max(1, max - min);
  return (
    <div className={styles.slider} data-testid={testId}>
      <div className={styles.sliderHead}>
        <span className={styles.sliderLabel}>{label}</span>
        <span className={styles.sliderValue} data-testid={`${testId}-value`}>
          {format(shown)} <small>{unit}</small>
        </span>
      </div>
      {desc && <div className={styles.sliderDesc}>{desc}</div>}
      <div className={styles.sliderTrack}>
        <input
          type="range"
          aria-label={label}
          min={steps ? 0 : min}
          max={steps ? steps.length - 1 : max}
          step={steps ? 1 : step}
          value={steps ? idx : shown}
          data-testid={`${testId}-input`}
          onChange={(e) => onChange(steps ? steps[Number(e.target.value)] : Number(e.target.value))}
        />
        {marker && marker.at > min && marker.at < max && !steps && (
          <Tooltip label={marker.tip}>
            <span className={styles.marker} data-testid={`${testId}-marker`} style={{ left: `${((marker.at - min) / span) * 100}%` }} />
          </Tooltip>
        )}
      </div>
      <div className={styles.sliderTicks}>
        <span>{format(steps ? steps[0] : min)}</span>
        {hint && <span className={styles.sliderHint}>{hint}</span>}
        <span>{format(steps ? steps[steps.length - 1] : max)}</span>
      </div>
    </div>
  );
}
