#!/usr/bin/env bash
# Parses the Python standard library with pyast and with CPython's own
# ast.parse (in one interpreter, files read before the clock starts) and
# prints MB/s and files/s of both.
#   bench/pyast_bench.sh [BUILD_DIR] [CORPUS_DIR]
set -euo pipefail
BUILD_DIR=${1:-build}
CORPUS=${2:-/usr/lib/python3.11}
PYTHON=${PYTHON:-/usr/bin/python3}
cmake --build "$BUILD_DIR" --target pyast-bench >/dev/null
mapfile -t FILES < <(find "$CORPUS" -name '*.py' -not -path '*/site-packages/*' | sort)
"$BUILD_DIR/pyast-bench" "${FILES[@]}"
printf '%s\n' "${FILES[@]}" | "$PYTHON" -c '
import ast, sys, time
srcs = [open(p, "rb").read() for p in sys.stdin.read().splitlines()]
total = sum(map(len, srcs))
best = 1e30
for _ in range(3):
    refused = 0
    t0 = time.perf_counter()
    for s in srcs:
        try:
            ast.parse(s)
        except (SyntaxError, ValueError, RecursionError, MemoryError):
            refused += 1
    best = min(best, time.perf_counter() - t0)
print("ast.parse  %d files, %.1f MB in %.3f s: %.1f MB/s, %.0f files/s (%d refused)" % (
    len(srcs), total / 1e6, best, total / 1e6 / best, len(srcs) / best, refused))
'
