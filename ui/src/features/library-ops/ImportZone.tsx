// The import zone at the foot of the Models page: a chosen folder (or one dragged onto the
// window) is linked into the models directory.
import { hasBackendIn } from "../../bridge/runMode";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Icons, Spinner } from "../../widgets";
import styles from "./LibraryOps.module.css";

// Drawn rather than typed: the bundled faces have no emoji, and a missing glyph shows as a box.
function FolderIcon() {
  return (
    <svg width={20} height={20} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round">
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
    </svg>
  );
}

export function ImportZone() {
  const t = useT();
  const store = useStoreApi();
  const { runtime } = useDeps();
  const importing = useAppStore((s) => s.importing);
  const dragging = useAppStore((s) => s.dragImportActive);
  if (!hasBackendIn(runtime.mode)) return null;
  const desktop = runtime.mode === "desktop";
  let body;
  if (importing) {
    body = (
      <>
        <Spinner size={16} />
        <span className={styles.zoneMain}>{t("library.importing")}</span>
      </>
    );
  } else if (dragging) {
    body = <span className={styles.zoneMain}>{t("library.dropRelease")}</span>;
  } else if (desktop) {
    body = (
      <>
        <span className={styles.glyph} aria-hidden="true">
          <Icons.arrowDownToLine size={20} />
        </span>
        <span className={styles.zoneMain}>{t("library.dropHint")}</span>
        <span className={styles.zoneSub}>{t("library.dropClick")}</span>
      </>
    );
  } else {
    body = (
      <>
        <span className={styles.glyph} aria-hidden="true">
          <FolderIcon />
        </span>
        <span className={styles.zoneMain}>{t("library.importClick")}</span>
      </>
    );
  }
  return (
    <button
      type="button"
      data-tour="import"
      data-testid="import-zone"
      className={cx(styles.zone, (importing || dragging) && styles.zoneOn)}
      disabled={importing}
      onClick={() => void store.getState().chooseAndImport()}
    >
      {body}
    </button>
  );
}
