#!/usr/bin/env python3
"""Write-back and its replay comparison.

1. POST /api/engine/update_source on the real engine and worker for a
   figure with two outputs (PDF and PNG) written at 600 dpi: the fresh
   replay of the script, the hot/fresh comparison with its pixel gate, the
   two exports, backup and replacement. Anchor from the same run: the same
   script run by /usr/bin/python3 saving the same two files at 600 dpi
   (what a user does without the engine: run the script again).
2. The pixel gate on a 16-megapixel image (4000 x 4000): the metrics and
   the extent of the differing pixels (diff_extent) through the engine's
   readers (build/replay-pixel-bench). Anchor from the same run: Pillow
   decoding both files and numpy computing the changed-pixel count and
   bounding box.

Usage: bench/writeback_bench.py [BUILD_DIR] [ROUNDS]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ["QUORVEL_BUILD_DIR"] = build
PYTHON = "/usr/bin/python3"

from engine import Engine  # noqa: E402

SCRIPT = """import numpy as np
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
from benchprogram import bench_program  # noqa: E402

def main():
    x = np.linspace(0, 10, 400)
    fig, axes = plt.subplots(1, 2, figsize=(7, 3))
    for i, ax in enumerate(axes):
        ax.plot(x, np.sin(x + i), label="sin")
        ax.plot(x, np.cos(x + i), label="cos")
        ax.legend()
        ax.set_title("panel %d" % i)
    fig.savefig("Fig1.pdf", dpi=600)
    fig.savefig("Fig1.png", dpi=600)

if __name__ == "__main__":
    main()
"""


def write_back_rounds(tmp):
    figs = os.path.join(tmp, "figs")
    os.makedirs(figs)
    with open(os.path.join(figs, "plot.py"), "w") as f:
        f.write(SCRIPT)
    anchor = []
    for _ in range(rounds + 1):
        t = time.perf_counter()
        subprocess.run([PYTHON, "plot.py"], cwd=figs, check=True, env=dict(os.environ, MPLBACKEND="Agg"))
        anchor.append(time.perf_counter() - t)
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(tmp, "config"), QUORVEL_DATA_DIR=os.path.join(tmp, "data"),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(tmp, "home"))
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        jar = engine.sign_in()

        def call(method, path, body=None):
            status, data, _ = engine.json(method, path, body=body, headers={"Cookie": jar}, timeout=600)
            return status, data

        status, opened = call("POST", "/api/projects/open", {"path": figs})
        assert status == 200, opened
        times = []
        for i in range(rounds + 1):
            patches = [{"gid": "axes_0.title", "prop": "text", "value": "edited %d" % i}]
            status, body = call("POST", "/api/engine/render", {"id": "Fig1.png", "patches": patches})
            assert status == 200, body
            t = time.perf_counter()
            status, body = call("POST", "/api/engine/update_source", {"id": "Fig1.png", "patches": patches})
            times.append(time.perf_counter() - t)
            assert status == 200 and body["verification"]["replay"] == "ok", body
    finally:
        engine.stop()
    # The first round of each warms caches; the medians of the rest.
    return statistics.median(times[1:]), statistics.median(anchor[1:])


def pixel_rounds(tmp):
    import numpy as np
    from PIL import Image
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, size=(4000, 4000, 4), dtype=np.uint8)
    a[..., 3] = 255
    b = a.copy()
    b[1200:1300, 2100:2350, 0] ^= 0x40
    pa, pb = os.path.join(tmp, "a.png"), os.path.join(tmp, "b.png")
    Image.fromarray(a).save(pa, compress_level=1)
    Image.fromarray(b).save(pb, compress_level=1)
    out = subprocess.run([bench_program(build, "replay-pixel-bench"), pa, pb, str(rounds)], check=True,
                         capture_output=True).stdout
    engine = json.loads(out)
    anchor = []
    for _ in range(rounds):
        t = time.perf_counter()
        x = np.asarray(Image.open(pa).convert("RGBA"), dtype=np.int16)
        y = np.asarray(Image.open(pb).convert("RGBA"), dtype=np.int16)
        d = np.abs(x - y)
        changed = d.max(axis=2) > 0
        rows, cols = np.nonzero(changed.any(axis=1))[0], np.nonzero(changed.any(axis=0))[0]
        _ = (int(changed.sum()), float(d.mean()), int(d.max()), rows[0], rows[-1], cols[0], cols[-1])
        anchor.append(time.perf_counter() - t)
    return engine, statistics.median(anchor) * 1000


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-writeback-bench-")
    try:
        wb, anchor = write_back_rounds(tmp)
        print("write-back, 2 outputs at 600 dpi: median %.2f s; anchor (plain script run, same files): %.2f s; "
              "ratio %.2f" % (wb, anchor, wb / anchor))
        engine, numpy_ms = pixel_rounds(tmp)
        print("pixel gate on 16 MP: compare_png %.0f ms, diff_extent %.0f ms; anchor (Pillow + numpy): %.0f ms"
              % (engine["compare_png_ms"], engine["diff_extent_ms"], numpy_ms))
        print("extent:", json.dumps(engine["extent"]), "gate passes:", engine["gate_passes"])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
