// The self-update's start-up: the install kind at once; in the desktop program a first check
// after a wait, then one every period.
import { atStartup } from "../../store/appState";
import { singleFlight } from "../../domain/engine/pollers";

export const updateStartup = atStartup("update", {
  beforePaint: ({ deps: { runtime, timings: tm }, st, after, every }) => {
    void st().updateInit();
    if (runtime.mode !== "desktop") return;
    // A check slower than its period (a hub that hangs) is never asked for twice at once.
    const check = singleFlight(() => st().updateCheck(false));
    after(() => {
      void check();
      every(() => void check(), tm.updatePeriodMs);
    }, tm.updateFirstMs);
  },
});
