// The self-update's start-up: the install kind at once; in the desktop program a first check
// after a wait, then one every period.
import { atStartup } from "../../store/appState";

export const updateStartup = atStartup("update", {
  beforePaint: ({ deps: { runtime, timings: tm }, st, after, every }) => {
    void st().updateInit();
    if (runtime.mode !== "desktop") return;
    after(() => {
      void st().updateCheck(false);
      every(() => void st().updateCheck(false), tm.updatePeriodMs);
    }, tm.updateFirstMs);
  },
});
