#!/usr/bin/env bash
# Routing and argument schema of a 1 MiB figure script, cold and cached,
# against CPython's ast.parse of the same file; the run-configuration store
# at 400 configurations (read on every run), against Python's json.load of
# the same store file. Medians of CPU time.
#   bench/run_route.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
BUILD_DIR=${1:-build}
ROUNDS=${2:-20}
PYTHON=${PYTHON:-/usr/bin/python3}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cmake --build "$BUILD_DIR" --target runroute-bench >/dev/null
OUT=$("$BUILD_DIR/runroute-bench" "$WORK" "$ROUNDS")
printf '%s\n' "$OUT"
STORE=$(printf '%s\n' "$OUT" | sed -n 's/^store \(.*\): [0-9]* bytes.*/\1/p')
"$PYTHON" - "$WORK/proj/fig.py" "$STORE" "$ROUNDS" <<'PY'
import ast, json, sys, time
script, store, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
src = open(script, "rb").read()
def median(fn):
    t = []
    for _ in range(rounds):
        t0 = time.thread_time()
        fn()
        t.append((time.thread_time() - t0) * 1e3)
    return sorted(t)[len(t) // 2]
print("anchor ast.parse  %8.2f ms" % median(lambda: ast.parse(src)))
print("anchor json.load  %8.3f ms" % median(lambda: json.loads(open(store, encoding="utf-8").read())))
PY
