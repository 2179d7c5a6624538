#!/usr/bin/env bash
# The path constant rewrite plan of a generated 1 MiB script with thousands
# of string constants (hundreds of them missing data paths), and the static
# missing-data analysis of the same script: best of three rounds each. The
# anchor: CPython parsing the same bytes once (ast.parse), best of three.
#   bench/pathrewrite_bench.sh [BUILD_DIR] [TARGET_BYTES]
set -euo pipefail
BUILD_DIR=${1:-build}
BYTES=${2:-1048576}
cmake --build "$BUILD_DIR" --target pathrewrite-bench >/dev/null
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$BUILD_DIR/pathrewrite-bench" "$WORK/run" "$BYTES"
"${PYTHON:-/usr/bin/python3}" - "$WORK/run/proj/big.py" <<'PY'
import ast, sys, time
src = open(sys.argv[1], "rb").read()
best = min((lambda t0: (ast.parse(src), time.perf_counter() - t0)[1])(time.perf_counter()) for _ in range(3))
print("ast.parse     %.3f s (CPython, the same script, anchor)" % best)
PY
