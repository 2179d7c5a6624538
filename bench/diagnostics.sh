#!/usr/bin/env bash
# Diagnostics costs: the export log formatter (cache/diagnostics.log) in
# records per second beside app.log's own formatter on the same records, and
# a diagnostics report and bundle built over three worker logs of 300 MB
# each (time and peak resident memory), beside `tail -n 400` of the same
# logs. The logs are written at run time into a temporary folder (about
# 900 MB) and removed afterwards.
#   bench/diagnostics.sh [BUILD_DIR] [ROUNDS] [MIB_PER_LOG] [FOLDER]
set -euo pipefail
BUILD_DIR=${1:-build}
ROUNDS=${2:-50}
MIB=${3:-300}
cmake --build "$BUILD_DIR" --target diag-bench >/dev/null
"$BUILD_DIR/diag-bench" "$ROUNDS" "$MIB" ${4:+"$4"}
