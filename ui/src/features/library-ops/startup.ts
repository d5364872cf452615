// Library operations' start-up: the downloads' and conversions' events, and folders dropped on
// the desktop window.
import { onDragDrop } from "../../bridge/ipc";
import { atStartup } from "../../store/appState";

export const libraryOpsStartup = atStartup("libraryOps", {
  beforePaint: ({ hasBackend, deps, st, live, keep, follow }) => {
    if (!hasBackend) return;
    const ev = deps.events;
    follow(ev.onDownloadProgress, (s, p) => s.setDownloadProgress(p));
    follow(ev.onDownloadDone, (s, p) => void s.completeDownload(p));
    follow(ev.onDownloadError, (s, p) => s.failDownload(p));
    follow(ev.onConvertProgress, (s, p) => s.setConvertProgress(p));
    follow(ev.onConvertDone, (s, p) => void s.completeConvert(p));
    follow(ev.onConvertError, (s, p) => s.failConvert(p));
    follow(ev.onConvertStalled, (s, p) => s.markConvertStalled(p));
    if (deps.runtime.mode !== "desktop") return;
    try {
      keep(
        onDragDrop((e) => {
          if (!live()) return;
          const setActive = (v: boolean) => st().setDragImportActive(v);
          if (e.type === "enter" || e.type === "over") setActive(true);
          else if (e.type === "leave") setActive(false);
          else {
            setActive(false);
            for (const p of e.paths) void st().importDroppedDir(p); // it reports its own failure
          }
        }),
      );
    } catch {
      // no drag-and-drop in this host
    }
  },
});
