// Runs one phase of the slices' start-up reactions, in slice order.
import { hasBackendIn } from "../bridge/runMode";
import type { AppDeps, AppStore, StartupContext, StartupLife, StartupPhase } from "./appState";

/** A phase runner bound to one store; its answer settles when every step of the phase has. */
export type PhaseRunner = (phase: StartupPhase, life: StartupLife) => Promise<void>;

/**
 * The runner of `store`'s start-up reactions. A step that throws or rejects is logged by its name
 * and keeps neither the phase's other steps nor the later phases from running: the phase answers
 * once every step has settled, however it ended.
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
    const answers: Promise<unknown>[] = [];
    for (const step of store.getState().startupReactions) {
      if (step.phase !== phase) continue;
      const failed = (e: unknown) => console.error(`start-up step ${step.name} failed`, e);
      try {
        answers.push(Promise.resolve(step.run(ctx)).catch(failed));
      } catch (e) {
        failed(e);
      }
    }
    return Promise.all(answers).then(() => undefined);
  };
}
