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
from worker_test import WorkerProc  # noqa: E402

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
        and applied only that case's list (a few such workers at a time)."""
        out = []
        for start in range(0, len(CASES), FRESH_AT_ONCE):
            batch = []
            for i in range(start, min(start + FRESH_AT_ONCE, len(CASES))):
                gid, prop, value = CASES[i][:3]
                project = os.path.join(root, "fresh-%d" % i)
                os.makedirs(project)
                w = WorkerProc(project, "rich.py", RICH)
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


if __name__ == "__main__":
    unittest.main()
