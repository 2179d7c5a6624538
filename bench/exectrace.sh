#!/usr/bin/env bash
# Execution trace costs: recording calls per second from 8 threads on one
# trace and on 8 traces (start_span, event, end_span; checkpoints written by
# the store's writer thread, never by the producers), and `recent` (limit 9)
# and `find` of the recorder over a store filled to its 8 MiB budget, beside
# the same files read by `find -exec cat` without parsing.
#   bench/exectrace.sh [BUILD_DIR] [ROUNDS] [FOLDER]
set -euo pipefail
BUILD_DIR=${1:-build}
ROUNDS=${2:-200}
cmake --build "$BUILD_DIR" --target exectrace-bench >/dev/null
"$BUILD_DIR/exectrace-bench" "$ROUNDS" ${3:+"$3"}
