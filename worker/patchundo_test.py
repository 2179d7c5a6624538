"""Taking an edit away gives back the script's own figure.

Each script below runs through the worker: it is patched, rendered, the patch
is taken away and it is rendered again; its export is then compared as pixels
with the file the script itself writes when run on its own (both rasterised
by mutool at 72 dpi).  Where the same value can be written in the script, the
patched export is compared with that script's own file too.  The sweep test
applies every property the manifest offers for one element of each role and
checks that each one changes the pixels."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from worker_test import ScriptForks, WorkerProc  # noqa: E402

MUTOOL = shutil.which("mutool")

HEAD = """
import datetime
import numpy as np
import matplotlib.pyplot as plt
"""

CASES = [
    {"name": "categorical axis", "stem": "fruit", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.bar(["apple", "blueberry", "cherry", "orange"], [3, 5, 2, 4])
        fig.savefig("fruit.pdf")
     """, "patches": [("axes_0", "xscale", "symlog")]},
    {"name": "date axis", "stem": "days", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        days = [datetime.date(2021, 1, 1) + datetime.timedelta(days=40 * i) for i in range(8)]
        ax.plot(days, [3, 1, 4, 1, 5, 9, 2, 6])
        fig.savefig("days.pdf")
     """, "patches": [("axes_0", "xscale", "log")]},
    {"name": "log scale with masked values", "stem": "masked", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        x = np.arange(1, 6)
        ax.errorbar(x, [1, 10, 100, 1000, 50], yerr=[2, 20, 50, 400, 80], fmt="o")
        ax.set_yscale("log", nonpositive="mask")
        fig.savefig("masked.pdf")
     """, "patches": [("axes_0", "yscale", "linear")]},
    {"name": "twin axes", "stem": "twin", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        t = np.linspace(1, 10, 50)
        ax.plot(t, np.sin(t), color="C0")
        other = ax.twinx()
        other.plot(t, np.exp(t / 3), color="C1")
        fig.savefig("twin.pdf")
     """, "patches": [("axes_0", "xscale", "log"), ("axes_0", "xlim", [2, 5])]},
    {"name": "legend title", "stem": "kinds", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.plot([1, 2, 3], [1, 4, 9], label="squares")
        ax.plot([1, 2, 3], [2, 3, 4], label="linear")
        ax.legend(loc="upper left")
        fig.savefig("kinds.pdf")
     """, "patches": [("axes_0.legend", "title", "Kinds"), ("axes_0.legend", "title_fontsize", 15)]},
    {"name": "legend keys", "stem": "keys", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.plot([1, 2, 3], [1, 4, 9], marker="o", label="squares")
        ax.bar([1, 2, 3], [2, 3, 1], label="bars", alpha=0.6)
        ax.scatter([1.5, 2.5], [6, 7], label="dots")
        ax.legend(loc="upper left")
        fig.savefig("keys.pdf")
     """, "patches": [("axes_0.lines_0", "color", "red"), ("axes_0.lines_0", "linewidth", 4),
                      ("axes_0.barseries_0", "facecolor", "green"), ("axes_0.barseries_0", "label", "columns"),
                      ("axes_0.scatter_0", "facecolor", "black"), ("axes_0.lines_0", "label", "square")],
     "written": """
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.plot([1, 2, 3], [1, 4, 9], marker="o", label="square", color="red", linewidth=4)
        ax.bar([1, 2, 3], [2, 3, 1], label="columns", alpha=0.6, color="green")
        ax.scatter([1.5, 2.5], [6, 7], label="dots", facecolor="black")
        ax.legend(loc="upper left")
        fig.savefig("keys.pdf")
     """},
    {"name": "styled titles", "stem": "styled", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.set_title("Group means", loc="left", fontsize=16, fontweight="bold", color="tab:red", pad=14)
        ax.set_title("centre", fontsize=9, va="top", y=1.1)
        ax.plot([0, 1], [0, 1])
        fig.savefig("styled.pdf")
     """, "patches": [("axes_0", "title", "Other"), ("axes_0.title_left", "fontsize", 8)]},
    {"name": "polar axes", "stem": "polar", "script": """
        fig = plt.figure(figsize=(4, 4))
        ax = fig.add_subplot(projection="polar")
        theta = np.linspace(0, 2 * np.pi, 60)
        ax.plot(theta, 1 + np.cos(theta))
        fig.savefig("polar.pdf")
     """, "patches": [("axes_0.xticks", "rotation", 45), ("axes_0.yticks", "fontsize", 14)],
     "not_offered": [("axes_0", "xscale")]},
    {"name": "tight layout", "stem": "tight", "script": """
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(4, 4))
        top.plot([0, 1], [0, 1])
        top.set_xlabel("time")
        bottom.plot([0, 1], [1, 0])
        fig.tight_layout()
        fig.savefig("tight.pdf")
     """, "patches": [("axes_0.xlabel", "text", "time\nin seconds")],
     "written": """
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(4, 4))
        top.plot([0, 1], [0, 1])
        top.set_xlabel("time\\nin seconds")
        bottom.plot([0, 1], [1, 0])
        fig.tight_layout()
        fig.savefig("tight.pdf")
     """},
    {"name": "layout engine", "stem": "engine", "script": """
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(4, 4), layout="constrained")
        top.plot([0, 1], [0, 1])
        top.set_xlabel("time")
        bottom.plot([0, 1], [1, 0])
        fig.savefig("engine.pdf")
     """, "patches": [("axes_0.xlabel", "text", "time\nin seconds")],
     "written": """
        fig, (top, bottom) = plt.subplots(2, 1, figsize=(4, 4), layout="constrained")
        top.plot([0, 1], [0, 1])
        top.set_xlabel("time\\nin seconds")
        bottom.plot([0, 1], [1, 0])
        fig.savefig("engine.pdf")
     """},
    {"name": "two saves of one figure", "stem": "first", "script": """
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.plot([1, 2, 3], [1, 4, 9])
        ax.set_title("first")
        fig.savefig("first.pdf")
        ax.plot([1, 2, 3], [9, 4, 1])
        ax.set_title("second")
        fig.savefig("second.pdf")
     """, "patches": [("axes_0.title", "text", "edited"), ("axes_0.lines_0", "color", "red")],
     "written": """
        fig, ax = plt.subplots(figsize=(4, 3))
        ax.plot([1, 2, 3], [1, 4, 9], color="red")
        ax.set_title("edited")
        fig.savefig("first.pdf")
     """},
    {"name": "colour-mapped collections", "stem": "mapped", "script": """
        fig, (a, b) = plt.subplots(1, 2, figsize=(6, 3))
        rng = np.random.default_rng(1)
        a.scatter(rng.random(30), rng.random(30), c=rng.random(30), edgecolors="k")
        b.hexbin(rng.random(200), rng.random(200), gridsize=6)
        fig.savefig("mapped.pdf")
     """, "patches": [("axes_0.scatter_0", "edgecolor", "red"), ("axes_1.fill_0", "alpha", 0.5)],
     "not_offered": [("axes_0.scatter_0", "facecolor"), ("axes_0.scatter_0", "color"),
                     ("axes_1.fill_0", "facecolor")]},
]


def _source(body):
    return textwrap.dedent(HEAD) + textwrap.dedent(body)


def _run_script(forks, folder, name, body):
    """Runs the script on its own in `folder` (a copy of the process of
    `forks`, a ScriptForks); returns the folder."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(_source(body))
    forks.run(path, folder)
    return folder


def _pixels(pdf):
    png = pdf[:-4] + ".72.png"
    subprocess.run([MUTOOL, "draw", "-q", "-r", "72", "-o", png, pdf], check=True, capture_output=True, timeout=60)
    import matplotlib.image
    return matplotlib.image.imread(png)


def _differs(a, b):
    """None when equal, else what differs."""
    if a.shape != b.shape:
        return "size %s vs %s" % (a.shape[:2], b.shape[:2])
    diff = abs(a.astype(float) - b.astype(float)).max(axis=-1) if a.ndim == 3 else abs(a - b)
    n = int((diff > 0).sum())
    return None if n == 0 else "%d pixels differ" % n


def _patches(case):
    return [{"gid": g, "prop": p, "value": v} for g, p, v in case["patches"]]


def _offered(manifest):
    return {(el["gid"], e["prop"]) for el in manifest["elements"] for e in el["editable"]}


def _check(case, root, forks):
    """The problems of one case, as text; its script's own runs and its
    worker are copies of the process of `forks` (a ScriptForks)."""
    problems = []
    folder = os.path.join(root, case["stem"])
    own = _pixels(os.path.join(_run_script(forks, os.path.join(folder, "own"), "plot.py", case["script"]),
                               case["stem"] + ".pdf"))
    project = os.path.join(folder, "project")
    os.makedirs(project)
    w = forks.worker(project, "plot.py", _source(case["script"]))
    try:
        stem = case["stem"]
        before = w.request("render", {"patches": []}, stem=stem)
        if not before.get("ok"):
            return ["render failed: %r" % before.get("error")]
        for key in case.get("not_offered", ()):
            if key in _offered(before["manifest"]):
                problems.append("%s.%s is offered" % key)
            r = w.request("render", {"patches": [{"gid": key[0], "prop": key[1], "value": "#ff0000"}]}, stem=stem)
            if [u.get("reason") for u in r.get("unrestored", ())] != ["unsupported_prop"]:
                problems.append("%s.%s not refused: %r" % (key + (r.get("unrestored"),)))
        patched = w.request("render", {"patches": _patches(case)}, stem=stem)
        if patched.get("unrestored"):
            problems.append("unrestored: %r" % patched["unrestored"])
        if "written" in case:
            exported = os.path.join(folder, "patched.pdf")
            w.request("export", {"patches": _patches(case), "format": "pdf", "dpi": 72, "path": exported},
                      stem=stem)
            written = _pixels(os.path.join(_run_script(forks, os.path.join(folder, "written"), "plot.py",
                                                       case["written"]),
                                           stem + ".pdf"))
            diff = _differs(_pixels(exported), written)
            if diff:
                problems.append("patched figure is not the script with the value written in: " + diff)
        after = w.request("render", {"patches": []}, stem=stem)
        if after["manifest"] != before["manifest"]:
            changed = [el["gid"] for el, old in zip(after["manifest"]["elements"], before["manifest"]["elements"])
                       if el != old]
            problems.append("manifest differs after the patch was taken away: %s" % changed[:6])
        exported = os.path.join(folder, "unpatched.pdf")
        reply = w.request("export", {"patches": [], "format": "pdf", "dpi": 72, "path": exported}, stem=stem)
        if not reply.get("ok"):
            return problems + ["export failed: %r" % reply.get("error")]
        diff = _differs(_pixels(exported), own)
        if diff:
            problems.append("unpatched figure is not the script's own: " + diff)
    finally:
        w.close()
    return problems


@unittest.skipIf(MUTOOL is None, "mutool is not installed")
class TakingPatchesAway(unittest.TestCase):
    def test_each_kind_of_figure(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        forks = ScriptForks()
        self.addCleanup(forks.close)
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(lambda c: _check(c, tmp.name, forks), CASES))
        for case, problems in zip(CASES, results):
            with self.subTest(case=case["name"]):
                self.assertEqual(problems, [])


SWEEP = """
import numpy as np
import matplotlib.pyplot as plt
from matplotlib.collections import PatchCollection
from matplotlib.patches import Circle, Rectangle
fig, ax = plt.subplots(figsize=(5, 4))
fig.suptitle("Sweep", y=0.55, fontsize=30)
ax.imshow(np.arange(12).reshape(3, 4), extent=(0.2, 1.4, 0.2, 1.6), aspect="auto", zorder=0.5, cmap="gray")
ax.add_patch(Rectangle((0.5, 0.5), 2.0, 1.5, facecolor="#dddddd", zorder=1.5))
ax.plot([0, 1, 2, 3], [0.2, 1.8, 0.6, 2.2], label="line", marker="o")
ax.errorbar([0.5, 1.5, 2.5], [1.0, 1.2, 0.9], yerr=0.3, label="errors")
ax.scatter([0.8, 1.6, 2.4], [0.6, 1.4, 1.9], s=80, label="dots", zorder=1.7)
ax.fill_between([0, 1, 2, 3], [0.1, 0.4, 0.3, 0.5], [0.9, 1.1, 1.3, 1.0], alpha=0.5, label="band", zorder=1.6)
ax.vlines([1.2, 2.2], 0.3, 2.0, label="marks", zorder=1.8)
ax.add_collection(PatchCollection([Circle((2.0, 1.0), 0.3)], facecolor="#88cc88", zorder=1.9, label="disc"))
ax.bar([1.0, 2.0], [0.8, 1.2], width=0.5, label="bars", zorder=1.4)
ax.text(1.0, 1.0, "note", fontsize=14, zorder=3)
ax.set_title("Title", y=0.45)
ax.set_xlabel("x label")
ax.set_ylabel("y label")
ax.set_xticks([0, 1, 2, 3])
ax.legend(title="Kinds", loc="upper right", ncol=2, fontsize=7)
fig.colorbar(ax.images[0], ax=ax, label="level")
space = fig.add_axes([0.72, 0.05, 0.25, 0.25], projection="3d")
space.plot([1, 2, 3], [1, 3, 2], [2, 1, 3])
round_ = fig.add_axes([0.05, 0.05, 0.25, 0.25], projection="polar")
round_.plot(np.linspace(0, 6, 40), np.linspace(1, 3, 40))
round_.set_title("polar")
fig.savefig("sweep.png", bbox_inches="tight")
"""

CHOICES = {
    "ha": ["left", "right"], "va": ["top", "bottom"], "style": ["italic", "normal"],
    "weight": ["bold", "normal"], "linestyle": ["--", ":"], "marker": ["s", "o"],
    "loc": ["lower left", "upper left"], "frame": ["figsize", "tight"], "cmap": ["magma", "viridis"],
    "interpolation": ["nearest", "bilinear"], "xscale": ["log", "linear"], "yscale": ["log", "linear"],
    "major_mode": ["auto", "fixed"], "direction": ["in", "inout"], "hatch": ["//", None],
}
# Props whose change the sweep makes by a step of its own.
STEPS = {"fontsize": 6, "tick_fontsize": 6, "title_fontsize": 6, "linewidth": 3, "markersize": 6,
         "frame_linewidth": 3, "length": 8, "rotation": 40, "major_step": 0.5, "minor_step": 0.25,
         "bar_width": -0.3, "vmin": 4, "vmax": -4, "zorder": None}


def _sweep_value(el, entry):
    name, v = entry["prop"], entry["value"]
    if name in CHOICES:
        return next(c for c in CHOICES[name] if c != v)
    if isinstance(v, bool):
        return not v
    if name == "zorder":
        # Below everything it crosses (the grey box, the axes beneath the
        # figure's title), or above everything.
        return -1 if v >= 1 else 10
    if name.endswith("linewidth"):
        return v + 3
    if name in ("major_step", "minor_step") and v is None:
        return 0.7 if name == "major_step" else 0.1
    if name.endswith("alpha"):
        return 0.3 if v != 0.3 else 0.8
    if name in STEPS and isinstance(v, (int, float)):
        return v + STEPS[name]
    if name.endswith("color"):
        return "#ff00ff" if v != "#ff00ffff" else "#00ffff"
    if name in ("xlim", "ylim"):
        return [v[0], v[1] + (v[1] - v[0])]
    if name == "size_mm":
        return [v[0] + 20, v[1]]
    if name == "position":
        return [v[0], v[1], v[2] * 0.7, v[3] * 0.7]
    if name in ("pos_frac", "loc_frac"):
        return [v[0] + 0.05, v[1] + 0.05]
    if name == "loc_anchor":
        return [0.3, 0.3] if v is None else None
    if name == "entry_order":
        return list(reversed(v))
    if name == "major_values":
        return v[:2]
    if name == "fontfamily":
        return "serif"
    if isinstance(v, str):
        return v + " 2"
    return None


@unittest.skipIf(MUTOOL is None, "mutool is not installed")
class EveryOfferedProperty(unittest.TestCase):
    def test_each_offered_property_changes_the_pixels(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        w = WorkerProc(tmp.name, "sweep.py", SWEEP)
        self.addCleanup(w.close)
        manifest = w.request("render", {"patches": []}, stem="sweep")["manifest"]

        def pixels(patches, name):
            path = os.path.join(tmp.name, name + ".png")
            reply = w.request("export", {"patches": patches, "format": "png", "dpi": 40, "path": path},
                              stem="sweep")
            with open(path, "rb") as f:
                return reply, f.read()

        _reply, base = pixels([], "base")
        seen = set()
        problems = []
        checked = 0
        for el in manifest["elements"]:
            # One element of each role, and every axes (a polar one, a
            # colour bar's) with what its kind takes.
            if el["role"] in seen and el["role"] not in ("axes", "ticks"):
                continue
            seen.add(el["role"])
            for entry in el["editable"]:
                if entry["prop"] == "major_mode" and entry["value"] == "auto":
                    continue  # fixing the ticks where they are draws them where they are
                value = _sweep_value(el, entry)
                patch = [{"gid": el["gid"], "prop": entry["prop"], "value": value}]
                reply, got = pixels(patch, "p%d" % checked)
                checked += 1
                if not reply.get("ok") or reply.get("unrestored"):
                    problems.append("%s.%s=%r refused: %r" % (el["gid"], entry["prop"], value,
                                                              reply.get("unrestored") or reply.get("error")))
                elif got == base:
                    problems.append("%s.%s=%r changes nothing" % (el["gid"], entry["prop"], value))
        self.maxDiff = None
        self.assertGreater(checked, 100)
        self.assertGreaterEqual(seen, {"figure", "axes", "title", "axis_label", "text", "legend", "legend_text",
                                       "ticks", "line", "errorbar", "scatter", "fill", "patch", "collection",
                                       "linecoll", "image", "bar", "bar_series", "colorbar", "axes3d"})
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
