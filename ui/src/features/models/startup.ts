// The library's start-up: where the models folder is, and the catalog's local override.
import { atStartup } from "../../store/appState";

export const modelsStartup = atStartup("models", {
  beforePaint: ({ hasBackend, deps: { api }, store, st, live, warn }) => {
    if (!hasBackend) return;
    api.modelsDirInfo().then(
      (d) => {
        if (!live()) return;
        store.setState({ modelsDir: d.path, modelsDirSource: d.source });
      },
      () => undefined,
    );
    api.catalogOverride().then(
      (text) => {
        if (!live() || text === null || text === undefined) return;
        let doc: unknown;
        try {
          doc = JSON.parse(text);
        } catch {
          warn("models.json override: malformed JSON — keeping bundled catalog");
          return;
        }
        st().applyCatalogOverride(doc);
      },
      () => warn("models.json override: unreadable — keeping bundled catalog"),
    );
  },
});
