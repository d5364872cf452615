// The first-run wizard: language, models directory (with the drive's free space) and download
// source (with a reachability probe that preselects the faster one). It closes only by finishing.
import { useEffect, useRef, useState } from "react";
import { hasBackendIn } from "../../bridge/runMode";
import { systemLanguage, type Lang } from "../../i18n/translate";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Button, Dialog, DialogTitle, Icons } from "../../widgets";
import {
  diskFigures,
  endpointFor,
  hostOf,
  hubSources,
  initialChoice,
  probeUrls,
  probeWinner,
  type DiskFigures,
  type MirrorChoice,
  type Winner,
} from "./wizardLogic";
import styles from "./OnboardingWizard.module.css";

export const DEFAULT_MODELS_DIR_TEXT = "~/.quillberg/models";

export function OnboardingWizard() {
  const open = useAppStore((s) => s.onboardingOpen);
  const [opening, setOpening] = useState(0);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (open && !wasOpen.current) setOpening((n) => n + 1);
    wasOpen.current = open;
  }, [open]);
  // Every opening starts from step 1 with nothing chosen.
  return open && opening > 0 ? <WizardDialog key={opening} /> : null;
}

type Probe = { state: "idle" | "running" } | { state: "done"; winner: Winner };

function WizardDialog() {
  const t = useT();
  const store = useStoreApi();
  const { api, runtime, timings } = useDeps();
  const hasBackend = hasBackendIn(runtime.mode);
  const lang = useAppStore((s) => s.lang);
  const modelsDir = useAppStore((s) => s.modelsDir);
  const envOverride = useAppStore((s) => s.modelsDirSource === "env");
  const [src] = useState(hubSources);
  const [first] = useState(() => initialChoice(store.getState().hfEndpoint, src));
  const [step, setStep] = useState(1);
  const [dir, setDir] = useState<string | null>(null);
  const [disk, setDisk] = useState<DiskFigures | null>(null);
  const [choice, setChoice] = useState<MirrorChoice>(first.choice);
  const [custom, setCustom] = useState(first.custom);
  const [probe, setProbe] = useState<Probe>({ state: "idle" });
  const [finishing, setFinishing] = useState(false);
  const byHand = useRef(first.byHand);
  // Only a language the system names is badged as its own; the default pick is no such claim.
  const systemLang = useState<Lang | null>(systemLanguage)[0];

  useEffect(() => {
    if (!hasBackend) return;
    let live = true;
    setProbe({ state: "running" });
    api.probeReachability(probeUrls(src), timings.probeTimeoutMs).then(
      (answer) => {
        if (!live) return;
        const winner = probeWinner(answer, timings.mirrorLeadMs);
        setProbe({ state: "done", winner });
        if (winner && !byHand.current) setChoice(winner);
      },
      () => live && setProbe({ state: "done", winner: null }),
    );
    return () => {
      live = false;
    };
  }, [api, hasBackend, src, timings]);

  const shownDir = dir ?? (modelsDir || null);
  useEffect(() => {
    if (!hasBackend || step !== 2 || !shownDir) return;
    let live = true;
    api.pathDiskSpace(shownDir).then(
      (space) => live && setDisk(diskFigures(space)),
      () => live && setDisk(null),
    );
    return () => {
      live = false;
    };
  }, [api, hasBackend, step, shownDir]);

  const pick = (c: MirrorChoice) => {
    byHand.current = true;
    setChoice(c);
  };
  const browse = async () => {
    const chosen = await store.getState().chooseFolder(shownDir);
    if (chosen) setDir(chosen);
  };
  const finish = async () => {
    setFinishing(true);
    try {
      await store.getState().finishOnboarding({ dir, endpoint: endpointFor(choice, custom, src) });
    } finally {
      setFinishing(false);
    }
  };

  const steps = [t("onboarding.step.lang"), t("onboarding.step.dir"), t("onboarding.step.mirror")];
  const winner = probe.state === "done" ? probe.winner : null;
  const sourceName = (w: Exclude<Winner, null>) => t(w === "mirror" ? "onboarding.mirror.cn" : "onboarding.mirror.official");

  return (
    <Dialog open onClose={() => undefined} maxWidth={560}>
      <div data-testid="onboarding" data-step={step} className={styles.wizard}>
        <ol className={styles.steps}>
          {steps.map((label, i) => (
            <li key={label}>
              <button
                type="button"
                data-testid={`onboarding-step-${i + 1}`}
                aria-current={step === i + 1 ? "step" : undefined}
                className={cx(styles.step, step === i + 1 && styles.stepOn, step > i + 1 && styles.stepDone)}
                onClick={() => setStep(i + 1)}
              >
                <span className={styles.stepMark}>{step > i + 1 ? <Icons.check size={12} stroke={3} /> : i + 1}</span>
                {label}
              </button>
            </li>
          ))}
        </ol>

        {step === 1 && (
          <section>
            <DialogTitle className={styles.title}>
              {t("onboarding.lang.title")}
              <span className={styles.titleAlt}>{t("onboarding.lang.titleAlt")}</span>
            </DialogTitle>
            <p className={styles.intro}>{t("onboarding.lang.intro")}</p>
            <div className={styles.langs}>
              {(
                [
                  ["zh", "简体中文"],
                  ["en", "English"],
                ] as const
              ).map(([key, title]) => (
                <button
                  key={key}
                  type="button"
                  data-testid={`onboarding-lang-${key}`}
                  aria-pressed={lang === key}
                  className={cx(styles.option, styles.langOption, lang === key && styles.optionOn)}
                  onClick={() => store.getState().setLang(key)}
                >
                  <span className={styles.langTitle}>{title}</span>
                  {systemLang === key && <span className={styles.badge}>{t("onboarding.lang.detected")}</span>}
                </button>
              ))}
            </div>
          </section>
        )}

        {step === 2 && (
          <section>
            <DialogTitle className={styles.title}>{t("onboarding.step.dir")}</DialogTitle>
            <p className={styles.intro}>{t("onboarding.intro")}</p>
            <label className={styles.label} htmlFor="onboarding-dir">
              {t("onboarding.dirLabel")}
            </label>
            <div className={styles.dirRow}>
              <input id="onboarding-dir" data-testid="onboarding-dir" className={styles.input} readOnly value={shownDir ?? DEFAULT_MODELS_DIR_TEXT} />
              <Button variant="secondary" onClick={() => void browse()}>
                {t("common.browse")}
              </Button>
            </div>
            {envOverride && (
              <p className={styles.hint} role="note" data-testid="onboarding-dir-env-note">
                {t("settings.modelDir.envOverride")}
              </p>
            )}
            {disk && (
              <div className={styles.disk} data-testid="onboarding-disk">
                <div className={styles.diskRow}>
                  <span>{t("onboarding.disk.free")}</span>
                  <span className={styles.diskFig}>
                    {disk.free} GB / {disk.total} GB
                  </span>
                </div>
                <div className={styles.diskBar}>
                  <div className={styles.diskUsed} style={{ width: `${disk.usedPct.toFixed(1)}%` }} />
                </div>
                <div className={styles.hint}>{t("onboarding.disk.hint")}</div>
              </div>
            )}
            <p className={styles.note}>{t("onboarding.note")}</p>
          </section>
        )}

        {step === 3 && (
          <section>
            <DialogTitle className={styles.title}>{t("onboarding.mirror.title")}</DialogTitle>
            <p className={styles.intro}>{t("onboarding.mirror.intro")}</p>
            <div className={styles.sources} role="radiogroup" aria-label={t("onboarding.mirror.title")}>
              {(
                [
                  ["official", t("onboarding.mirror.official"), hostOf(src.hub), t("onboarding.mirror.officialDesc")],
                  ["mirror", t("onboarding.mirror.cn"), hostOf(src.mirror), t("onboarding.mirror.cnDesc")],
                  ["custom", t("onboarding.mirror.custom"), null, t("onboarding.mirror.customDesc")],
                ] as const
              ).map(([key, name, host, desc]) => (
                <div key={key} className={cx(styles.option, styles.source, choice === key && styles.optionOn)}>
                  <button
                    type="button"
                    role="radio"
                    aria-checked={choice === key}
                    data-testid={`onboarding-source-${key}`}
                    className={styles.sourceButton}
                    onClick={() => pick(key)}
                  >
                    <span className={styles.radio} aria-hidden="true" />
                    <span className={styles.sourceText}>
                      <span className={styles.sourceName}>
                        {name}
                        {host && <span className={styles.host}>{host}</span>}
                        {winner === key && <span className={styles.badge}>{t("onboarding.probeBadge")}</span>}
                      </span>
                      <span className={styles.desc}>{desc}</span>
                    </span>
                  </button>
                  {key === "custom" && choice === "custom" && (
                    <input
                      autoFocus
                      data-testid="onboarding-custom"
                      className={cx(styles.input, styles.customInput)}
                      placeholder="https://…"
                      spellCheck={false}
                      autoComplete="off"
                      value={custom}
                      onChange={(e) => setCustom(e.target.value)}
                    />
                  )}
                </div>
              ))}
            </div>
            {probe.state === "running" && (
              <p className={styles.probe} data-testid="onboarding-probe">
                {t("onboarding.probing")}
              </p>
            )}
            {winner && (
              <p className={styles.probe} data-testid="onboarding-probe">
                {t("onboarding.probed", { name: sourceName(winner) })}
              </p>
            )}
            <p className={styles.note}>{t("onboarding.mirror.note")}</p>
          </section>
        )}

        <div className={styles.footer}>
          {step > 1 ? (
            <Button variant="ghost" onClick={() => setStep(step - 1)}>
              {t("onboarding.back")}
            </Button>
          ) : (
            <span />
          )}
          {step < 3 ? (
            <Button variant="primary" data-testid="onboarding-next" onClick={() => setStep(step + 1)}>
              {t("onboarding.next")}
            </Button>
          ) : (
            <Button variant="primary" data-testid="onboarding-finish" busy={finishing} disabled={finishing} onClick={() => void finish()}>
              {t("onboarding.start")}
            </Button>
          )}
        </div>
      </div>
    </Dialog>
  );
}
