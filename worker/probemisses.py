"""A script's failed or fruitless file access turned into facts for the
engine: relative probes that found nothing in the sandbox (`ProbeMisses`),
and, for a failed build, which input was missing (`missing_input_of`, only
when the failure agrees with the recorded read misses) or the not-found
fact of a native reader (`enoent_fact`).  No wrapper changes a result or
swallows an error."""

import errno
import glob
import ntpath
import os
import pathlib
import re
import threading

try:
    import rawfs
    import readrescue
except ImportError:  # loaded as members of a package
    from . import rawfs, readrescue  # type: ignore

PROBE_GLOB = "glob"
PROBE_DIR = "dir"
PROBE_PATH = "path"
MAX_PROBE_MISSES = 16
MAX_TARGET = 512

_HDF5_NAME = re.compile(r"\bname = '([^'\n]+)'")
_QUOTED = re.compile(r"'([^'\n]+)'")


class ProbeMisses:
    """Distinct relative probes that found nothing, first seen first."""

    def __init__(self):
        self.entries = []

    def note(self, kind, target, recursive=False, hidden=False):
        try:
            if isinstance(target, os.PathLike):
                target = os.fspath(target)
            if not isinstance(target, str) or not target or len(target) > MAX_TARGET:
                return
            if target.startswith("~") or os.path.isabs(target) or ntpath.isabs(target):
                return
            target = target.replace("\\", "/")
            if all(p in ("", ".") for p in target.split("/")):
                return
            entry = {"kind": kind, "target": target, "recursive": bool(recursive), "hidden": bool(hidden)}
            if entry not in self.entries and len(self.entries) < MAX_PROBE_MISSES:
                self.entries.append(entry)
        except Exception:
            pass


def _join_receiver(receiver, pattern):
    text = os.fspath(receiver)
    if not text or text == ".":
        return pattern
    return text.rstrip("/\\") + "/" + pattern


def install_probe_observer(ledger, base_dir):
    """Wraps the probe functions; returns the uninstall function that puts
    all thirteen back."""
    try:
        base = rawfs.realpath(base_dir)
    except (OSError, ValueError):
        base = os.path.abspath(base_dir)
    tls = threading.local()
    cwd_memo = {}
    saved = []

    def depth():
        return getattr(tls, "depth", 0)

    def in_base():
        try:
            cwd = os.getcwd()
        except OSError:
            return False
        verdict = cwd_memo.get(cwd)
        if verdict is None:
            try:
                verdict = rawfs.realpath(cwd) == base
            except (OSError, ValueError):
                verdict = False
            if len(cwd_memo) > 64:
                cwd_memo.clear()
            cwd_memo[cwd] = verdict
        return verdict

    def call(fn, *args, **kwargs):
        tls.depth = depth() + 1
        try:
            return fn(*args, **kwargs)
        finally:
            tls.depth -= 1

    def patch(owner, name, make):
        prev = getattr(owner, name)
        saved.append((owner, name, prev))
        setattr(owner, name, make(prev))

    def forwarding(iterator_of, note):
        """A generator over the real items; `note` runs when it ends without
        an item or with a not-found or not-a-directory error."""
        def gen():
            it = call(iterator_of)
            yielded = False
            while True:
                tls.depth = depth() + 1
                try:
                    item = next(it)
                except StopIteration:
                    break
                except (FileNotFoundError, NotADirectoryError):
                    note()
                    raise
                finally:
                    tls.depth -= 1
                yielded = True
                yield item
            if not yielded:
                note()
        return gen()

    def glob_target(pathname, kwargs):
        if not isinstance(pathname, str) or kwargs.get("dir_fd") is not None:
            return None
        root = kwargs.get("root_dir")
        if root is not None:
            try:
                root = os.fspath(root)
            except TypeError:
                return None
            if not isinstance(root, str) or os.path.isabs(root):
                return None
            return root.rstrip("/\\") + "/" + pathname
        return pathname

    def make_glob(prev):
        def probe_glob(pathname, *args, **kwargs):
            top = depth() == 0
            result = call(prev, pathname, *args, **kwargs)
            if top and not result and in_base():
                target = glob_target(pathname, kwargs)
                if target is not None:
                    ledger.note(PROBE_GLOB, target, kwargs.get("recursive", False), kwargs.get("include_hidden", False))
            return result
        return probe_glob

    def make_iglob(prev):
        def probe_iglob(pathname, *args, **kwargs):
            target = glob_target(pathname, kwargs) if depth() == 0 and in_base() else None
            if target is None:
                return prev(pathname, *args, **kwargs)
            flags = (kwargs.get("recursive", False), kwargs.get("include_hidden", False))
            return forwarding(lambda: iter(prev(pathname, *args, **kwargs)),
                              lambda: ledger.note(PROBE_GLOB, target, *flags))
        return probe_iglob

    def make_listdir(prev):
        def probe_listdir(*args, **kwargs):
            path = args[0] if args else kwargs.get("path")
            top = depth() == 0 and path is not None
            try:
                result = call(prev, *args, **kwargs)
            except (FileNotFoundError, NotADirectoryError):
                if top and in_base():
                    ledger.note(PROBE_DIR, path)
                raise
            if top and not result and in_base():
                ledger.note(PROBE_DIR, path)
            return result
        return probe_listdir

    def make_scandir(prev):
        def probe_scandir(*args, **kwargs):
            path = args[0] if args else kwargs.get("path")
            top = depth() == 0 and path is not None
            try:
                return call(prev, *args, **kwargs)
            except FileNotFoundError:
                if top and in_base():
                    ledger.note(PROBE_DIR, path)
                raise
        return probe_scandir

    def make_test(kind):
        def make(prev):
            def probe_test(path, *args, **kwargs):
                top = depth() == 0
                answer = call(prev, path, *args, **kwargs)
                if top and not answer and in_base():
                    ledger.note(kind, path)
                return answer
            return probe_test
        return make

    def make_path_glob(recursive_prefix):
        def make(prev):
            def probe_path_glob(self, pattern, *args, **kwargs):
                if depth() != 0 or not in_base() or not isinstance(pattern, str):
                    return prev(self, pattern, *args, **kwargs)
                target = _join_receiver(self, recursive_prefix + pattern)
                return forwarding(lambda: iter(prev(self, pattern, *args, **kwargs)),
                                  lambda: ledger.note(PROBE_GLOB, target, True, True))
            return probe_path_glob
        return make

    def make_iterdir(prev):
        def probe_iterdir(self, *args, **kwargs):
            if depth() != 0 or not in_base():
                return prev(self, *args, **kwargs)
            return forwarding(lambda: iter(prev(self, *args, **kwargs)),
                              lambda: ledger.note(PROBE_DIR, os.fspath(self)))
        return probe_iterdir

    def make_path_test(kind):
        def make(prev):
            def probe_path_test(self, *args, **kwargs):
                top = depth() == 0
                answer = call(prev, self, *args, **kwargs)
                if top and not answer and in_base():
                    ledger.note(kind, os.fspath(self))
                return answer
            return probe_path_test
        return make

    patch(glob, "glob", make_glob)
    patch(glob, "iglob", make_iglob)
    patch(os, "listdir", make_listdir)
    patch(os, "scandir", make_scandir)
    patch(os.path, "exists", make_test(PROBE_PATH))
    patch(os.path, "isfile", make_test(PROBE_PATH))
    patch(os.path, "isdir", make_test(PROBE_DIR))
    patch(pathlib.Path, "glob", make_path_glob(""))
    patch(pathlib.Path, "rglob", make_path_glob("**/"))
    patch(pathlib.Path, "iterdir", make_iterdir)
    patch(pathlib.Path, "exists", make_path_test(PROBE_PATH))
    patch(pathlib.Path, "is_file", make_path_test(PROBE_PATH))
    patch(pathlib.Path, "is_dir", make_path_test(PROBE_DIR))

    def uninstall():
        while saved:
            owner, name, value = saved.pop()
            setattr(owner, name, value)

    return uninstall


# -------------------------------------------------------- missing inputs

def first_not_found(error):
    """The first not-found error in the chain of causes and contexts."""
    seen = set()
    e = error
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        if isinstance(e, FileNotFoundError) or (isinstance(e, OSError) and e.errno == errno.ENOENT):
            return e
        e = e.__cause__ if e.__cause__ is not None else e.__context__
    return None


def one_line_message(error):
    args = getattr(error, "args", ())
    if len(args) != 1:
        return None
    text = args[0]
    if isinstance(text, str) and text and "\n" not in text and len(text) <= 4096:
        return text
    return None


def quoted_name_in(error):
    try:
        text = str(error)
    except Exception:
        return None
    m = _HDF5_NAME.search(text) or _QUOTED.search(text)
    return m.group(1) if m else None


def _cwd():
    try:
        return os.getcwd()
    except OSError:
        return ""


def enoent_fact(error):
    """{filename, named, cwd} of the chain's not-found error, or None."""
    e = first_not_found(error)
    if e is None:
        return None
    filename = rawfs.text_path(getattr(e, "filename", None))
    named = None
    if filename is None:
        named = quoted_name_in(e) or one_line_message(e)
    return {"filename": filename, "named": named, "cwd": _cwd()}


def _names_miss(message, name):
    pattern = r"(?<![\w.\-/])" + re.escape(name.replace("\\", "/")) + r"(?![\w\-/]|\.\w)"
    return re.search(pattern, message.replace("\\", "/")) is not None


def missing_input_of(error, misses):
    """The missing-input fact, only when the error matches the miss ledger."""
    e = first_not_found(error)
    if e is None or misses is None or not misses.entries:
        return None
    entries = misses.entries
    raw = getattr(e, "filename", None)
    if isinstance(raw, (str, os.PathLike)):
        try:
            candidate = os.fspath(raw)
        except Exception:
            return None
        if not isinstance(candidate, str):
            return None
    else:
        candidate = quoted_name_in(e)
    requested = None
    if isinstance(candidate, str) and candidate:
        names = [m["requested"] for m in entries]
        if candidate in names:
            requested = candidate
        else:
            try:
                wanted = rawfs.realpath(candidate)
            except (OSError, ValueError):
                wanted = None
            for m in entries:
                try:
                    if wanted is not None and rawfs.realpath(os.path.join(m["cwd"], m["requested"])) == wanted:
                        requested = m["requested"]
                        break
                except (OSError, ValueError):
                    continue
    else:
        message = one_line_message(e)
        if message:
            for m in reversed(entries):
                if _names_miss(message, m["requested"]):
                    requested = m["requested"]
                    break
    if requested is None:
        return None
    newest = [m for m in entries if m["requested"] == requested][-1]
    parts = readrescue.remap_parts(requested)
    return {"requested": requested, "absolute": bool(parts and parts[0]), "cwd": newest["cwd"],
            "misses": misses.names()}
