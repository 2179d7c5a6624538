"""The guards around one build of a user's script, stacked in a fixed order.

Installed from the inside out: the input observer right around the real
open functions, then (in sandbox sessions) the probe observer and the
relative read fallback, then the input remap, then the blocked-operations
ledger and the project guard outermost, so the ledger sees each path exactly
as the script passed it.  The project guard silently skips deleting,
renaming, moving or overwriting files of the real project (outside the
worker's own folders) and tells the ledger; the write-root tripwire is armed
for the build only.

Also the worker's process-wide set-up from its command line: the write
roots and the folders the script must not import from.
"""

import json
import os
import pathlib
import shutil
import sys

try:
    import blockedops
    import figcapture
    import inputobserver
    import probemisses
    import rawfs
    import readrescue
    import unusedimports
    import writetripwire
except ImportError:  # loaded as members of a package
    from . import (blockedops, figcapture, inputobserver, probemisses, rawfs, readrescue,  # type: ignore
                   unusedimports, writetripwire)

_lexists = rawfs.lexists
_isdir = rawfs.isdir


def _real(path):
    return os.path.normcase(rawfs.realpath(os.path.abspath(rawfs.text_path(path))))


def _real_parent(path):
    """The path with its folders resolved and its last component kept: a
    symbolic link inside the project is itself a project entry."""
    head, tail = os.path.split(os.path.abspath(rawfs.text_path(path)))
    if not tail:
        return _real(head)
    return os.path.normcase(os.path.join(rawfs.realpath(head), tail))


# ----------------------------------------------------------- write roots

def parse_json_list(text, what):
    """A JSON list of non-empty texts from the command line; None for an
    absent option."""
    if text is None:
        return None
    try:
        value = json.loads(text)
    except ValueError:
        raise ValueError("%s 不是 JSON 列表" % what) from None
    if not isinstance(value, list) or not all(isinstance(v, str) and v for v in value):
        raise ValueError("%s 必须是非空文本的列表" % what)
    return value


def install_tripwire(entries, project_root, extra_roots):
    """Installs the tripwire of an entry list (isolation pair, or roots with
    the infrastructure folders and an optional redirect pair); not armed."""
    others, isolation = writetripwire.split_isolation(entries)
    if isolation is not None:
        writetripwire.install_isolation(isolation[0], isolation[1], display_base=project_root)
        return
    roots, pair = writetripwire.split_roots(others)
    roots = roots + writetripwire.infrastructure_roots(extra=extra_roots)
    writetripwire.install(roots, display_base=project_root, redirect=pair)


# --------------------------------------------------------- ignored imports

class _IgnoredEntry:
    """The import path entry of an ignored folder: it finds nothing."""

    def find_spec(self, fullname, target=None):
        return None

    def invalidate_caches(self):
        pass


def install_ignored_paths(folders, project_root):
    """Keeps imports from finding anything in the given folders, also when
    the script puts them on its import path itself.  The project root and
    its ancestors never take effect: they hold the user's own modules."""
    root = os.path.normcase(os.path.abspath(project_root))
    ignored = []
    for f in folders or ():
        if not isinstance(f, str) or not os.path.isabs(f):
            continue
        norm = os.path.normcase(os.path.abspath(f))
        if figcapture._within(root, norm):
            continue
        ignored.append(norm)
    if not ignored:
        return []

    def under(entry):
        try:
            norm = os.path.normcase(os.path.abspath(entry))
        except (TypeError, ValueError):
            return False
        return any(figcapture._within(norm, f) for f in ignored)

    def ignored_hook(entry):
        if isinstance(entry, str) and entry and under(entry):
            return _IgnoredEntry()
        raise ImportError("not an ignored folder")

    sys.path_hooks.insert(0, ignored_hook)
    for key in list(sys.path_importer_cache):
        if isinstance(key, str) and under(key):
            del sys.path_importer_cache[key]
    return ignored


# ----------------------------------------------------------- build guards

class BuildGuards:
    """The guards of one build and the facts they gathered."""

    def __init__(self, project_root, script_path, sandbox, exempt=(), sandbox_cwd=True, remap_rules=None,
                 script_source=None):
        self.project_root = os.path.abspath(project_root)
        self.script_path = os.path.abspath(script_path)
        self.sandbox = os.path.abspath(sandbox)
        self.sandbox_cwd = sandbox_cwd
        self.remap_rules = readrescue.clean_remap_rules(remap_rules or [])
        self.script_source = script_source
        self._project_real = _real(self.project_root)
        self._exempt = [_real(p) for p in (self.sandbox,) + tuple(exempt) if p]
        self.observer = inputobserver.InputObserver(self.project_root)
        self.misses = readrescue.InputMisses()
        self.probes = probemisses.ProbeMisses() if sandbox_cwd else None
        self.ledger = blockedops.BlockedFileOps()
        self._uninstall = []
        self.installed = False

    def install(self, unused=()):
        """Wraps the file entry points for the build; `unused` names the
        imports that get placeholders."""
        self._uninstall.append(self.observer.install())
        resolver = None
        if self.sandbox_cwd:
            self._uninstall.append(probemisses.install_probe_observer(self.probes, self.sandbox))
            # The relative read fallback and, outside it, the input remap.
            rescues = readrescue.install_read_rescues(os.path.dirname(self.script_path), self.project_root,
                                                      self.sandbox, self.remap_rules, self.misses,
                                                      base_dir=os.getcwd(), script_source=self.script_source)
            resolver = rescues.resolve
        else:
            rescues = readrescue.install_input_remap(self.remap_rules, self.misses, base_dir=os.getcwd(),
                                                     script_source=self.script_source)
        self._uninstall.append(rescues)
        self.ledger.read_redirect = resolver
        self._uninstall.append(self.ledger.install())
        self._uninstall.append(self._install_project_guard())
        if unused:
            unusedimports.install_unused_import_placeholders(self.script_path, unused)
        self.installed = True

    def uninstall(self):
        while self._uninstall:
            undo = self._uninstall.pop()
            try:
                undo()
            except Exception:
                pass
        self.installed = False

    def stop(self):
        """The script has finished: nothing it does from now on counts."""
        self.ledger.stop()

    # ------------------------------------------------------ project guard

    def _protected(self, path):
        """The real form of a path that the guard keeps the script from
        changing (inside the project, or an ancestor of it), else None."""
        if rawfs.text_path(path) is None:
            return None
        real = _real_parent(path)
        inside = figcapture._within(real, self._project_real)
        if not inside and not figcapture._within(self._project_real, real):
            return None
        if inside and any(figcapture._within(real, e) for e in self._exempt):
            return None
        if writetripwire.redirects(path):
            return None
        return real

    def _decide(self, op, kind, test):
        """Runs the guard's decision; a decision that fails skips the
        operation and marks the build as not faithful."""
        try:
            return test()
        except Exception:
            self.ledger.blocked_unverified(op, kind)
            return True

    def _install_project_guard(self):
        ledger = self.ledger
        saved = []

        def patch(owner, name, make):
            prev = getattr(owner, name)
            saved.append((owner, name, prev))
            setattr(owner, name, make(prev))

        def existing(path, check):
            real = self._protected(path)
            return real is not None and check(real)

        def removal(op, kind, check):
            def make(prev):
                def guarded_remove(path, *args, **kwargs):
                    if ledger.active and not ledger.uses_dir_fd(kwargs) and self._decide(
                            op, kind, lambda: existing(path, check)):
                        ledger.blocked(op, kind, path)
                        return None
                    return prev(path, *args, **kwargs)
                return guarded_remove
            return make

        def renaming(op, destination_of):
            def make(prev):
                def guarded_rename(src, dst, *args, **kwargs):
                    if not ledger.active or ledger.uses_dir_fd(kwargs):
                        return prev(src, dst, *args, **kwargs)
                    dest = destination_of(src, dst)
                    if self._decide(op, ledger.KIND_RENAME,
                                    lambda: existing(src, _lexists) or existing(dest, _lexists)):
                        ledger.blocked(op, ledger.KIND_RENAME, src, dest, destinations=[dest])
                        return dest if op == "shutil.move" else None
                    try:
                        return prev(src, dst, *args, **kwargs)
                    except FileNotFoundError as e:
                        ledger.note_failed_call(e, ledger.VIA_MOVE_FAILED)
                        raise
                return guarded_rename
            return make

        same = lambda src, dst: dst  # noqa: E731
        patch(os, "remove", removal("os.remove", ledger.KIND_DELETE, _lexists))
        patch(os, "unlink", removal("os.unlink", ledger.KIND_DELETE, _lexists))
        patch(os, "rmdir", removal("os.rmdir", ledger.KIND_DELETE_DIR, _isdir))
        patch(shutil, "rmtree", removal("shutil.rmtree", ledger.KIND_DELETE_DIR, _lexists))
        patch(os, "rename", renaming("os.rename", same))
        patch(os, "replace", renaming("os.replace", same))
        patch(shutil, "move", renaming("shutil.move", ledger.move_destination))

        def make_path_unlink(prev):
            def guarded_path_unlink(self_path, *args, **kwargs):
                if ledger.active and self._decide("Path.unlink", ledger.KIND_DELETE,
                                                  lambda: existing(self_path, _lexists)):
                    ledger.blocked("Path.unlink", ledger.KIND_DELETE, self_path)
                    return None
                return prev(self_path, *args, **kwargs)
            return guarded_path_unlink

        def make_write_text(prev):
            def guarded_write_text(self_path, data, *args, **kwargs):
                if not isinstance(data, str):
                    return prev(self_path, data, *args, **kwargs)
                if ledger.active and self._decide("Path.write_text", ledger.KIND_WRITE,
                                                  lambda: existing(self_path, _lexists)):
                    ledger.blocked("Path.write_text", ledger.KIND_WRITE, self_path)
                    return len(data)
                return prev(self_path, data, *args, **kwargs)
            return guarded_write_text

        patch(pathlib.Path, "unlink", make_path_unlink)
        patch(pathlib.Path, "write_text", make_write_text)

        def uninstall():
            while saved:
                owner, name, value = saved.pop()
                setattr(owner, name, value)

        return uninstall

    # -------------------------------------------------------------- facts

    def blocked_savefig(self, fig, fname, kwargs, names):
        """A path save that the capture intercepted."""
        try:
            supported = set(fig.canvas.get_supported_filetypes())
        except Exception:
            supported = None
        self.ledger.blocked_savefig(names, kwargs.get("format"), supported)

    def reply_facts(self, exclude_modules=""):
        """The build reply's `inputs`, `fidelity` and `probe_misses`."""
        facts = {}
        try:
            modules = inputobserver.observed_local_modules(self.project_root, dict(sys.modules), exclude_modules)
        except Exception:
            modules = []
        facts["inputs"] = self.observer.report(modules)
        facts["fidelity"] = self.ledger.summary()
        if self.probes is not None:
            facts["probe_misses"] = list(self.probes.entries)
        return facts
