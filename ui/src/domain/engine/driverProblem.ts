import type { RunMode } from "../../bridge/runMode";
import { translate, type TextId, type TextValues } from "../../i18n/translate";
import type { AppState } from "../../store/appState";
import { effectiveGpuUuids } from "../library/fit";
import { isLocalDaemon } from "./engineAddress";
import { checkDriverGate, driverGateMessage } from "./engineArgs";

/** Driver problem text for the current state, or null when the machine can run the engine. */
export type DriverGate = (state: AppState) => string | null;

/**
 * The banner's driver check: this machine's snapshot (a remote daemon's machine is not ours to
 * judge), the GPU the engine would be given, the text in the current language.
 */
export const driverProblem =
  (mode: RunMode): DriverGate =>
  (s) => {
    const gate = checkDriverGate(s.hw, isLocalDaemon(s.engineBackend), effectiveGpuUuids(s, mode));
    return driverGateMessage(gate, (id, vars) => translate(s.lang, id as TextId, vars as TextValues));
  };
