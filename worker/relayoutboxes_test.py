"""A patched figure that the script laid out with `tight_layout()` is laid
out again after each patch list; the layout boxes of axes that nothing
changed since the last re-run are taken from it instead of being measured
again.  Each case here runs the same rounds of patches on two copies of a
figure, one session keeping boxes and one measuring every box each round,
and both must place every axes exactly alike and draw the same picture:
plain grids, shared and aligned axes, twins, colour bars, insets, locator
placed axes, annotations, connectors, legends and texts placed in another
axes' coordinates, and axes linked by a callback."""

import io
import os
import sys
import unittest

import matplotlib

matplotlib.use("Agg")
matplotlib.rcParams["svg.hashsalt"] = "relayout"
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import ConnectionPatch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import figmanifest  # noqa: E402


def grid(sharex=False, align=False):
    fig, axes = plt.subplots(2, 2, figsize=(6, 4.5), sharex=sharex)
    x = np.linspace(0, 10, 50)
    for k, ax in enumerate(axes.flat):
        ax.plot(x, np.sin(x + k) * 10 ** k, label="series %d" % k)
        ax.set_xlabel("time")
        ax.set_ylabel("value")
        ax.set_title("panel %d" % k)
    axes[0][0].legend()
    if align:
        fig.align_labels()
    return fig


def twins():
    fig = grid()
    right = fig.axes[1].twinx()
    right.plot([0, 10], [100, 2000], color="C3")
    right.set_ylabel("other")
    return fig


def colour_bar():
    fig, axes = plt.subplots(1, 3, figsize=(8, 3))
    im = axes[0].imshow(np.arange(20.0).reshape(4, 5))
    fig.colorbar(im, ax=axes[0])
    axes[1].plot([1, 2, 3])
    axes[2].plot([3, 2, 1])
    for ax in axes:
        ax.set_title("t")
    return fig


def inset():
    fig = grid()
    child = fig.axes[0].inset_axes([0.6, 0.6, 0.5, 0.5])
    child.plot([0, 1], [0, 1])
    child.set_title("inset")
    fig.axes[0].indicate_inset_zoom(child)
    return fig


def divided():
    from mpl_toolkits.axes_grid1 import make_axes_locatable
    fig, axes = plt.subplots(1, 2, figsize=(6, 3))
    im = axes[0].imshow(np.arange(12.0).reshape(3, 4))
    cax = make_axes_locatable(axes[0]).append_axes("right", size="8%", pad=0.1)
    fig.colorbar(im, cax=cax)
    axes[1].plot([1, 2, 3])
    return fig


def cross_placed():
    fig = grid()
    a, b, c, d = fig.axes
    # Placed in another axes' data coordinates, drawn far outside their own.
    b.annotate("from a", xy=(5, 0), xycoords=a.transData, xytext=(-60, 40), textcoords="offset points",
               arrowprops={"arrowstyle": "->"}, annotation_clip=False)
    d.add_artist(ConnectionPatch(xyA=(9, 0), coordsA=a.transData, xyB=(1, 0), coordsB=d.transData,
                                 axesA=a, axesB=d))
    c.text(2, 0.5, "text in a's coordinates", transform=a.transData, clip_on=False)
    b.legend(["moved"], bbox_to_anchor=(0.0, 0.0, 1.0, 1.0), bbox_transform=a.transAxes, loc="lower left")
    return fig


def linked():
    fig = grid()
    a, b = fig.axes[0], fig.axes[1]

    def follow(ax):
        lo, hi = ax.get_xlim()
        b.set_ylim(lo * 1000, hi * 1000)
    a.callbacks.connect("xlim_changed", follow)
    return fig


def made(build):
    fig = build()
    # As the worker records the script's call: with the layout before it.
    figmanifest.wrap_tight_layout(type(fig).tight_layout)(fig)
    fig.canvas.draw()
    return fig


def gid(fig, role, artist):
    for el in figmanifest.walk(fig):
        if el.role == role and (el.artist is artist or getattr(el.artist, "axis", None) is artist):
            return el.gid
    raise AssertionError("no %s element" % role)


def title(k, text):
    return lambda fig: {"gid": gid(fig, "title", fig.axes[k].title), "prop": "text", "value": text}


def axes_prop(k, prop, value):
    return lambda fig: {"gid": gid(fig, "axes", fig.axes[k]), "prop": prop, "value": value}


def ylabel(k, prop, value):
    return lambda fig: {"gid": gid(fig, "axis_label", fig.axes[k].yaxis.label), "prop": prop, "value": value}


def yticks(k, prop, value):
    return lambda fig: {"gid": gid(fig, "ticks", fig.axes[k].yaxis), "prop": prop, "value": value}


def image_prop(prop, value):
    return lambda fig: {"gid": gid(fig, "image", fig.axes[0].images[0]), "prop": prop, "value": value}


def figure_prop(prop, value):
    return lambda fig: {"gid": gid(fig, "figure", fig), "prop": prop, "value": value}


# Rounds of patch lists: titles that grow and shrink, a round with no
# patch, limits, a label's size, a move of an axes, a figure-wide change.
COMMON = [
    [title(0, "t0")],
    [title(0, "a much longer title\nover two lines")],
    [title(0, "t2")],
    [],
    [title(0, "t3")],
    [axes_prop(0, "xlim", [0, 1000])],
    [title(0, "t4")],
    [ylabel(1, "fontsize", 30)],
    [title(0, "t5")],
    [yticks(1, "fontsize", 24)],
    [title(0, "t5")],
    [axes_prop(1, "position", [0.1, 0.1, 0.2, 0.2])],
    [title(0, "t6")],
    [ylabel(3, "text", "a label\nof three\nlines"), title(0, "t7")],
    [title(0, "t8")],
    [figure_prop("facecolor", "#eeeeee"), title(0, "t9")],
    [title(0, "t10")],
]

# Rounds that leave the top left axes alone, which the others follow in
# the figure of cross-placed artists.
OTHERS = [
    [title(3, "t0")],
    [title(3, "a much longer title\nover two lines")],
    [axes_prop(1, "xlim", [0, 1000])],
    [title(3, "t1")],
    [ylabel(2, "fontsize", 30)],
    [title(3, "t2")],
    [axes_prop(0, "xlim", [-5, 20])],
    [title(3, "t3")],
]

CASES = {
    "a plain grid": (grid, COMMON),
    "shared x axes": (lambda: grid(sharex="col"), COMMON),
    "aligned labels": (lambda: grid(align=True), COMMON),
    "a twin axes": (twins, COMMON),
    "an inset with its zoom lines": (inset, COMMON),
    "annotations, connectors, legends and texts in another axes' coordinates": (cross_placed, COMMON + OTHERS),
    "an axes linked to another by a callback": (linked, COMMON),
    "a colour bar following its image": (colour_bar, [
        [title(1, "t0")],
        [image_prop("vmax", 1e6)],
        [title(1, "t1")],
        [image_prop("vmin", -1e6), title(2, "t2")],
        [title(1, "t3")],
        [],
        [title(1, "t4")],
    ]),
    "an axes placed by a locator": (divided, [
        [axes_prop(0, "xlim", [0, 1])],
        [image_prop("vmax", 1e6)],
        [axes_prop(0, "xlim", [0, 2])],
        [axes_prop(0, "position", [0.05, 0.05, 0.3, 0.3])],
        [axes_prop(0, "xlim", [0, 3])],
        [axes_prop(1, "xlim", [0, 3])],
        [axes_prop(0, "xlim", [0, 1])],
    ]),
}


def placed(fig):
    sp = fig.subplotpars
    return ([sp.left, sp.right, sp.bottom, sp.top, sp.wspace, sp.hspace],
            [(list(ax.get_position(original=True).bounds), list(ax.get_position(original=False).bounds))
             for ax in fig.axes])


def drawn(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="svg", metadata={"Date": None})
    return buf.getvalue()


class RelayoutBoxes(unittest.TestCase):
    def tearDown(self):
        plt.close("all")

    def test_kept_boxes_place_and_draw_every_axes_as_measuring_all_of_them(self):
        for name, (build, rounds) in CASES.items():
            with self.subTest(name):
                kept, measured = made(build), made(build)
                ks = figmanifest.PatchSession(kept)
                ms = figmanifest.PatchSession(measured)
                kept_counts = []
                real = ks._kept_boxes

                def counted(record):
                    boxes = real(record)
                    kept_counts.append(len(boxes))
                    return boxes
                ks._kept_boxes = counted
                for i, makers in enumerate(rounds):
                    self.assertEqual(ks.apply([m(kept) for m in makers]), [], i)
                    ms._moved = None  # every box measured
                    self.assertEqual(ms.apply([m(measured) for m in makers]), [], i)
                    self.assertEqual(placed(kept), placed(measured), "round %d" % i)
                    self.assertEqual(drawn(kept), drawn(measured), "round %d" % i)
                self.assertGreater(sum(kept_counts), 0, "no box was ever kept")
                plt.close(kept)
                plt.close(measured)

    def test_boxes_are_kept_for_the_axes_nothing_changed(self):
        # What is measured again each round: the patched axes and those
        # that follow it; the others keep their boxes.
        fig = made(grid)
        session = figmanifest.PatchSession(fig)
        asked = []
        real = type(fig.axes[0]).get_tightbbox

        def counting(ax, *args, **kwargs):
            if kwargs.get("for_layout_only"):
                asked.append(fig.axes.index(ax))
            return real(ax, *args, **kwargs)

        type(fig.axes[0]).get_tightbbox = counting
        try:
            for makers, expected in (([title(0, "t0")], [0, 1, 2, 3]),  # the first re-run measures all
                                     ([title(0, "t1")], [0]),
                                     ([title(0, "t1"), ylabel(3, "fontsize", 20)], [0, 3]),
                                     ([title(0, "t2")], [0, 3]),  # 3 is put back
                                     # a change outside every axes
                                     ([figure_prop("facecolor", "#eeeeee"), title(0, "t3")], [0, 1, 2, 3]),
                                     # a colour alone leaves the layout as it is
                                     ([figure_prop("facecolor", "#dddddd")], [])):
                del asked[:]
                session.apply([m(fig) for m in makers])
                self.assertEqual(sorted(asked), expected, makers)
                drawn(fig)
        finally:
            type(fig.axes[0]).get_tightbbox = real

        shared = made(lambda: grid(sharex="col"))
        session = figmanifest.PatchSession(shared)
        session.apply([title(0, "t0")(shared)])
        drawn(shared)
        type(shared.axes[0]).get_tightbbox = counting
        fig = shared
        try:
            del asked[:]
            session.apply([axes_prop(0, "xlim", [0, 5])(shared)])
            # the axes below shares its x axis
            self.assertEqual(sorted(asked), [0, 2])
        finally:
            type(shared.axes[0]).get_tightbbox = real


if __name__ == "__main__":
    unittest.main()
