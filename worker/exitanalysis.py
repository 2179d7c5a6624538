"""Whether a script's non-zero exit was decided by a condition of a known
kind, read from its syntax tree: a failed existence probe of one of its own
`savefig` targets, or a hand-written check of its command-line arguments.
Both answers are false whenever the proof is not complete."""

import ast
import os

_PROBE_FUNCS = ("os.stat", "os.lstat", "os.path.exists", "os.path.isfile", "os.path.getsize", "os.path.lexists",
                "os.path.getatime", "os.path.getctime", "os.path.getmtime")
_PROBE_PATH_METHODS = ("stat", "lstat", "exists", "is_file")
_PATH_CLASSES = ("pathlib.Path", "pathlib.PurePath", "pathlib.PosixPath", "pathlib.WindowsPath")
_PATH_WRAPPERS = ("str", "Path", "fspath", "PurePath", "PosixPath", "WindowsPath")
_INDEX_ERRORS = ("IndexError", "LookupError", "KeyError")
_MAX_DEPTH = 200


class _TooDeep(Exception):
    pass


def _parse(source):
    return ast.parse(source)


def _spans(node, line):
    start = getattr(node, "lineno", None)
    if start is None:
        return None
    end = getattr(node, "end_lineno", None) or start
    return start <= line <= end


def _contains(node, line):
    """Whether the node's line span holds the line; nodes without a span
    (operators, argument lists, comprehensions) count when a child does."""
    verdict = _spans(node, line)
    if verdict is not None:
        return verdict
    return any(_contains(c, line) for c in ast.iter_child_nodes(node))


def _shadowed(tree):
    """Function and class names, parameters, names assigned or deleted."""
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            out.add(node.name)
        if isinstance(node, ast.arguments):
            for a in node.posonlyargs + node.args + node.kwonlyargs:
                out.add(a.arg)
            for a in (node.vararg, node.kwarg):
                if a is not None:
                    out.add(a.arg)
        if isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            out.add(node.id)
        if isinstance(node, ast.ExceptHandler) and node.name:
            out.add(node.name)
    return out


def _call_name(func):
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        return func.attr
    return None


# ------------------------------------------------------------- probe exits

class _ProbeContext:
    def __init__(self, tree):
        self.counts, self.values = {}, {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Assign):
                for t in node.targets:
                    if isinstance(t, ast.Name):
                        self._assign(t.id, node.value)
                    else:
                        self._unknown_targets(t)
            elif isinstance(node, (ast.AugAssign, ast.AnnAssign)):
                if isinstance(node.target, ast.Name):
                    self._assign(node.target.id, None)
            elif isinstance(node, ast.NamedExpr):
                self._assign(node.target.id, None)
            elif isinstance(node, (ast.For, ast.AsyncFor, ast.comprehension)):
                self._unknown_targets(node.target)
            elif isinstance(node, (ast.With, ast.AsyncWith)):
                for item in node.items:
                    if item.optional_vars is not None:
                        self._unknown_targets(item.optional_vars)
        self.imports = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.asname:
                        self.imports[alias.asname] = alias.name
                    else:
                        top = alias.name.split(".")[0]
                        self.imports[top] = top
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                for alias in node.names:
                    self.imports[alias.asname or alias.name] = node.module + "." + alias.name
        self.shadowed = _shadowed(tree)
        self.targets = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "savefig":
                arg = node.args[0] if node.args else None
                for kw in node.keywords:
                    if kw.arg in ("fname", "path"):
                        arg = kw.value
                if arg is not None:
                    self.targets.add(self.key(arg))

    def _assign(self, name, value):
        self.counts[name] = self.counts.get(name, 0) + 1
        self.values[name] = value

    def _unknown_targets(self, target):
        for n in ast.walk(target):
            if isinstance(n, ast.Name):
                self._assign(n.id, None)

    def constant(self, name):
        if self.counts.get(name) != 1:
            return None
        value = self.values.get(name)
        if isinstance(value, ast.Constant) and isinstance(value.value, str):
            return value.value
        return None

    def key(self, expr):
        while (isinstance(expr, ast.Call) and _call_name(expr.func) in _PATH_WRAPPERS and len(expr.args) == 1
               and not expr.keywords and not isinstance(expr.args[0], ast.Starred)):
            expr = expr.args[0]
        text = None
        if isinstance(expr, ast.Constant) and isinstance(expr.value, str):
            text = expr.value
        elif isinstance(expr, ast.Name):
            text = self.constant(expr.id)
        if text is not None:
            return ("constant", os.path.normpath(text) if text else text)
        return ("expression", ast.dump(expr, include_attributes=False))

    def dotted(self, expr):
        if isinstance(expr, ast.Name):
            if expr.id in self.imports and expr.id not in self.shadowed:
                return self.imports[expr.id]
            return None
        if isinstance(expr, ast.Attribute):
            head = self.dotted(expr.value)
            return head + "." + expr.attr if head else None
        return None

    def path_object_key(self, expr):
        if isinstance(expr, ast.Name) and self.counts.get(expr.id) == 1:
            expr = self.values.get(expr.id)
        if isinstance(expr, ast.Call) and self.dotted(expr.func) in _PATH_CLASSES:
            return self.key(expr)
        return None

    def is_probe(self, node):
        if not isinstance(node, ast.Call):
            return False
        if self.dotted(node.func) in _PROBE_FUNCS:
            return any(self.key(a) in self.targets for a in node.args if not isinstance(a, ast.Starred))
        if isinstance(node.func, ast.Attribute) and node.func.attr in _PROBE_PATH_METHODS and not node.args:
            return self.path_object_key(node.func.value) in self.targets
        return False

    def is_negated_probe(self, node):
        return isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not) and self.is_probe(node.operand)

    def requires_failure(self, test):
        if self.is_negated_probe(test):
            return True
        if isinstance(test, ast.BoolOp) and isinstance(test.op, ast.And):
            return any(self.requires_failure(v) for v in test.values)
        return False


def _probe_walk(ctx, node, line, depth):
    if depth > _MAX_DEPTH:
        raise _TooDeep()
    if isinstance(node, (ast.If, ast.While)) and not _contains(node.test, line):
        for child in node.body:
            if _contains(child, line):
                return ctx.requires_failure(node.test) or _probe_walk(ctx, child, line, depth + 1)
        for child in node.orelse:
            if _contains(child, line):
                return ctx.is_probe(node.test) or _probe_walk(ctx, child, line, depth + 1)
        return False
    if isinstance(node, ast.IfExp) and not _contains(node.test, line):
        if _contains(node.body, line):
            return ctx.requires_failure(node.test) or _probe_walk(ctx, node.body, line, depth + 1)
        if _contains(node.orelse, line):
            return ctx.is_probe(node.test) or _probe_walk(ctx, node.orelse, line, depth + 1)
        return False
    if isinstance(node, ast.BoolOp):
        for i, value in enumerate(node.values):
            if _contains(value, line):
                before = node.values[:i]
                if isinstance(node.op, ast.Or) and any(ctx.is_probe(b) for b in before):
                    return True
                if isinstance(node.op, ast.And) and any(ctx.is_negated_probe(b) for b in before):
                    return True
                if _probe_walk(ctx, value, line, depth + 1):
                    return True
        return False
    for child in ast.iter_child_nodes(node):
        if _contains(child, line) and _probe_walk(ctx, child, line, depth + 1):
            return True
    return False


def exit_controlled_by_probe(source, line):
    """True only when the exit on `line` lies under a branch for which a
    failed probe of one of the script's own savefig targets is necessary."""
    if not isinstance(source, (str, bytes)) or not isinstance(line, int) or isinstance(line, bool):
        return False
    try:
        tree = _parse(source)
        ctx = _ProbeContext(tree)
        if not ctx.targets:
            return False
        return bool(_probe_walk(ctx, tree, line, 0))
    except (SyntaxError, ValueError, RecursionError, MemoryError, _TooDeep):
        return False


# -------------------------------------------------------------- argv exits

class _ArgvContext:
    def __init__(self, tree):
        self.sys_names, self.argv_names = set(), set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name == "sys":
                        self.sys_names.add(alias.asname or "sys")
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module == "sys":
                for alias in node.names:
                    if alias.name == "argv":
                        self.argv_names.add(alias.asname or "argv")
        self.shadowed = _shadowed(tree)
        self.sys_names -= self.shadowed
        self.argv_names -= self.shadowed

    def reads_argv(self, node):
        for n in ast.walk(node):
            if (isinstance(n, ast.Attribute) and n.attr == "argv" and isinstance(n.value, ast.Name)
                    and n.value.id in self.sys_names):
                return True
            if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load) and n.id in self.argv_names:
                return True
        return False

    def _index_name(self, node):
        if isinstance(node, ast.Name) and node.id not in self.shadowed:
            return node.id if node.id in _INDEX_ERRORS else None
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "builtins"
                and node.attr in _INDEX_ERRORS):
            return node.attr
        return None

    def catches_only_index_errors(self, handler):
        kinds = handler.type
        if kinds is None:
            return False
        items = kinds.elts if isinstance(kinds, ast.Tuple) else [kinds]
        names = [self._index_name(i) for i in items]
        if not names or any(n is None for n in names):
            return False
        return any(n in ("IndexError", "LookupError") for n in names)


_TRY_NODES = (ast.Try,) + ((ast.TryStar,) if hasattr(ast, "TryStar") else ())


def _argv_walk(ctx, node, line, depth):
    if depth > _MAX_DEPTH:
        raise _TooDeep()
    for child in ast.iter_child_nodes(node):
        if not _contains(child, line):
            continue
        if isinstance(node, (ast.If, ast.While)) and child in node.body and ctx.reads_argv(node.test):
            return True
        if isinstance(node, ast.IfExp) and child is node.body and ctx.reads_argv(node.test):
            return True
        if (isinstance(node, _TRY_NODES) and child in node.handlers and ctx.catches_only_index_errors(child)
                and any(ctx.reads_argv(s) for s in node.body)):
            return True
        if _argv_walk(ctx, child, line, depth + 1):
            return True
    return False


def exit_controlled_by_argv(source, lines):
    """True when one of the traceback lines of the script's exit lies under
    a hand-written check of the command-line arguments."""
    if not isinstance(source, (str, bytes)):
        return False
    try:
        wanted = [n for n in lines if isinstance(n, int) and not isinstance(n, bool)]
    except TypeError:
        return False
    if not wanted:
        return False
    try:
        tree = _parse(source)
        ctx = _ArgvContext(tree)
        if not ctx.sys_names and not ctx.argv_names:
            return False
        return any(_argv_walk(ctx, tree, line, 0) for line in wanted)
    except (SyntaxError, ValueError, RecursionError, MemoryError, _TooDeep):
        return False
