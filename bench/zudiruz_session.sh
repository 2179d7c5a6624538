#!/usr/bin/env bash
# A warm render round trip (one patch) through the supervised worker session
# (quorvel-zudiruz) against the direct worker session, in the same run.
#   bench/zudiruz_session.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
BUILD_DIR=${1:-build}
ROUNDS=${2:-60}
cmake --build "$BUILD_DIR" --target zudiruz-bench quorvel-zudiruz builtin_runtime worker_modules >/dev/null
"$BUILD_DIR/zudiruz-bench" "$BUILD_DIR" "$ROUNDS"
