"""The blocked-operations ledger: whether a script looked, after the fact,
at a path that the safe worker's guard silently kept it from deleting,
renaming, overwriting or saving a figure to.  If it did, the world it saw
differs from a direct run and the build is not a complete success.

Only operation categories and counts leave the process; paths are used
in-process for matching only.  No operation raises into the script; after
`stop` the ledger is inert.
"""

import os
import pathlib
import threading

try:
    import probemisses
    import rawfs
except ImportError:  # loaded as members of a package
    from . import probemisses, rawfs  # type: ignore


def _readonly_mode(mode):
    return isinstance(mode, str) and "r" in mode and not any(c in mode for c in "+wxa")


class _Record:
    __slots__ = ("op", "kind", "paths", "dests", "observed", "lost", "coarse", "stat_seen", "miss_seq", "spill")

    def __init__(self, op, kind, paths, dests, spill):
        self.op, self.kind = op, kind
        self.paths = paths
        self.dests = dests
        self.observed = self.lost = self.coarse = self.stat_seen = False
        self.miss_seq = None
        self.spill = spill


class BlockedFileOps:
    MAX_EVENTS = 200
    MAX_SPILL_PATHS = 2048
    MAX_COUNT = 9999
    KIND_RENAME, KIND_DELETE, KIND_DELETE_DIR, KIND_WRITE, KIND_SAVEFIG = (
        "rename", "delete", "delete_dir", "write", "savefig")
    KINDS = (KIND_RENAME, KIND_DELETE, KIND_DELETE_DIR, KIND_WRITE, KIND_SAVEFIG)
    OPS = ("Path.unlink", "Path.write_text", "os.remove", "os.unlink", "os.rmdir", "os.rename", "os.replace",
           "shutil.rmtree", "shutil.move", "savefig")
    VIA_STAT, VIA_PROBE_FAILED, VIA_LISTING, VIA_MOVE_FAILED, VIA_RENAME_SRC = (
        "stat", "probe_failed", "listing", "move_failed", "rename_src")
    SIGNAL_VIAS = (VIA_STAT, VIA_PROBE_FAILED, VIA_LISTING, VIA_MOVE_FAILED, VIA_RENAME_SRC)
    LEVEL_DEVIATED, LEVEL_SUSPECT, LEVEL_NONE_OBSERVED = ("deviated", "suspect", "none_observed")
    LEVELS = (LEVEL_DEVIATED, LEVEL_SUSPECT, LEVEL_NONE_OBSERVED)
    UNOBSERVED = ("native_io", "network", "subprocess", "os_open")

    def __init__(self):
        self.events = []
        self.spill = {}
        self.active = True
        self.rewritten = set()
        self.read_redirect = None
        self.signals = {}
        self.intercepted = {}
        self.seq = 0
        # True once something was blocked and until `stop`: the wrappers
        # read only this while nothing has been blocked.
        self.hot = False
        self._tls = threading.local()
        self._restore = None
        self._wanted = False

    # ----------------------------------------------------------- helpers

    @staticmethod
    def _norm(path):
        text = rawfs.text_path(path)
        if text is None:
            return None
        try:
            return os.path.normcase(rawfs.realpath(os.path.abspath(text)))
        except Exception:
            return None

    @staticmethod
    def _covers(taint, path):
        if path == taint:
            return True
        stripped = taint.rstrip("/\\") or taint
        return path.startswith(stripped if stripped.endswith(os.sep) else stripped + os.sep)

    def _records(self):
        return self.events + list(self.spill.values())

    def _hits(self, rec, path):
        """Whether a record covers the path (an event) or hits it (a spill
        record: lost, or the path or one of its ancestors in its set)."""
        if not rec.spill:
            return any(self._covers(p, path) for p in rec.paths)
        if rec.lost:
            return True
        p = path
        while True:
            if p in rec.paths:
                return True
            parent = os.path.dirname(p)
            if parent == p:
                return False
            p = parent

    def _count(self, table, key):
        table[key] = min(table.get(key, 0) + 1, self.MAX_COUNT)

    def _signal(self, kind, via):
        if via in self.SIGNAL_VIAS:
            self._count(self.signals, (kind, via))

    def _busy(self):
        return getattr(self._tls, "busy", False)

    def _observing(fn):
        """Observation operations: nothing before the first block, after
        `stop`, or inside the ledger's own queries; never raises."""
        def op(self, *args, **kwargs):
            if not self.hot or self._busy():
                return None
            self._tls.busy = True
            try:
                return fn(self, *args, **kwargs)
            except Exception:
                return None
            finally:
                self._tls.busy = False
        op.__name__ = fn.__name__
        return op

    # ----------------------------------------------------------- blocking

    def blocked_savefig(self, names, fmt=None, supported=None):
        if not self.active or not names:
            return
        self._tls.busy = True
        try:
            for name in names:
                text = os.fspath(name)
                if isinstance(text, bytes):
                    text = os.fsdecode(text)
                if not rawfs.isdir(os.path.dirname(os.path.abspath(text))):
                    return
                chosen = fmt if isinstance(fmt, str) and fmt else os.path.splitext(text)[1][1:]
                if supported is not None and chosen.lower() not in supported:
                    return
        except Exception:
            return
        finally:
            self._tls.busy = False
        self.blocked("savefig", self.KIND_SAVEFIG, *names)

    def blocked(self, op, kind, *paths, destinations=None):
        if not self.active:
            return
        try:
            norm = [n for n in (self._norm(p) for p in paths) if n]
            if not norm:
                return
            self._count(self.intercepted, (op, kind))
            if kind == self.KIND_RENAME and any(
                    r.kind == self.KIND_SAVEFIG and self._hits(r, norm[0]) for r in self._records()):
                self._signal(self.KIND_RENAME, self.VIA_RENAME_SRC)
            self.rewritten = {r for r in self.rewritten if not any(self._covers(p, r) for p in norm)}
            dests = {d for d in (self._norm(p) for p in destinations or ()) if d}
            if len(self.events) >= self.MAX_EVENTS:
                self._spill(op, kind, norm, dests)
            else:
                self.events.append(_Record(op, kind, norm, dests, False))
            self._heat()
        except Exception:
            pass

    def blocked_unverified(self, op, kind):
        """The guard could not tell what its operation would have done: the
        build cannot count as a faithful run."""
        if not self.active:
            return
        rec = _Record(op, kind, [], set(), True)
        rec.lost = rec.observed = True
        self.spill[("!", op, kind)] = rec
        self._count(self.intercepted, (op, kind))
        self._heat()

    def _spill(self, op, kind, paths, dests):
        rec = self.spill.get((op, kind))
        if rec is None:
            rec = self.spill[(op, kind)] = _Record(op, kind, set(), set(), True)
        if rec.lost:
            return
        rec.paths.update(paths)
        if len(rec.dests | dests) <= self.MAX_SPILL_PATHS:
            rec.dests |= dests
        if len(rec.paths) > self.MAX_SPILL_PATHS:
            if rec.coarse:
                rec.lost, rec.paths = True, set()
            else:
                rec.coarse = True
                rec.paths = {os.path.dirname(p) or p for p in rec.paths}
                if len(rec.paths) > self.MAX_SPILL_PATHS:
                    rec.lost, rec.paths = True, set()

    @staticmethod
    def move_destination(source, destination):
        try:
            dst, src = rawfs.text_path(destination), rawfs.text_path(source)
            if rawfs.isdir(dst):
                base = os.path.basename(src.rstrip("/" + os.sep + (os.altsep or "")))
                return os.path.join(dst, base) if base else dst
            return dst
        except Exception:
            return destination

    # ------------------------------------------------------- observation

    def _mark(self, path, query=False):
        if path in self.rewritten:
            return
        for rec in self._records():
            if query and rec.kind == self.KIND_SAVEFIG:
                if self._hits(rec, path):
                    rec.stat_seen = True
                    self._signal(self.KIND_SAVEFIG, self.VIA_STAT)
                continue
            if not rec.observed and self._hits(rec, path):
                rec.observed = True

    @_observing
    def observe(self, path, mode):
        self.seq += 1
        if not isinstance(mode, str):
            return
        n = self._norm(path)
        if not n:
            return
        if "w" in mode or "x" in mode or ("a" in mode and "+" not in mode):
            return
        self._mark(n)
        if _readonly_mode(mode) and self.read_redirect is not None:
            other = self._norm(self.read_redirect(path))
            if other and other != n:
                self._mark(other)

    def _removals(self, path):
        return [p for rec in self._records() if rec.kind == self.KIND_DELETE_DIR and not rec.lost
                and not rec.coarse for p in rec.paths if self._covers(p, path)]

    def _under_unrecreated_removal(self, path):
        for rec in self._records():
            if rec.kind != self.KIND_DELETE_DIR:
                continue
            if rec.lost or (rec.coarse and self._hits(rec, path)):
                return True
            if rec.coarse:
                continue
            for p in rec.paths:
                if p != path and self._covers(p, path) and p not in self.rewritten:
                    return True
        return False

    @_observing
    def opened(self, path, mode):
        n = self._norm(path)
        if not n:
            return
        under = self._under_unrecreated_removal(n)
        if under:
            self._mark(n)
        for rec in self._records():
            if not rec.spill:
                if n in rec.paths:
                    rec.paths = [p for p in rec.paths if p != n]
            elif not rec.coarse:
                rec.paths.discard(n)
        if not under and len(self.rewritten) < self.MAX_SPILL_PATHS:
            self.rewritten.add(n)

    @_observing
    def recreating_directory(self, path, parents):
        n = self._norm(path)
        if not n:
            return
        removals = self._removals(n)
        if not removals:
            return
        if n in removals:
            self.rewritten.add(n)
        elif parents:
            self.rewritten.update(removals)
        else:
            self._mark(n)

    def _exclusive_failed(self, path):
        n = self._norm(path)
        if not n or n in self.rewritten:
            return
        for rec in self._records():
            if rec.kind not in (self.KIND_DELETE, self.KIND_DELETE_DIR, self.KIND_RENAME) or rec.observed:
                continue
            if not self._hits(rec, n):
                continue
            if rec.kind == self.KIND_RENAME and any(self._covers(d, n) for d in rec.dests):
                continue
            rec.observed = True

    @_observing
    def exclusive_create_failed(self, path):
        self._exclusive_failed(path)

    @_observing
    def mkdir_collided(self, path):
        self._exclusive_failed(path)

    @_observing
    def observe_stat(self, path):
        self.seq += 1
        n = self._norm(path)
        if n:
            self._mark(n, query=True)

    @_observing
    def observe_listing(self, path):
        self.seq += 1
        d = self._norm(path if path is not None else ".")
        if not d:
            return
        for rec in self._records():
            if (rec.spill and rec.lost) or any(self._covers(d, p) or self._covers(p, d) for p in rec.paths):
                self._signal(rec.kind, self.VIA_LISTING)
                return

    def _failure_records(self, error):
        e = probemisses.first_not_found(error)
        if e is None or getattr(e, "_zr_unresolvable", False):
            return []
        name = self._norm(getattr(e, "filename", None))
        if not name or name in self.rewritten:
            return []
        second = getattr(e, "filename2", None)
        if second is not None:
            other = self._norm(second)
            if not other or not rawfs.isdir(os.path.dirname(other)):
                return []
        return [r for r in self._records() if r.kind in (self.KIND_SAVEFIG, self.KIND_RENAME) and self._hits(r, name)]

    @_observing
    def note_failed_call(self, error, via):
        recs = self._failure_records(error)
        if recs:
            self._signal(recs[0].kind, via)

    @_observing
    def note_missing_stat(self, error):
        for rec in self._failure_records(error):
            if rec.kind == self.KIND_SAVEFIG:
                rec.miss_seq = self.seq

    @_observing
    def note_missing_path(self, path):
        n = self._norm(path)
        if not n or n in self.rewritten:
            return
        for rec in self._records():
            if rec.kind == self.KIND_SAVEFIG and self._hits(rec, n):
                rec.miss_seq = self.seq

    def explains(self, error):
        """The build's final error: a not-found error on a blocked savefig
        target or renamed path is the guard's doing."""
        try:
            self._tls.busy = True
            recs = self._failure_records(error)
        except Exception:
            return False
        finally:
            self._tls.busy = False
        for rec in recs:
            rec.observed = True
        return bool(recs)

    def explain_exit(self, controlled):
        if not controlled:
            return False
        try:
            recs = [r for r in self._records() if r.kind == self.KIND_SAVEFIG and r.miss_seq == self.seq]
        except Exception:
            return False
        for rec in recs:
            rec.observed = True
        return bool(recs)

    @staticmethod
    def uses_dir_fd(kwargs):
        return any(k.endswith("dir_fd") and v is not None for k, v in (kwargs or {}).items())

    @staticmethod
    def tag_unresolvable(error):
        try:
            error._zr_unresolvable = True
        except Exception:
            pass

    def _heat(self):
        """The first block: from now on observations count.  The wrappers go
        in only now, outermost, so a build that blocks nothing pays nothing
        for them."""
        if self.hot:
            return
        self.hot = True
        if self._wanted and self._restore is None:
            self._patch()

    def stop(self):
        self.active = False
        self.hot = False

    # ------------------------------------------------------------ summary

    def material(self):
        counts = {}
        for rec in self._records():
            if rec.observed:
                key = (rec.op, rec.kind)
                counts[key] = min(counts.get(key, 0) + 1, self.MAX_COUNT)
        return [{"op": op, "kind": kind, "count": n} for (op, kind), n in sorted(counts.items())]

    def suspects(self):
        return [{"kind": kind, "via": via, "count": n} for (kind, via), n in sorted(self.signals.items())
                if via in self.SIGNAL_VIAS]

    def level(self):
        if self.material():
            return self.LEVEL_DEVIATED
        if self.suspects():
            return self.LEVEL_SUSPECT
        return self.LEVEL_NONE_OBSERVED

    def summary(self):
        return {"level": self.level(), "blocked": self.material(),
                "intercepted": [{"op": op, "kind": kind, "count": n}
                                for (op, kind), n in sorted(self.intercepted.items())],
                "signals": self.suspects(), "unobserved": list(self.UNOBSERVED)}

    # ------------------------------------------------------------ wrappers

    def install(self):
        """Wraps the observed entry points (at the first block); returns the
        uninstall function."""
        self._wanted = True
        if self.hot and self._restore is None:
            self._patch()
        return self.uninstall

    def _patch(self):
        saved = []
        tls = self._tls

        def patch(owner, name, make):
            if not hasattr(owner, name):
                return
            prev = getattr(owner, name)
            saved.append((owner, name, prev))
            setattr(owner, name, make(prev))

        def depth():
            return getattr(tls, "query", 0)

        def contexts():
            stack = getattr(tls, "mkdir", None)
            if stack is None:
                stack = tls.mkdir = []
            return stack

        def make_open(prev):
            def ledger_open(file, *args, **kwargs):
                if not self.hot:
                    return prev(file, *args, **kwargs)
                mode = args[0] if args else kwargs.get("mode", "r")
                opener = kwargs.get("opener", args[6] if len(args) > 6 else None)
                if opener is None:
                    self.observe(file, mode)
                if not isinstance(mode, str) or ("w" not in mode and "x" not in mode):
                    return prev(file, *args, **kwargs)
                try:
                    f = prev(file, *args, **kwargs)
                except FileExistsError:
                    if "x" in mode:
                        self.exclusive_create_failed(file)
                    raise
                self.opened(file, mode)
                return f
            return ledger_open

        def make_stat(prev):
            def ledger_stat(path, *args, **kwargs):
                if not self.hot:
                    return prev(path, *args, **kwargs)
                fd = self.uses_dir_fd(kwargs)
                if depth() == 0 and not fd:
                    self.observe_stat(path)
                try:
                    return prev(path, *args, **kwargs)
                except FileNotFoundError as e:
                    if fd:
                        self.tag_unresolvable(e)
                        raise
                    self.note_missing_stat(e)
                    if depth() == 0:
                        self.note_failed_call(e, self.VIA_PROBE_FAILED)
                    raise
            return ledger_stat

        def make_os_open(prev):
            def ledger_os_open(path, *args, **kwargs):
                try:
                    return prev(path, *args, **kwargs)
                except FileNotFoundError as e:
                    if self.hot:
                        if self.uses_dir_fd(kwargs):
                            self.tag_unresolvable(e)
                        else:
                            self.note_failed_call(e, self.VIA_PROBE_FAILED)
                    raise
            return ledger_os_open

        def make_listing(prev):
            def ledger_listing(*args, **kwargs):
                if self.hot:
                    self.observe_listing(args[0] if args else kwargs.get("path"))
                return prev(*args, **kwargs)
            return ledger_listing

        def make_test(prev):
            def ledger_test(path):
                if not self.hot:
                    return prev(path)
                if depth() == 0:
                    self.observe_stat(path)
                tls.query = depth() + 1
                try:
                    answer = prev(path)
                finally:
                    tls.query -= 1
                if not answer:
                    self.note_missing_path(path)
                return answer
            return ledger_test

        def make_path_test(prev):
            def ledger_path_test(path_obj, *args, **kwargs):
                if not self.hot:
                    return prev(path_obj, *args, **kwargs)
                creating = bool(contexts())
                if depth() == 0 and not creating:
                    self.observe_stat(path_obj)
                tls.query = depth() + 1
                try:
                    answer = prev(path_obj, *args, **kwargs)
                finally:
                    tls.query -= 1
                if not answer and not creating:
                    self.note_missing_path(path_obj)
                return answer
            return ledger_path_test

        def make_mkdir(prev):
            def ledger_mkdir(path, *args, **kwargs):
                stack = contexts()
                tolerant, parents = stack[-1] if stack else (False, False)
                try:
                    result = prev(path, *args, **kwargs)
                except FileExistsError:
                    if tolerant:
                        self.recreating_directory(path, parents)
                    else:
                        self.mkdir_collided(path)
                    raise
                self.recreating_directory(path, parents)
                return result
            return ledger_mkdir

        def make_makedirs(prev):
            def ledger_makedirs(name, mode=0o777, exist_ok=False):
                stack = contexts()
                stack.append((bool(exist_ok), True))
                try:
                    return prev(name, mode, exist_ok)
                finally:
                    stack.pop()
            return ledger_makedirs

        def make_path_mkdir(prev):
            def ledger_path_mkdir(path_obj, mode=0o777, parents=False, exist_ok=False):
                stack = contexts()
                stack.append((bool(exist_ok), bool(parents)))
                try:
                    result = prev(path_obj, mode, parents, exist_ok)
                except FileExistsError:
                    if not exist_ok:
                        self.mkdir_collided(path_obj)
                    raise
                finally:
                    stack.pop()
                self.recreating_directory(path_obj, parents)
                return result
            return ledger_path_mkdir

        import builtins
        import io
        patch(builtins, "open", make_open)
        patch(io, "open", make_open)
        patch(pathlib.Path, "open", make_open)
        patch(os, "stat", make_stat)
        patch(os, "open", make_os_open)
        patch(os, "listdir", make_listing)
        patch(os, "scandir", make_listing)
        for name in ("exists", "lexists", "isfile", "isdir", "islink"):
            patch(os.path, name, make_test)
        for name in ("exists", "is_file", "is_dir", "is_symlink"):
            patch(pathlib.Path, name, make_path_test)
        patch(os, "mkdir", make_mkdir)
        patch(os, "makedirs", make_makedirs)
        patch(pathlib.Path, "mkdir", make_path_mkdir)

        def uninstall():
            while saved:
                owner, name, value = saved.pop()
                setattr(owner, name, value)

        self._restore = uninstall

    def uninstall(self):
        self._wanted = False
        restore, self._restore = self._restore, None
        if restore is not None:
            restore()

    del _observing
