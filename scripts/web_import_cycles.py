#!/usr/bin/env python3
"""Checks that the web interface's modules import each other in no cycle.

    web_import_cycles.py SRC

SRC is the interface's source folder (web/src). Its modules are the .ts and
.tsx files; an import is a statement at the start of a line, `import ...
from '...'`, `import '...'` or `export ... from '...'` (type-only ones
included), whose path starts with `.` and names one of those files
(without its suffix, or a folder with an index file). Other imports
(packages, styles, data files) are no edges.

Exit status 0 when there is no cycle, 1 with one line per cycle.
"""
import os
import re
import sys

from include_rule import strongly_connected

FROM = re.compile(r"""^(?:import|export)\s[\w*{}\s,$]*?\bfrom\s*['"]([^'"]+)['"]""", re.M)
BARE = re.compile(r"""^import\s*['"]([^'"]+)['"]""", re.M)
SUFFIXES = ('.ts', '.tsx')


def target_of(src, importer, spec):
    """The module (a path under src) an import names, or None."""
    if not spec.startswith('.') or '?' in spec:
        return None
    base = os.path.normpath(os.path.join(os.path.dirname(importer), spec))
    candidates = [base] if base.endswith(SUFFIXES) else []
    candidates += [base + s for s in SUFFIXES] + [os.path.join(base, 'index' + s) for s in SUFFIXES]
    for c in candidates:
        if os.path.isfile(os.path.join(src, c)):
            return c.replace(os.sep, '/')
    return None


def graph_of(src):
    graph = {}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = sorted(d for d in dirnames if d != 'node_modules')
        for fn in sorted(filenames):
            if not fn.endswith(SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(dirpath, fn), src)
            with open(os.path.join(src, rel), encoding='utf-8', errors='replace') as f:
                text = f.read()
            module = rel.replace(os.sep, '/')
            edges = graph.setdefault(module, set())
            for m in list(FROM.finditer(text)) + list(BARE.finditer(text)):
                t = target_of(src, rel, m.group(1))
                if t and t != module:
                    edges.add(t)
    return graph


def main(argv):
    if len(argv) != 1:
        raise SystemExit('usage: web_import_cycles.py SRC')
    faults = ['import cycle among the modules %s' % ', '.join(comp)
              for comp in strongly_connected(graph_of(os.path.abspath(argv[0])))]
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
