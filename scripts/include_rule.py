#!/usr/bin/env python3
"""Checks the include rule of the engine's sources.

    include_rule.py SRC [--architecture FILE] [--allowlist FILE] [--shell DIR]

SRC is a source folder holding `core/` and `quorvel/`. The folders of
`quorvel/` are layered in the order that the "Folder order" section of
docs/ARCHITECTURE.md lists (the first fenced block after that heading, one
folder a line). A file may include its own folder, `core/`, and folders
earlier in the list; files of `core/` include only `core/`. Files directly
in `quorvel/` (the programs' entry) stand above every folder.

A line `src/NAME` places the folder SRC/NAME (a program's sources beside
`quorvel/`, such as `src/quorvel_mcp`) in the order: its files include
`core/`, their own folder and the folders before it, and only the folders
after it include them. A line `NAME only: ITEM...` narrows what a folder
includes to `core/`, itself and the listed items, each a folder or a module
(`rendercore/codecs/imageheader`) of a folder before it.

Lines `NAME/SUB` right after the line of a folder NAME order its
subfolders: a file of a listed subfolder includes its own subfolder, the
subfolders listed before it, and what the folder itself may include; the
files directly in the folder (and those of a subfolder the order does not
list, such as a developer program's) include every subfolder. Other
folders see an ordered folder as one.

Modules (a header and its source, named by path without suffix; tests and
benchmarks are not modules) must not include each other in a cycle.

The allowlist names known exceptions, one a line: `include FROM TO` (a
file and the header it includes) or `cycle A B ...` (the modules of one
cycle, in any order). It can only shrink: an entry that no longer occurs is
an error, so that it is removed with the fault it excused.

With --shell, the desktop shell's folder DIR is checked as well: its files
include the shared `core/` and their own headers, never an engine folder
(`quorvel/`, or a path that leaves DIR).

Exit status 0 when the tree keeps the rule, 1 with one line per fault.
"""
import argparse
import os
import re
import sys

ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]+)[">]')
SUFFIXES = ('.h', '.cpp', '.inc')


def folder_order(architecture):
    lines = open(architecture, encoding='utf-8').read().splitlines()
    for i, line in enumerate(lines):
        if re.match(r'^#+\s+Folder order\s*$', line):
            break
    else:
        raise SystemExit('%s: no "Folder order" section' % architecture)
    start = next((j for j in range(i + 1, len(lines)) if lines[j].startswith('```')), None)
    if start is None:
        raise SystemExit('%s: the "Folder order" section has no fenced block' % architecture)
    order, only, subs = [], {}, {}
    for line in lines[start + 1:]:
        if line.startswith('```'):
            return order, only, subs
        words = line.split('#', 1)[0].split()
        if not words:
            continue
        name = words[0].rstrip('/')
        if '/' in name and not name.startswith('src/'):
            parent, sub = name.split('/', 1)
            if not order or parent != order[-1] or '/' in sub or len(words) > 1:
                raise SystemExit('%s: "%s" in the folder order is not a subfolder line right after its folder'
                                 % (architecture, line.strip()))
            if sub in subs.setdefault(parent, []):
                raise SystemExit('%s: "%s" stands twice in the folder order' % (architecture, name))
            subs[parent].append(sub)
            continue
        if name.startswith('src/') and (name.count('/') != 1 or name[4:] in ('', 'core', 'quorvel')):
            raise SystemExit('%s: "%s" in the folder order does not name a folder beside src/quorvel/'
                             % (architecture, name))
        if len(words) > 1:
            if words[1] != 'only:' or len(words) < 3:
                raise SystemExit('%s: not a folder order line: %s' % (architecture, line.strip()))
            for item in words[2:]:
                if item.rstrip('/').split('/')[0] not in order:
                    raise SystemExit('%s: %s may include only folders before it, not %s'
                                     % (architecture, name, item))
            only[name] = [item.rstrip('/') for item in words[2:]]
        order.append(name)
    raise SystemExit('%s: the "Folder order" block is not closed' % architecture)


def is_test(rel):
    stem = os.path.splitext(os.path.basename(rel))[0]
    return stem.endswith(('_test', '_bench')) or stem.startswith('test') or stem.endswith('_testsupport')


def module_of(rel):
    """quorvel/workers/pool/pool.cpp -> quorvel/workers/pool/pool; None for tests."""
    if is_test(rel):
        return None
    return os.path.splitext(rel)[0]


def layer_of(rel, rank):
    """The layer rank of a path under SRC, and its folder's name in the
    order (`src/NAME` for a folder beside quorvel/)."""
    parts = rel.split('/')
    if parts[0] == 'core':
        return -1, 'core'
    if parts[0] == 'quorvel':
        if len(parts) == 2:
            return len(rank), 'quorvel'
        return rank.get(parts[1]), parts[1]
    beside = 'src/' + parts[0]
    if beside in rank:
        return rank[beside], beside
    return None, parts[0]


def sub_rank_of(rel, subs):
    """The rank of a file among its folder's ordered subfolders: the index of
    its subfolder, or past the last one for the folder's own files; None
    where the folder orders no subfolders."""
    parts = rel.split('/')
    if parts[0] != 'quorvel' or len(parts) < 3 or parts[1] not in subs:
        return None
    order = subs[parts[1]]
    if len(parts) > 3 and parts[2] in order:
        return order.index(parts[2])
    return len(order)


def include_pattern(order):
    """The includes the rule reads: of core/, quorvel/ and the folders
    beside quorvel/ that the order lists."""
    tops = ['core', 'quorvel'] + [re.escape(name[4:]) for name in order if name.startswith('src/')]
    return re.compile(r'^\s*#\s*include\s+"((?:%s)/[^"]+)"' % '|'.join(tops))


def within(target, items):
    """Whether an include (quorvel/...) names one of the items (a folder or
    a module of quorvel/)."""
    path = os.path.splitext(target)[0]
    for item in items:
        where = 'quorvel/' + item
        if path == where or path.startswith(where + '/'):
            return True
    return False


def strongly_connected(graph):
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        # Iterative Tarjan, so deep include chains cannot exhaust the stack.
        work = [(v, iter(sorted(graph.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    advanced = True
                    break
                if w in on:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def shell_faults(shell):
    """The includes of the shell's folder that reach into the engine."""
    faults = []
    for dirpath, dirnames, filenames in os.walk(shell):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(SUFFIXES):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, shell).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as f:
                for lineno, line in enumerate(f, 1):
                    m = ANY_INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    parts = target.split('/')
                    if parts[0] == 'quorvel' or '..' in parts:
                        faults.append('shell %s:%d: includes %s: the shell includes core/ and its own headers only'
                                      % (rel, lineno, target))
    return faults


def main(argv):
    ap = argparse.ArgumentParser(description='Checks the include rule of the engine sources.')
    ap.add_argument('src')
    ap.add_argument('--architecture')
    ap.add_argument('--allowlist')
    ap.add_argument('--shell')
    args = ap.parse_args(argv)
    src = os.path.abspath(args.src)
    top = os.path.dirname(src)
    architecture = args.architecture or os.path.join(top, 'docs', 'ARCHITECTURE.md')
    allowlist = args.allowlist or os.path.join(top, 'scripts', 'include_allowlist.txt')

    order, only, subs = folder_order(architecture)
    rank = {name: i for i, name in enumerate(order)}
    include = include_pattern(order)
    tops = tuple(['core/', 'quorvel/'] + [name[4:] + '/' for name in order if name.startswith('src/')])
    allowed_includes, allowed_cycles = set(), set()
    if os.path.exists(allowlist):
        for n, line in enumerate(open(allowlist, encoding='utf-8'), 1):
            words = line.split('#', 1)[0].split()
            if not words:
                continue
            if words[0] == 'include' and len(words) == 3:
                allowed_includes.add((words[1], words[2]))
            elif words[0] == 'cycle' and len(words) >= 3:
                allowed_cycles.add(tuple(sorted(words[1:])))
            else:
                raise SystemExit('%s:%d: not an allowlist entry: %s' % (allowlist, n, line.strip()))

    faults, seen_includes = [], set()
    graph = {}
    quorvel = os.path.join(src, 'quorvel')
    for name in sorted(os.listdir(quorvel)) if os.path.isdir(quorvel) else []:
        if os.path.isdir(os.path.join(quorvel, name)) and name not in rank:
            faults.append('quorvel/%s: folder missing from the folder order of %s' % (name, architecture))
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(SUFFIXES):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            if not rel.startswith(tops):
                continue
            own_rank, own_folder = layer_of(rel, rank)
            module = module_of(rel)
            with open(path, encoding='utf-8', errors='replace') as f:
                for lineno, line in enumerate(f, 1):
                    m = include.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    t_rank, t_folder = layer_of(target, rank)
                    if t_rank is None:
                        faults.append('%s:%d: includes %s from a folder missing from the folder order'
                                      % (rel, lineno, target))
                        continue
                    wrong = own_rank is not None and t_rank > own_rank and t_folder != own_folder
                    own_sub, t_sub = sub_rank_of(rel, subs), sub_rank_of(target, subs)
                    upward = t_folder == own_folder and own_sub is not None and t_sub > own_sub
                    if own_folder == 'core' and t_folder != 'core':
                        wrong = True
                    narrowed = (own_folder in only and t_folder not in ('core', own_folder)
                                and not within(target, only[own_folder]))
                    if wrong:
                        if (rel, target) in allowed_includes:
                            seen_includes.add((rel, target))
                        else:
                            faults.append('%s:%d: %s (folder %s) includes %s of the later folder %s'
                                          % (rel, lineno, rel, own_folder, target, t_folder))
                    elif upward:
                        if (rel, target) in allowed_includes:
                            seen_includes.add((rel, target))
                        else:
                            faults.append('%s:%d: %s (subfolder %s/%s) includes %s of the later subfolder %s/%s'
                                          % (rel, lineno, rel, own_folder, subs[own_folder][own_sub], target,
                                             own_folder, subs[own_folder][t_sub] if t_sub < len(subs[own_folder])
                                             else '(the folder itself)'))
                    elif narrowed:
                        if (rel, target) in allowed_includes:
                            seen_includes.add((rel, target))
                        else:
                            faults.append('%s:%d: %s (folder %s) includes %s: the folder includes only core/, '
                                          'itself and %s' % (rel, lineno, rel, own_folder, target,
                                                             ', '.join(only[own_folder])))
                    t_module = os.path.splitext(target)[0]
                    if module and t_module != module:
                        graph.setdefault(module, set()).add(t_module)

    if args.shell:
        faults.extend(shell_faults(os.path.abspath(args.shell)))

    for comp in strongly_connected(graph):
        key = tuple(comp)
        if key in allowed_cycles:
            allowed_cycles.discard(key)
            continue
        faults.append('include cycle among the modules %s' % ', '.join(comp))
    for entry in sorted(allowed_includes - seen_includes):
        faults.append('allowlist: "include %s %s" no longer occurs: remove it from %s' % (entry[0], entry[1], allowlist))
    for entry in sorted(allowed_cycles):
        faults.append('allowlist: "cycle %s" no longer occurs: remove it from %s' % (' '.join(entry), allowlist))

    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
