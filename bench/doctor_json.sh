#!/usr/bin/env bash
# Time of `quorvel-cli doctor --json` from process start to exit. Subcommands
# never build the server, so this stays a few milliseconds.
# Usage: bench/doctor_json.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build="${1:-build}"
runs="${2:-50}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export QUORVEL_CONFIG_DIR="$tmp/config" QUORVEL_DATA_DIR="$tmp/data"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 3 --runs "$runs" "$build/quorvel-cli doctor --json"
else
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$build/quorvel-cli" doctor --json >/dev/null; done
  end=$(date +%s%N)
  echo "doctor --json: $(( (end - start) / runs / 1000 )) us per run over $runs runs"
fi
