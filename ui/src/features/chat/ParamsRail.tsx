// The parameter rail: sampling sliders with the recommended values marked, the reply's length,
// stop sequences, the system prompt and streaming.
import { useT } from "../../i18n/useT";
import { useAppStore, useStoreApi } from "../../store/context";
import type { ModelEntry } from "../../domain/library/modelList";
import { Toggle, Tooltip } from "../../widgets";
import { engineCtx } from "./chatSlice";
import { catalogSampling, maxTokSteps, stepIndex, tokLabel } from "./chatView";
import { num, obj, useActiveModels } from "./chatPageShared";
import styles from "./ChatPage.module.css";

function Slider(props: {
  id: string;
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  shown: string;
  marker?: { at: number; tip: string; set: () => void } | null;
  onChange: (v: number) => void;
}) {
  const { id, label, value, min, max, step, shown, marker, onChange } = props;
  return (
    <div className={styles.param}>
      <div className={styles.paramHead}>
        <label htmlFor={id}>{label}</label>
        <span data-testid={`${id}-value`}>{shown}</span>
      </div>
      <div className={styles.track}>
        <input id={id} data-testid={id} type="range" min={min} max={max} step={step} value={value} onChange={(e) => onChange(Number(e.target.value))} />
        {marker && (
          <Tooltip label={marker.tip}>
            <button
              type="button"
              className={styles.marker}
              style={{ left: `${Math.min(1, Math.max(0, marker.at)) * 100}%` }}
              aria-label={marker.tip}
              data-testid={`${id}-marker`}
              onClick={marker.set}
            />
          </Tooltip>
        )}
      </div>
    </div>
  );
}

export function ParamsRail() {
  const t = useT();
  const store = useStoreApi();
  const s = useAppStore((st) => st);
  const { active } = useActiveModels();
  const ctx = engineCtx(s.engineStats) || (active as ModelEntry | null)?.ctx || 0;
  const steps = maxTokSteps(ctx);
  const idx = stepIndex(steps, s.maxTok);
  const engineSampling = obj(obj(obj(s.engineStats)?.model)?.sampling);
  const rec = (active && catalogSampling(s.catalog, active.id)) ?? (engineSampling as Record<string, number> | null) ?? { temperature: 1, top_p: 0.95 };
  const recT = num(rec.temperature);
  const recP = num(rec.top_p);
  const recK = num(rec.top_k);
  const a = store.getState();
  return (
    <aside className={styles.params} data-testid="chat-params">
      <h3 className={styles.railTitle}>{t("chat.paramsTitle")}</h3>
      <Slider
        id="param-temp"
        label={t("chat.temperature")}
        value={s.temp}
        min={0}
        max={2}
        step={0.01}
        shown={s.temp.toFixed(2)}
        onChange={a.setTemp}
        marker={recT !== null ? { at: recT / 2, tip: t("chat.recommended", { v: recT.toFixed(2) }), set: () => a.setTemp(recT) } : null}
      />
      <Slider
        id="param-topp"
        label={t("chat.topP")}
        value={s.topP}
        min={0}
        max={1}
        step={0.01}
        shown={s.topP.toFixed(2)}
        onChange={a.setTopP}
        marker={recP !== null ? { at: recP, tip: t("chat.recommended", { v: recP.toFixed(2) }), set: () => a.setTopP(recP) } : null}
      />
      <Slider
        id="param-topk"
        label={t("chat.topK")}
        value={s.topK}
        min={0}
        max={100}
        step={1}
        shown={s.topK === 0 ? t("chat.topKOff") : String(s.topK)}
        onChange={a.setTopK}
        marker={
          recK !== null && recK > 0
            ? { at: Math.min(100, recK) / 100, tip: t("chat.recommended", { v: String(Math.min(100, recK)) }), set: () => a.setTopK(Math.min(100, recK)) }
            : null
        }
      />
      <Slider
        id="param-maxtok"
        label={t("chat.maxTokens")}
        value={idx}
        min={0}
        max={steps.length - 1}
        step={1}
        shown={tokLabel(steps[idx]!)}
        onChange={(i) => a.setMaxTok(steps[i]!)}
      />
      <div className={styles.stepEnds}>
        <span>{tokLabel(steps[0]!)}</span>
        <span>{tokLabel(steps[steps.length - 1]!)}</span>
      </div>
      <label className={styles.param}>
        {t("chat.stopSequences")}
        <input
          className={styles.input}
          data-testid="param-stop"
          placeholder="</s>, [DONE]"
          value={s.stopSeqs}
          onChange={(e) => a.setStopSeqs(e.target.value)}
        />
      </label>
      <label className={styles.param}>
        {t("chat.systemPrompt")}
        <textarea
          className={styles.input}
          rows={5}
          data-testid="param-system"
          placeholder={t("chat.systemPromptPlaceholder")}
          value={s.systemPrompt}
          onChange={(e) => a.setSystemPrompt(e.target.value)}
        />
      </label>
      <div className={styles.toggleRow}>
        <span>{t("chat.stream")}</span>
        <Toggle size="sm" on={s.stream} label={t("chat.stream")} testId="param-stream" onChange={() => a.toggleStream()} />
      </div>
    </aside>
  );
}
