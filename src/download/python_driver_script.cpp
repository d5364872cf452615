// The download driver script. It reads its arguments after "-": repo, download folder,
// revision, then the file patterns.
#include "download/python_driver.hpp"

namespace qb::download {

// Feeds the interpreter a script that turns a hub snapshot download into progress lines. The bar
// subclass handed to the client collects its byte-unit bars in a shared list, and a daemon thread
// sums them about every 0.2 seconds, printing only when the done count has changed. When the
// download returns, that thread is told to stop and joined for up to a second before the closing
// totals and QB_DONE go out. A download that raises prints neither, and ends with a traceback and
// a nonzero exit. An empty revision or an empty pattern list reaches the client as None.
std::string_view python_driver_script() {
  static constexpr std::string_view kScript = R"PY(import sys
import threading

try:
    from huggingface_hub import snapshot_download
    from tqdm.auto import tqdm as _QbBar
except Exception as e:  # missing or too old
    sys.stderr.write("import error: %s\n" % (e,))
    sys.stderr.flush()
    sys.exit(3)

_qb_lock = threading.Lock()
_qb_bars = []


class _QbTqdm(_QbBar):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        try:
            if getattr(self, "unit", None) == "B":
                with _qb_lock:
                    _qb_bars.append(self)
        except Exception:
            pass


def _qb_totals():
    done = 0
    total = 0
    with _qb_lock:
        for bar in _qb_bars:
            if getattr(bar, "unit", None) != "B":
                continue
            done += int(getattr(bar, "n", 0) or 0)
            total += int(getattr(bar, "total", 0) or 0)
    return done, total


def _qb_line(text):
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except Exception:
        pass


def _qb_main():
    if len(sys.argv) < 4:
        sys.stderr.write("usage: hfdl <repo> <local_dir> <revision> [patterns...]\n")
        sys.exit(2)
    repo, local_dir, revision = sys.argv[1], sys.argv[2], sys.argv[3]
    patterns = sys.argv[4:] or None
    stop = threading.Event()

    def report():
        last = -1
        while not stop.is_set():
            done, total = _qb_totals()
            if done != last:
                _qb_line("QB_PROGRESS %d %d" % (done, total))
                last = done
            stop.wait(0.2)

    reporter = threading.Thread(target=report, daemon=True)
    reporter.start()
    try:
        snapshot_download(
            repo_id=repo,
            local_dir=local_dir,
            revision=revision or None,
            allow_patterns=patterns,
            tqdm_class=_QbTqdm,
        )
    finally:
        stop.set()
        reporter.join(1.0)
    done, total = _qb_totals()
    _qb_line("QB_PROGRESS %d %d" % (done, total))
    _qb_line("QB_DONE")
    sys.exit(0)


_qb_main()
)PY";
  // The view refers to a string literal, so it stays valid for the whole run and needs no copy.
  return kScript;
}

}  // namespace qb::download
