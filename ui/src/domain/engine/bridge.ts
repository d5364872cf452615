// The engine bridge: the page's one long-lived driver. Its start-up chain sets the pace of the
// page's start (the features' phases run inside it), it runs the pollers that follow the engine,
// keeps the connection state, and turns the engine's events into store changes. A newer bridge
// tears the older one down.
import { createBridgeContext, type BridgeDeps, type EngineBridge } from "./bridgeContext";
import { createEventHandlers } from "./engineEvents";
import { createPollers } from "./pollers";
import { runStartup } from "./startupSequence";

export { BRIDGE_SLOT, GPU_RETRY_NULLS, GPU_RETRY_ROUNDS } from "./bridgeContext";
export type { BridgeApi, BridgeDeps, BridgeEvents, EngineBridge } from "./bridgeContext";

export function startEngineBridge(deps: BridgeDeps): EngineBridge {
  const ctx = createBridgeContext(deps);
  const pollers = createPollers(ctx);
  const handlers = createEventHandlers(ctx);
  ctx.bridge.healthPoll = pollers.healthPoll;
  ctx.bridge.ready = runStartup(ctx, pollers, handlers);
  return ctx.bridge;
}
