"""First export with formulas on a fresh engine against a warm one: the
text-heavy A4 page of bench/text_page_bench.py (1,000 annotations, 100 of
them LaTeX-subset formulas) exported as PDF through POST /api/export by an
engine started a moment before with an empty data folder (so no formula is
cached on disk), then exported again by that same engine (the anchor: the
warm export, measured in the same run). Each round starts its own engine;
the medians of the first and the warm exports are compared. A second
scenario in the same round: the engine is stopped and started again over
the same data folder (the formulas laid out by the first engine are on
disk), and that restarted engine's first export is measured against the
same warm anchor. The first scenario is a fresh install (no cache can
help it: every formula is parsed by matplotlib); the second is every later
start of the engine.
Run: /usr/bin/python3 bench/formula_first_export_bench.py [build-dir] [--repeat N]"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import text_page_bench as tp  # noqa: E402  (sets the build folder and the test harness path)

REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 3


def one_round(n):
    from engine import Engine

    root = tempfile.mkdtemp(prefix="quorvel-formula-first-bench-")
    try:
        figs = tp.project(root)
        page = tp.canvas()
        engine = tp.start_engine(root, Engine)
        try:
            client = tp.Client(engine)
            pj = client.call("POST", "/api/projects/open", {"path": figs})["id"]
            first, _ = client.export(pj, "pdf", "first%d" % n, page)
            warm = []
            for k in range(3):
                elapsed, _ = client.export(pj, "pdf", "warm%d_%d" % (n, k), page)
                warm.append(elapsed)
        finally:
            engine.stop()
        engine = tp.start_engine(root, Engine)
        try:
            client = tp.Client(engine)
            pj = client.call("POST", "/api/projects/open", {"path": figs})["id"]
            restarted, _ = client.export(pj, "pdf", "restarted%d" % n, page)
        finally:
            engine.stop()
        return first, statistics.median(warm), restarted
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    firsts, warms, restarts = [], [], []
    for n in range(REPEAT):
        first, warm, restarted = one_round(n)
        firsts.append(first)
        warms.append(warm)
        restarts.append(restarted)
    f, w, r = statistics.median(firsts), statistics.median(warms), statistics.median(restarts)
    print(json.dumps({
        "formulas": sum(1 for o in tp.canvas()["objects"] if o.get("text_format") == "latex"),
        "first_export_ms": round(f * 1000, 1),
        "anchor_warm_export_ms": round(w * 1000, 1),
        "ratio": round(f / w, 2),
        "restarted_first_export_ms": round(r * 1000, 1),
        "restarted_ratio": round(r / w, 2),
        "load_average": os.getloadavg()[0],
        "runs_ms": {"first": [round(x * 1000, 1) for x in firsts], "warm": [round(x * 1000, 1) for x in warms],
                    "restarted": [round(x * 1000, 1) for x in restarts]},
    }, indent=1))


if __name__ == "__main__":
    main()
