#!/bin/sh
# Rasterises one A4 page of a dense matplotlib figure at 600 ppi to PNG
# through the engine's render core, and in the same run with MuPDF's own
# `mutool draw -r 600`. Goal: the engine is no slower than mutool draw.
# Usage: bench/raster_600ppi.sh [BUILD_DIR]
set -eu
BUILD=${1:-build}
BENCH="$BUILD/rendercore_bench"
PY=${QUORVEL_TEST_PYTHON:-/usr/bin/python3}
cmake --build "$BUILD" --target rendercore_bench >/dev/null
command -v mutool >/dev/null || { echo "mutool not installed (Debian mupdf-tools)" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$PY" - "$WORK/dense.pdf" <<'PY'
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
rng = np.random.default_rng(7)
fig, axes = plt.subplots(3, 2, figsize=(8.27, 11.69))
for i, ax in enumerate(axes.flat):
    x = rng.normal(size=8000); y = rng.normal(size=8000)
    ax.scatter(x, y, s=1.5, c=x * y, cmap="viridis")
    ax.plot(np.cumsum(rng.normal(size=4000)) / 40, lw=0.4)
    ax.set_title("panel %d" % i)
fig.savefig(sys.argv[1])
PY
now_ms() { date +%s%3N; }
for run in 1 2 3; do
  t0=$(now_ms)
  engine=$("$BENCH" "$WORK/dense.pdf" "$WORK/engine.png" 600)
  t1=$(now_ms)
  mutool draw -q -r 600 -o "$WORK/mutool.png" "$WORK/dense.pdf" 1
  t2=$(now_ms)
  echo "run $run: engine $((t1 - t0)) ms $engine; mutool draw $((t2 - t1)) ms"
done
