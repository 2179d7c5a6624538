"""Reference of the import scan's collector, written over Python's own `ast`:
for every .py file below a folder that `ast.parse` accepts (test suites
and site-packages left out), the import sites
one file holds (absolute, relative, non-literal dynamic) with their context,
enclosing guard and line, and the lines that change the module search path.
depanalysis_tests compares the engine's collector with it over a standard library.

usage: importsites_ref.py FOLDER  (prints one JSON object: path -> record)
"""
import ast
import json
import os
import sys

ORDER = ["unconditional", "conditional", "deferred", "optional", "type_checking", "dynamic"]
ENCLOSING = ["unconditional", "deferred", "dynamic", "conditional", "optional", "type_checking"]
SKIPPED = {"test", "tests", "idle_test", "site-packages", "__pycache__"}
PATH_METHODS = {"pop", "sort", "clear", "append", "extend", "insert", "remove", "reverse", "__setitem__"}


def names_of(tree):
    importlib_names, functions, builtins_names, sys_names, path_names = {"importlib"}, {"import_module", "__import__"}, set(), {"sys"}, set()
    for n in ast.walk(tree):
        if isinstance(n, ast.Import):
            for a in n.names:
                if a.name == "importlib" and a.asname:
                    importlib_names.add(a.asname)
                if a.name == "builtins":
                    builtins_names.add(a.asname or "builtins")
                if a.name == "sys" and a.asname:
                    sys_names.add(a.asname)
        elif isinstance(n, ast.ImportFrom) and n.level == 0:
            for a in n.names:
                if n.module == "importlib" and a.name in ("import_module", "__import__"):
                    functions.add(a.asname or a.name)
                if n.module == "sys" and a.name == "path":
                    path_names.add(a.asname or "path")
    return importlib_names, functions, builtins_names, sys_names, path_names


class Collector:
    def __init__(self, tree):
        self.imp, self.funcs, self.blt, self.sys, self.path = names_of(tree)
        self.sites, self.path_lines, self.stack = [], [], []

    def context(self):
        for c in ("type_checking", "optional", "deferred", "conditional"):
            if c in self.stack:
                return c
        return "unconditional"

    def guard(self):
        return max(["unconditional"] + self.stack, key=ENCLOSING.index)

    def block(self, body, push=None):
        if push:
            self.stack.append(push)
        for s in body:
            self.visit(s)
        if push:
            self.stack.pop()

    def is_path(self, e):
        if isinstance(e, ast.Name):
            return e.id in self.path
        return isinstance(e, ast.Attribute) and e.attr == "path" and isinstance(e.value, ast.Name) and e.value.id in self.sys

    def target_changes(self, t):
        if isinstance(t, ast.Subscript):
            return self.is_path(t.value)
        if isinstance(t, ast.Attribute):
            return t.attr == "path" and isinstance(t.value, ast.Name) and t.value.id in self.sys
        if isinstance(t, (ast.Tuple, ast.List)):
            return any(self.target_changes(e) for e in t.elts)
        if isinstance(t, ast.Starred):
            return self.target_changes(t.value)
        return False

    def dynamic_form(self, call):
        if not call.args:
            return None
        f = call.func
        if isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name):
            if f.attr in ("import_module", "__import__") and f.value.id in self.imp:
                return f.attr == "import_module" and f.value.id == "importlib"
            if f.attr == "__import__" and f.value.id in self.blt:
                return False
            return None
        if isinstance(f, ast.Name) and f.id in self.funcs:
            return f.id in ("import_module", "__import__")
        return None

    def site(self, kind, module, full, level, names, context, line):
        self.sites.append([kind, module, full, level, names, context, self.guard(), line])

    def visit(self, n):
        t = type(n).__name__
        if t in ("FunctionDef", "AsyncFunctionDef", "ClassDef"):
            self.block(n.body, "deferred")
        elif t in ("Try", "TryStar"):
            self.block(n.body, "optional")
            for h in n.handlers:
                self.block(h.body, "conditional")
            self.block(n.orelse)
            self.block(n.finalbody)
        elif t == "If":
            test = n.test
            if (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
                    isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"):
                self.block(n.body, "type_checking")
                self.block(n.orelse)
            elif self.main_guard(test):
                self.block(n.body)
                self.block(n.orelse, "conditional")
            else:
                self.block(n.body, "conditional")
                self.block(n.orelse, "conditional")
        elif t in ("For", "AsyncFor", "While"):
            self.block(n.body, "conditional")
            self.block(n.orelse, "conditional")
        elif t in ("With", "AsyncWith"):
            self.block(n.body, "optional" if self.suppresses(n) else None)
        elif t == "Match":
            for c in n.cases:
                self.block(c.body, "conditional")
        elif t == "Import":
            for a in n.names:
                self.site("use", a.name.split(".")[0], a.name, 0, [], self.context(), n.lineno)
        elif t == "ImportFrom":
            names = [a.name for a in n.names]
            if n.level == 0:
                self.site("use", n.module.split(".")[0], n.module, 0, names, self.context(), n.lineno)
            else:
                self.site("rel", "", n.module or "", n.level, names, self.context(), n.lineno)
        else:
            if t == "Call":
                canonical = self.dynamic_form(n)
                if canonical is not None:
                    a = n.args[0]
                    if isinstance(a, ast.Constant) and isinstance(a.value, str):
                        self.site("use", a.value.split(".")[0], a.value, 0, [],
                                  self.context() if canonical else "dynamic", n.lineno)
                    else:
                        try:
                            text = ast.unparse(a)
                        except Exception:
                            text = "<expr>"
                        self.site("dyn", "", text, 0, [], "dynamic", n.lineno)
                f = n.func
                if isinstance(f, ast.Attribute) and ((f.attr in PATH_METHODS and self.is_path(f.value)) or (
                        f.attr == "addsitedir" and isinstance(f.value, ast.Name) and f.value.id == "site")):
                    self.path_lines.append(n.lineno)
            elif t in ("Assign", "Delete"):
                if any(self.target_changes(x) for x in n.targets):
                    self.path_lines.append(n.lineno)
            elif t == "AnnAssign":
                if n.value is not None and self.target_changes(n.target):
                    self.path_lines.append(n.lineno)
            elif t == "AugAssign":
                if self.is_path(n.target) or self.target_changes(n.target):
                    self.path_lines.append(n.lineno)
            for child in ast.iter_child_nodes(n):
                self.visit(child)

    @staticmethod
    def main_guard(test):
        if not (isinstance(test, ast.Compare) and len(test.ops) == 1 and isinstance(test.ops[0], ast.Eq)):
            return False
        a, b = test.left, test.comparators[0]

        def main(x):
            return isinstance(x, ast.Constant) and x.value == "__main__"

        def name(x):
            return isinstance(x, ast.Name) and x.id == "__name__"

        return (name(a) and main(b)) or (main(a) and name(b))

    @staticmethod
    def suppresses(w):
        for item in w.items:
            e = item.context_expr
            if not isinstance(e, ast.Call):
                continue
            f = e.func
            if not ((isinstance(f, ast.Name) and f.id == "suppress") or (isinstance(f, ast.Attribute) and f.attr == "suppress")):
                continue
            for a in e.args:
                if isinstance(a, ast.Name) and a.id in ("ImportError", "ModuleNotFoundError", "Exception"):
                    return True
                if isinstance(a, ast.Attribute) and a.attr in ("ImportError", "ModuleNotFoundError"):
                    return True
        return False


def main(folder):
    sys.setrecursionlimit(100000)
    out = {}
    for base, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED)
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            path = os.path.join(base, f)
            try:
                with open(path, "rb") as fh:
                    tree = ast.parse(fh.read())
            except (SyntaxError, ValueError, RecursionError, MemoryError):
                continue
            c = Collector(tree)
            c.block(tree.body)
            out[os.path.relpath(path, folder)] = {"sites": c.sites, "path_lines": c.path_lines}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
