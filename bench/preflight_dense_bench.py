#!/usr/bin/env python3
"""The preflight report with interference of a dense figure, as
`quorvel-rules preflight --from-manifest --interference` prints it: axes of
100 x and 100 y tick labels at 3 pt, each x label reaching over its ten
next neighbours (at 20,000 labels: 100 axes, 94,500 overlaps, a report of
152 MB), for 2,000, 20,000 and 40,000 labels, against `jq -c .` over its
input, measured in the same run (interleaved rounds, medians of wall
time, process start included on both sides). The ratio should stay flat
from one size to the next.
Goal: within 3x `jq -c .` of the input at 20,000 labels, linear to 40,000.

Usage: bench/preflight_dense_bench.py [BUILD_DIR] [ROUNDS] [SIZES]
  SIZES: comma-separated label counts, default 2000,20000,40000."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sizes = [int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else "2000,20000,40000").split(",")]
rules = os.path.abspath(os.path.join(build, "quorvel-rules"))


def manifest(n):
    """n tick labels at 3 pt, 200 to an axes (100 along x, 1.8 mm apart and
    18.4 mm wide, so that each overlaps its ten next neighbours; 100 along
    y that do not overlap), the axes in a square grid."""
    axes = max(1, n // 200)
    cols = 1
    while cols * cols < axes:
        cols += 1
    rows = (axes + cols - 1) // cols
    W, H = cols * 200.0, rows * 150.0
    els = []
    for a in range(axes):
        ax, ay = (a % cols) * 200.0, (a // cols) * 150.0
        els.append({"gid": "axes_%d" % a, "role": "axes", "bbox": [(ax + 8) / W, (ay + 8) / H, 184 / W, 130 / H],
                    "editable": [{"prop": "position", "value": [(ax + 8) / W, (ay + 8) / H, 184 / W, 130 / H]}]})
        for axis in "xy":
            els.append({"gid": "axes_%d.%sticks" % (a, axis), "role": "ticks",
                        "editable": [{"prop": "fontsize", "value": 3.0}, {"prop": "direction", "value": "out"}]})
    for i in range(n):
        a, j = i // 200, i % 200
        ax, ay = (a % cols) * 200.0, (a // cols) * 150.0
        row = j < 100
        slot = j if row else j - 100
        x = ax + 10 + slot * 1.8 if row else ax + 2
        y = ay + 140 if row else ay + 10 + slot * 1.25
        w, h = (18.4 if row else 1.5), 1.0
        els.append({"gid": "axes_%d.%s_%d" % (a, "xticklabels" if row else "yticklabels", slot), "role": "ticklabel",
                    "bbox": [x / W, y / H, w / W, h / H],
                    "editable": [{"prop": "text", "value": "%d" % slot}, {"prop": "fontsize", "value": 3.0}]})
    return {"size_mm": [W, H], "stem": "dense", "elements": els}


def timed(cmd, stdin_path, stdout):
    with open(stdin_path, "rb") as f:
        t0 = time.perf_counter()
        subprocess.run(cmd, stdin=f, stdout=stdout, check=True)
        return time.perf_counter() - t0


def main():
    root = tempfile.mkdtemp(prefix="quorvel-preflight-dense-bench-")
    cmd = [rules, "preflight", "--profile", "general-v1", "--from-manifest", "--interference"]
    last = None
    for n in sizes:
        src = os.path.join(root, "m%d.json" % n)
        out = os.path.join(root, "r%d.json" % n)
        with open(src, "w") as f:
            json.dump(manifest(n), f)
        with open(out, "wb") as f:
            subprocess.run(cmd, stdin=open(src, "rb"), stdout=f, check=True)
        report = json.load(open(out))
        ours, anchor, of_report = [], [], []
        for _ in range(rounds):
            ours.append(timed(cmd, src, subprocess.DEVNULL))
            anchor.append(timed(["jq", "-c", "."], src, subprocess.DEVNULL))
            of_report.append(timed(["jq", "-c", "."], out, subprocess.DEVNULL))
        o, a, r = statistics.median(ours), statistics.median(anchor), statistics.median(of_report)
        print("%6d labels: input %d KB, %d issues, report %d KB"
              % (n, os.path.getsize(src) // 1024, len(report["issues"]), os.path.getsize(out) // 1024))
        print("        quorvel-rules %8.1f ms   jq -c . of the input %8.1f ms   %5.2fx (goal 3x)%s"
              % (o * 1e3, a * 1e3, o / a, "   growth x%.1f" % (o / last) if last else ""))
        print("        jq -c . of the report %8.1f ms   %5.2fx" % (r * 1e3, o / r))
        sys.stdout.flush()
        last = o
        os.unlink(src)
        os.unlink(out)
    os.rmdir(root)


if __name__ == "__main__":
    main()
