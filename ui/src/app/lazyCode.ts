import { useEffect, useState, type ComponentType } from "react";

/**
 * Components whose code (and styles) is fetched the first time they are wanted, so a session that
 * never wants one never parses or holds it. Code, not state: the same for every app made in this
 * page, as the module loader's own cache is.
 *
 * Not React.lazy with Suspense: React holds a revealed boundary back for a while on timers, which
 * would keep a part blank after its code is here; a plain re-render shows it in the next frame.
 */
export function lazyCode<K extends string>(loaders: Record<K, () => Promise<ComponentType>>) {
  const keys = Object.keys(loaders) as K[];
  const fetching: Partial<Record<K, Promise<ComponentType>>> = {};
  const loaded: Partial<Record<K, ComponentType>> = {};

  function load(k: K): Promise<ComponentType> {
    // A failed fetch may be tried again on the next wanting.
    fetching[k] ??= loaders[k]().then(
      (c) => (loaded[k] = c),
      (err: unknown) => {
        delete fetching[k];
        throw err;
      },
    );
    return fetching[k];
  }

  /** The component, or null until its code has arrived; fetches it while `k` is given. */
  function use(k: K | null): ComponentType | null {
    const [, arrived] = useState(0);
    useEffect(() => {
      if (!k || loaded[k]) return;
      let live = true;
      load(k).then(
        () => live && arrived((n) => n + 1),
        (err: unknown) => console.warn(`${k}: its code failed to load`, err),
      );
      return () => {
        live = false;
      };
    }, [k]);
    return k ? (loaded[k] ?? null) : null;
  }

  return {
    keys,
    has: (k: string): k is K => Object.hasOwn(loaders, k),
    isLoaded: (k: K) => loaded[k] !== undefined,
    load,
    use,
  };
}
