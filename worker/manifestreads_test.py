"""What one manifest reads once and uses again (each artist's box, each
font's face, each colour's hex text, a tick group's locations) is what the
artist itself tells at that moment: every element's box, face, colour and
tick values agree with a direct measure of its artist, texts that differ in
font get their own face, colours that differ get their own text, and a
second manifest after a change sees the change."""

import os
import sys
import unittest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.transforms import Bbox  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import figmanifest  # noqa: E402


def figure():
    fig, axs = plt.subplots(1, 2, figsize=(6, 3))
    a, b = axs
    a.plot([1, 2, 3], [1, 4, 9], color="C1", label="squares")
    a.plot([1, 2, 3], [2, 3, 4], color=(1, 0, 0), label="ints")
    a.plot([1, 2, 3], [3, 2, 1], color=(1.0, 0.0, 0.5), label="floats")
    a.plot([1, 2, 3], [0, 1, 0], color=(1.0, 0.0, 0.5, 0.25))
    a.set_title("serif", family="DejaVu Serif")
    a.set_xlabel("mono", family="DejaVu Sans Mono", color="tab:green")
    a.set_ylabel("sans", family="DejaVu Sans", fontsize=14, color=(0, 0, 1))
    a.legend()
    a.tick_params(axis="y", labelsize=7, labelcolor="C2")
    b.bar([1, 2, 3], [3, 1, 2])
    b.set_title("bold", weight="bold", color="C1")
    b.set_xticks([1, 2, 3], ["one", "two", "three"], rotation=45)
    return fig


def measured(fig):
    """The manifest as a render measures it: inside the draw it follows."""
    got = {}
    real = type(fig).draw

    def draw(renderer, *args, **kw):
        with figmanifest.drawn_layouts():
            result = real(fig, renderer, *args, **kw)
            got["manifest"] = figmanifest.describe(fig, renderer)
            got["renderer"] = renderer
        return result

    fig.draw = draw
    try:
        fig.canvas.draw()
    finally:
        fig.__dict__.pop("draw", None)
    return got["manifest"], got["renderer"]


def frac(fig, bb):
    return figmanifest._frac_box(bb, float(fig.bbox.width), float(fig.bbox.height))


class ManifestReads(unittest.TestCase):
    def tearDown(self):
        plt.close("all")

    def check_against_artists(self, fig, manifest, renderer):
        """Each element as its artist tells it directly, one by one."""
        items = {item["gid"]: item for item in manifest["elements"]}
        checked = {"box": 0, "face": 0, "color": 0, "ticks": 0}
        for el in figmanifest.walk(fig):
            item = items[el.gid]
            a = el.artist
            if el.role == "ticks":
                labels = a.labels()
                if labels:
                    want = Bbox.union([lab.get_window_extent(renderer) for lab in labels])
                    self.assertEqual(item["bbox"], frac(fig, want), el.gid)
                    self.assertEqual(item["face"], labels[0].get_fontproperties().get_name(), el.gid)
                    checked["box"] += 1
                lo, hi = sorted(a.axis.get_view_interval())
                want_values = [figmanifest._r(v, 12) for v in a.axis.get_majorticklocs()
                               if lo - 1e-12 <= v <= hi + 1e-12]
                values = {e["prop"]: e["value"] for e in item["editable"]}
                self.assertEqual(values["major_values"], want_values, el.gid)
                if labels:
                    self.assertEqual(values["color"], figmanifest._hex_of(labels[0].get_color()), el.gid)
                    checked["color"] += 1
                checked["ticks"] += 1
            elif el.role in figmanifest.TEXT_ROLES and a.get_text():
                self.assertEqual(item["bbox"], frac(fig, a.get_window_extent(renderer)), el.gid)
                self.assertEqual(item["face"], a.get_fontproperties().get_name(), el.gid)
                checked["box"] += 1
                checked["face"] += 1
            elif el.role in ("line", "bar"):
                self.assertEqual(item["bbox"], frac(fig, a.get_window_extent(renderer)), el.gid)
                checked["box"] += 1
            for e in item["editable"]:
                if e["prop"] == "color" and el.role in ("line", "title", "axis_label", "ticklabel"):
                    self.assertEqual(e["value"], figmanifest._hex_of(a.get_color()), el.gid)
                    checked["color"] += 1
        return checked

    def test_each_element_agrees_with_a_direct_measure_of_its_artist(self):
        fig = figure()
        manifest, renderer = measured(fig)
        checked = self.check_against_artists(fig, manifest, renderer)
        self.assertGreater(checked["box"], 20)
        self.assertGreater(checked["face"], 15)
        self.assertGreater(checked["color"], 12)
        self.assertEqual(checked["ticks"], 4)
        faces = {item["gid"]: item.get("face") for item in manifest["elements"]}
        self.assertEqual(len({faces["axes_0.title"], faces["axes_0.xlabel"], faces["axes_0.ylabel"]}), 3)

    def test_colours_that_differ_get_their_own_text_in_one_manifest(self):
        fig = figure()
        manifest, _r = measured(fig)
        items = {item["gid"]: item for item in manifest["elements"]}

        def color(gid):
            return [e["value"] for e in items[gid]["editable"] if e["prop"] == "color"][0]

        self.assertEqual([color("axes_0.lines_%d" % j) for j in range(4)],
                         ["#ff7f0eff", "#ff0000ff", "#ff0080ff", "#ff008040"])
        self.assertEqual(color("axes_0.xlabel"), "#2ca02cff")
        self.assertEqual(color("axes_0.ylabel"), "#0000ffff")
        self.assertEqual(color("axes_1.title"), "#ff7f0eff")

    def test_a_second_manifest_sees_each_change_made_since_the_first(self):
        changes = {
            "colour cycle": lambda fig: matplotlib.rcParams.__setitem__(
                "axes.prop_cycle", matplotlib.cycler(color=["#123456", "#abcdef", "#fedcba"])),
            "tick label size": lambda fig: fig.axes[0].tick_params(axis="x", labelsize=16),
            "limits": lambda fig: fig.axes[0].set_xlim(0, 40),
            "font of a text": lambda fig: fig.axes[0].title.set_family("DejaVu Sans Mono"),
            "colour of a line": lambda fig: fig.axes[0].lines[1].set_color((0, 1, 0)),
            "size of a text": lambda fig: fig.axes[0].yaxis.label.set_fontsize(30),
        }
        for name, change in changes.items():
            with self.subTest(name), matplotlib.rc_context():
                fig = figure()
                before, _r = measured(fig)
                change(fig)
                after, renderer = measured(fig)
                self.assertNotEqual(after, before)
                self.check_against_artists(fig, after, renderer)
                plt.close(fig)


if __name__ == "__main__":
    unittest.main()
