"""Write-root tripwire: makes a script fail at the moment it writes outside
its authorised directories, and (redirect and isolation modes) moves the
writes that must not land in the user's project to a private copy.

One audit hook judges every write event by the path the operating system
will really use (working directory at that moment, symbolic links
followed).  It is a tripwire, not a sandbox: native writes, subprocesses,
descriptor-relative opens and attribute changes are not seen.  The redirect
layer wraps the interpreter's Python-level file entry points and rewrites
project paths into the redirect or staging directory before the underlying
call, so the audit hook sees the rewritten path; whatever the layer cannot
emulate faithfully is left to the hook, which refuses it.

Standard library only; imports no other module of the system.
"""

import builtins
import errno
import io
import os
import re
import shutil
import stat
import sys
import tempfile
import threading

CODE = "write_outside_roots"
MESSAGE = "[write_outside_roots] 写入落在授权根之外（Quorvel 只允许经 MCP 运行的脚本写到工作区内）"

REDIRECT_PROJECT_PREFIX = "redirect-project:"
REDIRECT_DIR_PREFIX = "redirect-dir:"
ISOLATE_DIR_PREFIX = "isolate-dir:"
ISOLATE_FILE_PREFIX = "isolate-file:"

_MAX_RECORDED = 8
_MAX_REDIRECTED = 64

_MSG_PAIR = "改道模式需要成对的 redirect-project / redirect-dir 条目"
_MSG_ISOLATION_ENTRIES = "隔离重放需要一个 isolate-dir 和至少一个 isolate-file 条目"
_MSG_REDIRECT_OUTSIDE = "改道区必须在授权根之内"
_MSG_NO_TARGET = "隔离重放需要至少一个目标文件"
_MSG_DRIVES = "隔离重放的目标必须在同一个盘上"

_OPEN_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND

# Mutation events: (argument position, position of its directory-descriptor argument or None).
_MUTATIONS = {
    "os.rename": ((0, 2), (1, 3)),
    "os.remove": ((0, 1),),
    "os.rmdir": ((0, 1),),
    "os.mkdir": ((0, 2),),
    "os.truncate": ((0, None),),
    "os.symlink": ((1, 2),),
    "os.link": ((0, 2), (1, 3)),
    "shutil.copyfile": ((1, None),),
    "_winapi.CopyFile2": ((1, None),),
    "shutil.copymode": ((1, None),),
    "shutil.copystat": ((1, None),),
    "shutil.copytree": ((1, None),),
    "shutil.move": ((0, None), (1, None)),
    "shutil.rmtree": ((0, 1),),
}

_BYTECODE_NAME = re.compile(r"\.pyc(\.\d+)?$")

# The real functions, taken before anything of the worker wraps them: the
# hook and the layer test existence and create folders through these, so
# their own file calls are never judged, observed or redirected again.
_os_stat = os.stat
_os_lstat = os.lstat
_os_mkdir = os.mkdir
_os_listdir = os.listdir
_io_open = io.open


class _State:
    def __init__(self):
        self.roots = []
        self.display_base = ""
        self.armed = False
        self.installed = False
        self.violations = []
        self.redirect = None          # (project real, its norm, directory real, its norm)
        self.redirect_installed = False
        self.only = None              # isolation: key -> target real path
        self.only_fold = None         # isolation: lower-cased key -> key
        self.whiteouts = set()
        self.redirected = []


_S = _State()
_FOLD_CACHE = {}
_hook_tls = threading.local()
_layer_tls = threading.local()


# ------------------------------------------------------------------ entries

def redirect_entries(project, directory):
    return [REDIRECT_PROJECT_PREFIX + project, REDIRECT_DIR_PREFIX + directory]


def split_roots(entries):
    """(roots, (project, directory) or None) of a write-roots entry list."""
    roots, project, directory = [], None, None
    for entry in entries or ():
        if entry.startswith(REDIRECT_PROJECT_PREFIX):
            project = entry[len(REDIRECT_PROJECT_PREFIX):]
        elif entry.startswith(REDIRECT_DIR_PREFIX):
            directory = entry[len(REDIRECT_DIR_PREFIX):]
        else:
            roots.append(entry)
    if project is None and directory is None:
        return roots, None
    if not project or not directory:
        raise ValueError(_MSG_PAIR)
    return roots, (project, directory)


def isolate_entries(directory, files):
    return [ISOLATE_DIR_PREFIX + directory] + [ISOLATE_FILE_PREFIX + f for f in files]


def split_isolation(entries):
    """(the other entries, (staging directory, target files) or None)."""
    others, directory, files = [], None, []
    for entry in entries or ():
        if entry.startswith(ISOLATE_DIR_PREFIX):
            directory = entry[len(ISOLATE_DIR_PREFIX):]
        elif entry.startswith(ISOLATE_FILE_PREFIX):
            files.append(entry[len(ISOLATE_FILE_PREFIX):])
        else:
            others.append(entry)
    if directory is None and not files:
        return others, None
    if not directory or not files:
        raise ValueError(_MSG_ISOLATION_ENTRIES)
    return others, (directory, files)


# ------------------------------------------------------------ path identity

def _decode(path):
    p = os.fspath(path)
    if isinstance(p, bytes):
        p = os.fsdecode(p)
    if not isinstance(p, str):
        raise TypeError("not a path")
    return p


def _join_real(path, rest, seen):
    """Resolves `rest` below the already real `path`, as the interpreter's
    own resolution does (a link loop or a missing part ends it early)."""
    if os.path.isabs(rest):
        rest, path = rest[1:], "/"
    while rest:
        name, _, rest = rest.partition("/")
        if not name or name == ".":
            continue
        if name == "..":
            if path:
                path, name = os.path.split(path)
                if name == "..":
                    path = os.path.join(path, "..", "..")
            else:
                path = ".."
            continue
        newpath = os.path.join(path, name)
        try:
            is_link = stat.S_ISLNK(_os_lstat(newpath).st_mode)
        except OSError:
            is_link = False
        if not is_link:
            path = newpath
            continue
        if newpath in seen:
            path = seen[newpath]
            if path is not None:
                continue
            return os.path.join(newpath, rest), False
        seen[newpath] = None
        path, ok = _join_real(path, os.readlink(newpath), seen)
        if not ok:
            return os.path.join(path, rest), False
        seen[newpath] = path
    return path, True


def _realpath(path):
    """The real path of a text path, never through `os.path.islink`, which
    the worker's observers wrap (older interpreters resolve through it)."""
    if os.name != "posix":
        return os.path.realpath(path)
    return os.path.abspath(_join_real("", path, {})[0])


def _real(path):
    return os.path.normcase(_realpath(_decode(path)))


def _mode(path, follow=True):
    try:
        return (_os_stat if follow else _os_lstat)(path).st_mode
    except (OSError, ValueError, TypeError):
        return None


def _exists(path):
    return _mode(path) is not None


def _lexists(path):
    return _mode(path, False) is not None


def _isdir(path):
    m = _mode(path)
    return m is not None and stat.S_ISDIR(m)


def _isfile(path):
    m = _mode(path)
    return m is not None and stat.S_ISREG(m)


def _islink(path):
    m = _mode(path, False)
    return m is not None and stat.S_ISLNK(m)


def folds_case(directory):
    """Whether the volume of `directory` is proven to fold letter case;
    unknown counts as false (a refusal is recoverable, a wrong pass is not)."""
    cached = _FOLD_CACHE.get(directory)
    if cached is not None:
        return cached
    verdict = False
    try:
        d = os.path.normpath(os.path.abspath(directory))
        while not _exists(d):
            parent = os.path.dirname(d)
            if parent == d:
                d = None
                break
            d = parent
        if d is not None:
            comps = d.split(os.sep)
            for i in range(len(comps) - 1, -1, -1):
                comp = comps[i]
                if comp.lower() == comp.upper():
                    continue
                swapped = comp.swapcase()
                parent = os.sep.join(comps[:i]) or os.sep
                entries = _os_listdir(parent)
                if comp in entries and swapped in entries:
                    verdict = False
                else:
                    other = os.sep.join(comps[:i] + [swapped] + comps[i + 1:])
                    verdict = _exists(other) and os.path.samefile(other, d)
                break
    except (OSError, ValueError):
        verdict = False
    _FOLD_CACHE[directory] = verdict
    return verdict


def _prefix_under(path, root):
    stripped = root.rstrip("/\\")
    if not stripped:
        return path.startswith(root)
    return path == stripped or path.startswith(stripped + os.sep)


def _under(path, root, fold=None):
    if _prefix_under(path, root):
        return True
    if fold is None:
        fold = folds_case(root)
    return bool(fold) and _prefix_under(path.lower(), root.lower())


def is_bytecode_path(path):
    p = _decode(path)
    parent = os.path.basename(os.path.dirname(p))
    return parent.lower() == "__pycache__" and bool(_BYTECODE_NAME.search(os.path.basename(p)))


def allowed(real, roots, event="open"):
    """Whether `event` on the resolved, case-normalised path is permitted."""
    for root in roots:
        if _under(real, root):
            return True
    if event == "os.mkdir" and os.path.basename(real).lower() == "__pycache__":
        return True
    if event in ("open", "os.rename", "os.remove") and is_bytecode_path(real):
        return True
    if not sys.platform.startswith("win") and (real == "/dev" or real.startswith("/dev/")):
        return True
    return real == os.path.normcase(os.devnull)


def display(real, base):
    """The refused path as shown: relative to the base, else the last two
    components behind ".../"."""
    if base:
        try:
            return os.path.relpath(real, base).replace(os.sep, "/")
        except ValueError:
            pass
    parts = [c for c in re.split(r"[\\/]", real) if c]
    if not parts:
        return real
    return ".../" + "/".join(parts[-2:])


def infrastructure_roots(environment=None, home=None, platform=None, extra=None):
    """Folders that the engine and scientific libraries legitimately write
    to; the worker adds them to the roots."""
    env = os.environ if environment is None else environment
    plat = sys.platform if platform is None else platform
    if home is None:
        home = os.path.expanduser("~")
    # A home that is not absolute would turn the home-based entries into
    # paths relative to the working directory.
    home_ok = bool(home) and (os.path.isabs(home) or home.startswith("/"))
    out = list(extra or ())
    out.append(tempfile.gettempdir())
    out.append(env.get("MPLCONFIGDIR", ""))
    out.append(env.get("XDG_CACHE_HOME", ""))
    if plat == "darwin" and home_ok:
        out.append(os.path.join(home, "Library", "Caches"))
    if plat.startswith("win"):
        local = env.get("LOCALAPPDATA", "")
        if local:
            out.extend(os.path.join(local, sub) for sub in ("Temp", "pip", "matplotlib"))
    elif home_ok:
        out.append(os.path.join(home, ".cache"))
    seaborn = env.get("SEABORN_DATA", "")
    out.append(seaborn or (os.path.join(home, "seaborn-data") if home_ok else ""))
    sklearn = env.get("SCIKIT_LEARN_DATA", "")
    out.append(sklearn or (os.path.join(home, "scikit_learn_data") if home_ok else ""))
    return [e for e in out if e]


# ------------------------------------------------------------- installation

def install(roots, display_base="", redirect=None):
    """Sets the roots (and the redirect pair) and adds the audit hook once;
    does not arm."""
    real_roots = sorted({_real(r) for r in roots or () if r})
    pair = None
    if redirect is not None:
        project, directory = redirect
        dir_real = _real(directory)
        if not any(_under(dir_real, r) for r in real_roots):
            raise ValueError(_MSG_REDIRECT_OUTSIDE)
        pair = (project, directory, dir_real)
    for r in real_roots:
        folds_case(r)
    _S.roots = real_roots
    _S.display_base = _real(display_base) if display_base else ""
    _S.violations = []
    _S.redirected = []
    _S.whiteouts = set()
    _S.only = None
    _S.only_fold = None
    _S.redirect = None
    if pair is not None:
        project, directory, dir_real = pair
        _makedirs(directory)
        proj_real = _realpath(_decode(project))
        dreal = _realpath(_decode(directory))
        _S.redirect = (proj_real, os.path.normcase(proj_real), dreal, os.path.normcase(dreal))
        folds_case(os.path.normcase(proj_real))
        folds_case(os.path.normcase(dreal))
        _install_layer()
    _add_hook()


def install_isolation(directory, files, display_base=""):
    """Isolation mode: only writes to the target files move to copies in the
    staging directory; there is no root check."""
    only, only_fold, dirs = {}, {}, []
    for f in files or ():
        real = _realpath(_decode(f))
        key = os.path.normcase(real)
        only[key] = real
        if folds_case(os.path.dirname(key)):
            only_fold[key.lower()] = key
        dirs.append(os.path.dirname(real))
    if not only:
        raise ValueError(_MSG_NO_TARGET)
    try:
        project = os.path.commonpath(sorted(dirs))
    except ValueError:
        raise ValueError(_MSG_DRIVES) from None
    if not project:
        raise ValueError(_MSG_DRIVES)
    _S.roots = []
    _S.display_base = _real(display_base) if display_base else ""
    _S.violations = []
    _S.redirected = []
    _S.whiteouts = set()
    _makedirs(directory)
    dreal = _realpath(_decode(directory))
    _S.redirect = (project, os.path.normcase(project), dreal, os.path.normcase(dreal))
    _S.only = only
    _S.only_fold = only_fold or None
    folds_case(os.path.normcase(project))
    _install_layer()
    _add_hook()


def arm(on):
    _S.armed = bool(on)


def violations():
    return [dict(v) for v in _S.violations]


def reset():
    _S.violations = []


def redirected():
    return list(_S.redirected)


def whiteouts():
    return sorted(_S.whiteouts)


def redirects(path):
    """Whether the redirect layer takes this path over right now (armed,
    with a redirect or isolation pair, and the path resolves)."""
    if not _S.armed or _S.redirect is None:
        return False
    return _resolve(path) is not None


def _add_hook():
    if not _S.installed:
        sys.addaudithook(_audit)
        _S.installed = True


# ------------------------------------------------------------- audit hook

def _violate(event, real):
    shown = display(real, _S.display_base)
    if len(_S.violations) < _MAX_RECORDED:
        _S.violations.append({"event": event, "path": shown})
    raise PermissionError(errno.EACCES, MESSAGE, shown)


def _is_target(real):
    if real in _S.only:
        return True
    return bool(_S.only_fold) and real.lower() in _S.only_fold


def _verdict(event, path, dirfd):
    """None (pass), ("eexist", shown) or ("refuse", real) for one target."""
    p = _decode(path)
    if dirfd is not None and dirfd != -1 and not os.path.isabs(p):
        return None
    real = _real(p)
    if _S.only is not None:
        return ("refuse", real) if _is_target(real) else None
    if allowed(real, _S.roots, event):
        return None
    if event == "os.mkdir" and _isdir(real):
        return ("eexist", display(real, _S.display_base))
    return ("refuse", real)


def _targets(event, args):
    if event == "open":
        path, mode, flags = (tuple(args) + (None, None, None))[:3]
        if isinstance(path, int) or not isinstance(path, (str, bytes, os.PathLike)):
            return ()
        if isinstance(flags, int):
            writes = bool(flags & _OPEN_WRITE_FLAGS)
        else:
            writes = isinstance(mode, str) and any(c in mode for c in "wax+")
        return ((path, None),) if writes else ()
    out = []
    for pos, fd_pos in _MUTATIONS[event]:
        if pos >= len(args):
            continue
        value = args[pos]
        if isinstance(value, int) or not isinstance(value, (str, bytes, os.PathLike)):
            continue
        fd = args[fd_pos] if fd_pos is not None and fd_pos < len(args) else None
        out.append((value, fd))
    return out


def _audit(event, args):
    # Called for every audit event of the process: reads and other events
    # leave after a few tests.
    if event == "open":
        if not _S.armed:
            return
        flags = args[2] if len(args) > 2 else None
        if flags.__class__ is int:
            if not flags & _OPEN_WRITE_FLAGS:
                return
        else:
            mode = args[1] if len(args) > 1 else None
            if not isinstance(mode, str) or not ("w" in mode or "a" in mode or "x" in mode or "+" in mode):
                return
    elif event not in _MUTATIONS or not _S.armed:
        return
    if getattr(_hook_tls, "busy", False):
        return
    _hook_tls.busy = True
    try:
        outcome = None
        try:
            for path, fd in _targets(event, args):
                outcome = _verdict(event, path, fd)
                if outcome is not None:
                    break
        except Exception:
            # The hook's own failure never lets the write through.
            outcome = ("refuse", _best_effort_real(args))
        if outcome is None:
            return
        kind, value = outcome
        if kind == "eexist":
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), value)
        _violate(event, value)
    finally:
        _hook_tls.busy = False


def _best_effort_real(args):
    for a in args:
        try:
            return os.path.abspath(_decode(a))
        except Exception:
            continue
    return "?"


# ----------------------------------------------------------- redirect layer

class _Layer:
    """The functions the layer found when it was installed."""


_L = _Layer()


def _makedirs(path):
    path = os.path.abspath(_decode(path))
    if _isdir(path):
        return
    parent = os.path.dirname(path)
    if parent and parent != path and not _lexists(parent):
        _makedirs(parent)
    try:
        _os_mkdir(path)
    except FileExistsError:
        if not _isdir(path):
            raise


def _copy_bytes(src, dst):
    with _io_open(src, "rb") as fi, _io_open(dst, "wb") as fo:
        while True:
            chunk = fi.read(1048576)
            if not chunk:
                break
            fo.write(chunk)


def _active():
    return _S.armed and _S.redirect is not None and not getattr(_layer_tls, "busy", False)


class _Res:
    __slots__ = ("real", "key", "staged")

    def __init__(self, real, key, staged):
        self.real = real
        self.key = key
        self.staged = staged


def _resolve(path):
    if isinstance(path, int) or not isinstance(path, (str, bytes, os.PathLike)):
        return None
    try:
        real = _realpath(_decode(path))
    except (OSError, ValueError, TypeError):
        return None
    norm = os.path.normcase(real)
    proj_real, proj_norm, dir_real, dir_norm = _S.redirect
    if _S.only is not None:
        key = norm if norm in _S.only else (_S.only_fold or {}).get(norm.lower())
        if key is None:
            return None
        target = _S.only[key]
        rel = os.path.relpath(target, proj_real)
        return _Res(target, key, os.path.join(dir_real, rel))
    if _under(norm, dir_norm):
        return None
    if not _under(norm, proj_norm):
        return None
    base = proj_norm.rstrip("/\\") or proj_norm
    rel = norm[len(base):].lstrip("/\\")
    if not rel:
        return _Res(real, "", dir_real)
    if rel.split(os.sep, 1)[0] == os.pardir:
        return None
    key = rel.lower() if folds_case(proj_norm) else rel
    return _Res(real, key, os.path.join(dir_real, real[len(real) - len(rel):]))


def _rel_of(res):
    proj_real = _S.redirect[0]
    try:
        rel = os.path.relpath(res.real, proj_real)
    except ValueError:
        return None
    return rel.replace(os.sep, "/")


def _prepare_write(res):
    try:
        parent = os.path.dirname(res.staged)
        if not _lexists(parent) and _lexists(os.path.dirname(res.real)):
            _makedirs(parent)
        rel = _rel_of(res)
        if rel and rel != "." and rel not in _S.redirected and len(_S.redirected) < _MAX_REDIRECTED:
            _S.redirected.append(rel)
    except (OSError, ValueError):
        pass


def _err(code, path):
    shown = os.fspath(path) if isinstance(path, os.PathLike) else path
    return OSError(code, os.strerror(code), shown)


def _guarded(event, plan, *args):
    """Runs a wrapper's planning step with the layer's busy flag set; an
    unexpected failure of the layer itself refuses the operation."""
    _layer_tls.busy = True
    try:
        return plan(*args)
    except OSError:
        raise
    except Exception:
        _violate(event, _best_effort_real(args[:1]))
    finally:
        _layer_tls.busy = False


def _call_busy(fn, *args, **kwargs):
    _layer_tls.busy = True
    try:
        return fn(*args, **kwargs)
    finally:
        _layer_tls.busy = False


def _link_check(path, event):
    """Deleting, moving or renaming a symbolic link that lies inside the
    project would act on the link's target once resolved: refused."""
    try:
        lexical = os.path.abspath(_decode(path))
    except (TypeError, ValueError):
        return
    if not _islink(lexical):
        return
    if _S.only is not None and _resolve(path) is None:
        return
    try:
        parent = os.path.normcase(_realpath(os.path.dirname(lexical)))
    except (OSError, ValueError):
        return
    if _under(parent, _S.redirect[1]):
        _violate(event, os.path.normcase(lexical))


def _open_mode(args, kwargs):
    mode = args[0] if args else kwargs.get("mode", "r")
    return mode if isinstance(mode, str) else "r"


def _plan_open(file, mode):
    res = _resolve(file)
    if res is None:
        return file
    writes = any(c in mode for c in "wax+")
    white = res.key in _S.whiteouts
    if not writes:
        if white:
            raise _err(errno.ENOENT, file)
        return res.staged if _lexists(res.staged) else file
    if _isdir(res.real) and not _lexists(res.staged):
        raise _err(errno.EISDIR, file)
    if "x" in mode and not white and _lexists(res.real):
        raise _err(errno.EEXIST, file)
    creating = any(c in mode for c in "wax")
    if white and not creating:
        raise _err(errno.ENOENT, file)
    _prepare_write(res)
    if ("a" in mode or "+" in mode) and "w" not in mode and "x" not in mode and not white:
        if not _lexists(res.staged) and _isfile(res.real):
            _copy_bytes(res.real, res.staged)
    if creating:
        _S.whiteouts.discard(res.key)
    return res.staged


def _w_open(*args, **kwargs):
    if not _active():
        return _L.open(*args, **kwargs)
    if args:
        file, rest = args[0], args[1:]
    else:
        file, rest = kwargs.pop("file"), ()
    if isinstance(file, int):
        return _L.open(file, *rest, **kwargs)
    target = _guarded("open", _plan_open, file, _open_mode(rest, kwargs))
    return _L.open(target, *rest, **kwargs)


def _plan_os_open(path, flags):
    res = _resolve(path)
    if res is None:
        return path
    white = res.key in _S.whiteouts
    if not flags & _OPEN_WRITE_FLAGS:
        if white:
            raise _err(errno.ENOENT, path)
        return res.staged if _lexists(res.staged) else path
    if _isdir(res.real) and not _lexists(res.staged):
        raise _err(errno.EISDIR, path)
    if flags & os.O_CREAT and flags & os.O_EXCL and not white and _lexists(res.real):
        raise _err(errno.EEXIST, path)
    if white and not flags & os.O_CREAT:
        raise _err(errno.ENOENT, path)
    _prepare_write(res)
    if not white and not _lexists(res.staged) and _isfile(res.real):
        if flags & os.O_TRUNC:
            _io_open(res.staged, "wb").close()
        else:
            _copy_bytes(res.real, res.staged)
    if flags & os.O_CREAT:
        _S.whiteouts.discard(res.key)
    return res.staged


def _w_os_open(path, flags, mode=0o777, *, dir_fd=None):
    if not _active() or dir_fd is not None:
        return _L.os_open(path, flags, mode, dir_fd=dir_fd)
    target = _guarded("open", _plan_os_open, path, flags)
    return _L.os_open(target, flags, mode)


def _plan_os_mkdir(path):
    res = _resolve(path)
    if _lexists(_decode(path)):
        if res is None or res.key not in _S.whiteouts:
            raise _err(errno.EEXIST, path)
        _violate("os.mkdir", os.path.normcase(res.real))
    if res is None:
        return path
    _prepare_write(res)
    return res.staged


def _w_os_mkdir(path, mode=0o777, *, dir_fd=None):
    if not _active() or dir_fd is not None:
        return _L.os_mkdir(path, mode, dir_fd=dir_fd)
    target = _guarded("os.mkdir", _plan_os_mkdir, path)
    return _L.os_mkdir(target, mode)


def _plan_os_remove(path):
    _link_check(path, "os.remove")
    res = _resolve(path)
    if res is None:
        return path
    if res.key in _S.whiteouts:
        raise _err(errno.ENOENT, path)
    if _isdir(res.real):
        _violate("os.remove", os.path.normcase(res.real))
    if _lexists(res.staged):
        return res
    if _lexists(res.real):
        _S.whiteouts.add(res.key)
        return None
    raise _err(errno.ENOENT, path)


def _removal(under):
    def wrapper(path, *, dir_fd=None):
        if not _active() or dir_fd is not None:
            return under(path, dir_fd=dir_fd)
        plan = _guarded("os.remove", _plan_os_remove, path)
        if plan is None:
            return None
        if not isinstance(plan, _Res):
            return under(plan)
        result = _call_busy(under, plan.staged)
        if _lexists(plan.real):
            _S.whiteouts.add(plan.key)
        return result
    return wrapper


def _plan_os_rmdir(path):
    _link_check(path, "os.rmdir")
    res = _resolve(path)
    if res is None:
        return path
    if _isdir(res.real):
        _violate("os.rmdir", os.path.normcase(res.real))
    return res.staged if _lexists(res.staged) else path


def _w_os_rmdir(path, *, dir_fd=None):
    if not _active() or dir_fd is not None:
        return _L.os_rmdir(path, dir_fd=dir_fd)
    target = _guarded("os.rmdir", _plan_os_rmdir, path)
    return _L.os_rmdir(target)


def _plan_rename(src, dst):
    _link_check(src, "os.rename")
    _link_check(dst, "os.rename")
    rs, rd = _resolve(src), _resolve(dst)
    if rs is not None:
        src_dir = _isdir(rs.staged) or _isdir(rs.real)
        src_staged_dir = _isdir(rs.staged)
    else:
        src_dir = src_staged_dir = _isdir(_decode(src))
    if rd is not None:
        if _isdir(rd.real):
            if not src_dir:
                raise _err(errno.EISDIR, dst)
            _violate("os.rename", os.path.normcase(rd.real))
        if _lexists(rd.real) and src_staged_dir:
            _violate("os.rename", os.path.normcase(rd.real))
        _prepare_write(rd)
    dest = rd.staged if rd is not None else dst
    if rs is None:
        return ("plain", src, dest, rd, None)
    if rs.key in _S.whiteouts:
        raise _err(errno.ENOENT, src)
    if _isdir(rs.real):
        _violate("os.rename", os.path.normcase(rs.real))
    if _lexists(rs.staged):
        return ("staged", rs.staged, dest, rd, rs)
    if _lexists(rs.real):
        return ("copy", rs.real, dest, rd, rs)
    raise _err(errno.ENOENT, src)


def _renaming(under):
    def wrapper(src, dst, *, src_dir_fd=None, dst_dir_fd=None):
        if not _active() or src_dir_fd is not None or dst_dir_fd is not None:
            return under(src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
        how, source, dest, rd, rs = _guarded("os.rename", _plan_rename, src, dst)
        if how == "copy":
            _call_busy(_copy_bytes, source, dest)
            _S.whiteouts.add(rs.key)
            result = None
        else:
            result = _call_busy(under, source, dest) if how == "staged" else under(source, dest)
            if how == "staged" and _lexists(rs.real):
                _S.whiteouts.add(rs.key)
        if rd is not None:
            _S.whiteouts.discard(rd.key)
        return result
    return wrapper


def _probing(under):
    def wrapper(path):
        answer = under(path)
        if not _active():
            return answer
        _layer_tls.busy = True
        try:
            res = _resolve(path)
            if res is None:
                return answer
            white = res.key in _S.whiteouts
            if answer and white:
                return False
            if not answer and (white or _lexists(res.staged)):
                return under(res.staged)
            return answer
        finally:
            _layer_tls.busy = False
    return wrapper


def _w_getsize(path):
    if _active():
        _layer_tls.busy = True
        try:
            res = _resolve(path)
            if res is not None and (res.key in _S.whiteouts or _lexists(res.staged)):
                path = res.staged
        finally:
            _layer_tls.busy = False
    return _L.getsize(path)


def _read_side(res, path):
    if res is not None and (res.key in _S.whiteouts or _lexists(res.staged)):
        return res.staged
    return path


def _plan_copyfile(src, dst):
    rs, rd = _resolve(src), _resolve(dst)
    if rs is not None and rd is not None and rs.key == rd.key:
        raise shutil.SameFileError("{!r} and {!r} are the same file".format(src, dst))
    source = _read_side(rs, src)
    if rd is None:
        return source, dst
    if _isdir(rd.real) and not _lexists(rd.staged):
        raise _err(errno.EISDIR, dst)
    _prepare_write(rd)
    _S.whiteouts.discard(rd.key)
    return source, rd.staged


def _w_copyfile(src, dst, *, follow_symlinks=True):
    if not _active():
        return _L.copyfile(src, dst, follow_symlinks=follow_symlinks)
    source, dest = _guarded("shutil.copyfile", _plan_copyfile, src, dst)
    _call_busy(_L.copyfile, source, dest, follow_symlinks=follow_symlinks)
    return dst


def _plan_copymeta(src, dst):
    rs, rd = _resolve(src), _resolve(dst)
    source = rs.staged if rs is not None and _lexists(rs.staged) else src
    if rd is not None and not _isdir(rd.real) and _lexists(rd.staged):
        return source, rd.staged
    return source, dst


def _copymeta(under):
    def wrapper(src, dst, *, follow_symlinks=True):
        if not _active():
            return under(src, dst, follow_symlinks=follow_symlinks)
        source, dest = _guarded("shutil.copystat", _plan_copymeta, src, dst)
        return _call_busy(under, source, dest, follow_symlinks=follow_symlinks)
    return wrapper


def _w_copy2(src, dst, *, follow_symlinks=True):
    if not _active():
        return _L.copy2(src, dst, follow_symlinks=follow_symlinks)
    if _isdir(_decode(dst)):
        dst = os.path.join(dst, os.path.basename(_decode(src)))
    if _S.only is not None and _resolve(src) is None and _resolve(dst) is None:
        return _L.copy2(src, dst, follow_symlinks=follow_symlinks)
    _w_copyfile(src, dst, follow_symlinks=follow_symlinks)
    _W["copystat"](src, dst, follow_symlinks=follow_symlinks)
    return dst


def _plan_copytree(src, dst, exist_ok):
    rs, rd = _resolve(src), _resolve(dst)
    source = src
    if rs is not None and _lexists(rs.staged):
        if _lexists(rs.real):
            _violate("shutil.copytree", os.path.normcase(rs.real))
        source = rs.staged
    if rd is None:
        return source, dst
    if _lexists(rd.real) and rd.key not in _S.whiteouts:
        if exist_ok:
            _violate("shutil.copytree", os.path.normcase(rd.real))
        raise _err(errno.EEXIST, dst)
    _prepare_write(rd)
    return source, rd.staged


def _w_copytree(src, dst, *args, **kwargs):
    if not _active():
        return _L.copytree(src, dst, *args, **kwargs)
    exist_ok = bool(kwargs.get("dirs_exist_ok", args[4] if len(args) > 4 else False))
    source, dest = _guarded("shutil.copytree", _plan_copytree, src, dst, exist_ok)
    result = _call_busy(_L.copytree, source, dest, *args, **kwargs)
    return dst if dest is not dst else result


def _plan_rmtree(path):
    _link_check(path, "shutil.rmtree")
    res = _resolve(path)
    if res is None:
        return path
    if _lexists(res.real):
        _violate("shutil.rmtree", os.path.normcase(res.real))
    return res.staged if _lexists(res.staged) else path


def _w_rmtree(path, *args, **kwargs):
    if not _active() or kwargs.get("dir_fd") is not None:
        return _L.rmtree(path, *args, **kwargs)
    target = _guarded("shutil.rmtree", _plan_rmtree, path)
    return _call_busy(_L.rmtree, target, *args, **kwargs)


def _plan_move(src, dst):
    _link_check(src, "shutil.move")
    _link_check(dst, "shutil.move")
    rs, rd = _resolve(src), _resolve(dst)
    source, from_staged = src, False
    if rs is not None:
        if rs.key in _S.whiteouts:
            raise _err(errno.ENOENT, src)
        if _isdir(rs.real):
            _violate("shutil.move", os.path.normcase(rs.real))
        if _lexists(rs.staged):
            source, from_staged = rs.staged, True
    dest = dst
    if rd is not None:
        _prepare_write(rd)
        passed = _decode(dst)
        if _isdir(passed):
            inner = os.path.join(passed, os.path.basename(_decode(src).rstrip("/\\")))
            if _lexists(inner):
                _violate("shutil.move", os.path.normcase(_realpath(inner)))
            _makedirs(rd.staged)
        dest = rd.staged
    return source, dest, from_staged, rs, rd


def _w_move(src, dst, *args, **kwargs):
    if not _active():
        return _L.move(src, dst, *args, **kwargs)
    source, dest, from_staged, rs, rd = _guarded("shutil.move", _plan_move, src, dst)
    result = _call_busy(_L.move, source, dest, *args, **kwargs) if from_staged or rd is not None \
        else _L.move(source, dest, *args, **kwargs)
    if from_staged and _lexists(rs.real):
        _S.whiteouts.add(rs.key)
    if rd is not None:
        _S.whiteouts.discard(rd.key)
        if isinstance(result, str) and result.startswith(rd.staged):
            return _decode(dst) + result[len(rd.staged):]
        return dst
    return result


_W = {}


def _install_layer():
    if _S.redirect_installed:
        return
    _L.open = builtins.open
    _L.os_open = os.open
    _L.os_mkdir = os.mkdir
    _L.os_rmdir = os.rmdir
    _L.getsize = os.path.getsize
    _L.copyfile = shutil.copyfile
    _L.copy2 = shutil.copy2
    _L.copytree = shutil.copytree
    _L.rmtree = shutil.rmtree
    _L.move = shutil.move
    _W.update({
        "open": _w_open,
        "os_open": _w_os_open,
        "os_mkdir": _w_os_mkdir,
        "os_remove": _removal(os.remove),
        "os_unlink": _removal(os.unlink),
        "os_rmdir": _w_os_rmdir,
        "os_rename": _renaming(os.rename),
        "os_replace": _renaming(os.replace),
        "exists": _probing(os.path.exists),
        "isfile": _probing(os.path.isfile),
        "isdir": _probing(os.path.isdir),
        "copymode": _copymeta(shutil.copymode),
        "copystat": _copymeta(shutil.copystat),
    })
    accessor = getattr(sys.modules.get("pathlib"), "_normal_accessor", None)
    builtins.open = io.open = _w_open
    os.open = _w_os_open
    os.mkdir = _w_os_mkdir
    os.remove = _W["os_remove"]
    os.unlink = _W["os_unlink"]
    os.rmdir = _w_os_rmdir
    os.rename = _W["os_rename"]
    os.replace = _W["os_replace"]
    os.path.exists = _W["exists"]
    os.path.isfile = _W["isfile"]
    os.path.isdir = _W["isdir"]
    os.path.getsize = _w_getsize
    shutil.copyfile = _w_copyfile
    shutil.copy2 = _w_copy2
    shutil.copymode = _W["copymode"]
    shutil.copystat = _W["copystat"]
    shutil.copytree = _w_copytree
    shutil.rmtree = _w_rmtree
    shutil.move = _w_move
    if accessor is not None:
        # Interpreters whose path objects reach the file system through an
        # accessor table bound the unwrapped functions at import.
        table = {"mkdir": _w_os_mkdir, "unlink": _W["os_unlink"], "rmdir": _w_os_rmdir,
                 "rename": _W["os_rename"], "replace": _W["os_replace"]}
        current = getattr(accessor, "open", None)
        table["open"] = _w_os_open if current is _L.os_open else _w_open
        for name, fn in table.items():
            if hasattr(accessor, name):
                try:
                    setattr(accessor, name, staticmethod(fn) if isinstance(accessor, type) else fn)
                except (AttributeError, TypeError):
                    pass
    _S.redirect_installed = True
