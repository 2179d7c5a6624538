"""Read-only rescues installed around a script's build, and the path-rule
arithmetic the engine shares with them.

- The relative read fallback: the safe worker runs a script with its working
  directory in a sandbox; a read-only open of a relative path (or an absolute
  path inside the sandbox) that does not exist there reads the same relative
  path under the script's directory, when that is a file inside the project.
  Writes never pass through it.
- The input remap: when the open of a path as passed failed with not-found,
  a read-only open is retried at the place the user's remap table gives; a
  miss that cannot be remapped is noted in an `InputMisses` ledger, which
  names the missing input of a failed build.

Neither adds an error of its own: when neither can help the script sees
exactly the error the real open raised.  Standard library only; numpy is
wrapped only when the script's process has already loaded it.
"""

import ast
import builtins
import io
import os
import pathlib
import re
import sys

try:
    import rawfs
except ImportError:  # loaded as members of a package
    from . import rawfs  # type: ignore

REMAP_PREFIX = "prefix"
REMAP_FILE = "file"
MAX_REMAP_RULES = 64
MAX_INPUT_MISSES = 32

_DRIVE = re.compile(r"[A-Za-z]:\Z")
_POSIX = os.sep == "/" and not os.altsep


def _readonly_mode(mode):
    return isinstance(mode, str) and "r" in mode and not any(c in mode for c in "+wxa")


def _open_mode(args, kwargs):
    if args:
        return args[0]
    return kwargs.get("mode", "r")


def _text_path(value):
    """The text path of a str or path-like argument, else None."""
    if not isinstance(value, (str, os.PathLike)):
        return None
    return rawfs.text_path(value, decode_bytes=False)


def _inside(path, base):
    """The relative form of `path` (both sides resolved) when it lies
    strictly inside `base`, else None."""
    try:
        rp = rawfs.realpath(path)
        rb = rawfs.realpath(base)
        if os.path.commonpath([rp, rb]) != rb:
            return None
        rel = os.path.relpath(rp, rb)
    except (OSError, ValueError):
        return None
    if rel == os.curdir or rel == os.pardir or rel.startswith(os.pardir + os.sep):
        return None
    return rel


# --------------------------------------------------------------- path rules

def remap_parts(text):
    """(absolute, parts) of a path as a script's author wrote it, perhaps on
    another system; None when unclear."""
    if not isinstance(text, str) or not text or "\0" in text or text.startswith("~") or "://" in text:
        return None
    s = text.replace("\\", "/")
    segs = s.split("/")
    head, rest = None, segs
    if s.startswith("//") and len(segs) >= 4 and segs[2] not in ("", ".", "..") and segs[3]:
        head, rest = ("//" + segs[2] + "/" + segs[3]).lower(), segs[4:]
    elif s.startswith("/"):
        head, rest = "/", segs[1:]
    elif _DRIVE.match(segs[0]) and len(segs) > 1:
        head, rest = segs[0].lower(), segs[1:]
    parts = [p for p in rest if p not in ("", ".")]
    if head is None:
        return False, tuple(parts)
    return True, tuple([head] + parts)


def _join_parts(parts):
    if not parts:
        return ""
    head = parts[0]
    if head == "/":
        return "/" + "/".join(parts[1:])
    if _DRIVE.match(head):
        return head + "/" + "/".join(parts[1:])
    return "/".join(parts)


def clean_remap_rules(rules):
    """The validated remap rules; never raises (cleaning twice changes nothing)."""
    if not isinstance(rules, list):
        return []
    out = []
    for rule in rules:
        if not isinstance(rule, dict):
            continue
        kind, src, dst = rule.get("kind"), rule.get("from"), rule.get("to")
        if kind not in (REMAP_PREFIX, REMAP_FILE) or not isinstance(src, str) or not isinstance(dst, str):
            continue
        to = remap_parts(dst)
        if to is None or not to[0]:
            continue
        if not (kind == REMAP_PREFIX and src == "") and remap_parts(src) is None:
            continue
        kept = {"kind": kind, "from": src, "to": dst}
        if kept in out:
            continue
        out.append(kept)
        if len(out) >= MAX_REMAP_RULES:
            break
    return out


def remap_target(rules, name, whole=False):
    """The local path the name maps to, or None; string work only."""
    n = remap_parts(name)
    if n is None:
        return None
    best, best_len = None, -1
    for rule in clean_remap_rules(rules):
        if rule["kind"] == REMAP_PREFIX and rule["from"] == "":
            src = (False, ())
        else:
            src = remap_parts(rule["from"])
            if src is None:
                continue
        if src[0] != n[0]:
            continue
        if rule["kind"] == REMAP_FILE:
            if src[1] == n[1]:
                return rule["to"]
            continue
        k = len(src[1])
        if n[1][:k] == src[1] and (len(n[1]) > k or whole) and k > best_len:
            best, best_len = rule, k
    if best is None:
        return None
    rest = n[1][best_len:]
    depth = 0
    for part in rest:
        depth += -1 if part == ".." else 1
        if depth < 0:
            return None
    to = best["to"].replace("\\", "/")
    target = (to.rstrip("/") + "/" + "/".join(rest)) if rest else to
    if name.endswith(("/", "\\")) and not target.endswith("/"):
        target += "/"
    return target


class InputMisses:
    """Read-only opens that failed and could not be remapped, oldest first."""

    def __init__(self):
        self.entries = []

    def note(self, name, cwd=None):
        if not isinstance(name, str) or not name:
            return
        if cwd is None:
            try:
                cwd = os.getcwd()
            except OSError:
                cwd = ""
        entry = {"requested": name, "cwd": cwd}
        if entry in self.entries:
            self.entries.remove(entry)
            self.entries.append(entry)
        elif len(self.entries) < MAX_INPUT_MISSES:
            self.entries.append(entry)

    def names(self):
        return [e["requested"] for e in self.entries]


def _relative_literal(node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str) and "\n" not in node.value:
        parts = remap_parts(node.value)
        return parts is not None and not parts[0]
    return False


def _join_operands(node):
    """The flattened operands of a `/` chain or a `join(...)` call, else None."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
        left = _join_operands(node.left) or [node.left]
        right = _join_operands(node.right) or [node.right]
        return left + right
    if isinstance(node, ast.Call):
        fn = node.func
        name = fn.id if isinstance(fn, ast.Name) else fn.attr if isinstance(fn, ast.Attribute) else None
        if name == "join":
            out = []
            for arg in node.args:
                out.extend(_join_operands(arg) or [arg])
            return out
    return None


def path_literals(source):
    """(absolute part tuples, relative part tuples) of the script's string
    constants: the evidence of which paths it writes as relative."""
    absolute, relative = [], []
    if not isinstance(source, (str, bytes)):
        return absolute, relative
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return absolute, relative
    stack = [tree]
    while stack:
        node = stack.pop()
        operands = _join_operands(node)
        if operands is not None:
            if all(_relative_literal(o) for o in operands):
                stack.extend(reversed(operands))
            continue
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and "\n" not in node.value:
            parts = remap_parts(node.value)
            if parts is not None and parts[1]:
                (absolute if parts[0] else relative).append(parts[1])
        stack.extend(reversed(list(ast.iter_child_nodes(node))))
    return absolute, relative


# ----------------------------------------------------------- wrapper helpers

class _Patch:
    """Replaces attributes and puts back exactly what it found."""

    def __init__(self):
        self.saved = []
        self.done = False

    def set(self, owner, name, wrapper):
        self.saved.append((owner, name, getattr(owner, name)))
        setattr(owner, name, wrapper)

    def undo(self):
        if self.done:
            return
        self.done = True
        for owner, name, value in reversed(self.saved):
            try:
                setattr(owner, name, value)
            except (AttributeError, TypeError):
                pass


def _numpy_datasource():
    mod = sys.modules.get("numpy.lib._datasource")
    cls = getattr(mod, "DataSource", None) if mod is not None else None
    return cls if cls is not None and hasattr(cls, "open") else None


def _numpy_names(ds, path):
    try:
        names = ds._possible_names(path)
        if isinstance(names, list) and names:
            return names
    except Exception:
        pass
    return [path]


def _uninstaller(patch):
    def uninstall():
        patch.undo()
    return uninstall


def _rescuing(prev, rescues, path_method=False, ahead=None):
    """An open wrapper that, when a read-only open fails with not-found,
    opens what the first of `rescues` names instead (the same error when
    none names anything).  With `ahead`, a read-only open of a relative text
    path asks it first, sparing the failed open when the answer is known."""
    def rescuing_open(file, *args, **kwargs):
        if ahead is not None and file.__class__ is str and (
                file[:1] != "/" if _POSIX else not os.path.isabs(file)) and _readonly_mode(
                args[0] if args else kwargs.get("mode", "r")):
            target = ahead(file)
            if target is not None:
                return prev(target, *args, **kwargs)
        try:
            return prev(file, *args, **kwargs)
        except FileNotFoundError:
            if not _readonly_mode(_open_mode(args, kwargs)):
                raise
            for rescue in rescues:
                target = rescue(file)
                if target is not None:
                    break
            else:
                raise
        return prev(type(file)(target) if path_method else target, *args, **kwargs)
    return rescuing_open


class _Fallback:
    """The relative read fallback of one sandbox session."""

    def __init__(self, script_dir, project_root, sandbox):
        self.script_dir = os.path.abspath(script_dir)
        project_root = os.path.abspath(project_root)
        sandbox = os.path.abspath(sandbox if sandbox is not None else os.getcwd())
        try:
            self.real_project = rawfs.realpath(project_root)
            self.real_sandbox = rawfs.realpath(sandbox)
        except (OSError, ValueError):
            self.real_project, self.real_sandbox = project_root, sandbox
        self.project_prefix = self.real_project.rstrip(os.sep) + os.sep
        self.real_dirs = {}

    def _real_of(self, path):
        """The real path, each folder of the script's tree resolved once."""
        head, tail = os.path.split(path)
        real_head = self.real_dirs.get(head)
        if real_head is None:
            real_head = rawfs.realpath(head)
            if len(self.real_dirs) >= 1024:
                self.real_dirs.clear()
            self.real_dirs[head] = real_head
        full = os.path.join(real_head, tail)
        return rawfs.realpath(full) if rawfs.islink(full) else full

    def _candidate(self, path, checked):
        p = _text_path(path)
        if p is None:
            return None
        if os.path.isabs(p):
            rel = _inside(p, self.real_sandbox)
            if rel is None:
                return None
        else:
            rel = p
        if not checked and rawfs.exists(p):
            return None
        cand = os.path.abspath(os.path.join(self.script_dir, rel))
        try:
            rc = self._real_of(cand)
        except (OSError, ValueError):
            return None
        if rc != self.real_project and not rc.startswith(self.project_prefix):
            return None
        return cand if rawfs.isfile(cand) else None

    def resolve(self, path):
        """The file a read-only open of `path` would read instead, or None."""
        try:
            return self._candidate(path, False)
        except Exception:
            return None

    def after_miss(self, path):
        """The same, right after the open as passed failed with not-found."""
        try:
            return self._candidate(path, True)
        except Exception:
            return None

    def ds_wrapper(self, ds_open):
        after_miss = self.after_miss

        def fallback_ds_open(ds, path, mode="r", *args, **kwargs):
            if not _readonly_mode(mode) or not isinstance(path, str):
                return ds_open(ds, path, mode, *args, **kwargs)
            try:
                same = rawfs.realpath(getattr(ds, "_destpath", "")) == rawfs.realpath(os.getcwd())
            except (OSError, ValueError):
                same = False
            if same:
                names = [n for n in _numpy_names(ds, path) if isinstance(n, str)]
                if names and not any(rawfs.exists(n) for n in names):
                    for n in names:
                        target = after_miss(n)
                        if target is not None:
                            return ds_open(ds, target, mode, *args, **kwargs)
            return ds_open(ds, path, mode, *args, **kwargs)
        return fallback_ds_open


def _sys_path_entry(path):
    try:
        norm = os.path.normcase(os.path.normpath(os.path.abspath(path)))
    except (OSError, ValueError):
        return False
    for entry in list(sys.path):
        if not isinstance(entry, str) or not entry:
            continue
        try:
            if os.path.normcase(os.path.normpath(os.path.abspath(entry))) == norm:
                return True
        except (OSError, ValueError):
            continue
    return False


def _starts_with_any(parts, literals):
    return any(len(lit) <= len(parts) and parts[:len(lit)] == lit for lit in literals)


class _Remap:
    """The input remap of one build, noting what it cannot rescue."""

    def __init__(self, rules, misses, base_dir, script_source):
        self.rules = clean_remap_rules(rules)
        self.misses = misses
        self.base = os.path.abspath(base_dir if base_dir is not None else os.getcwd())
        self.literals = path_literals(script_source) if script_source is not None else None

    def _proven_relative(self, path, real, rel):
        if self.literals is None:
            return True
        absolute, relative = self.literals
        for candidate in (path, real):
            parts = remap_parts(candidate)
            if parts is not None and _starts_with_any(parts[1], absolute):
                return False
        parts = remap_parts(rel)
        return parts is not None and _starts_with_any(parts[1], relative)

    def _name_of(self, path):
        """(the script's name for the path, cwd for the miss note)."""
        if not os.path.isabs(path):
            return path, None
        rel = _inside(path, self.base)
        if rel is not None:
            rel = rel.replace(os.sep, "/")
            try:
                real = rawfs.realpath(path)
            except (OSError, ValueError):
                real = path
            if self._proven_relative(path, real, rel):
                return rel, self.base
        return path, None

    def _rescue(self, value):
        path = _text_path(value)
        if path is None:
            return None
        name, cwd = self._name_of(path)
        if self.rules:
            target = remap_target(self.rules, name)
            if target is None and name != path:
                target = remap_target(self.rules, path)
            if target is not None and rawfs.isfile(target):
                return target
        if not (os.path.isabs(path) and _sys_path_entry(path)):
            self.misses.note(name, cwd)
        return None

    def rescue(self, value):
        """The existing remap target of a failed read, or None after noting
        the miss."""
        try:
            return self._rescue(value)
        except Exception:
            return None

    def ds_wrapper(self, ds_open):
        rescue = self.rescue

        def remap_ds_open(ds, path, mode="r", *args, **kwargs):
            try:
                return ds_open(ds, path, mode, *args, **kwargs)
            except FileNotFoundError:
                if not _readonly_mode(mode):
                    raise
                target = rescue(path)
                if target is None:
                    raise
            return ds_open(ds, target, mode, *args, **kwargs)
        return remap_ds_open


def _install(fallback=None, remap=None):
    """Wraps the open entry points once for the rescues given: the fallback
    is tried before the remap, as if the remap were installed outside it."""
    rescues = tuple(r for r in (fallback.after_miss if fallback else None, remap.rescue if remap else None) if r)
    ahead = fallback.resolve if fallback else None
    patch = _Patch()
    patch.set(builtins, "open", _rescuing(builtins.open, rescues, ahead=ahead))
    patch.set(io, "open", _rescuing(io.open, rescues, ahead=ahead))
    patch.set(pathlib.Path, "open", _rescuing(pathlib.Path.open, rescues, path_method=True))
    ds_cls = _numpy_datasource()
    if ds_cls is not None:
        ds_open = ds_cls.open
        if fallback:
            ds_open = fallback.ds_wrapper(ds_open)
        if remap:
            ds_open = remap.ds_wrapper(ds_open)
        patch.set(ds_cls, "open", ds_open)
    uninstall = _uninstaller(patch)
    if fallback:
        uninstall.resolve = fallback.resolve
    return uninstall


def install_relative_read_fallback(script_dir, project_root, sandbox=None):
    """Installs the fallback; returns its uninstall function, which carries
    the resolver as `resolve`."""
    return _install(fallback=_Fallback(script_dir, project_root, sandbox))


def install_input_remap(rules, misses, base_dir=None, script_source=None):
    """Installs the remap; returns its uninstall function."""
    return _install(remap=_Remap(rules, misses, base_dir, script_source))


def install_read_rescues(script_dir, project_root, sandbox, rules, misses, base_dir=None, script_source=None):
    """The fallback and the remap in one layer of wrappers (one call frame
    less on every open of the build); the uninstall function carries the
    fallback's resolver as `resolve`."""
    return _install(fallback=_Fallback(script_dir, project_root, sandbox),
                    remap=_Remap(rules, misses, base_dir, script_source))
