#!/usr/bin/env bash
# One project watcher poll over a figures folder of 20,000 files (scripts,
# PDF, SVG and PNG outputs in 100 folders): snapshot and diff, idle and with
# one file changed, and each strict walk on its own.
#   bench/watch_poll.sh [BUILD_DIR] [FILES] [ROUNDS]
set -euo pipefail
BUILD_DIR=${1:-build}
FILES=${2:-20000}
ROUNDS=${3:-15}
cmake --build "$BUILD_DIR" --target watch-bench >/dev/null
"$BUILD_DIR/watch-bench" "$FILES" "$ROUNDS"
