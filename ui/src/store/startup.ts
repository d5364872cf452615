// Runs one phase of the slices' start-up reactions, in slice order.
import { hasBackendIn } from "../bridge/runMode";
import type { AppDeps, AppStore, StartupContext, StartupLife, StartupPhase } from "./appState";

/** A phase runner bound to one store; its answer settles when every step of the phase has. */
export type PhaseRunner = (phase: StartupPhase, life: StartupLife) => Promise<void>;

/**
 * The runner of `store`'s start-up reactions. A step that throws fails its phase's answer as one
 * that rejects does, without keeping the later steps from running.
 */
export function startupPhases(store: AppStore, deps: AppDeps): PhaseRunner {
  const hasBackend = hasBackendIn(deps.runtime.mode);
  return (phase, life) => {
    const ctx: StartupContext = {
      ...life,
      store,
      deps,
      st: store.getState,
      hasBackend,
      follow: (subscribe, to) =>
        life.track(
          subscribe((payload) => {
            if (life.live()) to(store.getState(), payload);
          }),
        ),
    };
    const answers: unknown[] = [];
    for (const step of store.getState().startupReactions) {
      if (step.phase !== phase) continue;
      try {
        answers.push(step.run(ctx));
      } catch (e) {
        answers.push(Promise.reject(e));
      }
    }
    return Promise.all(answers).then(() => undefined);
  };
}
