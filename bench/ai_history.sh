#!/usr/bin/env bash
# The AI history's polled read roads on a real SQLite file: the changes
# feed over 10,000 rows while two other processes write sessions, caught up
# every second as the web interface does, and the closing of dead owners on
# a file with 2,000 open rows of a live owner; each road also while another
# connection holds the write lock (a road that took it would wait 10 s).
# The anchor is the same SQL on a connection that stays open.
#   bench/ai_history.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BUILD_DIR=${1:-build}
SECONDS_=${2:-10}
cmake --build "$BUILD_DIR" --target ai-history-bench >/dev/null
"$BUILD_DIR/ai-history-bench" --seconds "$SECONDS_"
