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
import operator
import os
import pickle
import sys
import time
import types
import unicodedata
import weakref
from itertools import repeat as _repeat
from operator import is_ as _is

try:
    import axestraversal
    import patchspec
except ImportError:  # loaded as members of a package
    from . import axestraversal, patchspec  # type: ignore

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


def renamed_artifact_save(save, renames):
    """The caller's record of the save selected as a figure's original
    (row, stem, figure, extras) under the stem's registered name when the
    aliases renamed it; otherwise the record as it was."""
    if save is None or not renames:
        return save
    row, stem, fig, extras = save
    if stem in renames:
        return (row, renames[stem], fig, extras)
    return save


def defines_frame(capture_source, calls):
    """Whether the figure's saves define its frame: always for a savefig or
    an unknown source; for a pyplot figure only when it was saved into a
    buffer, whose output is what the script handed on."""
    if capture_source != SOURCE_PYPLOT:
        return True
    return bool(calls)


def frame_extra_artists(calls, extras, call):
    """The extra artists recorded with `call`: the call is found in `calls`
    by identity, its objects in `extras` by the same index."""
    if not calls or call is None or not extras:
        return None
    for i, c in enumerate(calls):
        if c is call:
            return extras[i] if i < len(extras) else None
    return None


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

def _finite_number(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return None
    f = float(v)
    return f if f == f and f not in (float("inf"), float("-inf")) else None


def _within(real, root):
    real_n = os.path.normcase(real)
    root_n = os.path.normcase(root)
    stripped = root_n.rstrip("/\\")
    if stripped:
        root_n = stripped
    return real_n == root_n or real_n.startswith(root_n + os.sep)


_MISSING = object()
ORIGINAL_DIGEST_LIMIT_BYTES = 67108864
_DIGEST_CHUNK = 1048576
_ACCESS_HOOKS = ("__getattribute__", "__getattr__")


def _static_lookup(cls, name):
    """The class-level definition of `name` found in the MRO's own
    dictionaries, or _MISSING; no attribute lookup of the class runs."""
    for klass in _T_MRO(cls):
        for key, value in _class_items(klass):
            if type(key) is str and key == name:
                return value
    return _MISSING


def savefig_metadata_reader(mfigure):
    """A reader of a figure's size and resolutions that never calls one of
    the figure's getters, or None when matplotlib's figure module lacks what
    it needs.  Built before the script runs."""
    try:
        ns = _M_DICT(mfigure)
        if type(ns) is not dict:
            return None
        names = {k: v for k, v in _DICT_ITEMS(ns) if type(k) is str}
        fig_type, box_type, np_mod = names.get("Figure"), names.get("Bbox"), names.get("np")
        if not (_is_class(fig_type) and _is_class(box_type)) or type(np_mod) is not _ModuleType:
            return None
        np_ns = _M_DICT(np_mod)
        array_type = None
        for k, v in _DICT_ITEMS(np_ns):
            if type(k) is str and k == "ndarray":
                array_type = v
        if not _is_class(array_type):
            return None
        fig_names = ("get_size_inches", "dpi", "bbox_inches", "_dpi", "_original_dpi") + _ACCESS_HOOKS
        box_names = ("p1", "get_points", "_points") + _ACCESS_HOOKS
        fig_defs = {n: _static_lookup(fig_type, n) for n in fig_names}
        box_defs = {n: _static_lookup(box_type, n) for n in box_names}
        if any(fig_defs[n] is _MISSING for n in ("get_size_inches", "dpi")) or \
                any(box_defs[n] is _MISSING for n in ("p1", "get_points")):
            return None
        fig_dict = _static_lookup(fig_type, "__dict__")
        box_dict = _static_lookup(box_type, "__dict__")
        if fig_dict is _MISSING or box_dict is _MISSING:
            return None
        fig_dict_get, box_dict_get = fig_dict.__get__, box_dict.__get__
    except Exception:
        return None

    def unchanged(cls, defs):
        return all(_static_lookup(cls, n) is v for n, v in defs.items())

    def own_items(getter, obj):
        own = getter(obj)
        if type(own) is not dict:
            return None
        return {k: v for k, v in _DICT_ITEMS(own) if type(k) is str}

    def read(fig):
        try:
            if type(fig) is not fig_type or not unchanged(fig_type, fig_defs):
                return None
            own = own_items(fig_dict_get, fig)
            if own is None or "get_size_inches" in own or "dpi" in own:
                return None
            box = own.get("bbox_inches")
            if type(box) is not box_type or not unchanged(box_type, box_defs):
                return None
            box_own = own_items(box_dict_get, box)
            if box_own is None or "p1" in box_own or "get_points" in box_own:
                return None
            points = box_own.get("_points")
            if type(points) is not array_type or points.shape != (2, 2) or points.dtype.kind != "f":
                return None
            w, h = float(points[1][0]), float(points[1][1])
            dpi = own.get("_dpi")
            original = own.get("_original_dpi", dpi)
            return [w, h], dpi, original
        except Exception:
            return None

    return read


def _digest_file(path, limit=ORIGINAL_DIGEST_LIMIT_BYTES):
    digest = hashlib.sha256()
    count = 0
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(_DIGEST_CHUNK)
                if not chunk:
                    break
                count += len(chunk)
                if count > limit:
                    return None
                digest.update(chunk)
    except OSError:
        return None
    return digest.hexdigest()


def _file_facts(path):
    """(bytes, mtime_ns, sha256) of a regular file, or three nulls."""
    import stat
    try:
        st = os.stat(path)
    except OSError:
        return None, None, None
    if not stat.S_ISREG(st.st_mode):
        return None, None, None
    sha = _digest_file(path) if st.st_size <= ORIGINAL_DIGEST_LIMIT_BYTES else None
    return st.st_size, st.st_mtime_ns, sha


def interpreter_dirs_within(root):
    """The running interpreter's own folders that lie strictly inside the
    project root `root` (already resolved), such as a project's virtual
    environment."""
    import sysconfig
    candidates = [sys.prefix, sys.base_prefix, sys.exec_prefix, getattr(sys, "base_exec_prefix", None)]
    try:
        paths = sysconfig.get_paths()
        candidates.extend([paths.get("purelib"), paths.get("platlib")])
    except Exception:
        pass
    root_n = os.path.normcase(root).rstrip("/\\") or os.path.normcase(root)
    out = []
    for c in candidates:
        if not c:
            continue
        try:
            real = os.path.realpath(c)
        except Exception:
            continue
        if real in out or not _within(real, root):
            continue
        if os.path.normcase(real).rstrip("/\\") == root_n:
            continue
        out.append(real)
    return out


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
        self._facts = {}

    def _ordinal(self, fig):
        for i, ref in enumerate(self._figs):
            if ref() is fig:
                return i + 1
        self._figs.append(weakref.ref(fig))
        return len(self._figs)

    def _meta(self, fig):
        """Size, resolution and original resolution through the reader, or
        three nulls (and an incomplete report) when they cannot be read."""
        got = None
        try:
            if self.metadata is not None:
                got = self.metadata(fig)
            if got is not None:
                (w, h), dpi, original = got
                vals = [_finite_number(v) for v in (w, h, dpi, original)]
                if all(v is not None for v in vals):
                    return [vals[0], vals[1]], vals[2], vals[3]
        except Exception:
            pass
        return None, None, None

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
            size, dpi, original = self._meta(fig)
            if size is None:
                self.complete_flag = False
            resolved = original if options.get("dpi") == "figure" else options.get("dpi")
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
        size, dpi, original = self._meta(fig)
        if size is None:
            entry["complete"] = False
        if entry["dest"] is None:
            entry["dest"] = self._destination(name, dict(options), True)
        self.occurrence += 1
        rec = {"occurrence": self.occurrence, "figure_ordinal": self._ordinal(fig), "stem": None,
               "pdf_page": entry["recorded"] + 1, "destination": dict(entry["dest"]), "options": options,
               "figure_size_inches": size, "figure_dpi": dpi,
               "resolved_dpi": original if options.get("dpi") == "figure" else options.get("dpi"),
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

    def _path_of(self, dest):
        if not isinstance(dest, dict) or dest.get("path") is None:
            return None
        for scope, root in self.roots:
            if scope == dest.get("scope"):
                return os.path.join(root, *dest["path"].split("/"))
        return None

    def complete(self, index, result):
        if index is None or not 0 <= index < len(self.records):
            return
        rec = self.records[index]
        rec["result"] = result
        if result != "saved" or "pdf_page" in rec:
            return
        try:
            path = self._path_of(rec["destination"])
            size = mtime = sha = None
            if path is not None:
                size, mtime, sha = _file_facts(path)
            self._facts[index] = {"at": time.time(), "bytes": size, "mtime_ns": mtime, "sha256": sha}
        except Exception:
            self.complete_flag = False

    def saved_originals(self, fig):
        """The original files that this very figure saved to disk in this
        run, in save order, each with whether it is still untouched."""
        out = []
        for index, rec in enumerate(self.records):
            facts = self._facts.get(index)
            if "pdf_page" in rec or rec.get("result") != "saved" or facts is None or facts["bytes"] is None:
                continue
            ordinal = rec.get("figure_ordinal")
            if not isinstance(ordinal, int) or not 1 <= ordinal <= len(self._figs) or \
                    self._figs[ordinal - 1]() is not fig:
                continue
            path = self._path_of(rec["destination"])
            if path is None:
                continue
            size, mtime, sha = _file_facts(path)
            intact = (size is not None and size == facts["bytes"] and mtime == facts["mtime_ns"]
                      and sha is not None and sha == facts["sha256"])
            fmt = (rec.get("options") or {}).get("format")
            if not fmt:
                ext = os.path.splitext(rec["destination"]["path"])[1]
                fmt = ext[1:].lower() if len(ext) > 1 else None
            out.append({"scope": rec["destination"]["scope"], "path": rec["destination"]["path"], "format": fmt,
                        "occurrence": rec["occurrence"], "saved_at": facts["at"], "bytes": facts["bytes"],
                        "intact": intact})
        return out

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
_MPL_TOPS = ("matplotlib", "mpl_toolkits")
_STDLIB_NAMES = frozenset(getattr(sys, "stdlib_module_names", ()) or sys.builtin_module_names)


def save_moment_enabled():
    return os.environ.get("QUORVEL_SAVE_MOMENT_SNAPSHOT", "1").strip() != "0"


def save_moment_module_allowed(module, name):
    if type(module) is not str or type(name) is not str:
        return False
    if (module, name) in _ALLOWED_PAIRS:
        return True
    return module.split(".", 1)[0] in _LIB_TOPS


# Static readers, taken once at load: the checks below read the objects they
# inspect only through these, never through the objects' own attribute
# lookup, so no hook of a user class can run while they look.
_FunctionType = type(_mpl_module)
_BuiltinType = type(len)
_ModuleType = type(sys)
_CodeType = type(_mpl_module.__code__)
_T_DICT = type.__dict__["__dict__"].__get__
_T_MRO = type.__dict__["__mro__"].__get__
_T_MODULE = type.__dict__["__module__"].__get__
_T_QUALNAME = type.__dict__["__qualname__"].__get__
_F_CODE = _FunctionType.__dict__["__code__"].__get__
_F_MODULE = _FunctionType.__dict__["__module__"].__get__
_F_QUALNAME = _FunctionType.__dict__["__qualname__"].__get__
_C_FILENAME = _CodeType.__dict__["co_filename"].__get__
_B_MODULE = _BuiltinType.__dict__["__module__"].__get__
_B_QUALNAME = _BuiltinType.__dict__["__qualname__"].__get__
_B_SELF = _BuiltinType.__dict__["__self__"].__get__
_SM_FUNC = staticmethod.__dict__["__func__"].__get__
_CM_FUNC = classmethod.__dict__["__func__"].__get__
_P_FGET = property.__dict__["fget"].__get__
_P_FSET = property.__dict__["fset"].__get__
_P_FDEL = property.__dict__["fdel"].__get__
_M_DICT = _ModuleType.__dict__["__dict__"].__get__
_DICT_ITEMS = dict.items
_SIMPLE_TYPES = (int, float, complex, str, bytes, bool, type(None), tuple, frozenset, range, slice,
                 type(Ellipsis), type(NotImplemented), list, dict, set)
_C_HOOK_TYPES = (type(object.__reduce__), type(object.__reduce_ex__), _BuiltinType,
                 type(dict.__dict__["fromkeys"]))


def _is_class(obj):
    return type in _T_MRO(type(obj))


def _tmodule(cls):
    try:
        mod = _T_MODULE(cls)
    except Exception:
        return None
    return mod if type(mod) is str else None


def _tqualname(cls):
    try:
        name = _T_QUALNAME(cls)
    except Exception:
        return None
    return name if type(name) is str else None


def _fmodule(fn):
    mod = _F_MODULE(fn)
    return mod if type(mod) is str else None


def _bmodule(fn):
    mod = _B_MODULE(fn)
    return mod if type(mod) is str else None


def _top(name):
    return name.split(".", 1)[0] if type(name) is str else None


def _own_defines(cls, names):
    """True when `cls` or a class of its MRO defines one of `names` in its
    own dictionary; only keys of exact text type are compared."""
    for klass in _T_MRO(cls):
        for key, _value in _class_items(klass):
            if type(key) is str and key in names:
                return True
    return False


def _class_items(cls):
    proxy = _T_DICT(cls)
    # A class namespace is a mapping proxy over a plain dictionary; copying
    # it iterates that dictionary without running any code of the class.
    return list(dict(proxy).items())


def _type_allowed(tp):
    return save_moment_module_allowed(_tmodule(tp), _tqualname(tp))


def _hooks_trusted(tp):
    for hook in _HOOKS:
        for klass in _T_MRO(tp):
            found = None
            for key, value in _class_items(klass):
                if type(key) is str and key == hook:
                    found = (value,)
                    break
            if found is None:
                continue
            fn = found[0]
            if type(fn) is staticmethod:
                fn = _SM_FUNC(fn)
            elif type(fn) is classmethod:
                fn = _CM_FUNC(fn)
            if type(fn) is _FunctionType:
                mod = _fmodule(fn)
                if mod not in _TRUSTED_HOOK_MODULES and not save_moment_module_allowed(mod, _F_QUALNAME(fn)):
                    return False
            elif type(fn) not in _C_HOOK_TYPES:
                return False
            break
    return True


def save_moment_global_allowed(module, name, resolve):
    if not save_moment_module_allowed(module, name):
        return False
    if (module, name) in _ALLOWED_PAIRS:
        return True
    if "." in name:
        head = resolve(module, name.split(".", 1)[0])
        if not _is_class(head):
            return False
    obj = resolve(module, name)
    tp = type(obj)
    if _is_class(obj):
        owner = _tmodule(obj)
    elif tp is _FunctionType:
        owner = _fmodule(obj)
    elif tp is _BuiltinType:
        owner = _bmodule(obj)
    else:
        owner = _tmodule(tp)
    return _top(owner) in _LIB_TOPS


_NATIVE_TYPES = (int, str, bytes, float, bool, type(None), list, tuple, dict, set, frozenset, bytearray)
_HOOKS = ("__reduce_ex__", "__reduce__", "__getstate__", "__setstate__")
_TRUSTED_HOOK_MODULES = ("enum", "copyreg", "functools", "collections")
_OWN_HOOK_NAMES = frozenset(_HOOKS[:3])


def _has_own_hook(own):
    """Whether an instance dict names a serialisation hook of its own.  Only
    exact str keys are compared (with str's own hash and equality), so no
    key's code runs.  When every key is an exact str (told by identity of
    their types) the comparison runs in one pass in C; otherwise a plain
    loop skips the other keys."""
    if all(map(_is, map(type, own), _repeat(str))):
        return not _OWN_HOOK_NAMES.isdisjoint(own)
    for k in own:
        if type(k) is str and k in _OWN_HOOK_NAMES:
            return True
    return False


_T_DICTOFFSET = type.__dict__["__dictoffset__"].__get__
_MethodType = types.MethodType
_NATIVE_IDS = frozenset(map(id, _NATIVE_TYPES))
# What the override does with an object, by its type alone.
_K_PASS, _K_CLASS, _K_BUILTIN, _K_FUNCTION, _K_INSTANCE, _K_REFUSE = range(6)


def _may_hold_dict(tp):
    """Whether reading an instance's `__dict__` can give anything but a
    missing attribute: its type lays out an instance dict, or a class of its
    method resolution order has a `__dict__` entry (or a key that is not an
    exact str, which could compare equal to it)."""
    if _T_DICTOFFSET(tp) != 0:
        return True
    for klass in _T_MRO(tp):
        for key, _value in _class_items(klass):
            if type(key) is not str or key == "__dict__":
                return True
    return False


class _SnapshotPickler(pickle.Pickler):
    """Serialises only library objects whose serialisation hooks are the
    library's own; anything else fails before any of its code runs."""

    def __init__(self, buf):
        super().__init__(buf, protocol=pickle.HIGHEST_PROTOCOL)
        # By the identity of a type: (the type, what to do, whether an
        # instance dict must be looked at).  Ids, not the types, are the
        # keys, so no hash of a class runs; the type is kept with its row.
        self._kinds = {}

    def _kind(self, tp):
        if id(tp) in _NATIVE_IDS:
            return (tp, _K_PASS, False)
        if type in _T_MRO(tp):
            return (tp, _K_CLASS, False)
        if tp is _BuiltinType:
            return (tp, _K_BUILTIN, False)
        if tp is _FunctionType:
            return (tp, _K_FUNCTION, False)
        if tp is _MethodType:
            return (tp, _K_PASS, False)
        if not (_type_allowed(tp) and _hooks_trusted(tp)):
            return (tp, _K_REFUSE, False)
        if _may_hold_dict(tp):
            return (tp, _K_INSTANCE, True)
        return (tp, _K_PASS, False)

    def reducer_override(self, obj):
        tp = type(obj)
        row = self._kinds.get(id(tp))
        if row is None or row[0] is not tp:
            row = self._kind(tp)
            self._kinds[id(tp)] = row
        kind = row[1]
        if kind == _K_PASS:
            return NotImplemented
        if kind == _K_INSTANCE:
            try:
                own = object.__getattribute__(obj, "__dict__")
            except Exception:
                own = None
            ok = not (type(own) is dict and _has_own_hook(own))
        elif kind == _K_CLASS:
            ok = _type_allowed(obj)
        elif kind == _K_BUILTIN:
            bound = _B_SELF(obj)
            if bound is None or type(bound) is _ModuleType:
                ok = save_moment_module_allowed(_bmodule(obj), _B_QUALNAME(obj))
            else:
                ok = True
        elif kind == _K_FUNCTION:
            ok = save_moment_module_allowed(_fmodule(obj), _F_QUALNAME(obj))
        else:
            ok = False
        if not ok:
            raise pickle.PicklingError("not snapshot-safe: %s.%s" % (_tmodule(tp), _tqualname(tp)))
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


# ------------------------------------------------------- trusted surface
#
# A baseline of matplotlib's method surface (and of the modules the restore
# path goes through), frozen once before the script runs.  Any later change
# that is not matplotlib rebinding its own functions makes snapshots unusable.

_SURFACE_EXTRA = ("copyreg", "enum", "collections", "functools", "numpy.ma.core", "numpy._core.multiarray",
                  "numpy._core.numeric", "numpy.core.multiarray", "numpy.core.numeric")
_SURFACE_LOCK = __import__("threading").Lock()
_SURFACE = {"baseline": None, "mpl_roots": (), "roots": (), "reported": set()}
_ROOT_FORMS = {}
_LOCAL_MARKER = "<locals>"
_CALL_OR_GET = ("__call__", "__get__")
_ABSENT = object()
_IS = operator.is_


class _SurfaceBroken(Exception):
    pass


def _path_forms(path):
    forms = _ROOT_FORMS.get(path)
    if forms is None:
        norm = os.path.normcase(os.path.normpath(os.path.abspath(path)))
        try:
            real = os.path.normcase(os.path.realpath(path))
        except Exception:
            real = norm
        forms = (norm, real)
        _ROOT_FORMS[path] = forms
    return forms


def _root_forms(path):
    return tuple(dict.fromkeys(_path_forms(path)))


def _under(path, roots):
    if type(path) is not str:
        return False
    for form in _path_forms(path):
        for root in roots:
            if form == root or form.startswith(root.rstrip(os.sep) + os.sep):
                return True
    return False


def _package_paths(mod):
    """The package path entries of a loaded module, read from its namespace;
    a namespace package's special path object gives the list inside it."""
    try:
        ns = _M_DICT(mod)
    except Exception:
        return []
    path = None
    if type(ns) is dict:
        for key, value in _DICT_ITEMS(ns):
            if type(key) is str and key == "__path__":
                path = value
    if path is None:
        return []
    if type(path) is not list:
        inner = getattr(path, "_path", None)
        path = inner if type(inner) is list else list(path)
    return [p for p in path if type(p) is str]


def _module_file(mod):
    try:
        ns = _M_DICT(mod)
    except Exception:
        return None
    if type(ns) is dict:
        for key, value in _DICT_ITEMS(ns):
            if type(key) is str and key == "__file__":
                return value if type(value) is str else None
    return None


def _loaded_modules():
    """A copy of the loaded-modules table keyed by exact texts, or None when
    the table is not a plain dictionary."""
    table = sys.modules
    if type(table) is not dict:
        return None
    return {k: v for k, v in _DICT_ITEMS(table) if type(k) is str}


def _compute_roots(loaded):
    mpl = []
    for top in _MPL_TOPS:
        mod = loaded.get(top)
        if mod is not None:
            mpl.extend(_package_paths(mod))
    if mpl and not any(os.path.basename(os.path.normpath(p)) == "mpl_toolkits" for p in mpl):
        mpl.append(os.path.join(os.path.dirname(os.path.normpath(mpl[0])), "mpl_toolkits"))
    surface = list(mpl)
    if mpl:
        surface.append(os.path.dirname(os.path.normpath(mpl[0])))
    import sysconfig
    for key in ("stdlib", "platstdlib"):
        try:
            surface.append(sysconfig.get_paths()[key])
        except Exception:
            pass
    surface.extend([sys.prefix, sys.base_prefix, sys.exec_prefix, os.path.dirname(os.path.abspath(__file__))])
    try:
        import site
        surface.extend(site.getsitepackages())
        surface.append(site.getusersitepackages())
    except Exception:
        pass
    surface.extend(p for p in sys.path if type(p) is str and os.path.basename(p) in ("site-packages",
                                                                                      "dist-packages"))
    out_mpl, out_surface = [], []
    for p in mpl:
        for f in _root_forms(p):
            if f not in out_mpl:
                out_mpl.append(f)
    for p in surface:
        if type(p) is str and p:
            for f in _root_forms(p):
                if f not in out_surface:
                    out_surface.append(f)
    return tuple(out_mpl), tuple(out_surface)


def _is_surface_module(name):
    return _top(name) in _MPL_TOPS or name in _SURFACE_EXTRA


class _Ownership:
    """Library ownership of classes, cached for one check."""

    def __init__(self, loaded):
        self.loaded = loaded
        self.cache = {}

    def top_is_dependency(self, top):
        hit = self.cache.get(("top", top))
        if hit is None:
            mod = self.loaded.get(top)
            hit = False
            if type(mod) is _ModuleType:
                f = _module_file(mod)
                if f is not None:
                    hit = _under(f, _SURFACE["roots"])
                else:
                    paths = _package_paths(mod)
                    hit = bool(paths) and all(_under(p, _SURFACE["roots"]) for p in paths)
            self.cache[("top", top)] = hit
        return hit

    def lib_module(self, name):
        top = _top(name)
        if top is None:
            return False
        if top in _LIB_TOPS or top in _STDLIB_NAMES:
            return True
        return self.top_is_dependency(top)

    def owned(self, cls):
        return self.lib_module(_tmodule(cls))

    def function_origin(self, fn):
        filename = _C_FILENAME(_F_CODE(fn))
        if type(filename) is not str:
            return False
        mod = _fmodule(fn)
        if filename.startswith("<"):
            return (mod is not None and filename == "<frozen %s>" % mod and _top(mod) in _STDLIB_NAMES)
        if _under(filename, _SURFACE["roots"]):
            return True
        top = _top(mod)
        return top in _LIB_TOPS or top in _STDLIB_NAMES

    def origin(self, value, depth=0):
        if depth > 4:
            return False
        tp = type(value)
        if tp in _SIMPLE_TYPES or tp is _BuiltinType:
            return True
        if tp is _FunctionType:
            return self.function_origin(value)
        if tp is staticmethod:
            return self.origin(_SM_FUNC(value), depth + 1)
        if tp is classmethod:
            return self.origin(_CM_FUNC(value), depth + 1)
        if tp is property:
            return all(self.origin(f, depth + 1) for f in (_P_FGET(value), _P_FSET(value), _P_FDEL(value)))
        if _is_class(value):
            return self.owned(value)
        return self.owned(tp)

    def worth_recording(self, value):
        tp = type(value)
        if tp in (_FunctionType, _BuiltinType, staticmethod, classmethod, property) or _is_class(value):
            return True
        if tp in _SIMPLE_TYPES:
            return False
        if not self.owned(tp):
            return True
        return _own_defines(tp, _CALL_OR_GET)


def _module_maps(name, mod, own):
    """The entries of one surface module, each with the object it holds
    (which the map keeps alive, so that two maps are compared by identity)."""
    objs = {}
    ns = None
    if type(mod) is _ModuleType:
        ns = _M_DICT(mod)
    if type(ns) is not dict:
        objs[("!nonstd", None)] = type(mod)
        return objs

    def put(key, value):
        objs[key] = value

    for attr, value in _DICT_ITEMS(ns):
        if type(attr) is not str:
            put(("!key", id(attr)), (attr, value))
            continue
        tp = type(value)
        if tp is _FunctionType or tp is _BuiltinType:
            put((attr, None), value)
        elif _is_class(value):
            if _tmodule(value) == name:
                qual = _tqualname(value) or ""
                if _LOCAL_MARKER in qual:
                    continue
                put((attr, None), value)
                for key, member in _class_items(value):
                    if type(key) is not str:
                        put((attr, "!key:%d" % id(key)), (key, member))
                    elif own.worth_recording(member):
                        put((attr, key), member)
            elif not own.owned(value):
                put((attr, "!foreign"), value)
    return objs


def _same_entries(base, cur):
    """Whether two maps hold the same entries with the very same objects."""
    return base.keys() == cur.keys() and all(map(_IS, map(base.__getitem__, cur), cur.values()))


def _mpl_own_function(obj):
    tp = type(obj)
    if tp is _FunctionType:
        if _top(_fmodule(obj)) not in _MPL_TOPS:
            return False
        filename = _C_FILENAME(_F_CODE(obj))
        return type(filename) is str and os.path.isfile(filename) and _under(filename, _SURFACE["mpl_roots"])
    if tp is _BuiltinType:
        return _top(_bmodule(obj)) in _MPL_TOPS
    return False


def _first_seen_ok(mod, own):
    if type(mod) is not _ModuleType:
        return False
    ns = _M_DICT(mod)
    if type(ns) is not dict:
        return False
    name = None
    for key, value in _DICT_ITEMS(ns):
        if type(key) is not str:
            return False
        if key == "__name__" and type(value) is str:
            name = value
    for key, value in _DICT_ITEMS(ns):
        tp = type(value)
        if tp is _FunctionType:
            if not own.origin(value):
                return False
        elif _is_class(value):
            if not own.owned(value):
                return False
            if _tmodule(value) == name:
                for k, member in _class_items(value):
                    if type(k) is not str or not own.origin(member):
                        return False
    return True


def _report(reason):
    if reason in _SURFACE["reported"]:
        return
    _SURFACE["reported"].add(reason)
    try:
        sys.stderr.write("[snapshot] matplotlib_patched: " + reason[:300] + "\n")
        sys.stderr.flush()
    except Exception:
        pass


def freeze_trusted_surface():
    """Freezes the baseline once per process; later calls do nothing."""
    with _SURFACE_LOCK:
        if _SURFACE["baseline"] is not None:
            return
        try:
            loaded = _loaded_modules()
            if loaded is None:
                return
            _SURFACE["mpl_roots"], _SURFACE["roots"] = _compute_roots(loaded)
            own = _Ownership(loaded)
            baseline = {}
            for name, mod in loaded.items():
                if _is_surface_module(name):
                    baseline[name] = _module_maps(name, mod, own)
            _SURFACE["baseline"] = baseline
        except Exception:
            _SURFACE["baseline"] = None


def reset_trusted_surface():
    """Drops the baseline; the next check freezes a new one."""
    with _SURFACE_LOCK:
        _SURFACE["baseline"] = None


def _changed_entry(name, base, cur):
    for key in set(base) | set(cur):
        if key not in cur:
            continue
        if base.get(key, _ABSENT) is cur[key]:
            continue
        if not _mpl_own_function(cur[key]):
            return ".".join(str(p) for p in (name,) + key if p is not None)
    return None


def trusted_surface_intact():
    """Whether matplotlib and the restore path are as they were frozen,
    recomputed from the live objects on every call; never raises."""
    try:
        if _SURFACE["baseline"] is None:
            freeze_trusted_surface()
        with _SURFACE_LOCK:
            baseline = _SURFACE["baseline"]
            if baseline is None:
                return False
            loaded = _loaded_modules()
            if loaded is None:
                _report("sys.modules 不是普通字典")
                return False
            own = _Ownership(loaded)
            for name, mod in loaded.items():
                if not _is_surface_module(name):
                    continue
                known = baseline.get(name)
                if known is None:
                    if _top(name) in _MPL_TOPS and not _first_seen_ok(mod, own):
                        _report(name + ": 首次见到的模块里有非库来源的函数 / 对象")
                        return False
                    baseline[name] = _module_maps(name, mod, own)
                    continue
                current = _module_maps(name, mod, own)
                if not _same_entries(known, current):
                    bad = _changed_entry(name, known, current)
                    if bad is not None:
                        _report(bad)
                        return False
                    baseline[name] = current
            return True
    except Exception as exc:
        _report("异常 " + type(exc).__name__)
        return False


def trusted_surface_diff():
    """(module, entry) pairs that differ from the baseline, for the modules
    the baseline knows; a diagnostic that registers nothing."""
    out = []
    try:
        with _SURFACE_LOCK:
            baseline = _SURFACE["baseline"]
            loaded = _loaded_modules()
            if baseline is None or loaded is None:
                return out
            own = _Ownership(loaded)
            for name, known in baseline.items():
                mod = loaded.get(name)
                if mod is None:
                    continue
                cur = _module_maps(name, mod, own)
                for key in sorted(set(known) | set(cur), key=repr):
                    if known.get(key, _ABSENT) is not cur.get(key, _ABSENT):
                        out.append((name, key))
    except Exception:
        pass
    return out


class _TooLarge(Exception):
    pass


class _BoundedBuffer(io.BytesIO):
    """A buffer that refuses to hold more than `limit` bytes: a snapshot
    that will be dropped as too large stops being serialised there."""

    def __init__(self, limit):
        super().__init__()
        self.limit = limit

    def write(self, data):
        if self.tell() + memoryview(data).nbytes > self.limit:
            raise _TooLarge()
        return super().write(data)


class SaveMomentLedger:
    """Serialised copies of figures taken at their latest save, so the edit
    session can get the figure as the saved file shows it.  Never raises and
    never changes the live figure."""

    def __init__(self):
        self.rows = {}
        self.total = 0

    def take(self, fig, occurrence, extra=None, stem=None):
        """Snapshots `fig` as it is at this save.  With `stem`, the row is
        that of the figure's latest save under that stem, so a figure saved
        under several names keeps each file's moment."""
        row = None
        try:
            for key, old in list(self.rows.items()):
                if old["ref"]() is None:
                    self.total -= len(old["bytes"] or b"")
                    del self.rows[key]
            key = id(fig) if stem is None else (id(fig), stem)
            old = self.rows.pop(key, None)
            if old is not None:
                self.total -= len(old["bytes"] or b"")
            row = {"ref": weakref.ref(fig), "bytes": None, "occurrence": occurrence, "signature": None,
                   "reason": None}
            self.rows[key] = row
            if extra:
                row["reason"] = "bbox_extra_artists"
                return
            if not trusted_surface_intact():
                row["reason"] = "matplotlib_patched"
                return
            if not _type_allowed(type(fig)):
                row["reason"] = "unpicklable"
                return
            own = object.__getattribute__(fig, "__dict__")
            clean = not own.get("_zr_dirty_since_save")
            canvas = own.get("canvas")
            if canvas is None or not _type_allowed(type(canvas)):
                row["reason"] = "unpicklable"
                return
            manager = canvas.manager
            buf = _BoundedBuffer(SAVE_MOMENT_MAX_BYTES)
            too_large = False
            # The serialiser makes an object for each one the figure holds,
            # which would start the cyclic collector's full passes over all
            # the script made; it runs again once the snapshot is taken.
            collecting = gc.isenabled()
            try:
                canvas.manager = None
                gc.disable()
                _SnapshotPickler(buf).dump(fig)
            except _TooLarge:
                too_large = True
            finally:
                if collecting:
                    gc.enable()
                canvas.manager = manager
            if not too_large:
                data = buf.getvalue()
                signature = structure_signature(fig)
            if clean and own.get("_zr_dirty_since_save"):
                row["reason"] = "unpicklable"
                return
            if too_large:
                row["reason"] = "too_large"
                return
            if self.total + len(data) > SAVE_MOMENT_TOTAL_BYTES:
                row["reason"] = "budget_exceeded"
                return
            row["bytes"] = data
            row["signature"] = signature
            self.total += len(data)
        except Exception:
            if row is not None:
                row["bytes"] = None
                row["signature"] = None
                row["reason"] = "unpicklable"

    def restore(self, fig, occurrence=None, stem=None):
        try:
            row = self.rows.get(id(fig) if stem is None else (id(fig), stem))
            if row is None or row["ref"]() is not fig:
                return None, "unpicklable"
            if row["reason"]:
                return None, row["reason"]
            if occurrence is not None and occurrence != row["occurrence"]:
                return None, "not_selected_save"
            if not trusted_surface_intact():
                return None, "matplotlib_patched"
        except Exception:
            return None, "matplotlib_patched"
        try:
            copy = _RestrictedUnpickler(io.BytesIO(row["bytes"])).load()
            if structure_signature(copy) != row["signature"]:
                return None, "structure_mismatch"
            own = object.__getattribute__(copy, "__dict__")
            for attr in ("_zr_saved_once", "_zr_dirty_since_save", "_zr_orig_stale_callback", "_zr_draw_hook_cid"):
                own.pop(attr, None)
        except Exception:
            return None, "restore_failed"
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


def descriptor_from_payload(data):
    if not isinstance(data, dict):
        raise ValueError("描述符必须是对象")
    desc = build_descriptor(
        script=data.get("script"), entry=data.get("entry"), stem=data.get("stem"),
        capture_source=data.get("capture_source"), execution_profile=data.get("execution_profile"),
        size_mm=data.get("size_mm", []), source_fingerprint=data.get("source_fingerprint"),
        original_artifact=data.get("original_artifact"), savefig_calls=data.get("savefig_calls"),
        run_config=data.get("run_config", ""), artifacts=data.get("artifacts", []))
    for key in ("asset_id", "can_writeback_artifact", "can_writeback_source"):
        if key in data and data[key] != desc[key]:
            raise ValueError("描述符字段 %s 与派生值不一致: %r != %r" % (key, data[key], desc[key]))
    return desc


# ------------------------------------------------------ source artifacts

SOURCE_ARTIFACT_VERSION = 1
ORIGIN_EXECUTION = "execution"
ORIGIN_STATIC = "static"
_ORIGINS = (ORIGIN_EXECUTION, ORIGIN_STATIC)
SELECTED_ARTIFACT_POLICY = "selected-artifact-v1"
SELECTED_FIGSIZE_POLICY = "selected-figsize-v1"
SCRIPT_BACKED_POLICY = "script-backed-figure-v1"
SELECTED_ARTIFACT_POLICIES = (SELECTED_ARTIFACT_POLICY, SELECTED_FIGSIZE_POLICY, SCRIPT_BACKED_POLICY)
FIGSIZE_FRAME_POLICIES = SELECTED_ARTIFACT_POLICIES[1:]
ARTIFACT_VALIDATION_MAX_BYTES = 33554432
ARTIFACT_VALIDATION_MAX_PIXELS = 16000000
HASH_CHUNK_BYTES = 65536
_HEX = "0123456789abcdef"


class FileHashBudgetExceeded(ValueError):
    pass


class ArtifactContextError(ValueError):
    code = "artifact_source_unavailable"

    def __init__(self, reason, message, *, retryable=None, owner=None):
        super().__init__(message)
        self.reason = reason
        self.message = message
        self.retryable = (reason == "source_changed") if retryable is None else bool(retryable)
        self.params = {"reason": reason}
        if owner is not None:
            for key in ("file_id", "bytes_sha256", "size_bytes"):
                self.params[key] = owner.get(key) if isinstance(owner, dict) else getattr(owner, key, None)


def _is_sha256_hex(value):
    return isinstance(value, str) and len(value) == 64 and all(c in _HEX for c in value)


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool)


class SourceArtifact:
    """The byte identity of one source file of a figure, with the identity
    of the execution that produced it when it came from one."""

    __slots__ = ("source_id", "origin", "kind", "bytes_sha256", "size_bytes", "receipt_id", "generation",
                 "patch_hash", "receipt_identity")
    FIELDS = __slots__

    def __init__(self, source_id, origin, kind, bytes_sha256, size_bytes, receipt_id=None, generation=None,
                 patch_hash=None, receipt_identity=None):
        if not isinstance(source_id, str) or not source_id:
            raise ValueError("source_id 必须是非空字符串")
        if origin not in _ORIGINS:
            raise ValueError("origin 非法: %r（可选 %r）" % (origin, _ORIGINS))
        if not isinstance(kind, str) or not kind or kind != kind.lower() or "." in kind:
            raise ValueError("kind 必须是小写扩展名: %r" % (kind,))
        if not _is_sha256_hex(bytes_sha256):
            raise ValueError("bytes_sha256 必须是 64 位十六进制 sha256")
        if not _is_count(size_bytes):
            raise ValueError("size_bytes 必须是整数")
        if size_bytes <= 0:
            raise ValueError("size_bytes 必须为正：零字节的文件不是产物")
        if origin == ORIGIN_STATIC:
            if any(v is not None for v in (receipt_id, receipt_identity, generation, patch_hash)):
                raise ValueError("static 来源没有执行身份（receipt_id / receipt_identity / generation / "
                                 "patch_hash 必须为 None）")
        else:
            if not isinstance(receipt_id, str) or not receipt_id:
                raise ValueError("execution 来源必须带产出它的 receipt_id")
            if not isinstance(receipt_identity, str) or not receipt_identity:
                raise ValueError("execution 来源必须带回执的 receipt_identity（公开身份）")
        values = (source_id, origin, kind, bytes_sha256, size_bytes, receipt_id, generation, patch_hash,
                  receipt_identity)
        for name, value in zip(self.FIELDS, values):
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError("SourceArtifact is immutable")

    def __eq__(self, other):
        return isinstance(other, SourceArtifact) and self.to_payload() == other.to_payload()

    def __hash__(self):
        return hash(tuple(getattr(self, f) for f in self.FIELDS))

    def to_payload(self):
        out = {f: getattr(self, f) for f in self.FIELDS}
        out["source_artifact_version"] = SOURCE_ARTIFACT_VERSION
        return out

    def semantic_identity(self):
        obj = {"source_id": self.source_id, "origin": self.origin, "kind": self.kind,
               "receipt_identity": self.receipt_identity, "patch_hash": self.patch_hash}
        return "sha256:" + hashlib.sha256(_canonical_dumps(obj).encode("utf-8")).hexdigest()


def source_artifact_from_payload(data):
    if not isinstance(data, dict):
        raise ValueError("source artifact payload must be an object")
    version = data.get("source_artifact_version")
    if not _is_count(version) or version != SOURCE_ARTIFACT_VERSION:
        raise ValueError("unsupported source_artifact_version: %r" % (version,))
    return SourceArtifact(*(data.get(f) for f in SourceArtifact.FIELDS))


def hash_file(path, max_bytes=None):
    """(hex SHA-256, byte count) of a file read in 64 KiB chunks; with a
    budget, reading stops one chunk past it."""
    digest = hashlib.sha256()
    count = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(HASH_CHUNK_BYTES)
            if not chunk:
                break
            count += len(chunk)
            if max_bytes is not None and count > max_bytes:
                raise FileHashBudgetExceeded("File exceeds the hashing byte budget.")
            digest.update(chunk)
    return digest.hexdigest(), count


def source_artifact_from_file(path, *, source_id, origin, receipt_id=None, generation=None, patch_hash=None,
                              receipt_identity=None):
    sha, size = hash_file(path)
    kind = os.path.splitext(os.fspath(path))[1][1:].lower()
    return SourceArtifact(source_id, origin, kind, sha, size, receipt_id, generation, patch_hash,
                          receipt_identity)


def artifact_request(policy, expected_source=None, patches=()):
    """The checked byte basis of a render or export on a selected source
    file, or None for the legacy path."""
    if policy is None and expected_source is None:
        return None
    if policy not in SELECTED_ARTIFACT_POLICIES:
        raise ArtifactContextError("unsupported_render_state", "Unsupported source policy.")
    if policy in FIGSIZE_FRAME_POLICIES and patches:
        frame = None
        for entry in patchspec.canonicalize(list(patches)):
            if entry["gid"] == "figure" and entry["prop"] == "frame":
                frame = entry["value"]
                break
        if frame != "figsize":
            raise ArtifactContextError("unsupported_render_state",
                                       "Selected figsize edits require the figsize frame.")
    if expected_source is None:
        if patches:
            raise ArtifactContextError("source_changed", "Edited sources require their saved byte identity.",
                                       retryable=False)
        return None
    if (not isinstance(expected_source, dict) or set(expected_source) != {"bytes_sha256", "size_bytes"}
            or not _is_sha256_hex(expected_source["bytes_sha256"])
            or not _is_count(expected_source["size_bytes"]) or expected_source["size_bytes"] <= 0):
        raise ArtifactContextError("source_changed", "Invalid source basis.", retryable=False)
    return dict(expected_source)


def selected_artifact_context(value):
    """The checked static source identity of a selected artifact, or None."""
    if value is None:
        return None
    if not isinstance(value, dict) or value.get("render_policy") not in SELECTED_ARTIFACT_POLICIES:
        raise ValueError("unsupported artifact render policy")
    source_id = normalize_relative_script(value.get("source_id"))
    parts = source_id.split("/")
    if ".." in parts:
        raise ValueError("artifact source must remain inside its project")
    source_id = "/".join(p for p in parts if p not in ("", "."))
    artifact = SourceArtifact(source_id, ORIGIN_STATIC, value.get("kind"), value.get("bytes_sha256"),
                              value.get("size_bytes"))
    if artifact.kind not in ("pdf", "png"):
        raise ValueError("selected artifact rendering supports PDF and PNG")
    if value["render_policy"] in FIGSIZE_FRAME_POLICIES and artifact.kind != "png":
        raise ArtifactContextError("unsupported_render_state", "Selected figsize requires a PNG source.")
    out = artifact.to_payload()
    out["render_policy"] = value["render_policy"]
    return out


def selected_artifact_key(value):
    if not value:
        return ""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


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
