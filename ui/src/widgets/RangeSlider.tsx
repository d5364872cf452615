// A range slider drawn by the page: a thin track with an accent fill, a round thumb, optional
// step marks with labels and an optional clickable marker. An invisible native range input
// laid over the whole slider does the pointer and keyboard work, so behaviour stays native.
import type { CSSProperties, ReactNode } from "react";
import { cx } from "../theme/cx";
import styles from "./RangeSlider.module.css";
import { Tooltip, type TipPos } from "./Tooltip";

const THUMB_PX = 14;

/**
 * Where a native range input puts its thumb's centre for a position of `frac` (0-1): the thumb
 * stays inside the track, so the centre runs from half a thumb to the width less half a thumb.
 */
export const sliderFill = (frac: number): string => {
  const f = Math.min(1, Math.max(0, Number.isFinite(frac) ? frac : 0));
  return `calc(${THUMB_PX / 2}px + (100% - ${THUMB_PX}px) * ${f})`;
};

/** A marker's tooltip keeps inside the slider's ends: end-aligned from 75 %, start-aligned to 25 %. */
export const markerTipPos = (pct: number): TipPos => (pct >= 75 ? "top-end" : pct <= 25 ? "top-start" : "top");

/** Index of the first step at or above `value`; 0 when none is. */
export const stepIndex = (steps: readonly number[], value: number): number =>
  Math.max(
    0,
    steps.findIndex((s) => s >= value),
  );

export interface SliderMarker {
  /** The marker's value, in the slider's units. */
  at: number;
  tip: string;
  /** What a click on the marker does; by default it moves the slider to `at`. */
  onPick?: () => void;
}

export function RangeSlider({
  label,
  desc,
  value,
  min,
  max,
  step,
  steps,
  ticks,
  unit,
  onChange,
  marker,
  hint,
  chip,
  disabled = false,
  testId,
  format,
}: {
  label: string;
  desc?: string;
  value: number;
  min: number;
  max: number;
  step: number;
  /** A list of values the slider moves through by index, instead of a plain range. */
  steps?: number[];
  /** Labels of the steps, drawn with a mark each under the track (with `steps`). */
  ticks?: string[];
  unit: string;
  onChange: (v: number) => void;
  marker?: SliderMarker;
  hint?: ReactNode;
  /** A small block beside the value, e.g. what the setting costs. */
  chip?: ReactNode;
  disabled?: boolean;
  testId: string;
  format: (v: number) => string;
}) {
  const list = steps && steps.length > 0 ? steps : null;
  const idx = list ? stepIndex(list, value) : 0;
  const lo = Math.min(min, max);
  const hi = Math.max(min, max);
  const shown = list ? list[idx] : Math.min(hi, Math.max(lo, value));
  const span = hi - lo;
  const frac = list ? (list.length > 1 ? idx / (list.length - 1) : 0) : span > 0 ? (shown - lo) / span : 0;
  const fill = sliderFill(frac);
  const markerPct = marker && !list && span > 0 ? ((marker.at - lo) / span) * 100 : null;
  const showMarker = marker && markerPct !== null && markerPct >= 0 && markerPct <= 100;
  const tickLabels = list && ticks && ticks.length === list.length ? ticks : null;
  return (
    <div className={cx(styles.slider, disabled && styles.disabled)} data-testid={testId}>
      <div className={styles.head}>
        <span className={styles.label}>{label}</span>
        <span className={styles.valueRow}>
          <span className={styles.value} data-testid={`${testId}-value`}>
            {format(shown)} {unit && <small className={styles.unit}>{unit}</small>}
          </span>
          {chip}
        </span>
      </div>
      {desc && <div className={styles.desc}>{desc}</div>}
      <div className={styles.box} style={{ "--fill": fill } as CSSProperties}>
        <div className={styles.track}>
          <div className={styles.fill} />
        </div>
        {tickLabels &&
          tickLabels.length > 1 &&
          tickLabels.map((l, i) => (
            <span
              key={`${i}-${l}`}
              aria-hidden="true"
              className={cx(styles.mark, i <= idx && styles.markOn)}
              style={{ left: sliderFill(i / (tickLabels.length - 1)) }}
            />
          ))}
        <input
          type="range"
          className={styles.input}
          aria-label={label}
          aria-valuetext={`${format(shown)}${unit ? ` ${unit}` : ""}`}
          min={list ? 0 : lo}
          max={list ? list.length - 1 : hi}
          step={list ? 1 : step}
          value={list ? idx : shown}
          disabled={disabled}
          data-testid={`${testId}-input`}
          onChange={(e) => {
            const n = Number(e.target.value);
            onChange(list ? list[Math.min(list.length - 1, Math.max(0, Math.round(n)))] : n);
          }}
        />
        <span className={styles.thumb} aria-hidden="true" />
        {showMarker && (
          <Tooltip label={marker.tip} pos={markerTipPos(markerPct)}>
            <button
              type="button"
              className={styles.marker}
              data-testid={`${testId}-marker`}
              aria-label={marker.tip}
              disabled={disabled}
              style={{ left: sliderFill(markerPct / 100) }}
              onClick={() => (marker.onPick ? marker.onPick() : onChange(marker.at))}
            />
          </Tooltip>
        )}
      </div>
      {tickLabels ? (
        <div className={styles.tickLabels}>
          {tickLabels.map((l, i) => (
            <span key={`${i}-${l}`} className={cx(i === idx && styles.tickOn)}>
              {l}
            </span>
          ))}
        </div>
      ) : (
        <div className={styles.ends}>
          <span>{format(list ? list[0] : lo)}</span>
          {hint && <span className={styles.hint}>{hint}</span>}
          <span>{format(list ? list[list.length - 1] : hi)}</span>
        </div>
      )}
    </div>
  );
}
