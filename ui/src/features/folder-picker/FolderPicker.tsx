// The in-page folder picker (run modes without the native dialog): breadcrumbs or an edit field
// for the path, the sub-folders of the listed folder, and Select / Cancel.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { useT } from "../../i18n/useT";
import { useAppStore, useDeps, useStoreApi } from "../../store/context";
import { cx } from "../../theme/cx";
import { Button, Dialog, DialogTitle, Icons } from "../../widgets";
import { breadcrumbs, joinPath } from "./folderPath";
import type { FolderPickerRequest } from "./folderPickerSlice";
import styles from "./FolderPicker.module.css";

interface Listing {
  path: string;
  dirs: string[];
}

export function FolderPicker() {
  const req = useAppStore((s) => s.folderPicker);
  // A fresh picker per opening: nothing of the last listing or edit survives.
  return req ? <PickerDialog key={req.id} req={req} /> : null;
}

function PickerDialog({ req }: { req: FolderPickerRequest }) {
  const t = useT();
  const store = useStoreApi();
  const { api } = useDeps();
  const [listing, setListing] = useState<Listing | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const hasListing = useRef(false);
  const seq = useRef(0);
  const bar = useRef<HTMLDivElement>(null);

  const list = useCallback(
    (path: string) => {
      const mine = ++seq.current;
      setLoading(true);
      api.readDir(path).then(
        (r) => {
          if (mine !== seq.current) return;
          hasListing.current = true;
          setListing({ path: r.path, dirs: Array.isArray(r.dirs) ? r.dirs : [] });
          setError(null);
          setLoading(false);
        },
        (err) => {
          if (mine !== seq.current) return;
          // A bad typed path keeps the folder already shown; only a first listing shows the reason.
          if (!hasListing.current) setError(errorText(err));
          setLoading(false);
        },
      );
    },
    [api],
  );

  useEffect(() => {
    list(req.start);
  }, [list, req.start]);

  useLayoutEffect(() => {
    const el = bar.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, [listing?.path, editing]);

  const close = (path: string | null) => store.getState().closeFolderPicker(path);
  const startEdit = () => {
    setDraft(listing?.path ?? "/");
    setEditing(true);
  };
  const submitEdit = () => {
    const typed = draft.trim();
    setEditing(false);
    if (typed) list(typed);
  };

  let body;
  if (loading) body = <div className={styles.note}>{t("common.loading")}</div>;
  else if (!listing && error)
    body = (
      <div className={cx(styles.note, styles.error)} data-testid="folder-picker-error">
        {error}
      </div>
    );
  else if (listing && listing.dirs.length === 0) body = <div className={styles.note}>{t("dirPicker.empty")}</div>;
  else if (listing)
    body = listing.dirs.map((name) => (
      <button key={name} type="button" className={styles.row} data-testid="folder-row" onClick={() => list(joinPath(listing.path, name))}>
        <Icons.folder size={15} className={styles.rowIcon} />
        <span className={styles.rowName}>{name}</span>
        <Icons.chevronRight size={13} className={styles.rowChevron} />
      </button>
    ));

  return (
    <Dialog
      open
      onClose={() => close(null)}
      maxWidth={520}
      onEscapeKeyDown={(e) => {
        if (editing) {
          e.preventDefault();
          setEditing(false);
        }
      }}
    >
      <div data-testid="folder-picker" data-path={listing?.path ?? ""}>
        <DialogTitle className={styles.title}>{req.title ?? t("dirPicker.title")}</DialogTitle>
        <div className={styles.pathRow}>
          {editing ? (
            <input
              className={styles.pathInput}
              data-testid="folder-path-input"
              autoFocus
              spellCheck={false}
              autoComplete="off"
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
              onBlur={() => setEditing(false)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  submitEdit();
                }
              }}
            />
          ) : (
            <div ref={bar} className={styles.crumbs} data-testid="folder-crumbs" onClick={startEdit}>
              {listing &&
                breadcrumbs(listing.path).map((c, i) => (
                  <span key={c.path} className={styles.crumbWrap}>
                    {i > 1 && <span className={styles.sep}>/</span>}
                    <button
                      type="button"
                      className={styles.crumb}
                      onClick={(e) => {
                        e.stopPropagation();
                        list(c.path);
                      }}
                    >
                      {c.label}
                    </button>
                  </span>
                ))}
            </div>
          )}
          <Button
            size="icon"
            variant="ghost"
            data-testid="folder-edit"
            title={t("dirPicker.editPath")}
            aria-label={t("dirPicker.editPath")}
            onMouseDown={(e) => e.preventDefault()}
            onClick={editing ? submitEdit : startEdit}
          >
            <Icons.pencil size={14} />
          </Button>
        </div>
        <div className={styles.list} data-testid="folder-list">
          {body}
        </div>
        <div className={styles.actions}>
          <Button variant="secondary" data-testid="folder-cancel" onClick={() => close(null)}>
            {t("common.cancel")}
          </Button>
          <Button variant="primary" data-testid="folder-select" disabled={!listing || loading} onClick={() => listing && close(listing.path)}>
            {t("dirPicker.select")}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
