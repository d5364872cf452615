// The engine bridge: the engine's long-lived driver. It runs the pollers that follow the engine,
// keeps the connection state, turns the engine's events into store changes and holds the
// engine's start-up steps; the page's start-up (app/startup.ts) runs those steps in its phases
// and subscribes the handlers. A newer bridge tears the older one down.
import { createBridgeContext, type BridgeContext, type BridgeDeps, type EngineBridge } from "./bridgeContext";
import { createEventHandlers, type EngineEventHandlers } from "./engineEvents";
import { createPollers, type EnginePollers } from "./pollers";
import { createEngineStartup, type EngineStartup } from "./startupSequence";

export { BRIDGE_SLOT, GPU_RETRY_NULLS, GPU_RETRY_ROUNDS } from "./bridgeContext";
export type { BridgeApi, BridgeContext, BridgeDeps, BridgeEvents, EngineBridge } from "./bridgeContext";
export type { EngineEventHandlers } from "./engineEvents";

/** A bridge's parts: its life and handle, its pollers, its event handlers and its start-up steps. */
export interface EngineParts {
  ctx: BridgeContext;
  bridge: EngineBridge;
  pollers: EnginePollers;
  handlers: EngineEventHandlers;
  startup: EngineStartup;
}

export function createEngineBridge(deps: BridgeDeps): EngineParts {
  const ctx = createBridgeContext(deps);
  const pollers = createPollers(ctx);
  const handlers = createEventHandlers(ctx);
  ctx.bridge.healthPoll = pollers.healthPoll;
  return { ctx, bridge: ctx.bridge, pollers, handlers, startup: createEngineStartup(ctx, pollers, handlers) };
}
