"""Preview generations: the on-disk protocol of a figure's edit preview.

Each publish moves an SVG and its manifest into a fresh ``.gen-<seq>``
folder, then switches the stem's pointer with one atomic replacement of the
small ledger ``.preview-ledger``.  Readers (the engine) take no lock; they
read the ledger whole and open the pair it names.  Writers serialise on a
process-wide thread lock plus an exclusive ``flock`` on
``.preview-ledger.lock``.  Also the pixel budget of direct raster exports.
"""

import json
import os
import shutil
import sys
import threading
import time

PREVIEW_LEDGER = ".preview-ledger"
LEDGER_PART = ".preview-ledger.part"
LEDGER_LOCK = ".preview-ledger.lock"
GENERATION_DIR_PREFIX = ".gen-"
GENERATION_GRACE = 4
GENERATION_GRACE_SECONDS = 2.0
LEDGER_LOCK_TIMEOUT = 5.0
LEDGER_LOCK_POLL = 0.01
REPLACE_ATTEMPTS = 12
REPLACE_FIRST_DELAY = 0.005
REPLACE_GROWTH = 1.6
REPLACE_MAX_DELAY = 0.15

MAX_EXPORT_RASTER_PIXELS = 100000000
RASTER_EXPORT_FORMATS = ("bmp", "gif", "jpg", "jpeg", "png", "raw", "rgba", "tif", "tiff", "webp")
EXPORT_RASTER_TOO_LARGE_CODE = "export_raster_too_large"
PREVIEW_POISONED_CODE = "preview_poisoned"

_THREAD_LOCK = threading.Lock()


class PreviewLedgerUnreadable(OSError):
    pass


class ExportRasterTooLarge(ValueError):
    code = EXPORT_RASTER_TOO_LARGE_CODE

    def __init__(self, width, height, max_pixels):
        self.params = {"width": int(width), "height": int(height), "max_pixels": int(max_pixels)}
        super().__init__("位图导出 %d×%d 像素（%d 个），超过上限 %d 个像素；请降低导出分辨率或缩小图幅"
                         % (width, height, width * height, max_pixels))


def check_export_raster(fmt, width_px, height_px):
    if str(fmt or "").lower() not in RASTER_EXPORT_FORMATS:
        return
    if int(width_px) * int(height_px) > MAX_EXPORT_RASTER_PIXELS:
        raise ExportRasterTooLarge(int(width_px), int(height_px), MAX_EXPORT_RASTER_PIXELS)


def preview_generation_dir(out_dir, seq):
    return os.path.join(out_dir, "%s%d" % (GENERATION_DIR_PREFIX, seq))


def _invalid_marker(out_dir, stem):
    return os.path.join(out_dir, ".%s.preview-invalid" % stem)


def _well_formed(data):
    return (isinstance(data, dict) and isinstance(data.get("stems"), dict)
            and type(data.get("seq")) is int)


def _load_ledger(out_dir):
    """Writers' form: None when missing; raises PreviewLedgerUnreadable."""
    path = os.path.join(out_dir, PREVIEW_LEDGER)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise PreviewLedgerUnreadable("preview ledger cannot be read: %s" % exc) from None
    try:
        data = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise PreviewLedgerUnreadable("preview ledger cannot be read: %s" % exc) from None
    if not _well_formed(data):
        raise PreviewLedgerUnreadable("preview ledger is malformed")
    return {"seq": data["seq"], "stems": data["stems"]}


def read_ledger(out_dir):
    """Readers' lenient form: missing or unreadable counts as empty."""
    try:
        data = _load_ledger(out_dir)
    except OSError:
        data = None
    return data or {"seq": 0, "stems": {}}


def _replace(src, dst):
    delay = REPLACE_FIRST_DELAY
    for attempt in range(REPLACE_ATTEMPTS):
        try:
            os.replace(src, dst)
            return
        except PermissionError:
            if sys.platform != "win32" or attempt == REPLACE_ATTEMPTS - 1:
                raise
            time.sleep(delay)
            delay = min(delay * REPLACE_GROWTH, REPLACE_MAX_DELAY)


def _write_ledger(out_dir, data):
    # The replace is the commit point that readers rely on.  The ledger is
    # the worker session's own record of its previews, rewritten at every
    # render; syncing it to disk each time would cost more than the render
    # round trip may add.
    part = os.path.join(out_dir, LEDGER_PART)
    try:
        text = json.dumps({"seq": data["seq"], "stems": data["stems"]}, ensure_ascii=True)
        with open(part, "w", encoding="utf-8") as f:
            f.write(text)
        _replace(part, os.path.join(out_dir, PREVIEW_LEDGER))
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


class _ledger_lock:
    def __init__(self, out_dir, timeout=LEDGER_LOCK_TIMEOUT):
        self.path = os.path.join(out_dir, LEDGER_LOCK)
        self.timeout = timeout
        self.fd = None

    def __enter__(self):
        deadline = time.monotonic() + self.timeout
        if not _THREAD_LOCK.acquire(timeout=self.timeout):
            raise OSError("preview ledger is locked: %s" % self.path)
        try:
            self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
            while True:
                try:
                    _try_lock(self.fd)
                    return self
                except (BlockingIOError, PermissionError):
                    if time.monotonic() >= deadline:
                        raise OSError("preview ledger is locked: %s" % self.path) from None
                    time.sleep(LEDGER_LOCK_POLL)
        except BaseException:
            self._close()
            raise

    def _close(self):
        if self.fd is not None:
            try:
                _unlock(self.fd)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None
        _THREAD_LOCK.release()

    def __exit__(self, *exc):
        self._close()
        return False


if sys.platform == "win32":  # pragma: no cover - this platform builds for Linux
    import msvcrt

    def _try_lock(fd):
        os.lseek(fd, 0, 0)
        msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)

    def _unlock(fd):
        os.lseek(fd, 0, 0)
        msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
else:
    import fcntl

    def _try_lock(fd):
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def _unlock(fd):
        fcntl.flock(fd, fcntl.LOCK_UN)


def _remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def _prune(out_dir, ledger):
    referenced = set()
    for record in ledger["stems"].values():
        if isinstance(record, dict) and type(record.get("seq")) is int:
            referenced.add(record["seq"])
    try:
        names = os.listdir(out_dir)
    except OSError:
        return
    now = time.time()
    for name in names:
        if not name.startswith(GENERATION_DIR_PREFIX):
            continue
        try:
            seq = int(name[len(GENERATION_DIR_PREFIX):])
        except ValueError:
            continue
        if seq in referenced or seq > ledger["seq"] - GENERATION_GRACE:
            continue
        try:
            age = now - os.stat(os.path.join(out_dir, name)).st_mtime
        except OSError:
            continue
        if age >= GENERATION_GRACE_SECONDS:
            _remove_tree(os.path.join(out_dir, name))


def publish_preview(out_dir, stem, svg_part, man_part, svg_bytes, capabilities=(), prune=True):
    """Publishes two finished temporary files as the stem's new generation;
    returns its sequence number.  A failure leaves the old pair in force.
    With `prune` false the generations it leaves behind stay until the
    caller calls `prune_generations` (the worker does once its reply is
    out, so removing them is not on the render's way)."""
    with _ledger_lock(out_dir):
        ledger = _load_ledger(out_dir) or {"seq": 0, "stems": {}}
        seq = ledger["seq"] + 1
        gen = preview_generation_dir(out_dir, seq)
        _remove_tree(gen)
        os.mkdir(gen)
        try:
            os.replace(svg_part, os.path.join(gen, stem + ".svg"))
            os.replace(man_part, os.path.join(gen, stem + ".json"))
            stems = dict(ledger["stems"])
            stems[stem] = {"seq": seq, "svg_bytes": int(svg_bytes), "capabilities": list(capabilities),
                           "at": time.time()}
            _write_ledger(out_dir, {"seq": seq, "stems": stems})
        except BaseException:
            _remove_tree(gen)
            for part in (svg_part, man_part):
                try:
                    os.unlink(part)
                except OSError:
                    pass
            raise
        ledger = {"seq": seq, "stems": stems}
    try:
        os.unlink(_invalid_marker(out_dir, stem))
    except FileNotFoundError:
        pass
    except OSError as exc:
        raise OSError("preview of %r was published but the stale invalid marker could not be removed: %s"
                      % (stem, exc)) from None
    if prune:
        _prune(out_dir, ledger)
    return seq


def prune_generations(out_dir):
    """Removes the generations that no stem of the ledger names and that are
    past their grace, as a publish does; nothing when the ledger is missing
    or cannot be read."""
    try:
        ledger = _load_ledger(out_dir)
    except OSError:
        return
    if ledger is not None:
        _prune(out_dir, ledger)


def _drop_ledger_stem(out_dir, stem, expected_seq=None, check=False):
    try:
        with _ledger_lock(out_dir):
            ledger = _load_ledger(out_dir)
            if ledger is None or stem not in ledger["stems"]:
                return True
            if check or expected_seq is not None:
                record = ledger["stems"][stem]
                current = record.get("seq") if isinstance(record, dict) else None
                if current != expected_seq:
                    return True
            stems = dict(ledger["stems"])
            del stems[stem]
            _write_ledger(out_dir, {"seq": ledger["seq"], "stems": stems})
            return True
    except OSError:
        return False


def mark_preview_invalid(out_dir, stem):
    """Withdraws a stem's preview; False when the marker could not be
    written (the caller must then answer preview_poisoned)."""
    try:
        with open(_invalid_marker(out_dir, stem), "w", encoding="utf-8") as f:
            f.write("invalid\n")
    except OSError:
        return False
    _drop_ledger_stem(out_dir, stem)
    return True


def preview_invalid(out_dir, stem):
    return os.path.exists(_invalid_marker(out_dir, stem))


def usable_preview_generation(out_dir, stem):
    if preview_invalid(out_dir, stem):
        return None
    record = read_ledger(out_dir)["stems"].get(stem)
    if not isinstance(record, dict) or type(record.get("seq")) is not int:
        return None
    gen = preview_generation_dir(out_dir, record["seq"])
    return record["seq"], os.path.join(gen, stem + ".svg"), os.path.join(gen, stem + ".json")


def published_preview_stems(out_dir):
    out = []
    for stem, record in read_ledger(out_dir)["stems"].items():
        if preview_invalid(out_dir, stem):
            continue
        if not isinstance(record, dict) or type(record.get("seq")) is not int:
            continue
        path = os.path.join(preview_generation_dir(out_dir, record["seq"]), stem + ".svg")
        try:
            if os.path.getsize(path) == record.get("svg_bytes"):
                out.append(stem)
        except OSError:
            continue
    return out
