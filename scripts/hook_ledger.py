#!/usr/bin/env python3
"""Checks that the ledger of hooks (src/quorvel/host/hookledger.cpp) names
every hook the engine's headers declare.

A hook is an installer (a function named set_*, install_*, add_* or
register_*) that takes a std::function (or an alias of one) or a struct with
std::function members; for a struct, each of those members is a hook of its
own. The ledger names them "<namespace>::<installer>" and
"<namespace>::<installer>.<member>"; an installer named whole stands for
all its members. Installers whose name says they are for
tests are left out. Exit status 1 lists what is missing.

usage: hook_ledger.py <src folder>
"""
import os
import re
import sys

INSTALLER = re.compile(r"^[ \t]*(?:inline\s+)?[\w:<>]+[ \t]+((?:set|install|add|register)_\w*)\(([^)]*)", re.M)
STRUCT = re.compile(r"^struct (\w+) \{(.*?)^\};", re.S | re.M)
ALIAS = re.compile(r"using (\w+)\s*=\s*std::function<")
NAMESPACE = re.compile(r"^namespace quorvel::([\w:]+) \{", re.M)


def function_members(body):
    """The names of the std::function members of a struct body."""
    names = []
    for m in re.finditer(r"std::function<", body):
        i, depth = m.end(), 1
        while depth and i < len(body):
            depth += {"<": 1, ">": -1}.get(body[i], 0)
            i += 1
        n = re.match(r"\s*(\w+)\s*(=[^;]*)?;", body[i:i + 300])
        if n:
            names.append(n.group(1))
    return names


def namespace_at(text, pos):
    """The innermost named quorvel namespace open at a position."""
    name = None
    for m in NAMESPACE.finditer(text, 0, pos):
        name = m.group(1)
    return name


def hooks(src):
    headers = []
    for folder, _, files in os.walk(os.path.join(src, "quorvel")):
        for f in files:
            if f.endswith(".h") and not f.endswith("_test.h") and not f.startswith("test"):
                headers.append(os.path.join(folder, f))
    texts = {h: open(h, encoding="utf-8").read() for h in sorted(headers)}
    structs, aliases = {}, set()
    for h, t in texts.items():
        for m in STRUCT.finditer(t):
            members = function_members(m.group(2))
            if members:
                structs.setdefault(m.group(1), {})[h] = members
        aliases.update(ALIAS.findall(t))
    found = []
    for h, t in texts.items():
        for m in INSTALLER.finditer(t):
            name, args = m.group(1), m.group(2).strip()
            if "_for_test" in name:
                continue
            first = re.sub(r"^const\s+", "", args.split(",")[0]).split()
            kind = first[0].rstrip("&").split("::")[-1] if first else ""
            qualified = "%s::%s" % (namespace_at(t, m.start()), name)
            if "std::function" in args.split(",")[0] or kind in aliases:
                found.append((qualified, None))
            elif kind in structs:
                members = structs[kind].get(h) or next(iter(structs[kind].values()))
                for member in members:
                    found.append((qualified, member))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    src = argv[1]
    ledger = open(os.path.join(src, "quorvel", "host", "hookledger.cpp"), encoding="utf-8").read()
    named = set(re.findall(r'(?:MEMBER|SLOT|COUNT|LISTED|Entry\{)\(?\s*"([^"]+)"', ledger))
    members = set()
    for m in re.finditer(r'MEMBER\(\s*"([^"]+)",[^,]+,\s*(\w+),', ledger):
        members.add("%s.%s" % (m.group(1), m.group(2)))
    known = named | members
    missing = []
    for setter, member in hooks(src):
        wanted = setter if member is None else "%s.%s" % (setter, member)
        # An installer named whole stands for all its members (a per-call
        # parameter, or a struct whose defaults are all its own).
        if wanted in known or setter in named or (member is None and any(k.startswith(setter + ".") for k in known)):
            continue
        missing.append(wanted)
    for m in sorted(set(missing)):
        print("not in the ledger of hooks: %s" % m)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
