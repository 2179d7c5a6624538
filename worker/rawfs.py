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
