#!/usr/bin/env bash
# Static discovery over a generated figures folder: 400 matplotlib scripts
# (literal names, loops over constant tuples, wildcards matched on disk,
# names from run-time data) in nested folders, and 2,000 figure files.
# "cold" is the first run after the folder was written (with the page cache
# dropped when this machine allows it); "warm" is the mean of later runs.
# Usage: bench/discover.sh [BUILD_DIR] [WARM_RUNS]
set -euo pipefail
build="${1:-build}"
runs="${2:-10}"
tool="$build/quorvel-discover"
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }
tmp="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
export QUORVEL_CONFIG_DIR="$tmp/config" QUORVEL_DATA_DIR="$tmp/data"
figs="$tmp/figs"
mkdir -p "$figs"
for i in $(seq 0 399); do
  dir="$figs/group$((i % 8))/part$((i % 5))"
  mkdir -p "$dir" "$dir/out"
  case $((i % 4)) in
    0) body="def main():
    fig, ax = plt.subplots()
    ax.plot([1, 2, 3])
    fig.savefig(OUT / \"Fig$i.pdf\")" ;;
    1) body="def plot():
    for k in (\"a\", \"b\", \"c\"):
        plt.figure()
        plt.savefig(f\"panel${i}_{k}.png\")" ;;
    2) body="def draw():
    for n in range(5):
        plt.savefig(OUT / f\"series${i}_{n}.svg\")" ;;
    3) body="import sys
plt.plot([1])
plt.savefig(sys.argv[1])" ;;
  esac
  printf 'from pathlib import Path\nimport matplotlib.pyplot as plt\nOUT = Path(__file__).parent / "out"\n%s\n' "$body" \
    > "$dir/script_$i.py"
  # Five figure files per script: 2,000 in all.
  for n in 0 1 2 3 4; do : > "$dir/out/series${i}_${n}.svg"; done
done
echo "folder: $(find "$figs" -name '*.py' | wc -l) scripts, $(find "$figs" -type f ! -name '*.py' | wc -l) figure files"
sync
if echo 3 > /proc/sys/vm/drop_caches 2>/dev/null; then note="page cache dropped"; else note="page cache not dropped"; fi
start=$(date +%s%N)
"$tool" "$figs" > "$tmp/report.txt"
end=$(date +%s%N)
echo "cold ($note): $(( (end - start) / 1000000 )) ms"
start=$(date +%s%N)
for _ in $(seq "$runs"); do "$tool" "$figs" > /dev/null; done
end=$(date +%s%N)
echo "warm: $(( (end - start) / runs / 1000000 )) ms per run over $runs runs"
tail -1 "$tmp/report.txt"
