#!/usr/bin/env bash
# The synchronous steps of the data-to-figure and figure-edit roads that
# grow with their input: inspecting a 5 MiB CSV file (it runs inside the
# request) and the out-of-target comparison of two manifests of 5,000
# elements. Anchors: Python's csv reader with float() over the same file,
# and a plain dict diff of the same two manifests in Python.
#   bench/ai_data.sh [BUILD_DIR]
set -euo pipefail
BUILD_DIR=${1:-build}
cmake --build "$BUILD_DIR" --target ai-data-bench >/dev/null
"$BUILD_DIR/ai-data-bench"
