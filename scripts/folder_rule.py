#!/usr/bin/env python3
"""Checks that the engine's programs make folders in one way.

    folder_rule.py SRC

Every folder a program under SRC makes with its missing parents is made by
core/makefolders (`core::makefolders::make`), which never makes a project
folder that was moved away while it was open. A call of
std::filesystem::create_directories anywhere else in a program's sources is
a fault; tests, benchmarks and the helpers only tests include (files named
`*_test.cpp`, `*_bench.cpp`, `test*.h`, `*test.h`, `*testsupport.h`,
`*mock.h`) may make their fixtures as they like.

Exit status 0 when the tree keeps the rule, 1 with one line per call.
"""
import os
import re
import sys

CALL = re.compile(r"(?<![\w])(?:std::filesystem|[A-Za-z_]\w*)::create_directories\s*\(")
OWN = os.path.join("core", "makefolders.cpp")
TEST_ONLY = re.compile(r"(_test\.cpp|_bench\.cpp|^test[^/]*\.h|test\.h|testsupport\.h|mock\.h)$")


def faults(src):
    found = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")) or TEST_ONLY.search(name):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            if rel == OWN:
                continue
            with open(path, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    code = line.split("//", 1)[0]
                    if CALL.search(code):
                        found.append("%s:%d: a folder made without core::makefolders::make" % (rel, n))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    found = faults(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
