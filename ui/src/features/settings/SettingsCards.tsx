// The Service, Engine, Appearance, Getting started and Storage cards of the Settings page.
import { useEffect, useState, type ReactNode } from "react";
import { hasBackendIn } from "../../bridge/runMode";
import { LANG_OPTIONS, type Lang, type TextId } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import type { MoeMode } from "../../domain/settingsDefaults";
import { cx } from "../../theme/cx";
import { Button, Chip, SegmentedControl, Select, Toggle } from "../../widgets";
import { RangeSlider } from "../../widgets/RangeSlider";
import { Card, CardStatus, Row } from "./SettingsParts";
import styles from "./Settings.module.css";
import { browseFolder } from "./browseFolder";
import {
  benchProfileText,
  benchProgressText,
  benchVerdicts,
  dirtyParts,
  gpuPicker,
  gpuPickToList,
  portTextValid,
  UI_SIZE_STEPS,
  uiSizeIndex,
  usedGib,
  verdictText,
} from "./settingsView";
import { GIB } from "../../domain/units";

const DEFAULT_CORES = 32;

/** A port field: edited locally, stored on leaving when valid, reset when the stored port changes. */
function PortField({ value, onCommit, testId, label }: { value: number; onCommit: (port: number) => void; testId: string; label: string }) {
  const t = useT();
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const valid = portTextValid(text);
  return (
    <div className={styles.stFieldCol}>
      <input
        className={cx(styles.stInput, styles.stPortInput, !valid && styles.stInvalid)}
        inputMode="numeric"
        aria-label={label}
        aria-invalid={!valid}
        data-testid={testId}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          if (valid) onCommit(Number(text));
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
        }}
      />
      {!valid && (
        <div className={styles.stFieldError} data-testid={`${testId}-error`}>
          {t("settings.port.invalid")}
        </div>
      )}
    </div>
  );
}

export function ServiceCard() {
  const t = useT();
  const store = useStoreApi();
  const { runtime } = useDeps();
  const a = () => store.getState();
  const serverHost = useAppStore((s) => s.serverHost);
  const enginePort = useAppStore((s) => s.enginePort);
  const daemonPort = useAppStore((s) => s.daemonPort);
  const autostart = useAppStore((s) => s.autostart);
  const cors = useAppStore((s) => s.corsOrigins);
  const daemonKind = useAppStore((s) => s.engineBackend?.kind === "daemon");
  const dirty = useAppStore((s) => dirtyParts(s, runtime.mode).service);
  return (
    <Card id="service" title={t("settings.service")} extra={<CardStatus dirty={dirty} />}>
      <Row label={t("settings.listenAddr")} desc={t("settings.listenAddr.desc")}>
        <input
          className={styles.stInput}
          data-testid="server-host"
          aria-label={t("settings.listenAddr")}
          value={serverHost}
          spellCheck={false}
          onChange={(e) => a().setServerHost(e.target.value)}
        />
      </Row>
      <Row label={t("settings.port")} desc={t("settings.port.desc")}>
        <PortField value={enginePort} testId="engine-port" label={t("settings.port")} onCommit={(p) => a().setEnginePort(p)} />
      </Row>
      {daemonKind && (
        <Row label={t("settings.daemonPort")} desc={t("settings.daemonPort.desc")}>
          <PortField value={daemonPort} testId="daemon-port" label={t("settings.daemonPort")} onCommit={(p) => a().setDaemonPort(p)} />
        </Row>
      )}
      <Row label={t("settings.autostart")} desc={t("settings.autostart.desc")}>
        <Toggle on={autostart} testId="autostart" label={t("settings.autostart")} onChange={() => void a().toggleAutostart()} />
      </Row>
      <Row label={t("settings.cors")} desc={t("settings.cors.desc")} wide>
        <input
          className={cx(styles.stInput, styles.stInputWide)}
          data-testid="cors-origins"
          aria-label={t("settings.cors")}
          value={cors}
          spellCheck={false}
          onChange={(e) => a().setCorsOrigins(e.target.value)}
        />
      </Row>
    </Card>
  );
}

const MOE_CARDS: readonly { mode: MoeMode; name: TextId; desc: TextId }[] = [
  { mode: "hybrid", name: "settings.moe.hybrid", desc: "moe.hybrid.desc" },
  { mode: "offload", name: "settings.moe.offload", desc: "moe.offload.desc" },
  { mode: "cpu", name: "settings.moe.cpu", desc: "moe.cpu.desc" },
];

function MoeModes() {
  const t = useT();
  const store = useStoreApi();
  const moeMode = useAppStore((s) => s.moeMode);
  const card = (mode: MoeMode, name: TextId, desc: TextId, extra?: ReactNode) => (
    <button
      key={mode}
      type="button"
      className={cx(styles.stMoeCard, mode === "auto" && styles.stMoeAuto, moeMode === mode && styles.stMoeActive)}
      aria-pressed={moeMode === mode}
      data-testid={`moe-${mode}`}
      onClick={() => store.getState().setMoeMode(mode)}
    >
      <span className={styles.stMoeName}>
        {t(name)}
        {extra}
      </span>
      <span className={styles.stMoeDesc}>{t(desc)}</span>
    </button>
  );
  return (
    <div className={styles.stMoeWrap}>
      <div className={styles.stMoeRow}>{MOE_CARDS.map((c) => card(c.mode, c.name, c.desc))}</div>
      {card(
        "auto",
        "settings.moe.auto",
        "moe.auto.desc",
        <Chip tone="accent" size="xs">
          {t("common.recommended")}
        </Chip>,
      )}
    </div>
  );
}

function Bench() {
  const t = useT();
  const store = useStoreApi();
  const profile = useAppStore((s) => s.benchProfile);
  const running = useAppStore((s) => s.benchRunning);
  const progress = useAppStore((s) => s.benchProgress);
  const error = useAppStore((s) => s.benchError);
  const online = useAppStore((s) => s.engineConn === "online");
  const label = running ? t("settings.moeDetecting") : profile ? t("settings.moeRedetect") : t("settings.moeDetect");
  return (
    <div className={styles.stBench} data-testid="bench">
      <div className={styles.stBenchHead}>
        <Button size="sm" busy={running} disabled={running || online} data-testid="bench-run" onClick={() => void store.getState().runBench()}>
          {label}
        </Button>
        {online && !running && (
          <span className={styles.stMuted} data-testid="bench-blocked">
            {t("settings.moeDetectBlocked")}
          </span>
        )}
        {running && progress && (
          <span className={styles.stMuted} data-testid="bench-progress">
            {benchProgressText(progress)}
          </span>
        )}
        {!running && profile && (
          <span className={styles.stMuted} data-testid="bench-profile">
            {benchProfileText(profile, t)}
          </span>
        )}
      </div>
      {error && (
        <div className={styles.stDangerText} data-testid="bench-error">
          {error}
        </div>
      )}
      {!running && profile && profile.recs.length > 0 && (
        <div className={styles.stChips} data-testid="bench-verdicts">
          {benchVerdicts(profile.recs).map((v) => (
            <Chip key={v.format} size="sm" tone="info">
              {verdictText(v)}
            </Chip>
          ))}
        </div>
      )}
    </div>
  );
}

/** The store fields the GPU picker reads, each selected on its own so renders stay stable. */
function useGpuState() {
  const hw = useAppStore((s) => s.hw);
  const engineBackend = useAppStore((s) => s.engineBackend);
  const gpuUuids = useAppStore((s) => s.gpuUuids);
  const engineGpuArgProbe = useAppStore((s) => s.engineGpuArgProbe);
  const engineConn = useAppStore((s) => s.engineConn);
  const engineStats = useAppStore((s) => s.engineStats);
  const models = useAppStore((s) => s.models);
  return { hw, engineBackend, gpuUuids, engineGpuArgProbe, engineConn, engineStats, models };
}

function GpuRow() {
  const t = useT();
  const store = useStoreApi();
  const { runtime } = useDeps();
  const hasBackend = hasBackendIn(runtime.mode);
  const gs = useGpuState();
  if (!gs.hw || gs.hw.gpus.length === 0) return null;
  const picker = gpuPicker(gs, runtime.mode, hasBackend, t);
  return (
    <Row label={t("settings.gpu")} desc={t(picker.desc)} testId="gpu-row">
      <Select
        testId="gpu-select"
        ariaLabel={t("settings.gpu")}
        value={picker.value}
        options={picker.options}
        maxHeight={320}
        minWidth={300}
        disabled={picker.disabled}
        placeholder={picker.missing ? t("settings.gpu.missing") : undefined}
        onChange={(v) => store.getState().setGpuUuids(gpuPickToList(v))}
      />
    </Row>
  );
}

export function EngineCard() {
  const t = useT();
  const store = useStoreApi();
  const { runtime } = useDeps();
  const a = () => store.getState();
  const concurrency = useAppStore((s) => s.concurrency);
  const cpuThreads = useAppStore((s) => s.cpuThreads);
  const memoryRatio = useAppStore((s) => s.memoryRatio);
  const extraArgs = useAppStore((s) => s.extraArgs);
  const cores = useAppStore((s) => (s.hw && s.hw.cpu.cores > 0 ? s.hw.cpu.cores : DEFAULT_CORES));
  const gs = useGpuState();
  const gpuMem = gs.hw && gs.hw.gpus.length > 0 ? (gpuPicker(gs, runtime.mode, hasBackendIn(runtime.mode), t).selected?.vramTotalBytes ?? 0) : 0;
  const dirty = useAppStore((s) => dirtyParts(s, runtime.mode).engine);
  const restarting = useAppStore((s) => s.engineRestartPct !== null);
  const [advanced, setAdvanced] = useState(false);
  const pct = Math.round(memoryRatio * 100);
  const approx = gpuMem > 0 ? `≈ ${((memoryRatio * gpuMem) / GIB).toFixed(1)} GiB` : "";
  return (
    <Card id="engine" title={t("settings.engine")} extra={<CardStatus dirty={dirty} />} className={cx(restarting && styles.stDimmed)}>
      <div
        className={styles.stCardBody}
        inert={restarting}
        aria-disabled={restarting || undefined}
        data-testid="engine-body"
        data-dimmed={restarting ? "1" : "0"}
      >
        <div className={styles.stSliders}>
          <RangeSlider
            testId="concurrency"
            label={t("settings.concurrency")}
            desc={t("settings.concurrency.desc")}
            value={concurrency}
            min={1}
            max={16}
            step={1}
            unit={t("settings.concurrency.unit")}
            hint={t("settings.concurrency.hint")}
            format={(v) => String(v)}
            onChange={(v) => a().setConcurrency(Math.round(v))}
          />
          <RangeSlider
            testId="cpu-threads"
            label={t("settings.cpuThreads")}
            desc={t("settings.cpuThreads.desc")}
            value={Math.min(cpuThreads, cores)}
            min={0}
            max={cores}
            step={1}
            unit={cpuThreads === 0 ? "" : t("settings.cpuThreads.unit")}
            hint={t("settings.cpuThreads.hint", { n: cores })}
            format={(v) => (v === 0 ? t("settings.cpuThreads.auto") : String(v))}
            onChange={(v) => a().setCpuThreads(Math.round(v))}
          />
        </div>
        <GpuRow />
        <RangeSlider
          testId="memory-ratio"
          label={t("settings.memoryRatio")}
          desc={t("settings.memoryRatio.desc")}
          value={pct}
          min={50}
          max={95}
          step={1}
          unit={approx}
          hint={t("settings.memoryRatio.hint")}
          format={(v) => `${v}%`}
          onChange={(v) => a().setMemoryRatio(Math.round(v) / 100)}
        />
        <Row label={t("settings.moeMode")} desc={t("settings.moeMode.desc")} wide>
          <MoeModes />
        </Row>
        <Bench />
        <div className={styles.stAdvanced}>
          <button type="button" className={styles.stDisclosure} aria-expanded={advanced} data-testid="advanced-toggle" onClick={() => setAdvanced((v) => !v)}>
            <span className={cx(styles.stCaret, advanced && styles.stCaretOpen)}>▸</span> {t("settings.advanced")}
          </button>
          {advanced && (
            <Row label={t("settings.extraArgs")} desc={t("settings.extraArgs.desc")} wide>
              <textarea
                className={cx(styles.stInput, styles.stTextarea)}
                rows={4}
                spellCheck={false}
                data-testid="extra-args"
                aria-label={t("settings.extraArgs")}
                placeholder={t("settings.extraArgs.placeholder")}
                value={extraArgs}
                onChange={(e) => a().setExtraArgs(e.target.value)}
              />
            </Row>
          )}
        </div>
      </div>
    </Card>
  );
}

export function AppearanceCard() {
  const t = useT();
  const store = useStoreApi();
  const uiScale = useAppStore((s) => s.uiScale);
  const lang = useAppStore((s) => s.lang);
  const idx = uiSizeIndex(uiScale);
  return (
    <Card id="appearance" title={t("settings.appearance")}>
      <Row label={t("settings.uiSize")} desc={t("settings.uiSize.desc")} wide>
        <div className={styles.stSizeSlider}>
          <input
            type="range"
            min={0}
            max={UI_SIZE_STEPS.length - 1}
            step={1}
            value={idx}
            aria-label={t("settings.uiSize")}
            aria-valuetext={`${Math.round(UI_SIZE_STEPS[idx]! * 100)}%`}
            data-testid="ui-size"
            onChange={(e) => store.getState().setUiScale(UI_SIZE_STEPS[Number(e.target.value)]!)}
          />
          <div className={styles.stSizeTicks}>
            {UI_SIZE_STEPS.map((s, i) => (
              <span key={s} className={cx(i === idx && styles.stTickActive)}>
                {Math.round(s * 100)}%
              </span>
            ))}
          </div>
        </div>
      </Row>
      <Row label={t("lang.switch")}>
        <SegmentedControl
          items={LANG_OPTIONS.map((o) => ({ key: o.key, label: o.title }))}
          active={lang}
          itemWidth={86}
          itemHeight={32}
          onPick={(k) => store.getState().setLang(k as Lang)}
        />
      </Row>
    </Card>
  );
}

export function GuideCard() {
  const t = useT();
  const store = useStoreApi();
  return (
    <Card id="guide" title={t("settings.guide")} tour="guide">
      <Row label={t("settings.guide.wizard")} desc={t("settings.guide.wizardDesc")}>
        <Button size="sm" data-testid="guide-wizard" onClick={() => store.getState().openOnboarding()}>
          {t("settings.guide.rerun")}
        </Button>
      </Row>
      <Row label={t("settings.guide.tour")} desc={t("settings.guide.tourDesc")}>
        <Button size="sm" data-testid="guide-tour" onClick={() => store.getState().startTour()}>
          {t("settings.guide.rerun")}
        </Button>
      </Row>
    </Card>
  );
}

export function StorageCard({ hasBackend }: { hasBackend: boolean }) {
  const t = useT();
  const store = useStoreApi();
  const a = () => store.getState();
  const modelsDir = useAppStore((s) => s.modelsDir);
  const envOverride = useAppStore((s) => s.modelsDirSource === "env");
  const used = useAppStore((s) => usedGib(s.models));
  const hfEndpoint = useAppStore((s) => s.hfEndpoint);
  const hfToken = useAppStore((s) => s.hfToken);
  const shown = modelsDir || "~/.quillberg/models";
  const browse = async () => {
    const picked = await browseFolder(store, modelsDir || null);
    if (picked) await a().applyModelsDir(picked);
  };
  return (
    <Card id="storage" title={t("settings.storage")}>
      <Row label={t("settings.modelDir")} desc={t("settings.modelDir.desc", { gb: used })} wide>
        <div className={styles.stInline}>
          <input className={cx(styles.stInput, styles.stInputWide)} readOnly value={shown} data-testid="models-dir" aria-label={t("settings.modelDir")} />
          {hasBackend && (
            <Button size="sm" data-testid="models-dir-browse" onClick={() => void browse()}>
              {t("common.browse")}
            </Button>
          )}
        </div>
        {envOverride && (
          <p className={styles.stNote} role="note" data-testid="models-dir-env-note">
            {t("settings.modelDir.envOverride")}
          </p>
        )}
      </Row>
      <Row label={t("settings.downloadMirror")} desc={t("settings.downloadMirror.desc")} wide>
        <input
          className={cx(styles.stInput, styles.stInputWide)}
          data-testid="hf-endpoint"
          aria-label={t("settings.downloadMirror")}
          spellCheck={false}
          placeholder={t("settings.downloadMirror.placeholder")}
          value={hfEndpoint}
          onChange={(e) => a().setHfEndpoint(e.target.value)}
        />
      </Row>
      <Row label={t("settings.hfToken")} desc={t("settings.hfToken.desc")} wide>
        <input
          className={cx(styles.stInput, styles.stInputWide)}
          type="password"
          autoComplete="off"
          spellCheck={false}
          data-testid="hf-token"
          aria-label={t("settings.hfToken")}
          placeholder={t("settings.hfToken.placeholder")}
          value={hfToken}
          onChange={(e) => a().setHfToken(e.target.value)}
        />
      </Row>
    </Card>
  );
}
