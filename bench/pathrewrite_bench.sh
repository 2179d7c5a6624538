#!/usr/bin/env bash
# The path constant rewrite plan of a generated 1 MiB script with thousands
# of string constants (hundreds of them missing data paths), and the static
# missing-data analysis of the same script: best of three rounds each.
#   bench/pathrewrite_bench.sh [BUILD_DIR] [TARGET_BYTES]
set -euo pipefail
BUILD_DIR=${1:-build}
BYTES=${2:-1048576}
cmake --build "$BUILD_DIR" --target pathrewrite-bench >/dev/null
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$BUILD_DIR/pathrewrite-bench" "$WORK/run" "$BYTES"
