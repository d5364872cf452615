import { useEffect, useMemo } from "react";
import { useT } from "../../i18n/useT";
import { hasBackendIn } from "../../bridge/runMode";
import { useAppStore, useAppStoreEqual, useDeps, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { ImportZone } from "../../widgets/ImportZone";
import { tabRowKeys } from "../../widgets/tabKeys";
import { libraryViewModel, pickLibraryState, sameLibraryState } from "./libraryViewModel";
import styles from "./Models.module.css";
import { RecCard } from "./RecCard";
import { StackDeck } from "./StackDeck";

export function LibraryPage() {
  const t = useT();
  const store = useStoreApi();
  const { runtime } = useDeps();
  const s = useAppStoreEqual(pickLibraryState, sameLibraryState);
  const importing = useAppStore((st) => st.importing);
  const dragging = useAppStore((st) => st.dragImportActive);
  const vm = useMemo(() => libraryViewModel(s, t, runtime.mode), [s, t, runtime.mode]);

  // The row's one Tab stop, even for a filter no tab names.
  const shownTab = vm.tabs.some((tab) => tab.key === s.filter) ? s.filter : (vm.tabs[0]?.key ?? "all");

  useEffect(() => {
    // A stack with two active rows opens once on its own; a later collapse by the user sticks.
    for (const st of vm.stacks) if (st.autoExpand) store.getState().setGroupExpanded(st.key, true);
  }, [vm, store]);

  return (
    <div className={styles.page} data-testid="library-page">
      <header className={styles.header}>
        <div>
          <h1 className={styles.title}>{t("library.title")}</h1>
          <div className={styles.summary} data-testid="library-summary">
            {vm.summary}
          </div>
        </div>
        <input
          type="search"
          className={styles.search}
          placeholder={t("library.searchPlaceholder")}
          aria-label={t("library.searchPlaceholder")}
          value={s.query}
          onChange={(e) => store.getState().setQuery(e.target.value)}
        />
      </header>
      <div role="tablist" className={styles.tabs} onKeyDown={tabRowKeys((i) => store.getState().setFilter(vm.tabs[i]!.key))}>
        {vm.tabs.map((tab) => (
          <button
            key={tab.key}
            type="button"
            role="tab"
            id={`library-tab-${tab.key}`}
            data-tab={tab.key}
            aria-selected={s.filter === tab.key}
            aria-controls="library-panel"
            tabIndex={tab.key === shownTab ? 0 : -1}
            className={cx(styles.tab, s.filter === tab.key && styles.tabOn)}
            onClick={() => store.getState().setFilter(tab.key)}
          >
            {tab.label} <span className={styles.tabCount}>{tab.count}</span>
          </button>
        ))}
      </div>
      {vm.recs.length > 0 && (
        <section data-tour="recs" data-testid="recs" className={styles.recs}>
          <div className={styles.recHead}>
            <span className={styles.recLabel}>{t("library.recommended")}</span>
            <span className={styles.recHeading} data-testid="rec-heading">
              {vm.recHeading}
            </span>
          </div>
          <div className={styles.recGrid}>
            {vm.recs.map((r) => (
              <RecCard key={r.row.model.id} rec={r} />
            ))}
          </div>
          <div className={styles.divider}>
            <span>{t("library.allModels")}</span>
          </div>
        </section>
      )}
      <div className={styles.list} data-testid="model-list" id="library-panel" role="tabpanel" aria-labelledby={`library-tab-${shownTab}`}>
        {vm.stacks.map((st) => (
          <StackDeck key={st.key} stack={st} />
        ))}
      </div>
      {vm.empty && (
        <div className={styles.empty} data-testid="library-empty">
          <div className={styles.emptyTitle}>{t("library.empty.title")}</div>
          <div className={styles.emptyHint}>{t("library.empty.hint")}</div>
        </div>
      )}
      {hasBackendIn(runtime.mode) && (
        <ImportZone
          importing={importing}
          dragging={dragging}
          droppable={runtime.mode === "desktop"}
          texts={{
            importing: t("library.importing"),
            dropRelease: t("library.dropRelease"),
            dropHint: t("library.dropHint"),
            dropClick: t("library.dropClick"),
            importClick: t("library.importClick"),
          }}
          onChoose={() => void store.getState().chooseAndImport()}
        />
      )}
    </div>
  );
}
