#!/usr/bin/env bash
# A warm render round trip (one patch) through the engine's direct worker
# session, compared in the same run with the bare matplotlib redraw and SVG
# save of the same figure inside one Python process.
#   bench/pool_roundtrip.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
BUILD_DIR=${1:-build}
ROUNDS=${2:-40}
cmake --build "$BUILD_DIR" --target pool-bench builtin_runtime worker_modules >/dev/null
"$BUILD_DIR/pool-bench" "$BUILD_DIR" "$ROUNDS"
