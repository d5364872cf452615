// Every period, debounce, grace, wait and timeout of the page, in milliseconds, in one object that
// rides along with the page's dependencies, so tests can shorten them. Nothing here imports from
// the features or the store: widgets read it too.
import { FACES_CAP_MS } from "../theme/faces";

export interface Timings {
  /** Engine health poll. */
  readonly healthPeriodMs: number;
  /** Health failures this long with an engine running or loading make the page ask whether its daemon still answers. */
  readonly daemonGraceMs: number;
  /** Load progress bar step while a model loads. */
  readonly loadTickMs: number;
  /** Live statistics poll. */
  readonly statsPeriodMs: number;
  /** Request log poll. */
  readonly requestLogPeriodMs: number;
  /** Prompt cache poll. */
  readonly cachePeriodMs: number;
  /** Hardware snapshot poll. */
  readonly hwPeriodMs: number;
  /** Pause between the rounds that wait for the GPU list. */
  readonly gpuRetryWaitMs: number;
  /** First engine update check after start. */
  readonly updateFirstMs: number;
  /** Engine update checks after the first. */
  readonly updatePeriodMs: number;
  /** How long a failing engine start is retried. */
  readonly startRetryDeadlineMs: number;
  /** Pause between engine start attempts. */
  readonly startRetryWaitMs: number;
  /** An engine without live statistics has its figures refreshed this often. */
  readonly legacyRefreshMs: number;
  /** One GET to the engine. */
  readonly engineGetTimeoutMs: number;
  /** Usage counters are written this long after the last change. */
  readonly usageSaveDebounceMs: number;
  /** Longest wait for the GPU probe before a model starts. */
  readonly gpuProbeWaitMs: number;
  /** Step of that wait. */
  readonly hwWaitStepMs: number;
  /** Savings popover stays this long after the pointer leaves. */
  readonly popoverCloseMs: number;
  /** Conversion progress of one phase is shown at most this often. */
  readonly convertThrottleMs: number;
  /** Window of the download speed average. */
  readonly rateWindowMs: number;
  /** Download speed text changes at most this often. */
  readonly showEveryMs: number;
  /** Length of a mock-mode download. */
  readonly mockDownloadMs: number;
  /** Step of a mock-mode download. */
  readonly mockDownloadTickMs: number;
  /** A toast stays this long. */
  readonly toastMs: number;
  /** Mock-mode hardware tick. */
  readonly mockHwTickMs: number;
  /** A chat request that ignores its abort is given up after this. */
  readonly abortWatchdogMs: number;
  /** Streamed chat text is flushed to the screen this often. */
  readonly chatFlushMs: number;
  /** A streaming reply is saved at most this often, so a page that dies keeps what came. */
  readonly chatPartialSaveMs: number;
  /** An exported file's address is released this long after the download starts. */
  readonly exportRevokeMs: number;
  /** The settings document is written this long after the last change. */
  readonly settingsSaveDebounceMs: number;
  /** Proxy detection runs again this long after the last edit. */
  readonly proxyRedetectMs: number;
  /** Step of the simulated restart. */
  readonly restartSimStepMs: number;
  /** Length of the simulated restart. */
  readonly restartSimTotalMs: number;
  /** Length of a mock-mode model load. */
  readonly mockLoadMs: number;
  /** Step of a mock-mode model load. */
  readonly mockLoadTickMs: number;
  /** Card deck animation. */
  readonly deckAnimMs: number;
  /** App install status poll. */
  readonly appInstallPollMs: number;
  /** Longest wait for the tour's target before the card shows without its hole. */
  readonly holeWaitMs: number;
  /** Tour card shows this long after its hole. */
  readonly cardDelayMs: number;
  /** Reachability probe of the hub and its mirror. */
  readonly probeTimeoutMs: number;
  /** The mirror is preselected only when it answers faster than the hub by more than this. */
  readonly mirrorLeadMs: number;
  /** Mock-mode apply of the engine console. */
  readonly mockApplyMs: number;
  /** Delay between the rows of an opening select list. */
  readonly rowStaggerMs: number;
  /** Hover before a tooltip shows. */
  readonly tipDelayMs: number;
  /** Moving to another trigger within this shows its tooltip at once. */
  readonly tipSkipDelayMs: number;
  /** An install quiet for this long gets a note that it is still working. */
  readonly silenceNoteMs: number;
  /** "Copied" stays this long. */
  readonly copiedMs: number;
  /** Elapsed time tick of the install dialog. */
  readonly tickMs: number;
  /** A dropped back-end event stream is opened again after this. */
  readonly streamRetryMs: number;
  /** Longest the first render waits for the first screen's faces. */
  readonly firstFacesMs: number;
  /** Longest the first render waits for the first answers (the saved settings, the model scan). */
  readonly firstAnswersMs: number;
}

export const DEFAULT_TIMINGS: Timings = Object.freeze({
  healthPeriodMs: 2_000,
  daemonGraceMs: 6_000,
  loadTickMs: 200,
  statsPeriodMs: 1_000,
  requestLogPeriodMs: 2_000,
  cachePeriodMs: 5_000,
  hwPeriodMs: 1_000,
  gpuRetryWaitMs: 3_000,
  updateFirstMs: 5_000,
  updatePeriodMs: 30 * 60_000,
  startRetryDeadlineMs: 120_000,
  startRetryWaitMs: 1_000,
  legacyRefreshMs: 10_000,
  engineGetTimeoutMs: 1500,
  usageSaveDebounceMs: 15_000,
  gpuProbeWaitMs: 8_000,
  hwWaitStepMs: 100,
  popoverCloseMs: 140,
  convertThrottleMs: 120,
  rateWindowMs: 10_000,
  showEveryMs: 900,
  mockDownloadMs: 4000,
  mockDownloadTickMs: 200,
  toastMs: 2200,
  mockHwTickMs: 1000,
  abortWatchdogMs: 1000,
  chatFlushMs: 16,
  chatPartialSaveMs: 1000,
  exportRevokeMs: 1000,
  settingsSaveDebounceMs: 500,
  proxyRedetectMs: 700,
  restartSimStepMs: 100,
  restartSimTotalMs: 3_000,
  mockLoadMs: 10_000,
  mockLoadTickMs: 200,
  deckAnimMs: 300,
  appInstallPollMs: 2000,
  holeWaitMs: 150,
  cardDelayMs: 80,
  probeTimeoutMs: 3000,
  mirrorLeadMs: 250,
  mockApplyMs: 1000,
  rowStaggerMs: 20,
  tipDelayMs: 150,
  tipSkipDelayMs: 300,
  silenceNoteMs: 10_000,
  copiedMs: 1500,
  tickMs: 1000,
  streamRetryMs: 3000,
  firstFacesMs: FACES_CAP_MS,
  // Only for a back end that does not answer: a blank window would say less than the defaults.
  firstAnswersMs: 10_000,
});

/** Name of the window slot a test may fill, before the page's scripts run, to shorten timings. */
export const TIMINGS_SLOT = "__QB_TIMINGS__";

/**
 * The defaults with the known keys of `override` that hold a finite number >= 0; anything else
 * (unknown keys, strings, negatives, NaN, a non-object) is ignored.
 */
export function resolveTimings(override?: unknown): Timings {
  const out: Record<string, number> = { ...DEFAULT_TIMINGS };
  if (override !== null && typeof override === "object") {
    for (const key of Object.keys(DEFAULT_TIMINGS)) {
      if (!Object.prototype.hasOwnProperty.call(override, key)) continue;
      const v = (override as Record<string, unknown>)[key];
      if (typeof v === "number" && Number.isFinite(v) && v >= 0) out[key] = v;
    }
  }
  return Object.freeze(out) as unknown as Timings;
}

/** The override a test left in the window's slot, if any. */
export function windowTimings(win: unknown = typeof window === "undefined" ? undefined : window): unknown {
  try {
    return (win as Record<string, unknown> | undefined)?.[TIMINGS_SLOT];
  } catch {
    return undefined;
  }
}
