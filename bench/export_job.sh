#!/usr/bin/env bash
# Export job overhead: plan, stage, seal, inspect (a stand-in that re-reads
# each file), publish by rename and the report, for an export of six files,
# against the same bytes simply written and renamed (and written, synced
# and renamed). Goal: the job under 10 ms over write + rename, production
# excluded.
#   bench/export_job.sh [BUILD_DIR] [ROUNDS] [FOLDER]
set -euo pipefail
BUILD_DIR=${1:-build}
ROUNDS=${2:-30}
cmake --build "$BUILD_DIR" --target export-bench >/dev/null
"$BUILD_DIR/export-bench" "$ROUNDS" ${3:+"$3"}
