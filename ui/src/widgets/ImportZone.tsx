// The import zone at the foot of the Models page: a chosen folder (or one dragged onto the
// window) is linked into the models directory.
import { cx } from "../theme/cx";
import { Icons } from "./Icons";
import { Spinner } from "./Spinner";
import styles from "./ImportZone.module.css";

// Drawn rather than typed: the bundled faces have no emoji, and a missing glyph shows as a box.
function FolderIcon() {
  return (
    <svg width={20} height={20} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round">
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
    </svg>
  );
}

export interface ImportZoneTexts {
  importing: string;
  dropRelease: string;
  /** Where a folder can be dropped (the desktop). */
  dropHint: string;
  dropClick: string;
  /** Where it can only be chosen. */
  importClick: string;
}

export function ImportZone({
  importing,
  dragging,
  droppable,
  texts,
  onChoose,
}: {
  importing: boolean;
  dragging: boolean;
  /** Whether a folder can be dropped onto the window. */
  droppable: boolean;
  texts: ImportZoneTexts;
  onChoose: () => void;
}) {
  let body;
  if (importing) {
    body = (
      <>
        <Spinner size={16} />
        <span className={styles.zoneMain}>{texts.importing}</span>
      </>
    );
  } else if (dragging) {
    body = <span className={styles.zoneMain}>{texts.dropRelease}</span>;
  } else if (droppable) {
    body = (
      <>
        <span className={styles.glyph} aria-hidden="true">
          <Icons.arrowDownToLine size={20} />
        </span>
        <span className={styles.zoneMain}>{texts.dropHint}</span>
        <span className={styles.zoneSub}>{texts.dropClick}</span>
      </>
    );
  } else {
    body = (
      <>
        <span className={styles.glyph} aria-hidden="true">
          <FolderIcon />
        </span>
        <span className={styles.zoneMain}>{texts.importClick}</span>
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
      onClick={onChoose}
    >
      {body}
    </button>
  );
}
