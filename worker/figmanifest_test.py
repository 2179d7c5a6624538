"""Every supported patch property, applied once over the worker's pipes: the
manifest shows the value, and a fresh run of the script with that one list
draws the same pixels as the long-lived worker after all earlier lists."""

import base64
import json
import os
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import patchspec  # noqa: E402
from worker_test import ScriptForks, WorkerProc  # noqa: E402

RICH = """
import numpy as np, matplotlib.pyplot as plt
fig, axs = plt.subplots(2, 2, figsize=(6, 4.5))
fig.suptitle("总标题")
a = axs[0, 0]
a.plot([1, 2, 3], [1, 4, 9], label="squares", marker="o")
a.plot([1, 2, 3], [2, 3, 4], label="linear")
a.set_title("lines"); a.set_xlabel("x"); a.set_ylabel("y")
a.legend(loc="upper left", title="kinds")
a.text(2, 5, "note")
b = axs[0, 1]
b.bar([1, 2, 3], [3, 1, 2], label="bars")
b.scatter([1, 2, 3], [1, 2, 3], label="pts")
b.fill_between([1, 2, 3], [0, 1, 0], alpha=0.3)
b.vlines([1.5], 0, 3)
b.add_patch(plt.Rectangle((0.5, 0.5), 0.5, 0.5))
c = axs[1, 0]
im = c.imshow(np.arange(16).reshape(4, 4))
fig.colorbar(im, ax=c, label="value")
d = axs[1, 1]
d.errorbar([1, 2], [1, 2], yerr=[0.1, 0.2], label="err")
fig.savefig("rich.png")
"""

# (gid, prop, value, manifest entry read back (gid, prop), expected value)
SAME = object()
CASES = [
    ("figure", "size_mm", [120, 90], None, [120.0, 90.0]),
    ("figure", "facecolor", "#eeeeee", None, "#eeeeeeff"),
    ("figure", "frame", "figsize", None, "figsize"),
    ("figure.suptitle", "text", "新的总标题", None, SAME),
    ("axes_0", "xlim", [0, 5], None, [0.0, 5.0]),
    ("axes_0", "ylim", [-1, 12], None, [-1.0, 12.0]),
    ("axes_0", "xscale", "log", None, SAME),
    ("axes_0", "yscale", "symlog", None, SAME),
    ("axes_0", "position", [0.1, 0.55, 0.3, 0.3], None, [0.1, 0.55, 0.3, 0.3]),
    ("axes_0", "facecolor", "#fafad2", None, "#fafad2ff"),
    ("axes_0", "title", "重命名", ("axes_0.title", "text"), "重命名"),
    ("axes_3", "visible", False, None, SAME),
    ("axes_0.title", "text", "温度 (°C)", None, SAME),
    ("axes_0.title", "fontsize", 20, None, 20.0),
    ("axes_0.title", "color", "red", None, "#ff0000ff"),
    ("axes_0.title", "fontfamily", "serif", None, ["serif"]),
    ("axes_0.xlabel", "fontfamily", {"primary": ["DejaVu Serif"], "fallback": "DejaVu Sans"}, None,
     ["DejaVu Serif", "DejaVu Sans"]),
    ("axes_0.xticks", "fontfamily", "serif", None, ["serif"]),
    ("axes_0.yticks", "fontfamily", {"primary": "DejaVu Serif", "fallback": None}, None, ["DejaVu Serif"]),
    ("axes_0.title", "weight", "bold", None, SAME),
    ("axes_0.title", "visible", False, None, SAME),
    ("axes_0.xlabel", "text", "时间", None, SAME),
    ("axes_0.ylabel", "fontsize", 14, None, 14.0),
    ("axes_0.texts_0", "color", "#123456", None, "#123456ff"),
    ("axes_0.texts_0", "text", "注释", None, SAME),
    ("axes_0.xticks", "visible", False, None, SAME),
    ("axes_0.xticks", "fontsize", 7, None, 7.0),
    ("axes_0.yticks", "tick_fontsize", 13, ("axes_0.yticks", "fontsize"), 13.0),
    ("axes_0.xticks", "major_values", [1, 2, 3], None, [1.0, 2.0, 3.0]),
    ("axes_0.yticks", "major_step", 3, None, 3.0),
    ("axes_0.yticks", "major_mode", "auto", None, "auto"),
    ("axes_0.xticks", "minor_step", 0.25, None, 0.25),
    ("axes_0.yticks", "minor_visible", True, None, True),
    ("axes_0.lines_0", "label", "平方", None, SAME),
    ("axes_0.lines_0", "visible", False, None, SAME),
    ("axes_0.lines_0", "alpha", 0.5, None, SAME),
    ("axes_0.lines_0", "color", "green", None, "#008000ff"),
    ("axes_0.lines_0", "linestyle", "--", None, SAME),
    ("axes_0.lines_0", "linewidth", 4, None, 4.0),
    ("axes_0.lines_1", "marker", "s", None, SAME),
    ("axes_0.lines_0", "markersize", 11, None, 11.0),
    ("axes_0.legend", "visible", False, None, SAME),
    ("axes_0.legend", "loc", "lower right", None, SAME),
    ("axes_0.legend", "loc", [0.5, 0.5], None, [0.5, 0.5]),
    ("axes_0.legend", "fontsize", 7, None, 7.0),
    ("axes_0.legend", "title", "种类", None, SAME),
    ("axes_0.legend", "title_fontsize", 14, None, 14.0),
    ("axes_0.legend", "frameon", False, None, SAME),
    ("axes_0.legend", "entry_order", ["linear", "squares"], ("axes_0.legend.texts_0", "text"), "linear"),
    ("axes_0.legend.texts_1", "text", "线性", None, SAME),
    ("axes_0.legend.texts_0", "color", "blue", None, "#0000ffff"),
    ("axes_1.scatter_0", "label", "点", None, SAME),
    ("axes_1.scatter_0", "visible", False, None, SAME),
    ("axes_1.scatter_0", "alpha", 0.25, None, SAME),
    ("axes_1.scatter_0", "facecolor", "#00ff00", None, "#00ff00ff"),
    ("axes_1.scatter_0", "edgecolor", "black", None, "#000000ff"),
    ("axes_1.scatter_0", "color", "blue", ("axes_1.scatter_0", "facecolor"), "#0000ffff"),
    ("axes_1.fill_1", "facecolor", "#ff00ff", None, "#ff00ff4c"),
    ("axes_1.linecoll_2", "color", "red", None, "#ff0000ff"),
    ("axes_1.linecoll_2", "linewidth", 3, None, 3.0),
    ("axes_1.linecoll_2", "alpha", 0.5, None, SAME),
    ("axes_1.barseries_0", "facecolor", "#ffa500", None, "#ffa500ff"),
    ("axes_1.barseries_0", "edgecolor", "black", None, "#000000ff"),
    ("axes_1.barseries_0", "linewidth", 2, None, 2.0),
    ("axes_1.barseries_0", "visible", False, None, SAME),
    ("axes_1.barseries_0", "alpha", 0.5, None, SAME),
    ("axes_1.barseries_0", "color", "purple", ("axes_1.barseries_0", "facecolor"), "#800080ff"),
    ("axes_1.barseries_0", "label", "柱", None, SAME),
    ("axes_1.barseries_0", "bar_width", 0.3, None, SAME),
    ("axes_1.barseries_0.bar_1", "facecolor", "red", None, "#ff0000ff"),
    ("axes_1.barseries_0.bar_2", "visible", False, None, SAME),
    ("axes_1.patches_3", "facecolor", "yellow", None, "#ffff00ff"),
    ("axes_1.patches_3", "edgecolor", "k", None, "#000000ff"),
    ("axes_1.patches_3", "linewidth", 3, None, 3.0),
    ("axes_1.patches_3", "alpha", 0.2, None, SAME),
    ("axes_2.images_0", "visible", False, None, SAME),
    ("axes_2.images_0", "alpha", 0.6, None, SAME),
    ("axes_2.images_0", "cmap", "magma", None, SAME),
    ("axes_2.images_0", "vmin", 4, None, 4.0),
    ("axes_2.images_0", "vmax", 9, None, 9.0),
    ("axes_2.images_0", "interpolation", "nearest", None, SAME),
    ("axes_3.errorbar_0", "visible", False, None, SAME),
    ("axes_3.errorbar_0", "color", "red", None, "#ff0000ff"),
    ("axes_3.errorbar_0", "linewidth", 3, None, 3.0),
    ("axes_3.errorbar_0", "label", "误差", None, SAME),
    ("axes_4.colorbar", "label", "数值", None, SAME),
    ("axes_4.colorbar", "visible", False, None, SAME),
    ("axes_4.colorbar", "fontsize", 6, None, 6.0),
    ("axes_0.texts_0", "style", "italic", None, SAME),
    ("axes_0.texts_0", "rotation", 30, None, 30.0),
    ("axes_0.texts_0", "ha", "right", None, SAME),
    ("axes_0.texts_0", "va", "top", None, SAME),
    ("axes_0.texts_0", "zorder", 5, None, 5.0),
    ("axes_0.title", "alpha", 0.5, None, SAME),
    ("axes_0", "invert_x", True, None, SAME),
    ("axes_0", "invert_y", True, None, SAME),
    ("axes_0", "grid_x", True, None, SAME),
    ("axes_0", "grid_y", True, None, SAME),
    ("axes_0", "spine_top", False, None, SAME),
    ("axes_0", "spine_left_color", "red", None, "#ff0000ff"),
    ("axes_0", "spine_bottom_linewidth", 2.5, None, SAME),
    ("axes_0.xticks", "color", "red", None, "#ff0000ff"),
    ("axes_0.yticks", "rotation", 45, None, 45.0),
    ("axes_0.lines_0", "markerfacecolor", "white", None, "#ffffffff"),
    ("axes_0.lines_0", "markeredgecolor", "black", None, "#000000ff"),
    ("axes_0.lines_1", "zorder", 10, None, 10.0),
    ("axes_0.legend", "facecolor", "#eeeeee", None, "#eeeeeecc"),  # the frame keeps its alpha of 0.8
    ("axes_0.legend", "edgecolor", "red", None, "#ff0000cc"),
    ("axes_0.legend", "framealpha", 0.5, None, SAME),
    ("axes_0.legend", "frame_linewidth", 2, None, 2.0),
    ("axes_1.scatter_0", "linewidth", 2, None, 2.0),
    ("axes_1.scatter_0", "zorder", 0.5, None, SAME),
    ("axes_1.linecoll_2", "linestyle", "--", None, [0.0, [5.55, 2.4]]),  # dashes scaled by the width
    ("axes_1.linecoll_2", "zorder", 1, None, 1.0),
    ("axes_1.patches_3", "zorder", 4, None, 4.0),
    ("axes_1.patches_3", "linestyle", ":", None, SAME),
    ("axes_1.patches_3", "hatch", "//", None, SAME),
    ("axes_1.barseries_0", "hatch", "x", None, SAME),
    ("axes_1.barseries_0", "zorder", 3, None, 3.0),
    ("axes_2.images_0", "zorder", 2, None, 2.0),
    ("axes_0.title", "pos_frac", [0.3, 0.1], None, SAME),
    ("axes_0.xlabel", "pos_frac", [0.2, 0.55], None, SAME),
    ("axes_0.texts_0", "pos_frac", [0.25, 0.3], None, SAME),
    ("figure.suptitle", "pos_frac", [0.7, 0.05], None, SAME),
    ("axes_0.legend", "loc_frac", [0.2, 0.4], None, SAME),
    ("axes_0.legend", "loc_anchor", [0.5, 0.5], None, SAME),
    ("axes_0.xticks", "direction", "in", None, SAME),
    ("axes_0.yticks", "direction", "inout", None, SAME),
    ("axes_0.yticks", "length", 8, None, 8.0),
]

FRESH_AT_ONCE = 6


def envelope(cmd, payload, stem):
    env = {"protocol_version": 1, "request_id": "r-" + uuid.uuid4().hex, "cmd": cmd, "stem": stem,
           "payload": payload, "canonical_patch_hash": patchspec.patch_hash(payload["patches"])}
    return env, (json.dumps(env, ensure_ascii=False) + "\n").encode("utf-8")


def png_request(patches):
    return {"patches": patches, "width": 360, "with_manifest": True}


class EveryPatchProperty(unittest.TestCase):
    def manifest_value(self, manifest, gid, prop):
        for el in manifest["elements"]:
            if el["gid"] == gid:
                for e in el["editable"]:
                    if e["prop"] == prop:
                        return e["value"]
                self.fail("no %s on %s" % (prop, gid))
        self.fail("no element %s" % gid)

    def fresh_pngs(self, root):
        """The PNG of each case drawn by a worker that ran the script once
        and applied only that case's list (a few such workers at a time).
        The workers are copies of one process that imported matplotlib
        once, not each its own new interpreter."""
        forks = ScriptForks()
        self.addCleanup(forks.close)
        out = []
        for start in range(0, len(CASES), FRESH_AT_ONCE):
            batch = []
            for i in range(start, min(start + FRESH_AT_ONCE, len(CASES))):
                gid, prop, value = CASES[i][:3]
                project = os.path.join(root, "fresh-%d" % i)
                os.makedirs(project)
                w = forks.worker(project, "rich.py", RICH)
                env, line = envelope("preview_png", png_request([{"gid": gid, "prop": prop, "value": value}]),
                                     "rich")
                w.proc.stdin.write(line)
                w.proc.stdin.flush()
                batch.append((w, env))
            for w, env in batch:
                reply = json.loads(w.proc.stdout.readline())
                w.close()
                self.assertEqual(reply["request_id"], env["request_id"])
                self.assertTrue(reply["ok"], reply)
                out.append(base64.b64decode(reply["png"]))
        return out

    def test_each_property_once(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        live = WorkerProc(os.path.join(tmp.name, "live"), "rich.py", RICH)
        self.addCleanup(live.close)
        self.assertTrue(live.request("build")["ok"])
        base_manifest = live.request("render", {"patches": []}, stem="rich")["manifest"]
        live_pngs = []
        for gid, prop, value, read, expected in CASES:
            patches = [{"gid": gid, "prop": prop, "value": value}]
            with self.subTest(gid=gid, prop=prop):
                r = live.request("render", {"patches": patches}, stem="rich")
                self.assertTrue(r["ok"], r)
                self.assertNotIn("unrestored", r)
                read_gid, read_prop = read or (gid, prop)
                want = value if expected is SAME else expected
                self.assertEqual(self.manifest_value(r["manifest"], read_gid, read_prop), want)
                if read is None and prop != "entry_order":
                    # The value the script left stays beside the patched one.
                    el = [e for e in r["manifest"]["elements"] if e["gid"] == gid][0]
                    entry = [e for e in el["editable"] if e["prop"] == prop][0]
                    self.assertEqual(entry["value_original"], self.manifest_value(base_manifest, gid, prop))
            p = live.request("preview_png", png_request(patches), stem="rich")
            self.assertTrue(p["ok"], p)
            live_pngs.append(base64.b64decode(p["png"]))
        # After all of them, the empty list gives the script's own figure back.
        base = live.request("render", {"patches": []}, stem="rich")
        self.assertEqual(self.manifest_value(base["manifest"], "axes_0.legend", "entry_order"), ["squares", "linear"])
        self.assertEqual(self.manifest_value(base["manifest"], "figure", "size_mm"), [152.4, 114.3])

        fresh = self.fresh_pngs(tmp.name)
        for (gid, prop, value, _r, _e), a, b in zip(CASES, live_pngs, fresh):
            with self.subTest(gid=gid, prop=prop, value=value):
                self.assertEqual(a, b)

    def test_entry_order_moves_entries_and_refuses_other_lists(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        w = WorkerProc(tmp.name, "rich.py", RICH)
        self.addCleanup(w.close)
        r = w.request("render", {"patches": [
            {"gid": "axes_0.legend", "prop": "entry_order", "value": ["linear", "squares"]},
            {"gid": "axes_0.legend.texts_0", "prop": "fontsize", "value": 15}]}, stem="rich")
        self.assertNotIn("unrestored", r)
        man = r["manifest"]
        legend = [e for e in man["elements"] if e["gid"] == "axes_0.legend"][0]
        order = [e for e in legend["editable"] if e["prop"] == "entry_order"][0]
        self.assertEqual(order["options"], ["linear", "squares"])
        # The first entry drawn is now "linear", and its text got the size.
        t0 = [e for e in man["elements"] if e["gid"] == "axes_0.legend.texts_0"][0]
        t1 = [e for e in man["elements"] if e["gid"] == "axes_0.legend.texts_1"][0]
        self.assertEqual(self.manifest_value(man, "axes_0.legend.texts_0", "text"), "linear")
        self.assertEqual(self.manifest_value(man, "axes_0.legend.texts_0", "fontsize"), 15.0)
        self.assertLess(t0["bbox"][1], t1["bbox"][1])  # y grows downwards: drawn above
        bad = w.request("render", {"patches": [
            {"gid": "axes_0.legend", "prop": "entry_order", "value": ["linear"]},
            {"gid": "axes_0.legend", "prop": "entry_order", "value": ["linear", "cubes"]},
            {"gid": "axes_0.legend", "prop": "entry_order", "value": "linear"}]}, stem="rich")
        self.assertEqual([u["reason"] for u in bad["unrestored"]],
                         ["entry_order_not_a_permutation", "entry_order_not_a_permutation",
                          "value_not_a_list_of_texts"])
        self.assertEqual(self.manifest_value(bad["manifest"], "axes_0.legend", "entry_order"), ["squares", "linear"])


class PlacementPatches(unittest.TestCase):
    """Points, anchors and tick marks, applied to a real figure: what is drawn
    is where the patch put it, and the empty list puts the script's back."""

    def setUp(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import figmanifest
        self.fm = figmanifest
        self.fig, self.ax = plt.subplots(figsize=(5, 4))
        self.addCleanup(plt.close, self.fig)
        self.ax.plot([1, 2, 3], [1, 4, 9], label="squares")
        self.ax.set_title("title", fontsize=15)
        self.ax.set_xlabel("x")
        self.ax.text(2, 5, "note")
        self.ax.minorticks_on()
        self.ax.legend(loc="upper left", bbox_to_anchor=(0.1, 0.9))
        self.session = figmanifest.PatchSession(self.fig)

    def draw(self, patches):
        unrestored = self.session.apply(patches)
        self.assertEqual(unrestored, [])
        self.fig.canvas.draw()
        return self.fm.describe(self.fig, self.fig.canvas.get_renderer(), self.session.originals)

    def display(self, fx, fy):
        return self.fig.bbox.width * fx, self.fig.bbox.height * (1 - fy)

    def value(self, manifest, gid, prop):
        el = [e for e in manifest["elements"] if e["gid"] == gid][0]
        return [e for e in el["editable"] if e["prop"] == prop][0]

    def test_points_anchors_and_tick_marks(self):
        from matplotlib import lines as mlines
        base = self.draw([])
        leg = self.ax.get_legend()
        major, minor = self.ax.xaxis.get_major_ticks()[0], self.ax.xaxis.get_minor_ticks()[0]
        self.assertEqual(major.tick1line.get_marker(), mlines.TICKDOWN)
        man = self.draw([{"gid": "axes_0.legend", "prop": "loc_frac", "value": [0.3, 0.6]},
                         {"gid": "axes_0.title", "prop": "pos_frac", "value": [0.25, 0.2]},
                         {"gid": "axes_0.xlabel", "prop": "pos_frac", "value": [0.7, 0.5]},
                         {"gid": "axes_0.texts_0", "prop": "pos_frac", "value": [0.6, 0.3]},
                         {"gid": "axes_0.xticks", "prop": "direction", "value": "in"},
                         {"gid": "axes_0.xticks", "prop": "length", "value": 9}])
        renderer = self.fig.canvas.get_renderer()
        # The legend's lower left corner sits on the point; its anchor box is gone.
        box = leg.get_window_extent(renderer)
        for got, want in zip((box.x0, box.y0), self.display(0.3, 0.6)):
            self.assertAlmostEqual(got, want, places=6)
        self.assertIsNone(self.value(man, "axes_0.legend", "loc_anchor")["value"])
        bbox = [e for e in man["elements"] if e["gid"] == "axes_0.legend"][0]["bbox"]
        self.assertAlmostEqual(bbox[0], 0.3, places=5)
        self.assertAlmostEqual(bbox[1] + bbox[3], 0.6, places=5)
        # Texts are drawn from the point, and the title keeps its look.
        for text, point in ((self.ax.title, (0.25, 0.2)), (self.ax.xaxis.label, (0.7, 0.5)),
                            (self.ax.texts[0], (0.6, 0.3))):
            drawn = text.get_transform().transform(text.get_unitless_position())
            for got, want in zip(drawn, self.display(*point)):
                self.assertAlmostEqual(got, want, places=6)
        self.assertEqual(self.ax.title.get_fontsize(), 15)
        # Direction turns major and minor marks inwards; length is the major marks'.
        major, minor = self.ax.xaxis.get_major_ticks()[0], self.ax.xaxis.get_minor_ticks()[0]
        self.assertEqual((major.tick1line.get_marker(), minor.tick1line.get_marker()),
                         (mlines.TICKUP, mlines.TICKUP))
        self.assertEqual(major.tick1line.get_markersize(), 9)
        self.assertNotEqual(minor.tick1line.get_markersize(), 9)
        self.assertEqual(self.value(man, "axes_0.xticks", "direction")["value_original"], "out")
        # An anchor is a point (or box) in the axes' frame that the location refers to.
        man = self.draw([{"gid": "axes_0.legend", "prop": "loc_anchor", "value": [1.02, 1.0]}])
        box = leg.get_window_extent(self.fig.canvas.get_renderer())
        corner = self.ax.transAxes.transform((1.02, 1.0))
        self.assertAlmostEqual(box.x0, corner[0] + leg.borderaxespad * leg.prop.get_size_in_points() * 100 / 72,
                               places=4)
        self.assertEqual(self.value(man, "axes_0.legend", "loc_anchor")["value"], [1.02, 1.0])
        # Values that are no point, direction or length are refused.
        bad = self.session.apply([{"gid": "axes_0.legend", "prop": "loc_frac", "value": [0.3]},
                                  {"gid": "axes_0.legend", "prop": "loc_anchor", "value": [1, 2, 3]},
                                  {"gid": "axes_0.xticks", "prop": "direction", "value": "up"},
                                  {"gid": "axes_0.xticks", "prop": "length", "value": -1}])
        self.assertEqual([u["reason"] for u in bad],
                         ["value_not_a_pair", "value_not_an_anchor", "unknown_value", "length_negative"])
        # The empty list gives the script's figure back.
        again = self.draw([])
        for gid, prop in (("axes_0.legend", "loc_frac"), ("axes_0.legend", "loc_anchor"),
                          ("axes_0.title", "pos_frac"), ("axes_0.xlabel", "pos_frac"),
                          ("axes_0.xticks", "direction"), ("axes_0.xticks", "length")):
            self.assertEqual(self.value(again, gid, prop)["value"], self.value(base, gid, prop)["value"])
        self.assertTrue(self.ax.xaxis._autolabelpos)
        major = self.ax.xaxis.get_major_ticks()[0]
        self.assertEqual(major.tick1line.get_marker(), mlines.TICKDOWN)


class LegendSizeAndFormulaFonts(unittest.TestCase):
    """A legend's font size rebuilds the legend at that size, and a font
    family points the formula fonts at it, as an edited script's block does;
    the empty list puts the script's legend and formula fonts back."""

    def setUp(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import figmanifest
        self.mpl = matplotlib
        self.fig, self.ax = plt.subplots(figsize=(4, 3))
        self.addCleanup(plt.close, self.fig)
        self.ax.plot([1, 2], [1, 2], label="rise")
        self.ax.plot([1, 2], [2, 1], label="fall")
        self.ax.set_title("$x^2$ title")
        self.ax.legend(loc="upper left", title="Kinds")
        self.fig.canvas.draw()
        self.session = figmanifest.PatchSession(self.fig)
        self.math = {k: matplotlib.rcParams[k] for k in figmanifest._MATH_KEYS}
        self.addCleanup(matplotlib.rcParams.update, dict(self.math))

    def test_a_legend_size_rebuilds_the_legend_and_is_undone(self):
        old = self.ax.get_legend()
        unrestored = self.session.apply([{"gid": "axes_0.legend", "prop": "fontsize", "value": 14},
                                         {"gid": "axes_0.legend.texts_1", "prop": "color", "value": "#ff0000"},
                                         {"gid": "axes_0.legend", "prop": "frameon", "value": False}])
        self.assertEqual(unrestored, [])
        new = self.ax.get_legend()
        self.assertIsNot(new, old)
        # Paddings and handles follow the size, not only the entry texts.
        self.assertEqual(new._fontsize, 14)
        self.assertEqual([t.get_fontsize() for t in new.get_texts()], [14, 14])
        self.assertEqual([t.get_text() for t in new.get_texts()], ["rise", "fall"])
        self.assertEqual(new.get_title().get_text(), "Kinds")
        self.assertEqual(new._loc, old._loc)
        # Patches after the size reach the new legend.
        self.assertEqual(self.mpl.colors.to_hex(new.get_texts()[1].get_color()), "#ff0000")
        self.assertFalse(new.get_frame_on())
        self.fig.canvas.draw()
        self.assertEqual(self.session.apply([]), [])
        self.assertIs(self.ax.get_legend(), old)
        self.assertTrue(old.get_frame_on())
        self.assertNotEqual(old.get_texts()[0].get_fontsize(), 14)

    def test_a_legend_whose_entries_are_not_found_by_label_is_refused(self):
        self.ax.legend(["first", "second"])
        unrestored = self.session.apply([{"gid": "axes_0.legend", "prop": "fontsize", "value": 12}])
        self.assertEqual([u["reason"] for u in unrestored], ["legend_entries_not_by_label"])

    def test_a_font_family_points_formula_fonts_at_it_until_undone(self):
        for gid in ("axes_0.title", "axes_0.xticks"):
            with self.subTest(gid=gid):
                self.assertEqual(self.session.apply([{"gid": gid, "prop": "fontfamily", "value": "DejaVu Serif"}]), [])
                self.assertEqual((self.mpl.rcParams["mathtext.fontset"], self.mpl.rcParams["mathtext.it"]),
                                 ("custom", "DejaVu Serif:italic"))
                self.session.apply([])
                self.assertEqual({k: self.mpl.rcParams[k] for k in self.math}, self.math)
        # A family with no font leaves the formula fonts alone.
        self.session.apply([{"gid": "axes_0.title", "prop": "fontfamily", "value": "No Such Font Family"}])
        self.assertEqual({k: self.mpl.rcParams[k] for k in self.math}, self.math)


class LazyMatplotlib(unittest.TestCase):
    def test_loading_the_modules_does_not_import_matplotlib(self):
        import subprocess
        code = ("import sys; sys.path.insert(0, %r); import bridgeboot, worker; "
                "bridgeboot.load_engine_modules(%r, worker._ENGINE_MODULES); "
                "print(sorted(m for m in sys.modules if m.split('.')[0] in ('matplotlib', 'numpy')))" % (HERE, HERE))
        out = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True, text=True, check=True)
        self.assertEqual(out.stdout.strip(), "[]")


if __name__ == "__main__":
    unittest.main()
