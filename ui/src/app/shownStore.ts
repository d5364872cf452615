// The store as the page's components see it. While the document is hidden (the window closed to
// the tray) they hear of no change, so nothing that cannot be seen is drawn; the polls and the
// store's own work go on as before. When the window shows again, each listener that missed
// changes hears of them once, from the state it last knew to the state now.
import type { AppState, AppStore } from "../store/appState";

type Listener = (state: AppState, prev: AppState) => void;

/** What of the document the view needs: whether it is hidden, and when that changes. */
export type Visibility = Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;

export interface ShownStore extends AppStore {
  /** Stops following the document's visibility; listeners then hear of every change again. */
  dispose(): void;
}

export function whileShown(store: AppStore, doc: Visibility): ShownStore {
  const hidden = () => doc.visibilityState === "hidden";
  // The subscriptions with changes to catch up on, each with the state it last heard of.
  const behind = new Map<object, { listener: Listener; prev: AppState }>();
  const catchUp = () => {
    if (hidden() || behind.size === 0) return;
    const missed = [...behind.values()];
    behind.clear();
    const now = store.getState();
    for (const { listener, prev } of missed) listener(now, prev);
  };
  doc.addEventListener("visibilitychange", catchUp);
  return {
    ...store,
    subscribe(listener: Listener) {
      const key = {};
      const unsubscribe = store.subscribe((state, prev) => {
        if (!hidden()) listener(state, prev);
        else if (!behind.has(key)) behind.set(key, { listener, prev });
      });
      return () => {
        behind.delete(key);
        unsubscribe();
      };
    },
    dispose() {
      doc.removeEventListener("visibilitychange", catchUp);
      catchUp();
    },
  };
}
