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
start of the engine. Where the time goes is shown by a third scenario: a
fresh engine with an empty data folder exporting the same page with its
formulas as plain text (no formula is typeset), whose first export is the
cold cost of everything but the formulas. A fourth: the formula child
alone, started as the engine starts it for /usr/bin/python3 (with a fresh
home folder, so matplotlib builds its font list as on a fresh install),
timed to its ready line and then to its answer for the page's formulas,
and a second child over the same home folder timed to its ready line
(matplotlib's font list then read from its cache). A fifth, the floor of a
first export with formulas: a fresh engine with an empty data folder
exporting the page with one formula left (the others as plain text), first
and then warm, and when its page was compiled in the first export (the
export's own trace): what a single formula costs before the page can be
made.
Run: /usr/bin/python3 bench/formula_first_export_bench.py [build-dir] [--repeat N]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import text_page_bench as tp  # noqa: E402  (sets the build folder and the test harness path)

REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 3


def exports(root, figs, page, names, answers=None):
    """Starts an engine over root, opens the project and exports the page
    once per name: the wall times, in order (and the answers, into the
    given list)."""
    from engine import Engine

    engine = tp.start_engine(root, Engine)
    try:
        client = tp.Client(engine)
        pj = client.call("POST", "/api/projects/open", {"path": figs})["id"]
        times = []
        for name in names:
            elapsed, answer = client.export(pj, "pdf", name, page)
            times.append(elapsed)
            if answers is not None:
                answers.append(answer)
        return times
    finally:
        engine.stop()


def compiled_at(answer):
    """Seconds into the export at which its page compile began (the
    formulas are laid out before it)."""
    return next(e["at_ms"] for e in answer["trace"]["events"] if e["phase"] == "compile") / 1000


def one_round(n):
    root = tempfile.mkdtemp(prefix="quorvel-formula-first-bench-")
    try:
        figs = tp.project(root)
        page = tp.canvas()
        first, *warm = exports(root, figs, page, ["first%d" % n] + ["warm%d_%d" % (n, k) for k in range(3)])
        restarted, = exports(root, figs, page, ["restarted%d" % n])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    root = tempfile.mkdtemp(prefix="quorvel-formula-first-bench-")
    try:
        figs = tp.project(root)
        plain = tp.canvas()
        for o in plain["objects"]:
            o.pop("text_format", None)
        without, = exports(root, figs, plain, ["plain%d" % n])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    root = tempfile.mkdtemp(prefix="quorvel-formula-first-bench-")
    try:
        figs = tp.project(root)
        single = tp.canvas()
        kept = 0
        for o in single["objects"]:
            if o.get("text_format") == "latex":
                kept += 1
                if kept > 1:
                    o.pop("text_format")
        answers = []
        one_first, *one_warm = exports(root, figs, single, ["one%d" % n] + ["one%d_%d" % (n, k) for k in range(3)],
                                       answers)
        one = (one_first, statistics.median(one_warm), compiled_at(answers[0]))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return first, statistics.median(warm), restarted, without, child_alone(), one


def child_alone():
    """Seconds of a fresh child: to its ready line with a fresh home folder
    (matplotlib builds its font list), then to its answer for the page's
    formulas; and to the ready line of a second child over that home folder
    (the font list read from matplotlib's cache)."""
    from harness import BUILD_DIR as BUILD

    lib = os.path.join(BUILD, "resources", "fonts", "liberation")
    fonts = {fam: [os.path.join(lib, "%s-%s.ttf" % (stem, style)) for style in ("Regular", "Italic", "Bold", "BoldItalic")]
             for fam, stem in (("serif", "LiberationSerif"), ("sans-serif", "LiberationSans"),
                               ("monospace", "LiberationMono"))}
    items = [{"src": c[1][1:-1], "family": "serif"} for c in tp.page_objects()[0] if c[0] == "math"]
    root = tempfile.mkdtemp(prefix="quorvel-formula-child-bench-")
    try:
        env = dict(os.environ, HOME=root, MPLBACKEND="Agg")
        times = []
        for with_items in (True, False):
            t0 = time.perf_counter()
            child = subprocess.Popen(["/usr/bin/python3", "-B", os.path.join(BUILD, "resources", "mathtext_child.py"),
                                      "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
            assert json.loads(child.stdout.readline())["ready"]
            times.append(time.perf_counter() - t0)
            if with_items:
                t1 = time.perf_counter()
                child.stdin.write(json.dumps({"fonts": fonts, "items": items}) + "\n")
                child.stdin.flush()
                assert len(json.loads(child.stdout.readline())["results"]) == len(items)
                times.append(time.perf_counter() - t1)
            child.stdin.close()
            child.wait()
        return times
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    firsts, warms, restarts, withouts, readies, answers, cached = [], [], [], [], [], [], []
    one_firsts, one_warms, one_compiled = [], [], []
    for n in range(REPEAT):
        first, warm, restarted, without, (ready, answer, ready_cached), one = one_round(n)
        one_firsts.append(one[0])
        one_warms.append(one[1])
        one_compiled.append(one[2])
        readies.append(ready)
        answers.append(answer)
        cached.append(ready_cached)
        firsts.append(first)
        warms.append(warm)
        restarts.append(restarted)
        withouts.append(without)
    f, w, r = statistics.median(firsts), statistics.median(warms), statistics.median(restarts)
    p = statistics.median(withouts)
    print(json.dumps({
        "formulas": sum(1 for o in tp.canvas()["objects"] if o.get("text_format") == "latex"),
        "first_export_ms": round(f * 1000, 1),
        "anchor_warm_export_ms": round(w * 1000, 1),
        "ratio": round(f / w, 2),
        "restarted_first_export_ms": round(r * 1000, 1),
        "restarted_ratio": round(r / w, 2),
        "first_export_without_formulas_ms": round(p * 1000, 1),
        "formulas_share_of_first_ms": round((f - p) * 1000, 1),
        "child_alone_ready_ms": round(statistics.median(readies) * 1000, 1),
        "child_alone_answer_ms": round(statistics.median(answers) * 1000, 1),
        "child_alone_ready_with_font_cache_ms": round(statistics.median(cached) * 1000, 1),
        "one_formula_first_export_ms": round(statistics.median(one_firsts) * 1000, 1),
        "one_formula_warm_export_ms": round(statistics.median(one_warms) * 1000, 1),
        "one_formula_ratio": round(statistics.median(one_firsts) / statistics.median(one_warms), 2),
        "one_formula_page_compiled_at_ms": round(statistics.median(one_compiled) * 1000, 1),
        "load_average": os.getloadavg()[0],
        "runs_ms": {"first": [round(x * 1000, 1) for x in firsts], "warm": [round(x * 1000, 1) for x in warms],
                    "restarted": [round(x * 1000, 1) for x in restarts],
                    "without_formulas": [round(x * 1000, 1) for x in withouts]},
    }, indent=1))


if __name__ == "__main__":
    main()
