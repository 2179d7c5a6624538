"""Figure capture: what one run of a plotting script yields as figures.

Worker side of the capture rules, loaded beside the user's script.  It never
imports matplotlib itself: it uses modules already loaded or objects its
caller hands in.  Covers savefig classification and call records, writer
bookkeeping with displaced writers, stem aliases, the pyplot fallback, the
multi-page PDF ledger, save observations, save-moment snapshots, figure
descriptors and artifact lookup.
"""

import gc
import hashlib
import io
import json
import os
import pickle
import sys
import unicodedata
import weakref

try:
    import axestraversal
except ImportError:  # loaded as a member of a package
    from . import axestraversal  # type: ignore

# ---------------------------------------------------------------- constants

MAX_SAVEFIG_CALLS = 8
MAX_SAVEFIG_CALLS_HARD = 16
MAX_SAVEFIG_WRITERS = 16
_MAX_PREV = 8
ALIAS_SEPARATOR = "@"
TEMP_SAVE_SUFFIXES = (".tmp", ".temp", ".part")
ARTIFACT_EXTS = (".pdf", ".png", ".svg", ".jpg", ".jpeg", ".eps", ".tif", ".tiff")
_UNICODE_PROBE_SCAN = 200
MAX_PYPLOT_FALLBACK = 8

SOURCE_SAVEFIG = "savefig"
SOURCE_PYPLOT = "pyplot"
_SOURCES = (SOURCE_SAVEFIG, SOURCE_PYPLOT)
PROFILE_SAFE = "safe"
PROFILE_NATIVE = "native"
_PROFILES = (PROFILE_SAFE, PROFILE_NATIVE)
DESCRIPTOR_VERSION = 2
RUN_CONFIG_SEP = "~"
FRAME_ATTR = "_zr_frame"

MAX_PDF_PAGES_FILES = 32
MAX_PDF_PAGES_LEDGER = 64
MAX_SAVEFIG_OBSERVATIONS = 128
MAX_SAVEFIG_OBSERVATION_BYTES = 8192

SAVE_MOMENT = "_zr_save_moment"
SAVE_MOMENT_RESTORED = "restored"
SAVE_MOMENT_MAX_BYTES = 33554432
SAVE_MOMENT_TOTAL_BYTES = 134217728
SAVE_MOMENT_REASONS = ("too_large", "multi_stem", "unpicklable", "restore_failed", "budget_exceeded",
                       "not_selected_save", "bbox_extra_artists", "matplotlib_patched", "structure_mismatch")

# Directory listings use the platform function as it was at load time, so
# that observers installed later never count these probes.
_LISTDIR = os.listdir
_CASE_FOLD_CACHE = {}
_UNICODE_FOLD_CACHE = {}


def _mpl_module(name):
    return sys.modules.get(name)


# ------------------------------------------------------- target classification

def savefig_targets_path(fname):
    return isinstance(fname, (str, bytes, os.PathLike))


def _decoded(fname):
    path = os.fspath(fname)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    return path


def savefig_stem(fname):
    if not savefig_targets_path(fname):
        return ""
    try:
        base = os.path.basename(_decoded(fname))
    except Exception:
        return ""
    root, _ext = os.path.splitext(base)
    return root


def temp_save_target(fname):
    if not savefig_targets_path(fname):
        return None
    try:
        path = _decoded(fname)
    except Exception:
        return None
    base = os.path.basename(path)
    lower = base.lower()
    for suffix in TEMP_SAVE_SUFFIXES:
        if lower.endswith(suffix):
            final = base[:-len(suffix)]
            root, ext = os.path.splitext(final)
            if root and ext.lower() in ARTIFACT_EXTS:
                return os.path.join(os.path.dirname(path), final), root
    return None


def savefig_effective_names(fname, kwargs, canvas):
    if not savefig_targets_path(fname):
        return []
    if kwargs.get("format") is not None:
        return [fname]
    raw = os.fspath(fname)
    if isinstance(raw, bytes):
        return [fname]
    if os.path.splitext(raw)[1] not in ("", "."):
        return [fname]
    try:
        default = canvas.get_default_filetype()
    except Exception:
        return []
    if not isinstance(default, str) or not default:
        return []
    return [raw.rstrip(".") + "." + default]


def _norm_format(fmt):
    text = str(fmt or "").lower()
    return {"jpeg": "jpg", "tif": "tiff"}.get(text, text)


# ------------------------------------------------------------- call records

def _rc(key):
    mpl = _mpl_module("matplotlib")
    if mpl is None:
        return None
    try:
        return mpl.rcParams[key]
    except Exception:
        return None


def _num_or_text(value, keep=()):
    if value is None:
        return None
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str):
        return value
    try:
        return float(value)
    except Exception:
        return str(value)


def _color(value):
    if value is None:
        return None
    if isinstance(value, str) and value.lower() in ("auto", "none"):
        return value.lower()
    colors = _mpl_module("matplotlib.colors")
    try:
        return colors.to_hex(value, keep_alpha=True)
    except Exception:
        return str(value)


def savefig_call(fname, kwargs):
    def pick(key, rc_key):
        value = kwargs.get(key)
        return value if value is not None else _rc(rc_key)

    fmt = kwargs.get("format")
    if fmt is None and savefig_targets_path(fname):
        ext = os.path.splitext(_decoded(fname))[1]
        fmt = ext[1:] if ext else None
    if fmt is None:
        fmt = _rc("savefig.format")
    bbox = pick("bbox_inches", "savefig.bbox")
    if bbox is not None and not isinstance(bbox, str):
        extents = getattr(bbox, "extents", None)
        if extents is not None:
            try:
                bbox = [round(float(v), 6) for v in extents]
            except Exception:
                bbox = str(bbox)
        else:
            bbox = str(bbox)
    transparent = bool(pick("transparent", "savefig.transparent"))
    call = {
        "format": str(fmt).lower() if fmt is not None else None,
        "bbox_inches": bbox,
        "pad_inches": _num_or_text(pick("pad_inches", "savefig.pad_inches")),
        "dpi": _num_or_text(pick("dpi", "savefig.dpi")),
        "transparent": transparent,
    }
    for key in ("facecolor", "edgecolor"):
        if transparent and key not in kwargs:
            call[key] = "none"
        else:
            call[key] = _color(pick(key, "savefig." + key))
    extra = kwargs.get("bbox_extra_artists")
    try:
        call["bbox_extra_artists"] = len(extra) if extra else None
    except Exception:
        call["bbox_extra_artists"] = None
    return call


def record_savefig_call(calls, capture, stem, fig, call):
    if not stem or capture.get(stem) is not fig:
        return False
    return _append_call(calls, stem, call)


def _append_call(calls, key, call):
    if call is None:
        calls[key] = None
        return False
    if key in calls and calls[key] is None:
        return False
    lst = calls.setdefault(key, [])
    if len(lst) >= MAX_SAVEFIG_CALLS:
        if len(lst) >= MAX_SAVEFIG_CALLS_HARD:
            return False
        if any(_norm_format(c.get("format")) == _norm_format(call.get("format")) for c in lst):
            return False
    lst.append(call)
    return True


# ------------------------------------------------------------- target identity

def _dir_folds_case(directory):
    if directory in _CASE_FOLD_CACHE:
        return _CASE_FOLD_CACHE[directory]
    verdict = sys.platform in ("darwin", "win32")
    try:
        if os.path.isdir(directory):
            parts = os.path.normpath(directory).split(os.sep)
            for i in range(len(parts) - 1, -1, -1):
                comp = parts[i]
                if comp.lower() != comp.upper():
                    swapped = comp.swapcase()
                    parent = os.sep.join(parts[:i]) or os.sep
                    if swapped in _LISTDIR(parent):
                        verdict = False
                    else:
                        other = os.sep.join(parts[:i] + [swapped] + parts[i + 1:])
                        verdict = os.path.exists(other) and os.path.samefile(other, directory)
                    break
    except OSError:
        pass
    _CASE_FOLD_CACHE[directory] = verdict
    return verdict


def _unicode_evidence(directory, name):
    nfc = unicodedata.normalize("NFC", name)
    nfd = unicodedata.normalize("NFD", name)
    if nfc == nfd:
        return None
    if not os.path.lexists(os.path.join(directory, name)):
        return None
    other = nfc if name == nfd else nfd
    if not os.path.lexists(os.path.join(directory, other)):
        return False
    listing = _LISTDIR(directory)
    if nfc in listing and nfd in listing:
        return False
    a = os.lstat(os.path.join(directory, name))
    b = os.lstat(os.path.join(directory, other))
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _dir_folds_unicode(directory, name=None):
    if directory in _UNICODE_FOLD_CACHE:
        return _UNICODE_FOLD_CACHE[directory]
    try:
        if not os.path.isdir(directory):
            return False
        verdict = _unicode_evidence(directory, name) if name else None
        if verdict is None:
            tried = 0
            for entry in _LISTDIR(directory):
                if entry.isascii():
                    continue
                tried += 1
                verdict = _unicode_evidence(directory, entry)
                if verdict is not None or tried >= _UNICODE_PROBE_SCAN:
                    break
        if verdict is None:
            return False
        _UNICODE_FOLD_CACHE[directory] = verdict
        return verdict
    except OSError:
        return False


def savefig_target_key(fname, kwargs, canvas):
    try:
        names = savefig_effective_names(fname, kwargs, canvas)
        if len(names) != 1:
            return None
        path = os.path.realpath(os.path.abspath(_decoded(names[0])))
        directory, base = os.path.split(path)
        if _dir_folds_unicode(directory, base):
            directory = unicodedata.normalize("NFC", directory)
            base = unicodedata.normalize("NFC", base)
        if _dir_folds_case(directory):
            base = base.lower()
        return os.path.join(directory, base)
    except Exception:
        return None


# ------------------------------------------------------------- verification

def _find_format(fname, kwargs, canvas):
    fmt = kwargs.get("format")
    if fmt:
        return str(fmt)
    names = savefig_effective_names(fname, kwargs, canvas)
    if names:
        ext = os.path.splitext(_decoded(names[0]))[1]
        if ext:
            return ext[1:].lower()
    return None


def savefig_verify_render(real_savefig, fig, fname, args, kwargs):
    fmt = _find_format(fname, kwargs, getattr(fig, "canvas", None))
    if not fmt:
        return True
    stale = getattr(fig, "stale", None)
    had_dirty = "_zr_dirty_since_save" in fig.__dict__
    dirty = fig.__dict__.get("_zr_dirty_since_save")
    try:
        kw = dict(kwargs)
        kw["format"] = fmt
        real_savefig(fig, io.BytesIO(), *args, **kw)
        return True
    except Exception:
        return False
    finally:
        try:
            fig.stale = stale
        except Exception:
            pass
        if had_dirty:
            fig.__dict__["_zr_dirty_since_save"] = dirty


def _holds_artist(values, depth=0):
    martist = _mpl_module("matplotlib.artist")
    if martist is None:
        return False
    for value in values:
        if isinstance(value, martist.Artist):
            return True
        if depth < 2:
            if isinstance(value, dict):
                if _holds_artist(list(value.values()), depth + 1):
                    return True
            elif isinstance(value, (list, tuple, set, frozenset)):
                if _holds_artist(list(value), depth + 1):
                    return True
    return False


def savefig_verifier(real_savefig, fig, fname, args, kwargs):
    ref = weakref.ref(fig)
    args = tuple(args)
    kwargs = dict(kwargs)

    def verify():
        target = ref()
        return target is not None and savefig_verify_render(real_savefig, target, fname, args, kwargs)

    def deferred():
        target = ref()
        if target is None:
            return False
        if savefig_verify_render(real_savefig, target, fname, args, kwargs):
            return True
        if _holds_artist(list(args) + list(kwargs.values())):
            return False
        try:
            mfigure = _mpl_module("matplotlib.figure")
            blank = mfigure.Figure()
            if savefig_verify_render(real_savefig, blank, fname, args, dict(kwargs)):
                return None
        except Exception:
            pass
        return False

    verify.deferred = deferred
    return verify


# ------------------------------------------------------ change tracking

class _StaleRecorder:
    def __init__(self, wrapped):
        self.wrapped = wrapped

    def __call__(self, artist, value):
        if value:
            try:
                artist.__dict__["_zr_dirty_since_save"] = True
            except Exception:
                pass
        if self.wrapped is not None:
            return self.wrapped(artist, value)
        return None


def mark_saved(fig):
    try:
        d = fig.__dict__
        if "_zr_modified_after_save" in d:
            d["_zr_saved_once"] = True
            return
        if not isinstance(fig.stale_callback, _StaleRecorder):
            d["_zr_orig_stale_callback"] = fig.stale_callback
            fig.stale_callback = _StaleRecorder(fig.stale_callback)
        if d.get("_zr_draw_hook_cid") is None:
            ref = weakref.ref(fig)

            def on_draw(_event):
                target = ref()
                if target is not None:
                    target.__dict__["_zr_dirty_since_save"] = False

            d["_zr_draw_hook_cid"] = fig.canvas.mpl_connect("draw_event", on_draw)
        d["_zr_dirty_since_save"] = False
        d["_zr_saved_once"] = True
    except Exception:
        pass


def _remove_hooks(fig):
    try:
        cb = fig.stale_callback
        if isinstance(cb, _StaleRecorder):
            fig.stale_callback = fig.__dict__.get("_zr_orig_stale_callback", cb.wrapped)
    except Exception:
        pass
    try:
        cid = fig.__dict__.get("_zr_draw_hook_cid")
        if cid is not None:
            fig.canvas.mpl_disconnect(cid)
        fig.__dict__["_zr_draw_hook_cid"] = None
    except Exception:
        pass


def note_modified_after_save(capture, capture_source):
    out = []
    for stem, fig in list(capture.items()):
        if capture_source.get(stem) != SOURCE_SAVEFIG:
            continue
        try:
            if not fig.__dict__.get("_zr_saved_once"):
                continue
        except Exception:
            continue
        _remove_hooks(fig)
        try:
            if "_zr_modified_after_save" not in fig.__dict__:
                fig.__dict__["_zr_modified_after_save"] = bool(fig.__dict__.get("_zr_dirty_since_save"))
            if fig.__dict__["_zr_modified_after_save"]:
                out.append(stem)
        except Exception:
            continue
    return out


def install_colorbar_capture(mfigure):
    try:
        base = mfigure.FigureBase
        original = base.colorbar
        if getattr(original, "_quorvel_colorbar_capture", False):
            return
        import functools

        @functools.wraps(original)
        def colorbar(self, *args, **kwargs):
            result = original(self, *args, **kwargs)
            try:
                cax = kwargs["cax"] if "cax" in kwargs else (args[1] if len(args) > 1 else None)
                ax = kwargs["ax"] if "ax" in kwargs else (args[2] if len(args) > 2 else None)
                if cax is not None and ax is not None:
                    if hasattr(ax, "flatten") and hasattr(ax, "shape"):
                        parents = list(ax.flatten())
                    elif isinstance(ax, (list, tuple)):
                        parents = list(ax)
                    elif hasattr(ax, "__next__"):
                        parents = []
                    else:
                        parents = [ax]
                    maxes = _mpl_module("matplotlib.axes")
                    if parents and all(isinstance(p, maxes.Axes) for p in parents):
                        result._quorvel_colorbar_parents = tuple(parents)
            except Exception:
                pass
            return result

        colorbar._quorvel_colorbar_capture = True
        base.colorbar = colorbar
    except Exception:
        pass


# ------------------------------------------------------------- writers

class _FileEntry:
    __slots__ = ("ref", "verify", "verified", "prev")

    def __init__(self, fig, verify, prev):
        self.ref = weakref.ref(fig)
        self.verify = verify
        self.verified = verify is None
        self.prev = None if self.verified else prev
        if self.prev is not None:
            # Cut the fallback chain at the first verified entry and at 8.
            node, depth = self, 0
            while node.prev is not None:
                depth += 1
                if node.prev.verified or depth >= _MAX_PREV:
                    node.prev.prev = None
                    break
                node = node.prev


def _resolve(entry):
    while entry is not None:
        if entry.ref() is None:
            entry = entry.prev
            continue
        if entry.verified:
            return entry
        closure = entry.verify
        deferred = getattr(closure, "deferred", None)
        try:
            ok = deferred() if deferred is not None else closure()
        except Exception:
            ok = False
        if ok is None or ok:
            entry.verified = True
            entry.verify = None
            entry.prev = None
            return entry
        entry = entry.prev
    return None


def _holder_latest_elsewhere(entry, holder, target):
    files = entry["files"]
    for key in list(files):
        if key == target:
            continue
        fe = files[key]
        if fe.verified and fe.ref() is not holder:
            continue
        resolved = _resolve(fe)
        if resolved is None:
            del files[key]
            continue
        files[key] = resolved
        if resolved.ref() is holder:
            return True
    return False


def note_savefig_writer(writers, capture, capture_source, calls, extras, stem, fig, target, call, extra,
                        locked, verify):
    if not stem:
        return False
    entry = writers.setdefault(stem, {"files": {}, "by": {}, "kept": {}, "order": []})
    files = entry["files"]
    if verify is None and target is not None and target not in files:
        for known in list(files):
            try:
                if os.path.samefile(known, target):
                    target = known
                    break
            except OSError:
                continue
    held = capture.get(stem)
    foreign = target is not None and call is not None and held is not None and held is not fig
    if foreign and verify is not None:
        try:
            if not verify():
                return False
        except Exception:
            return False
    takeover = (foreign and not locked and capture_source.get(stem) == SOURCE_SAVEFIG
                and not _holder_latest_elsewhere(entry, held, target))
    rec = entry["by"].get(id(fig))
    if rec is None or rec["ref"]() is not fig:
        rec = {"ref": weakref.ref(fig), "calls": [], "extras": []}
        entry["by"][id(fig)] = rec
        if id(fig) in entry["order"]:
            entry["order"].remove(id(fig))
        entry["order"].append(id(fig))
    holder = {"k": rec["calls"]}
    if call is None:
        rec["calls"] = None
        rec["extras"] = []
    elif rec["calls"] is not None:
        if _append_call(holder, "k", call):
            rec["extras"].append(list(extra or []))
        rec["calls"] = holder["k"]
    if target is not None and call is not None:
        files[target] = _FileEntry(fig, None if foreign else verify, files.get(target))
    if takeover:
        capture[stem] = fig
    if capture.get(stem) is fig:
        calls[stem] = list(rec["calls"]) if rec["calls"] is not None else None
        if rec["calls"] is None:
            extras.pop(stem, None)
        else:
            extras[stem] = [list(e) for e in rec["extras"]]
    _trim_writers(entry, capture.get(stem))
    _refresh_kept(entry, capture.get(stem))
    return takeover


def _latest_writer_ids(entry):
    ids = set()
    for fe in entry["files"].values():
        fig = fe.ref()
        if fig is not None:
            ids.add(id(fig))
    return ids


def _drop_record(entry, fid):
    entry["by"].pop(fid, None)
    if fid in entry["order"]:
        entry["order"].remove(fid)
    for key in list(entry["files"]):
        fig = entry["files"][key].ref()
        if fig is None or id(fig) == fid:
            del entry["files"][key]


def _trim_writers(entry, holder):
    if len(entry["by"]) <= MAX_SAVEFIG_WRITERS:
        return
    latest = _latest_writer_ids(entry)
    for fid in list(entry["order"]):
        if len(entry["by"]) <= MAX_SAVEFIG_WRITERS:
            return
        rec = entry["by"].get(fid)
        fig = rec["ref"]() if rec else None
        if fig is holder and fig is not None:
            continue
        if fig is None or fid not in latest:
            _drop_record(entry, fid)
    for fid in list(entry["order"]):
        if len(entry["by"]) <= MAX_SAVEFIG_WRITERS:
            return
        rec = entry["by"].get(fid)
        if rec and rec["ref"]() is not holder:
            _drop_record(entry, fid)


def _refresh_kept(entry, holder):
    kept = {}
    for fe in entry["files"].values():
        fig = fe.ref()
        if fig is None or fig is holder:
            continue
        rec = entry["by"].get(id(fig))
        if rec is not None and rec["ref"]() is fig:
            kept[id(fig)] = fig
    entry["kept"] = kept


def adopt_displaced_writers(writers, capture, capture_source, calls, extras, file_stems):
    new = []
    for stem, entry in list(writers.items()):
        for fid, fig in list(entry["kept"].items()):
            if id(fig) in claimed_ids(capture):
                continue
            rec = entry["by"].get(fid)
            if rec is None or rec["ref"]() is not fig:
                continue
            name = fallback_stems(set(capture), stem, 1)[0]
            capture[name] = fig
            capture_source[name] = SOURCE_SAVEFIG
            if file_stems is not None:
                file_stems[name] = stem
            if rec["calls"] is None:
                calls[name] = None
                extras.pop(name, None)
            else:
                calls[name] = list(rec["calls"])
                extras[name] = [list(e) for e in rec["extras"]]
            new.append(name)
    return new


# ---------------------------------------------------------------- aliases

def aliased_stem(raw, script, taken):
    name = str(script).replace("\\", "/").rsplit("/", 1)[-1]
    name = os.path.splitext(name)[0] or "script"
    base = "%s%s%s" % (raw, ALIAS_SEPARATOR, name)
    if base not in taken:
        return base
    n = 2
    while "%s-%d" % (base, n) in taken:
        n += 1
    return "%s-%d" % (base, n)


def parse_stem_aliases(raw):
    if not raw:
        return {}
    data = json.loads(raw)
    if not isinstance(data, list) or not all(
            isinstance(p, list) and len(p) == 2 and all(isinstance(s, str) and s for s in p) for p in data):
        raise ValueError("--stem-aliases 形状不对: %r" % (raw,))
    originals = [p[0] for p in data]
    targets = [p[1] for p in data]
    if len(set(originals)) != len(originals) or len(set(targets)) != len(targets):
        raise ValueError("--stem-aliases 必须一对一: %r" % (raw,))
    return {a: b for a, b in data}


def apply_stem_aliases(aliases, capture, capture_source, calls, extras, file_stems, renames):
    if not aliases or not any(stem in aliases for stem in capture):
        return []
    new_table = {}
    given = []
    for stem, fig in list(capture.items()):
        target = aliases.get(stem)
        if target is None:
            if stem not in new_table:
                new_table[stem] = fig
            continue
        held = new_table.get(target, capture.get(target))
        if held is fig:
            name = target
            new_table[target] = fig
        elif target not in new_table and target not in capture:
            name = target
            new_table[target] = fig
        else:
            name = fallback_stems(set(new_table) | set(capture), target, 1)[0]
            new_table[name] = fig
        if name != target or held is not fig:
            if stem in capture_source:
                capture_source[name] = capture_source[stem]
            if stem in calls:
                calls[name] = calls[stem]
            if stem in extras:
                extras[name] = extras[stem]
            if file_stems is not None:
                file_stems[name] = file_stems.get(stem, stem)
            given.append(name)
        if renames is not None:
            renames[stem] = name
        for table in (capture_source, calls, extras, file_stems):
            if table is not None:
                table.pop(stem, None)
    capture.clear()
    capture.update(new_table)
    return given


def frame_call(calls, original_artifact):
    if not calls:
        return None
    if original_artifact:
        fmt = _norm_format(os.path.splitext(original_artifact)[1][1:])
        for call in calls:
            if _norm_format(call.get("format")) == fmt:
                return call
    return calls[0]


def savefig_calls_of(calls, stem, capture_source):
    if capture_source == SOURCE_PYPLOT and stem not in calls:
        return []
    value = calls.get(stem)
    if value is None:
        return None
    return [dict(c) for c in value]


# --------------------------------------------------------- pyplot fallback

def fallback_stems(taken, script_stem, count):
    base = script_stem or "figure"
    out = []
    n = 1
    while len(out) < count:
        name = base if n == 1 else "%s-%d" % (base, n)
        n += 1
        if name in taken:
            continue
        out.append(name)
    return out


def claimed_ids(capture):
    return {id(fig) for fig in (capture or {}).values()}


class DropBook:
    def __init__(self):
        self._members = weakref.WeakSet()
        self._ids = set()
        self.count = 0

    def add(self, fig):
        if fig in self._members:
            return
        self._members.add(fig)
        self.count += 1

    def discard(self, fig):
        if fig in self._members:
            self._members.discard(fig)
            self.count -= 1

    def unaccounted(self, accounted_ids):
        alive = sum(1 for fig in list(self._members) if id(fig) in accounted_ids)
        return max(0, self.count - alive)


class ShownFigures:
    def __init__(self, limit=MAX_PYPLOT_FALLBACK, book=None):
        self.limit = max(0, limit)
        self.kept = []
        self.book = book if book is not None else DropBook()
        self._seen = weakref.WeakSet()

    def note(self, plt, capture=None):
        claimed = claimed_ids(capture)
        self.kept = [f for f in self.kept if id(f) not in claimed]
        try:
            managers = plt._pylab_helpers.Gcf.get_all_fig_managers()
        except Exception:
            managers = []
        for manager in managers:
            try:
                fig = manager.canvas.figure
            except Exception:
                continue
            if fig in self._seen:
                continue
            self._seen.add(fig)
            if id(fig) in claimed:
                continue
            if len(self.kept) < self.limit:
                self.kept.append(fig)
            else:
                self.book.add(fig)


class BufferSaves:
    def __init__(self, limit=MAX_PYPLOT_FALLBACK, book=None):
        self.limit = max(0, limit)
        self.book = book if book is not None else DropBook()
        self._seq = weakref.WeakKeyDictionary()
        self._pinned = {}
        self._records = weakref.WeakKeyDictionary()
        self._counter = 0
        self._noted = 0
        self._claimed = weakref.WeakSet()

    def note(self, fig, call, extra):
        if fig in self._claimed:
            return
        refs = []
        if call is not None and extra:
            try:
                refs = tuple(weakref.ref(a) for a in extra)
            except Exception:
                call = None
        rec = self._records.get(fig)
        if rec is None:
            rec = [weakref.ref(fig), [], []]
            self._records[fig] = rec
        holder = {"k": rec[1]}
        if call is None:
            rec[1] = None
            rec[2] = []
        elif rec[1] is not None:
            if _append_call(holder, "k", call):
                rec[2].append(refs)
            rec[1] = holder["k"]
        if fig in self._seq:
            return
        self._counter += 1
        self._seq[fig] = self._counter
        self._noted += 1
        if len(self._pinned) < self.limit:
            self._pinned[self._counter] = fig
        else:
            self.book.add(fig)

    def claim(self, fig):
        self._claimed.add(fig)
        self._records.pop(fig, None)
        self.book.discard(fig)
        seq = self._seq.pop(fig, None)
        if seq is None:
            return
        self._noted -= 1
        if self._pinned.get(seq) is fig:
            del self._pinned[seq]
            pinned_ids = {id(f) for f in self._pinned.values()}
            for other, s in sorted(self._seq.items(), key=lambda kv: kv[1]):
                if id(other) not in pinned_ids:
                    self._pinned[s] = other
                    break

    def __bool__(self):
        return self._noted > 0

    def figures(self):
        saved = sys.stdout
        sys.stdout = sys.stderr
        try:
            gc.collect()
        finally:
            sys.stdout = saved
        return [fig for fig, _ in sorted(self._seq.items(), key=lambda kv: kv[1])]

    @property
    def lost(self):
        return self.book.unaccounted({id(f) for f in list(self._seq.keys())})

    def calls_of(self, fig):
        rec = self._records.get(fig)
        if rec is None:
            return None
        if rec[1] is None:
            return None, []
        extras = []
        for refs in rec[2]:
            alive = [r() for r in refs if r() is not None]
            extras.append(alive if refs else None)
        return list(rec[1]), extras


def collect_pyplot_figures(capture, script_stem, plt, limit=MAX_PYPLOT_FALLBACK, shown=None, buffers=None,
                           savefig_calls=None, savefig_extras=None):
    claimed = claimed_ids(capture)
    pending = []
    seen = set(claimed)

    def take(fig):
        if fig is not None and id(fig) not in seen:
            seen.add(id(fig))
            pending.append(fig)

    if shown is not None:
        for fig in shown.kept:
            take(fig)
    if plt is not None:
        try:
            # By number in creation order, without making any figure active.
            figs = plt._pylab_helpers.Gcf.figs
            for num in plt.get_fignums():
                take(figs[num].canvas.figure)
        except Exception:
            pass
    if buffers is not None:
        for fig in buffers.figures():
            take(fig)
    dropped = max(0, len(pending) - limit)
    accounted = claimed | {id(f) for f in pending}
    books = []
    for ledger in (shown, buffers):
        if ledger is not None and all(ledger.book is not b for b in books):
            books.append(ledger.book)
    for book in books:
        dropped += book.unaccounted(accounted)
    chosen = pending[:limit]
    names = fallback_stems(set(capture), script_stem, len(chosen))
    for name, fig in zip(names, chosen):
        capture[name] = fig
        if buffers is not None and savefig_calls is not None:
            found = buffers.calls_of(fig)
            if found is not None:
                lst, extras = found
                savefig_calls[name] = lst
                if lst is not None and savefig_extras is not None:
                    savefig_extras[name] = extras
    return names, dropped


# ------------------------------------------------------- multi-page PDF

def is_pdf_pages(obj):
    for name in ("matplotlib.backends.backend_pdf", "matplotlib.backends.backend_pgf"):
        mod = sys.modules.get(name)
        cls = getattr(mod, "PdfPages", None) if mod else None
        if cls is not None and isinstance(obj, cls):
            return True
    return False


def pdf_pages_filename(pdf):
    """The file name of a PdfPages object.  Newer matplotlib keeps it in
    ``_filename``; older releases (3.6) open the file at once and keep only
    the PdfFile, whose ``fh`` / ``passed_in_file_object`` tell the name."""
    if not is_pdf_pages(pdf):
        return None
    name = getattr(pdf, "_filename", None)
    if name is None:
        try:
            inner = pdf._file
            if getattr(inner, "passed_in_file_object", False):
                return None
            name = getattr(inner.fh, "name", None)
        except Exception:
            name = None
    if name is None or not isinstance(name, (str, bytes, os.PathLike)):
        return None
    try:
        return _decoded(name)
    except Exception:
        return None


class PdfPagesLedger:
    def __init__(self, limit=MAX_PDF_PAGES_LEDGER):
        self.limit = limit
        self.groups = []
        self._held = set()
        self.omitted = 0
        self.unlisted = 0

    def _group(self, pdf):
        for g in self.groups:
            if g["pdf"] is pdf:
                return g
        return None

    def note(self, pdf, fig):
        g = self._group(pdf)
        if g is None:
            if len(self.groups) >= MAX_PDF_PAGES_FILES:
                self.omitted += 1
                self.unlisted += 1
                return None
            g = {"pdf": pdf, "name": pdf_pages_filename(pdf), "pages": 0, "figures": [], "page_ids": [],
                 "page_stems": [], "adopted": 0, "stems": [], "omitted": 0}
            self.groups.append(g)
        g["pages"] += 1
        if id(fig) in self._held:
            g["page_ids"].append(id(fig))
        elif len(self._held) >= self.limit:
            self.omitted += 1
            g["omitted"] += 1
            g["page_ids"].append(None)
        else:
            self._held.add(id(fig))
            g["figures"].append(fig)
            g["page_ids"].append(id(fig))
        return g["pages"]

    def summary(self, observations=None):
        out = []
        for g in self.groups:
            facts = observations.pdf_file_facts(g["pdf"]) if observations is not None else None
            item = {"name": os.path.basename(g["name"]) if g["name"] else None, "pages": g["pages"],
                    "captured": len(g["stems"]), "stems": list(g["stems"]),
                    "path": facts["path"] if facts else None,
                    "scope": facts["scope"] if facts else "unresolved",
                    "page_stems": list(g["page_stems"])}
            item["complete"] = g["omitted"] == 0 and (
                g["name"] is None or (facts is not None and facts["complete"] and facts["recorded"] == g["pages"]))
            if g["omitted"]:
                item["omitted"] = g["omitted"]
            out.append(item)
        if self.unlisted:
            out.append({"name": None, "pages": self.unlisted, "captured": 0, "stems": [], "path": None,
                        "scope": "unresolved", "page_stems": [], "complete": False, "omitted": self.unlisted})
        return out


def adopt_pdf_pages(capture, capture_source, ledger, script_stem):
    if ledger is None:
        return []
    new = []
    taken_now = set()
    for g in ledger.groups:
        claimed = claimed_ids(capture)
        fresh = [f for f in g["figures"][g["adopted"]:] if id(f) not in claimed and id(f) not in taken_now]
        g["adopted"] = len(g["figures"])
        if fresh:
            base = os.path.splitext(os.path.basename(g["name"]))[0] if g["name"] else script_stem
            names = fallback_stems(set(capture), base, len(fresh))
            for name, fig in zip(names, fresh):
                capture[name] = fig
                capture_source[name] = SOURCE_PYPLOT
                taken_now.add(id(fig))
                g["stems"].append(name)
                new.append(name)
        by_id = {}
        for stem, fig in capture.items():
            by_id.setdefault(id(fig), stem)
        g["page_stems"] = [by_id.get(fid) if fid is not None else None for fid in g["page_ids"]]
    return new


# ----------------------------------------------------- save observations

def _within(real, root):
    real_n = os.path.normcase(real)
    root_n = os.path.normcase(root)
    stripped = root_n.rstrip("/\\")
    if stripped:
        root_n = stripped
    return real_n == root_n or real_n.startswith(root_n + os.sep)


def _ref_or_strong(obj):
    """A weak reference, or a strong stand-in for objects without weak
    reference support (PdfPages declares __slots__); the ledger lives for one
    run only."""
    try:
        return weakref.ref(obj)
    except TypeError:
        return lambda: obj


class SavefigObservations:
    """Per-run record of every path save and PDF page, before any stem
    deduplication.  Never disturbs a save: failures only mark it incomplete."""

    def __init__(self, *, project_root=None, execution_root=None, metadata=None):
        self.roots = []
        for scope, root in (("project", project_root), ("execution", execution_root)):
            if root:
                self.roots.append((scope, os.path.realpath(root)))
        self.metadata = metadata
        self.records = []
        self._figs = []
        self.observed = 0
        self.occurrence = 0
        self._pdfs = []
        self.complete_flag = True

    def _ordinal(self, fig):
        for i, ref in enumerate(self._figs):
            if ref() is fig:
                return i + 1
        self._figs.append(weakref.ref(fig))
        return len(self._figs)

    def _meta(self, fig):
        size = dpi = None
        try:
            w, h = fig.get_size_inches()
            size = [float(w), float(h)]
            dpi = float(fig.dpi)
        except Exception:
            self.complete_flag = False
        return size, dpi

    def _destination(self, fname, options, explicit):
        if not isinstance(fname, (str, bytes, os.PathLike)):
            if not explicit:
                options["format"] = None
            return {"scope": "unresolved", "path": None}
        name = os.fspath(fname)
        if isinstance(name, bytes):
            if not explicit:
                options["format"] = None
            name = os.fsdecode(name)
        elif not explicit and not os.path.splitext(name)[1]:
            options["format"] = None
            return {"scope": "unresolved", "path": None}
        real = os.path.realpath(name)
        for scope, root in self.roots:
            if _within(real, root):
                rel = os.path.relpath(real, root).replace(os.sep, "/")
                return {"scope": scope, "path": rel}
        return {"scope": "unresolved", "path": None}

    def record(self, fig, fname, stem, call, *, explicit_format=False, backend=None):
        try:
            if is_pdf_pages(fname):
                return self._record_pdf_page(fig, fname, call)
            if not savefig_targets_path(fname):
                return None
            self.observed += 1
            if self.observed > MAX_SAVEFIG_OBSERVATIONS:
                self.complete_flag = False
                return None
            self.occurrence += 1
            occurrence = self.occurrence
            if call is None:
                self.complete_flag = False
                options = {}
            else:
                options = dict(call)
            size, dpi = self._meta(fig)
            resolved = dpi if options.get("dpi") == "figure" else options.get("dpi")
            dest = self._destination(fname, options, explicit_format)
            if stem and (os.path.isabs(stem) or (len(stem) > 2 and stem[1] == ":" and stem[2] in "/\\")):
                stem = None
            rec = {"occurrence": occurrence, "figure_ordinal": self._ordinal(fig),
                   "stem": None if dest["scope"] == "unresolved" else stem,
                   "destination": dest, "options": options, "figure_size_inches": size,
                   "figure_dpi": dpi, "resolved_dpi": resolved,
                   "backend": "default" if backend is None else "custom", "result": "pending"}
            text = json.dumps(rec, allow_nan=False, ensure_ascii=False)
            if len(text.encode("utf-8")) + 4 > MAX_SAVEFIG_OBSERVATION_BYTES:
                self.complete_flag = False
                return None
            self.records.append(json.loads(text))
            return len(self.records) - 1
        except Exception:
            self.complete_flag = False
            return None

    def _record_pdf_page(self, fig, pdf, call):
        name = pdf_pages_filename(pdf)
        if name is None:
            return None
        entry = None
        for e in self._pdfs:
            if e["ref"]() is pdf:
                entry = e
        if entry is None:
            if len(self._pdfs) >= MAX_PDF_PAGES_FILES:
                return None
            entry = {"ref": _ref_or_strong(pdf), "dest": None, "recorded": 0, "complete": True}
            self._pdfs.append(entry)
        if entry["recorded"] >= MAX_PDF_PAGES_LEDGER:
            entry["complete"] = False
            return None
        options = dict(call or {})
        options["format"] = "pdf"
        size, dpi = self._meta(fig)
        if entry["dest"] is None:
            entry["dest"] = self._destination(name, dict(options), True)
        self.occurrence += 1
        rec = {"occurrence": self.occurrence, "figure_ordinal": self._ordinal(fig), "stem": None,
               "pdf_page": entry["recorded"] + 1, "destination": dict(entry["dest"]), "options": options,
               "figure_size_inches": size, "figure_dpi": dpi,
               "resolved_dpi": dpi if options.get("dpi") == "figure" else options.get("dpi"),
               "backend": "default", "result": "pending"}
        try:
            text = json.dumps(rec, allow_nan=False, ensure_ascii=False)
        except ValueError:
            entry["complete"] = False
            return None
        if len(text.encode("utf-8")) + 4 > MAX_SAVEFIG_OBSERVATION_BYTES:
            entry["complete"] = False
            return None
        self.records.append(json.loads(text))
        entry["recorded"] += 1
        return len(self.records) - 1

    def complete(self, index, result):
        if index is not None and 0 <= index < len(self.records):
            self.records[index]["result"] = result

    def observation(self, index):
        if index is None or not 0 <= index < len(self.records):
            return None
        return json.loads(json.dumps(self.records[index]))

    def report(self):
        return {"version": 1, "complete": self.complete_flag, "observed_count": self.observed,
                "records": json.loads(json.dumps(self.records))}

    def pdf_file_facts(self, pdf):
        for e in self._pdfs:
            if e["ref"]() is pdf and e["dest"] is not None:
                return {"scope": e["dest"]["scope"], "path": e["dest"]["path"], "recorded": e["recorded"],
                        "complete": e["complete"]}
        return None


# --------------------------------------------------- save-moment snapshots

_ALLOWED_PAIRS = {
    ("copyreg", "_reconstructor"),
    ("builtins", "set"), ("builtins", "range"), ("builtins", "slice"), ("builtins", "object"),
    ("builtins", "complex"), ("builtins", "getattr"), ("builtins", "bytearray"), ("builtins", "frozenset"),
    ("functools", "partial"), ("itertools", "count"), ("itertools", "cycle"),
    ("collections", "deque"), ("collections", "OrderedDict"), ("collections", "defaultdict"),
}
_LIB_TOPS = ("matplotlib", "mpl_toolkits", "numpy")


def save_moment_enabled():
    return os.environ.get("QUORVEL_SAVE_MOMENT_SNAPSHOT", "1").strip() != "0"


def save_moment_module_allowed(module, name):
    if type(module) is not str or type(name) is not str:
        return False
    if (module, name) in _ALLOWED_PAIRS:
        return True
    return module.split(".", 1)[0] in _LIB_TOPS


def save_moment_global_allowed(module, name, resolve):
    if not save_moment_module_allowed(module, name):
        return False
    if (module, name) in _ALLOWED_PAIRS:
        return True
    if "." in name:
        head = resolve(module, name.split(".", 1)[0])
        if not isinstance(head, type):
            return False
    obj = resolve(module, name)
    import types
    if isinstance(obj, (type, types.FunctionType, types.BuiltinFunctionType)):
        owner = getattr(obj, "__module__", None) or ""
    else:
        owner = type(obj).__module__
    return str(owner).split(".", 1)[0] in _LIB_TOPS


_NATIVE_TYPES = (int, str, bytes, float, bool, type(None), list, tuple, dict, set, frozenset, bytearray)
_HOOKS = ("__reduce_ex__", "__reduce__", "__getstate__", "__setstate__")
_TRUSTED_HOOK_MODULES = ("enum", "copyreg", "functools", "collections")


def _type_allowed(tp):
    return save_moment_module_allowed(getattr(tp, "__module__", None), getattr(tp, "__qualname__", None))


def _hooks_trusted(tp):
    import types
    for hook in _HOOKS:
        for klass in type.__dict__["__mro__"].__get__(tp):
            d = type.__dict__["__dict__"].__get__(klass)
            if hook in d:
                fn = d[hook]
                if isinstance(fn, (staticmethod, classmethod)):
                    fn = fn.__func__
                if isinstance(fn, types.FunctionType):
                    mod = fn.__module__ or ""
                    if mod not in _TRUSTED_HOOK_MODULES and not save_moment_module_allowed(mod, fn.__qualname__):
                        return False
                elif not isinstance(fn, (types.WrapperDescriptorType, types.MethodDescriptorType,
                                         types.BuiltinFunctionType, types.ClassMethodDescriptorType)):
                    return False
                break
    return True


class _SnapshotPickler(pickle.Pickler):
    def __init__(self, buf):
        super().__init__(buf, protocol=pickle.HIGHEST_PROTOCOL)
        self._verdicts = {}

    def reducer_override(self, obj):
        import types
        tp = type(obj)
        if tp in _NATIVE_TYPES:
            return NotImplemented
        if isinstance(obj, type):
            ok = _type_allowed(obj)
        elif isinstance(obj, types.BuiltinFunctionType):
            bound = obj.__self__
            ok = (bound is None or isinstance(bound, types.ModuleType)) and \
                save_moment_module_allowed(obj.__module__, obj.__qualname__) or \
                not (bound is None or isinstance(bound, types.ModuleType))
        elif isinstance(obj, types.FunctionType):
            ok = save_moment_module_allowed(obj.__module__, obj.__qualname__)
        elif isinstance(obj, types.MethodType):
            ok = True
        else:
            ok = self._verdicts.get(tp)
            if ok is None:
                ok = _type_allowed(tp) and _hooks_trusted(tp)
                self._verdicts[tp] = ok
            if ok:
                own = getattr(obj, "__dict__", None)
                if type(own) is dict and any(type(k) is str and k in _HOOKS[:3] for k in own):
                    ok = False
        if not ok:
            raise pickle.PicklingError("not snapshot-safe: %s.%s" % (tp.__module__, tp.__qualname__))
        return NotImplemented


class _RestrictedUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        resolve = super().find_class
        if not save_moment_global_allowed(module, name, lambda m, n: resolve(m, n)):
            raise pickle.UnpicklingError("not allowed: %s.%s" % (module, name))
        return resolve(module, name)


def structure_signature(fig):
    w, h = fig.get_size_inches()
    axes, _c, _p = axestraversal.ordered_axes(fig)
    per_axes = tuple((type(ax).__name__, len(ax.lines), len(ax.collections), len(ax.patches), len(ax.texts),
                      len(ax.images), len(ax.containers)) for ax in axes)
    return (round(float(w), 6), round(float(h), 6), len(fig.texts), len(fig.artists), per_axes)


class SaveMomentLedger:
    """Serialised copies of figures taken at their latest save, so the edit
    session can get the figure as the saved file shows it.  Never raises and
    never changes the live figure."""

    def __init__(self):
        self.rows = {}
        self.total = 0

    def take(self, fig, occurrence, extra=None):
        try:
            for key, row in list(self.rows.items()):
                if row["ref"]() is None:
                    self.total -= len(row["bytes"] or b"")
                    del self.rows[key]
            old = self.rows.pop(id(fig), None)
            if old is not None:
                self.total -= len(old["bytes"] or b"")
            row = {"ref": weakref.ref(fig), "bytes": None, "occurrence": occurrence, "signature": None,
                   "reason": None}
            self.rows[id(fig)] = row
            if extra:
                row["reason"] = "bbox_extra_artists"
                return
            if not _type_allowed(type(fig)):
                row["reason"] = "unpicklable"
                return
            clean = not fig.__dict__.get("_zr_dirty_since_save")
            canvas = fig.canvas
            if not _type_allowed(type(canvas)):
                row["reason"] = "unpicklable"
                return
            manager = getattr(canvas, "manager", None)
            buf = io.BytesIO()
            try:
                canvas.manager = None
                _SnapshotPickler(buf).dump(fig)
            finally:
                canvas.manager = manager
            data = buf.getvalue()
            signature = structure_signature(fig)
            if clean and fig.__dict__.get("_zr_dirty_since_save"):
                row["reason"] = "unpicklable"
                return
            if len(data) > SAVE_MOMENT_MAX_BYTES:
                row["reason"] = "too_large"
                return
            if self.total + len(data) > SAVE_MOMENT_TOTAL_BYTES:
                row["reason"] = "budget_exceeded"
                return
            row["bytes"] = data
            row["signature"] = signature
            self.total += len(data)
        except Exception:
            row = self.rows.get(id(fig))
            if row is not None:
                row["bytes"] = None
                row["signature"] = None
                row["reason"] = "unpicklable"

    def restore(self, fig, occurrence=None):
        row = self.rows.get(id(fig))
        if row is None or row["ref"]() is not fig:
            return None, "unpicklable"
        if row["reason"]:
            return None, row["reason"]
        if occurrence is not None and occurrence != row["occurrence"]:
            return None, "not_selected_save"
        try:
            copy = _RestrictedUnpickler(io.BytesIO(row["bytes"])).load()
            if structure_signature(copy) != row["signature"]:
                return None, "structure_mismatch"
        except Exception:
            return None, "restore_failed"
        for attr in ("_zr_saved_once", "_zr_dirty_since_save", "_zr_orig_stale_callback", "_zr_draw_hook_cid"):
            copy.__dict__.pop(attr, None)
        return copy, None

    def release(self):
        self.rows.clear()
        self.total = 0


# ------------------------------------------------ descriptors and artifacts

def normalize_relative_script(script):
    if not isinstance(script, str) or not script.strip():
        raise ValueError("script 必须是非空字符串")
    norm = script.replace("\\", "/")
    if norm.startswith("/") or (len(norm) > 1 and norm[1] == ":"):
        raise ValueError("script 必须是项目相对路径，不能是绝对路径: %r" % (script,))
    return norm


def runtime_asset_id(script, stem, run_config=""):
    norm = normalize_relative_script(script)
    if not isinstance(stem, str) or not stem:
        raise ValueError("stem 必须是非空字符串")
    if not isinstance(run_config, str):
        raise ValueError("run_config 必须是字符串")
    out = "runtime:" + norm + "#" + stem
    if run_config:
        out += RUN_CONFIG_SEP + run_config
    return out


def _canonical_dumps(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def source_fingerprint(script_bytes, script, entry, profile, target_kind="script", argv=(),
                       passthrough_savefig=False, matplotlib_version=""):
    if profile not in _PROFILES:
        raise ValueError("profile 非法: %r（可选 %r）" % (profile, _PROFILES))
    text = bytes(script_bytes).replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    obj = {"descriptor_version": DESCRIPTOR_VERSION, "script": normalize_relative_script(script),
           "script_sha256": hashlib.sha256(text).hexdigest(), "entry": entry, "profile": profile,
           "target_kind": target_kind, "argv": list(argv), "passthrough_savefig": bool(passthrough_savefig),
           "matplotlib_version": matplotlib_version}
    return "sha256:" + hashlib.sha256(_canonical_dumps(obj).encode("utf-8")).hexdigest()


def size_mm_of(fig):
    w, h = fig.get_size_inches()
    w, h = float(w), float(h)
    frame = fig.__dict__.get(FRAME_ATTR)
    if frame and not fig.__dict__.get("_zr_frame_suppressed"):
        left, bottom, right, top = frame
        w = w + right - left
        h = h + top - bottom
    return round(w * 25.4, 2), round(h * 25.4, 2)


def build_descriptor(*, script, entry, stem, capture_source, execution_profile, size_mm, source_fingerprint,
                     original_artifact=None, savefig_calls=None, run_config="", artifacts=()):
    script = normalize_relative_script(script)
    if not isinstance(entry, str) or not entry:
        raise ValueError("entry 必须是非空字符串: %r" % (entry,))
    if not isinstance(stem, str) or not stem:
        raise ValueError("stem 必须是非空字符串: %r" % (stem,))
    if not isinstance(source_fingerprint, str) or not source_fingerprint:
        raise ValueError("source_fingerprint 必须是非空字符串")
    try:
        w, h = size_mm
    except Exception:
        raise ValueError("size_mm 必须是 (宽, 高) 两元组: %r" % (size_mm,)) from None
    if capture_source not in _SOURCES:
        raise ValueError("capture_source 非法: %r（可选 %r）" % (capture_source, _SOURCES))
    if execution_profile not in _PROFILES:
        raise ValueError("execution_profile 非法: %r（可选 %r）" % (execution_profile, _PROFILES))
    if capture_source == SOURCE_PYPLOT and original_artifact:
        raise ValueError("pyplot 捕获的 Figure 没有原始产物，original_artifact 必须是 None: %r" % (original_artifact,))
    original = original_artifact.replace("\\", "/") if original_artifact else None
    if not isinstance(artifacts, (list, tuple)) or not all(isinstance(a, str) and a for a in artifacts):
        raise ValueError("artifacts 必须是非空字符串列表: %r" % (artifacts,))
    arts = []
    for a in artifacts:
        a = a.replace("\\", "/")
        if a not in arts:
            arts.append(a)
    if capture_source == SOURCE_PYPLOT and arts:
        raise ValueError("pyplot 捕获的 Figure 没有产物文件，artifacts 必须为空: %r" % (artifacts,))
    if savefig_calls is not None:
        if not isinstance(savefig_calls, list) or not all(isinstance(c, dict) for c in savefig_calls):
            raise ValueError("savefig_calls 必须是对象列表或 None: %r" % (savefig_calls,))
        savefig_calls = [dict(c) for c in savefig_calls]
    out = {
        "asset_id": runtime_asset_id(script, stem, run_config),
        "script": script, "entry": entry, "stem": stem, "capture_source": capture_source,
        "execution_profile": execution_profile, "original_artifact": original,
        "size_mm": [float(w), float(h)], "source_fingerprint": source_fingerprint,
        "can_writeback_artifact": capture_source == SOURCE_SAVEFIG and bool(original),
        "can_writeback_source": False, "savefig_calls": savefig_calls,
    }
    if run_config:
        out["run_config"] = run_config
    if arts:
        out["artifacts"] = arts
    return out


def project_relative_stem(stem):
    if not isinstance(stem, str) or not stem or "\x00" in stem:
        return False
    if stem[0] in "/\\" or (len(stem) > 1 and stem[1] == ":"):
        return False
    return ".." not in stem.replace("\\", "/").split("/")


def saved_formats(calls):
    if not calls:
        return None
    out = [c["format"] for c in calls if isinstance(c, dict) and c.get("format")]
    return out or None


def find_artifacts(project_root, stem, isfile=None, formats=None):
    if not project_relative_stem(stem):
        return []
    allowed = None if formats is None else {_norm_format(f) for f in formats if f}
    norm = stem.replace("\\", "/")
    directory, _, base = norm.rpartition("/")
    out = []
    if isfile is not None:
        for ext in ARTIFACT_EXTS:
            if allowed is not None and _norm_format(ext[1:]) not in allowed:
                continue
            rel = norm + ext
            if isfile(os.path.join(project_root, rel)):
                out.append(rel)
                if formats is None:
                    break
        return out
    folder = os.path.join(project_root, directory) if directory else project_root
    try:
        names = sorted(_LISTDIR(folder))
    except OSError:
        return []
    groups = {}
    for name in names:
        root, ext = os.path.splitext(name)
        if root != base or len(ext) < 2:
            continue
        try:
            if not os.path.isfile(os.path.join(folder, name)):
                continue
        except OSError:
            continue
        groups.setdefault(ext.lower(), []).append((directory + "/" + name) if directory else name)
    for ext in ARTIFACT_EXTS:
        if allowed is not None and _norm_format(ext[1:]) not in allowed:
            continue
        for rel in groups.get(ext, []):
            out.append(rel)
            if formats is None:
                return out
    return out


def find_original_artifact(project_root, stem, isfile=None, formats=None):
    found = find_artifacts(project_root, stem, isfile=isfile, formats=formats)
    return found[0] if found else None
