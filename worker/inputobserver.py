"""Which project files a script really read while it ran: the files it
opened read-only and successfully through the interpreter's open entry
points (and numpy's data-source opener), plus the project-local modules it
imported.  The report is always partial and says so: native readers,
network access and subprocesses are never seen.

The observer only records: every call goes to the real function unchanged,
and a failure of its own bookkeeping loses at most that one entry.
"""

import builtins
import contextlib
import io
import os
import pathlib
import sys
import threading

try:
    import figcapture
    import rawfs
except ImportError:  # loaded as members of a package
    from . import figcapture, rawfs  # type: ignore

INPUT_OBSERVER_MAX_FILES = 256
INPUT_OBSERVER_HASH_LIMIT = 67108864
INPUT_OBSERVER_UNOBSERVED = ("native_io", "network", "subprocess", "os_open")
CODE_SUFFIXES = ("py", "pyc", "pyi", "pyw")
OBSERVATION_PARTIAL = "partial"
CHANNEL_OPEN = "python_open"
CHANNEL_NUMPY = "numpy_datasource"

_DIR_CACHE_MAX = 1024


def _readonly_mode(mode):
    return isinstance(mode, str) and "r" in mode and not any(c in mode for c in "+wxa")


class InputObserver:
    def __init__(self, project_root):
        self.project_root = os.path.abspath(project_root)
        try:
            self._real_root = rawfs.realpath(self.project_root)
        except (OSError, ValueError):
            self._real_root = self.project_root
        self.seen = {}
        self.truncated = False
        self.channels = []
        try:
            self._interpreter_dirs = figcapture.interpreter_dirs_within(self._real_root)
        except Exception:
            self._interpreter_dirs = []
        self._tls = threading.local()
        self._dirs = {}
        self._done = set()   # absolute path texts already judged
        self._restore = []
        self._numpy_cls = None

    # ---------------------------------------------------------- recording

    def _realpath(self, p):
        """The real path, resolving each folder once per observer: only the
        last component is looked at again for every open."""
        absolute = os.path.abspath(p)
        head, tail = os.path.split(absolute)
        real_head = self._dirs.get(head)
        if real_head is None:
            real_head = rawfs.realpath(head)
            if len(self._dirs) >= _DIR_CACHE_MAX:
                self._dirs.clear()
            self._dirs[head] = real_head
        full = os.path.join(real_head, tail) if tail else real_head
        if rawfs.islink(full):
            full = rawfs.realpath(full)
        return full

    def _record(self, value):
        if self.truncated or getattr(self._tls, "depth", 0) > 0:
            # A full ledger can take nothing more: a known file changes
            # nothing and a new one was already counted as dropped.
            return
        try:
            if not isinstance(value, (str, os.PathLike)):
                return
            p = os.fspath(value)
            if not isinstance(p, str) or not p:
                return
            absolute = os.path.isabs(p)
            if absolute and p in self._done:
                return
            real = self._realpath(p)
            if absolute:
                if len(self._done) >= _DIR_CACHE_MAX:
                    self._done.clear()
                self._done.add(p)
            if real in self.seen:
                return
            if not figcapture._within(real, self._real_root):
                return
            for d in self._interpreter_dirs:
                if figcapture._within(real, d):
                    return
            if not rawfs.isfile(real):
                return
            if len(self.seen) >= INPUT_OBSERVER_MAX_FILES:
                self.truncated = True
                return
            self.seen[real] = os.path.relpath(real, self._real_root).replace(os.sep, "/")
        except Exception:
            pass

    @contextlib.contextmanager
    def paused(self):
        """Opens on this thread inside the scope are not recorded."""
        self._tls.depth = getattr(self._tls, "depth", 0) + 1
        try:
            yield
        finally:
            self._tls.depth -= 1

    # ------------------------------------------------------- installation

    def _wrap_open(self, prev):
        record = self._record

        def observed_open(file, *args, **kwargs):
            f = prev(file, *args, **kwargs)
            if not self.truncated and _readonly_mode(args[0] if args else kwargs.get("mode", "r")):
                record(file)
            return f
        return observed_open

    def install(self):
        self._patch(builtins, "open", self._wrap_open(builtins.open))
        self._patch(io, "open", self._wrap_open(io.open))
        self._patch(pathlib.Path, "open", self._wrap_open(pathlib.Path.open))
        self.channels = [CHANNEL_OPEN]
        self.observe_numpy_datasource(sys.modules.get("numpy.lib._datasource"))
        return self.uninstall

    def _patch(self, owner, name, wrapper):
        self._restore.append((owner, name, getattr(owner, name)))
        setattr(owner, name, wrapper)

    def observe_numpy_datasource(self, module):
        cls = getattr(module, "DataSource", None) if module is not None else None
        if cls is None or not hasattr(cls, "open") or self._numpy_cls is cls:
            return
        ds_open = cls.open
        record = self._record

        def observed_ds_open(ds, path, mode="r", *args, **kwargs):
            f = ds_open(ds, path, mode, *args, **kwargs)
            if _readonly_mode(mode):
                record(getattr(f, "name", None))
            return f

        self._patch(cls, "open", observed_ds_open)
        self._numpy_cls = cls
        self.channels.append(CHANNEL_NUMPY)

    def uninstall(self):
        while self._restore:
            owner, name, value = self._restore.pop()
            try:
                setattr(owner, name, value)
            except (AttributeError, TypeError):
                pass
        self._numpy_cls = None

    # ------------------------------------------------------------- report

    def report(self, local_modules=None):
        files = []
        with self.paused():
            for real, rel in sorted(self.seen.items(), key=lambda kv: kv[1]):
                suffix = rel.rsplit(".", 1)[-1] if "." in rel else rel
                if suffix.lower() in CODE_SUFFIXES:
                    continue
                size = digest = None
                try:
                    size = rawfs.size(real)
                    if size <= INPUT_OBSERVER_HASH_LIMIT:
                        digest = figcapture.hash_file(real)[0]
                except Exception:
                    pass
                files.append({"path": rel, "size": size, "sha256": digest})
        return {"observation": OBSERVATION_PARTIAL, "channels": list(self.channels) or [CHANNEL_OPEN],
                "unobserved": list(INPUT_OBSERVER_UNOBSERVED), "truncated": bool(self.truncated),
                "files": files, "local_modules": list(local_modules or [])}


def observed_local_modules(project_root, modules, exclude=""):
    """The project-local modules among the loaded ones: name, project-relative
    path and digest (null when unreadable), at most 256."""
    out = []
    try:
        root = rawfs.realpath(os.path.abspath(project_root))
        excluded = rawfs.realpath(exclude) if exclude else ""
        dirs = figcapture.interpreter_dirs_within(root)
    except Exception:
        return out
    for name in sorted(list(modules)):
        try:
            location = getattr(modules[name], "__file__", None)
            if not isinstance(location, str) or not location:
                continue
            real = rawfs.realpath(location)
        except Exception:
            continue
        if not figcapture._within(real, root):
            continue
        if excluded and figcapture._within(real, excluded):
            continue
        if any(figcapture._within(real, d) for d in dirs):
            continue
        try:
            digest = figcapture.hash_file(real)[0]
        except Exception:
            digest = None
        out.append({"name": name, "path": os.path.relpath(real, root).replace(os.sep, "/"), "sha256": digest})
        if len(out) >= INPUT_OBSERVER_MAX_FILES:
            break
    return out
