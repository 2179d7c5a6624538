"""Two exports through the real engine (POST /api/export, one figure in
original scope), each beside its anchor from the same run:

1. SVG of a figure whose render has just answered: its figure snapshot is
   still being captured in the background, and the export waits for that
   capture. Each round rebuilds the worker (POST /api/engine/invalidate,
   then a render) and exports at once. Anchor: the same SVG export once the
   capture is done (no wait).
2. PNG at 300 ppi of a matplotlib PDF whose text is Noto Sans CJK with
   pdf.fonttype 42 (an OpenType CFF font that the render child hands to
   MuPDF as CFF before drawing). Anchor: the same figure in DejaVu Sans
   (TrueType, drawn as it is).

Prints one JSON object: best and all times of each. Run:
/usr/bin/python3 bench/svg_cjk_export_bench.py [build-dir]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
os.environ["QUORVEL_BUILD_DIR"] = os.path.abspath(BUILD)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from engine import Engine  # noqa: E402

REPEAT = 5
SCRIPT = '''import matplotlib.pyplot as plt

plt.rcParams["pdf.fonttype"] = 42
plt.rcParams["font.family"] = {family!r}


def main():
    fig, axes = plt.subplots(1, 2, figsize=(7, 3.5), layout="constrained")
    for k, ax in enumerate(axes):
        ax.plot(range(1, 13), [3, 5, 9, 15, 20, 24, 27, 26, 22, 16, 10, 4 + k], marker="o")
        ax.set_title({title!r})
        ax.set_xlabel({xlabel!r})
        ax.set_ylabel({ylabel!r})
    fig.savefig("{stem}.pdf")
'''
FIGURES = {
    "cjk": ("Noto Sans CJK JP", "月平均气温变化", "月份", "温度 (°C)"),
    "latin": ("DejaVu Sans", "Monthly mean temperature", "month", "temperature (°C)"),
}


def main():
    root = tempfile.mkdtemp(prefix="quorvel-svg-cjk-bench-")
    figs = os.path.join(root, "figs")
    os.makedirs(figs)
    scripts = {}
    env = dict(os.environ, MPLBACKEND="Agg")
    for stem, (family, title, xlabel, ylabel) in FIGURES.items():
        with open(os.path.join(figs, stem + ".py"), "w", encoding="utf-8") as f:
            f.write(SCRIPT.format(family=family, title=title, xlabel=xlabel, ylabel=ylabel, stem=stem))
        subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path('%s.py')['main']()" % stem],
                       cwd=figs, env=env, check=True, capture_output=True)
        scripts[stem + ".py"] = {"entry": "main", "cost": "light", "stems": [stem]}
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": scripts}, f)

    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"), QUORVEL_DATA_DIR=os.path.join(root, "data"),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(root, "home"), MPLBACKEND="Agg")
    os.makedirs(env["HOME"])
    engine = Engine(env).wait_ready()
    try:
        cookie = engine.sign_in()

        def call(method, path, body=None, timeout=600):
            status, data, _ = engine.json(method, path, body=body, headers={"Cookie": cookie}, timeout=timeout)
            assert status == 200, (status, data)
            return data

        pj = call("POST", "/api/projects/open", {"path": figs})["id"]

        def export(stem, fmt, name, **extra):
            body = dict({"scope": "original", "formats": [fmt], "filename": name,
                         "original": {"figure_id": stem + ".pdf"}}, **extra)
            t0 = time.monotonic()
            answer = call("POST", "/api/export?pj=" + pj, body)
            took = time.monotonic() - t0
            assert answer["status"] == "done", answer
            return took

        just_rendered, settled, renders = [], [], []
        for n in range(REPEAT):
            call("POST", "/api/engine/invalidate?pj=" + pj, {"id": "latin.pdf"})
            t0 = time.monotonic()
            call("POST", "/api/engine/render?pj=" + pj, {"id": "latin.pdf", "patches": []})
            renders.append(time.monotonic() - t0)
            just_rendered.append(export("latin", "svg", "fresh%d" % n))
            settled.append(export("latin", "svg", "settled%d" % n))

        for stem in FIGURES:  # the first draw of each opens the page's fonts once
            export(stem, "png", "warm-" + stem, ppi=300)
        png = {stem: [export(stem, "png", "%s%d" % (stem, n), ppi=300) for n in range(REPEAT)] for stem in FIGURES}

        def rounded(ts):
            return [round(t, 3) for t in ts]

        print(json.dumps({
            "svg_just_rendered_s": round(min(just_rendered), 3),
            "svg_just_rendered_runs_s": rounded(just_rendered),
            "anchor_svg_capture_done_s": round(min(settled), 3),
            "anchor_svg_capture_done_runs_s": rounded(settled),
            "render_before_it_s": rounded(renders),
            "png_300ppi_cjk_fonttype42_s": round(min(png["cjk"]), 3),
            "png_300ppi_cjk_runs_s": rounded(png["cjk"]),
            "anchor_png_300ppi_latin_fonttype42_s": round(min(png["latin"]), 3),
            "anchor_png_300ppi_latin_runs_s": rounded(png["latin"]),
        }, indent=1))
    finally:
        engine.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
