"""Benchmark: PNG rasters of a dense A4 page through the render facade.

Usage: /usr/bin/python3 bench/raster_facade_bench.py [BUILD_DIR] [RUNS]
       QUORVEL_BENCH_BASELINE_RENDER=OTHER/quorvel-render ... adds an earlier
       build of quorvel-render to the same run (rows "baseline").

matplotlib draws an A4 page of 6 panels with 5,000 scatter points each into
a PDF; a canvas places that PDF over the whole page, and quorvel-render
--canvas writes it as PNG through the render job (canonical PDF, the render
child's MuPDF raster, parallel Deflate) at 300, 600 and 1200 ppi. In the
same run the anchors rasterise the same canonical PDF: `mutool draw -r N`
and `pdftoppm -r N -png`. For each it prints wall time, CPU time (user +
system of the whole process tree) and the peak memory of the process tree
(the sum of the resident sets of the program and its children, sampled
every 10 ms). The figure of merit is the facade's wall time over mutool
draw's at 600 ppi (goal: at most 0.75).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
RENDER = os.path.join(BUILD, "quorvel-render")
PY = os.environ.get("QUORVEL_TEST_PYTHON", "/usr/bin/python3")
BASELINE = os.environ.get("QUORVEL_BENCH_BASELINE_RENDER")

FIGURE = r'''
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
rng = np.random.default_rng(7)
fig, axes = plt.subplots(3, 2, figsize=(210 / 25.4, 297 / 25.4))
for i, ax in enumerate(axes.flat):
    x = rng.normal(size=5000); y = rng.normal(size=5000)
    ax.scatter(x, y, s=2, c=x * y, cmap="viridis")
    ax.set_title("panel %d" % i)
fig.savefig(sys.argv[1])
'''


def tree_rss_kb(pid):
    """Resident set of a process and all its descendants, in KiB."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return total


def measure(argv):
    before = os.times()
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, tree_rss_kb(proc.pid))
        time.sleep(0.01)
    wall = time.monotonic() - t0
    after = os.times()
    err = proc.stderr.read().decode(errors="replace")
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s" % (argv[0], err))
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, cpu, peak / 1024.0


def main():
    if not os.path.exists(RENDER):
        raise SystemExit("missing %s (build the quorvel-render target)" % RENDER)
    for tool in ("mutool", "pdftoppm"):
        if not shutil.which(tool):
            raise SystemExit("%s is not installed" % tool)
    work = tempfile.mkdtemp(prefix="quorvel-raster-bench-")
    try:
        figs = os.path.join(work, "figures")
        os.makedirs(figs)
        subprocess.run([PY, "-c", FIGURE, os.path.join(figs, "dense.pdf")], check=True)
        canvas = os.path.join(work, "canvas.json")
        with open(canvas, "w") as f:
            json.dump({"page_w_mm": 210, "page_h_mm": 297, "objects": [
                {"type": "panel", "id": "dense.pdf", "x_mm": 0, "y_mm": 0, "w_mm": 210, "h_mm": 297}]}, f)
        # The anchors rasterise the same canonical PDF the facade writes.
        canonical = os.path.join(work, "canonical.pdf")
        subprocess.run([RENDER, "--canvas", canvas, "--figures", figs, canonical], check=True,
                       stdout=subprocess.DEVNULL)
        print("dense A4 page: 6 panels x 5,000 points; %d runs each, best wall time shown" % RUNS)
        print("%-6s %-26s %9s %9s %10s %8s" % ("ppi", "program", "wall s", "cpu s", "peak MiB", "vs mutool"))
        for ppi in (300, 600, 1200):
            rows = []
            progs = [
                ("quorvel-render (facade)", [RENDER, "--canvas", canvas, "--figures", figs,
                                             os.path.join(work, "q.png"), "--format", "png", "--ppi", str(ppi)]),
                ("mutool draw", ["mutool", "draw", "-q", "-r", str(ppi), "-o", os.path.join(work, "m.png"),
                                 canonical, "1"]),
                ("pdftoppm", ["pdftoppm", "-r", str(ppi), "-png", "-singlefile", canonical,
                              os.path.join(work, "p")]),
            ]
            if BASELINE:
                progs.insert(1, ("quorvel-render (baseline)", [BASELINE] + progs[0][1][1:5] + [
                    os.path.join(work, "b.png"), "--format", "png", "--ppi", str(ppi)]))
            results = {}
            for _ in range(RUNS):
                for name, argv in progs:
                    r = measure(argv)
                    if name not in results or r[0] < results[name][0]:
                        results[name] = r
            anchor = results["mutool draw"][0]
            for name, _ in progs:
                wall, cpu, peak = results[name]
                print("%-6d %-26s %9.2f %9.2f %10.1f %8.2f" % (ppi, name, wall, cpu, peak, wall / anchor))
            if BASELINE:
                with open(os.path.join(work, "q.png"), "rb") as a, open(os.path.join(work, "b.png"), "rb") as b:
                    print("%-6d PNG bytes equal to the baseline's: %s" % (ppi, "yes" if a.read() == b.read() else "NO"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
