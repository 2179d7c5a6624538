"""File-system tests for the worker's own guards and observers, through the
functions as they were before anything wrapped them: a guard's own queries
are never observed, redirected or judged again.  Standard library only."""

import os
import stat

_stat = os.stat
_lstat = os.lstat


def _mode(path, follow=True):
    try:
        return (_stat if follow else _lstat)(path).st_mode
    except (OSError, ValueError, TypeError):
        return None


def exists(path):
    return _mode(path) is not None


def lexists(path):
    return _mode(path, follow=False) is not None


def isdir(path):
    m = _mode(path)
    return m is not None and stat.S_ISDIR(m)


def isfile(path):
    m = _mode(path)
    return m is not None and stat.S_ISREG(m)


def islink(path):
    m = _mode(path, follow=False)
    return m is not None and stat.S_ISLNK(m)


def size(path):
    return _stat(path).st_size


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
            is_link = stat.S_ISLNK(_lstat(newpath).st_mode)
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


def realpath(path):
    """The real path of a text path.  On POSIX this never goes through
    `os.path.islink`, which the guards and observers wrap (older
    interpreters resolve through it)."""
    if os.name != "posix":
        return os.path.realpath(path)
    return os.path.abspath(_join_real("", path, {})[0])


def text_path(value, decode_bytes=True):
    """The text of a str, bytes or path-like file name (bytes decoded by the
    file-system encoding unless refused), or None."""
    try:
        if isinstance(value, os.PathLike):
            value = os.fspath(value)
        if isinstance(value, bytes) and decode_bytes:
            value = os.fsdecode(value)
    except Exception:
        return None
    return value if isinstance(value, str) and value else None
