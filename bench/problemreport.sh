#!/usr/bin/env bash
# Problem-report costs in one run: the detail scrubber (with source-line
# stripping) over 16 MiB of engine log text and over 1 MiB of hostile text
# (unclosed quotes, long base64 runs, thousands of keys on one line, armour
# markers without an end), as rates and as a ratio; and the fit of a send
# bundle whose detail starts near 70 MiB toward the upload limit (builds,
# time, final size).
#   bench/problemreport.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
BUILD_DIR=${1:-build}
ROUNDS=${2:-3}
cmake --build "$BUILD_DIR" --target diagdetail-bench >/dev/null
"$BUILD_DIR/diagdetail-bench" "$ROUNDS"
