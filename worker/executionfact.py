"""Execution ids, the marker files that report them between processes, and
the hook that tells when a request first enters the user's code.

An execution id is 48 lowercase hexadecimal digits: 16 of the monotonic
clock (nanoseconds, CLOCK_MONOTONIC, the clock the engine reads too, so ids
of different processes compare by start time) and the 32 digits of a random
version-4 UUID.  A marker is the file ".execution-<watch key>" in the
worker's output folder holding exactly one id; the engine draws the key for
one request and polls the file while the request runs.

User code is recognised by instrumentation, not by tracing: the script (and
the project's shared style module `paper_style`) is compiled by
`compile_script`, which makes the first statement of the module body, of
every function body and of every lambda call the reserved builtin
`__quorvel_entry__`.  That builtin does nothing unless an `on_user_entry`
scope is armed; then it fires the scope's callback once.  A trace hook would
give the same answer but slows every later matplotlib draw by more than half.
Inserted nodes take the position of the statement or expression they precede,
so line numbers and tracebacks of user code stay as they are.
"""

import ast
import builtins
import contextlib
import importlib.abc
import importlib.machinery
import importlib.util
import os
import sys
import threading
import time
import uuid

MARKER_PREFIX = ".execution-"
MARKER_READ_SIZE = 49
WATCH_DIGITS = 32
ID_DIGITS = 48
STYLE_MODULE = "paper_style"
ENTRY_BUILTIN = "__quorvel_entry__"
INVALID_IDENTITY = "Invalid execution observation identity"

_HEX = frozenset("0123456789abcdef")


def _hex_text(value, digits):
    return isinstance(value, str) and len(value) == digits and all(c in _HEX for c in value)


def valid_watch(value):
    """Whether `value` is a watch key: exactly 32 lowercase hex digits."""
    return _hex_text(value, WATCH_DIGITS)


def valid_id(value):
    """Whether `value` is an execution id: exactly 48 lowercase hex digits."""
    return _hex_text(value, ID_DIGITS)


def new_id():
    """A fresh execution id, started now."""
    return "%016x%s" % (time.monotonic_ns(), uuid.uuid4().hex)


def started_ns(value):
    """The monotonic start (ns) of an execution id; 0 for anything else."""
    return int(value[:16], 16) if valid_id(value) else 0


def marker_path(directory, watch):
    """The marker file of a watch key; ValueError for an invalid key."""
    if not valid_watch(watch):
        raise ValueError(INVALID_IDENTITY)
    return os.path.join(directory, MARKER_PREFIX + watch)


def write(directory, watch, execution_id):
    """Writes the marker in one write and syncs it; False when the key or id
    is invalid or the file cannot be written.  Never raises."""
    try:
        if not valid_id(execution_id):
            return False
        path = marker_path(directory, watch)
        data = execution_id.encode("ascii")
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
        fd = os.open(path, flags, 0o644)
        try:
            if os.write(fd, data) != len(data):
                return False
            os.fsync(fd)
        finally:
            os.close(fd)
        return True
    except Exception:
        return False


def read(directory, watch):
    """The execution id in a marker, or None when the key is invalid, the
    file is missing or unreadable, or its content is not exactly one id."""
    try:
        path = marker_path(directory, watch)
        with open(path, "rb") as f:
            data = f.read(MARKER_READ_SIZE)
        text = data.decode("ascii")
    except (ValueError, OSError):
        return None
    return text if valid_id(text) else None


# -------------------------------------------------------------- entry hook

def _where(path):
    return os.path.normcase(os.path.abspath(path))


class _Armed:
    __slots__ = ("target", "started", "previous", "thread")

    def __init__(self, target, started, previous):
        self.target = target
        self.started = started
        self.previous = previous
        self.thread = threading.get_ident()


_lock = threading.Lock()
_armed = None        # the innermost armed scope, or None
_installed = False


def _entry(where):
    """The reserved builtin: the first statement of instrumented user code."""
    global _armed
    armed = _armed
    if armed is None:
        return
    if (where != armed.target and where != STYLE_MODULE) or armed.thread != threading.get_ident():
        return
    with _lock:
        if _armed is not armed:
            return
        _armed = armed.previous  # one shot: the enclosing scope's callback is armed again
    try:
        armed.started()
    except Exception as exc:  # the user's code runs on whatever happens here
        sys.stderr.write("[worker] execution entry callback failed: %s: %s\n" % (type(exc).__name__, exc))


def _is_docstring(stmt):
    return (isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant)
            and isinstance(stmt.value.value, str))


class _EntryCalls(ast.NodeTransformer):
    def __init__(self, tag):
        self.tag = tag

    def _call(self, at):
        call = ast.Call(func=ast.Name(id=ENTRY_BUILTIN, ctx=ast.Load()), args=[ast.Constant(value=self.tag)],
                        keywords=[])
        return ast.copy_location(call, at)

    def _prepend(self, node, futures):
        body = node.body
        i = 1 if body and _is_docstring(body[0]) else 0
        if futures:
            while i < len(body) and isinstance(body[i], ast.ImportFrom) and body[i].module == "__future__":
                i += 1
        if body:
            at = body[min(i, len(body) - 1)]
            stmt = ast.copy_location(ast.Expr(value=self._call(at)), at)
        else:
            stmt = ast.Expr(value=ast.Call(func=ast.Name(id=ENTRY_BUILTIN, ctx=ast.Load()),
                                           args=[ast.Constant(value=self.tag)], keywords=[]))
            for n in (stmt, stmt.value, stmt.value.func, stmt.value.args[0]):
                n.lineno, n.col_offset, n.end_lineno, n.end_col_offset = 1, 0, 1, 0
        body.insert(i, stmt)

    def visit_Module(self, node):
        self.generic_visit(node)
        self._prepend(node, futures=True)
        return node

    def visit_FunctionDef(self, node):
        self.generic_visit(node)
        self._prepend(node, futures=False)
        return node

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_Lambda(self, node):
        self.generic_visit(node)
        body = node.body
        pair = ast.copy_location(ast.Tuple(elts=[self._call(body), body], ctx=ast.Load()), body)
        node.body = ast.copy_location(ast.Subscript(value=pair, slice=ast.copy_location(ast.Constant(value=1), body),
                                                    ctx=ast.Load()), body)
        return node


def compile_script(source, path, tag=None):
    """Compiles user source (bytes or text) for exec with the entry calls in
    place.  `tag` names the code for `on_user_entry`: the normalised path by
    default.  Raises what compile raises (SyntaxError, ValueError)."""
    _install()  # the code calls the builtin whether a scope is armed or not
    tree = compile(source, path, "exec", ast.PyCF_ONLY_AST, dont_inherit=True)
    tree = _EntryCalls(_where(path) if tag is None else tag).visit(tree)
    ast.fix_missing_locations(tree)
    return compile(tree, path, "exec", dont_inherit=True)


class _StyleLoader(importlib.machinery.SourceFileLoader):
    """Loads `paper_style` from its source through the entry instrumentation;
    never from or into a bytecode cache."""

    def get_code(self, fullname):
        path = self.get_filename(fullname)
        return compile_script(self.get_data(path), path, tag=STYLE_MODULE)


class _StyleFinder(importlib.abc.MetaPathFinder):
    """Finds `paper_style` the way the path finder would and, when it is a
    source file, hands it to the instrumenting loader."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != STYLE_MODULE:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is None or type(spec.loader) is not importlib.machinery.SourceFileLoader:
            return None
        return importlib.util.spec_from_file_location(fullname, spec.origin,
                                                      loader=_StyleLoader(fullname, spec.origin))


def _install():
    global _installed
    with _lock:
        if _installed:
            return
        setattr(builtins, ENTRY_BUILTIN, _entry)
        sys.meta_path.insert(0, _StyleFinder())
        _installed = True


@contextlib.contextmanager
def on_user_entry(script, started):
    """A scope around code that may run the user's code: `started` is called
    once, when code compiled from `script` (or `paper_style`) is first
    entered on this thread inside the scope.  The scope that was armed before
    is armed again when this one ends or fires."""
    global _armed
    _install()
    record = _Armed(_where(script), started, None)
    with _lock:
        record.previous = _armed
        _armed = record
    try:
        yield
    finally:
        with _lock:
            if _armed is record:
                _armed = record.previous
