"""Imports a script makes under an alias and never uses: a missing package
of that kind must not block the figure.  The judgement reads the script's
syntax tree and reports a module only when every condition is proven; the
worker then lets exactly those imports succeed with a placeholder whose
first real use fails the way the import would have."""

import ast
import builtins
import importlib.util
import os
import sys
import types

SIDE_EFFECT_FREE_IMPORTS = ("tqdm", "yaml", "sympy", "networkx", "tabulate", "statsmodels")
_OPAQUE_NAMES = ("eval", "exec", "vars", "locals", "compile", "globals", "__dict__", "__import__")
_FRAME_NAMES = ("f_back", "f_locals", "_getframe", "f_globals", "currentframe")
_GUARDS = (ast.Try, ast.With, ast.AsyncWith) + ((ast.TryStar,) if hasattr(ast, "TryStar") else ())


def _guarded_imports(tree):
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, _GUARDS):
            for inner in ast.walk(node):
                if isinstance(inner, (ast.Import, ast.ImportFrom)):
                    out.add(id(inner))
    return out


def unused_imports(tree):
    """The top-level module names that the script imports under an alias
    and provably never uses."""
    guarded = _guarded_imports(tree)
    rejected, bindings, seen, strings = set(), {}, set(), []
    candidate_aliases = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                top = alias.name.split(".")[0]
                if alias.asname is None or "." in alias.name or id(node) in guarded:
                    rejected.add(top)
                    seen.add(alias.asname or top)
                else:
                    bindings.setdefault(top, set()).add(alias.asname)
                    candidate_aliases.add(id(alias))
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0 and node.module:
                rejected.add(node.module.split(".")[0])
            for alias in node.names:
                seen.add(alias.asname or alias.name)
        elif isinstance(node, ast.Name):
            seen.add(node.id)
        elif isinstance(node, ast.arg):
            seen.add(node.arg)
        elif isinstance(node, ast.Attribute):
            seen.add(node.attr)
        elif isinstance(node, ast.keyword) and node.arg:
            seen.add(node.arg)
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            seen.update(node.names)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            seen.add(node.name)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            seen.add(node.name)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            strings.append(node.value)
        elif hasattr(ast, "MatchAs") and isinstance(node, (ast.MatchAs, ast.MatchStar)) and node.name:
            seen.add(node.name)
        elif hasattr(ast, "MatchMapping") and isinstance(node, ast.MatchMapping) and node.rest:
            seen.add(node.rest)
    if any(name in seen for name in _OPAQUE_NAMES):
        return set()

    def mentioned(text):
        return any(s == text or s.startswith(text + ".") for s in strings)

    out = set()
    for top, aliases in bindings.items():
        if top not in SIDE_EFFECT_FREE_IMPORTS or top in rejected or mentioned(top):
            continue
        if any(a in seen or mentioned(a) for a in aliases):
            continue
        out.add(top)
    return out


def reaches_main(tree, stem):
    """Whether a local module might reach the script's namespace (and borrow
    an alias from it)."""
    targets = {"__main__", stem}
    guards = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Compare):
            sides = [node.left] + list(node.comparators)
            if any(isinstance(s, ast.Name) and s.id == "__name__" for s in sides):
                guards.update(id(s) for s in sides if isinstance(s, ast.Constant))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            if any(a.name.split(".")[0] in targets for a in node.names):
                return True
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0 and node.module:
                if node.module.split(".")[0] in targets:
                    return True
                if node.module == "inspect" and any(a.name == "stack" for a in node.names):
                    return True
        elif isinstance(node, ast.Constant):
            if isinstance(node.value, str) and node.value in targets and id(node) not in guards:
                return True
        elif isinstance(node, ast.Name):
            if node.id == "__main__" or node.id in _FRAME_NAMES:
                return True
        elif isinstance(node, ast.Attribute):
            if node.attr in _FRAME_NAMES:
                return True
            if node.attr == "stack" and isinstance(node.value, ast.Name) and node.value.id == "inspect":
                return True
    return False


class _Placeholder(types.ModuleType):
    """Stands for a package the script imports but never uses; any real use
    fails as the import itself would have."""

    def __getattr__(self, attr):
        if attr.startswith("__") and attr.endswith("__"):
            raise AttributeError(attr)
        name = self.__name__
        raise ModuleNotFoundError("No module named '%s'" % name, name=name)


_STATE = {"installed": False, "names": frozenset(), "script": None, "verdicts": {}}


def _norm(path):
    return os.path.normcase(os.path.realpath(path))


def _from_script(globals_):
    if not isinstance(globals_, dict):
        return False
    location = globals_.get("__file__")
    if not isinstance(location, str):
        return False
    verdicts = _STATE["verdicts"]
    verdict = verdicts.get(location)
    if verdict is None:
        try:
            verdict = _norm(location) == _STATE["script"]
        except (OSError, ValueError):
            verdict = False
        verdicts[location] = verdict
    return verdict


def install_unused_import_placeholders(script_path, names):
    """Replaces the import function once for the process; no uninstall."""
    names = frozenset(n for n in names or () if isinstance(n, str) and n)
    if not names:
        return
    _STATE["names"] = names
    _STATE["script"] = _norm(script_path)
    _STATE["verdicts"] = {}
    if _STATE["installed"]:
        return
    real_import = builtins.__import__

    def placeholder_import(name, globals=None, locals=None, fromlist=(), level=0):
        if level or fromlist or name not in _STATE["names"] or not _from_script(globals):
            return real_import(name, globals, locals, fromlist, level)
        try:
            return real_import(name, globals, locals, fromlist, level)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            try:
                found = importlib.util.find_spec(name) is not None
            except Exception:
                found = True
            if found:
                raise
        sys.stderr.write("[deps] %s 没有安装；脚本 import 了它但没有用到，已用占位代替（真用到时会报 No module named '%s'）\n"
                         % (name, name))
        return _Placeholder(name)

    builtins.__import__ = placeholder_import
    _STATE["installed"] = True
