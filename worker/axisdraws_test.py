"""A preview that writes again what an axis wrote into the last one is the
preview a full draw makes: after a patch of a title, of one axes' ticks, of
an axis label, after limits changed behind the patch session's back, with
a clipped (gridded) axis among them, in a figure laid out at each draw,
between rasterised data layers, and with the random ids an unsalted SVG
gets; only the axes that nothing reached are written again, and an axis
formatted by the script's own code is always drawn (that code runs at each
draw)."""

import io
import os
import re
import sys
import unittest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import figmanifest  # noqa: E402


def figure():
    fig, axs = plt.subplots(2, 2, figsize=(6, 4))
    for k, ax in enumerate(axs.flat):
        ax.plot(range(30), [(v * (k + 1)) % 7 for v in range(30)], marker="o" if k == 3 else None)
        ax.set_xticks(range(0, 30, 2))
        ax.set_xticklabels(["%d" % v for v in range(0, 30, 2)], fontsize=5)
        ax.set_xlabel("x %d" % k)
    axs[0][0].set_title("bench")
    axs[1][1].grid(True)
    axs[0][1].sharey(axs[0][0])
    return fig


def draw(fig, record=None, unchanged=None, fresh=None):
    """The SVG of `fig` (undated), drawn through `record` when given."""
    buf = io.StringIO()
    blocks = []
    if record is not None:
        real = type(fig).draw

        def hooked(renderer, *args, **kwargs):
            with record.drawing(fig, renderer, buf, unchanged, fresh) as block:
                blocks.append(block)
                result = real(fig, renderer, *args, **kwargs)
                block.keep_boxes({})
                return result
        fig.draw = hooked
    try:
        fig.savefig(buf, format="svg", dpi=72, metadata={"Date": None})
    finally:
        fig.__dict__.pop("draw", None)
    return buf.getvalue(), (blocks[0] if blocks else None)


def title(value):
    return [{"gid": "axes_0.title", "prop": "text", "value": value}]


class AxisDraws(unittest.TestCase):
    def setUp(self):
        self.rc = matplotlib.rc_context({"svg.hashsalt": "fixed"})
        self.rc.__enter__()
        self.addCleanup(self.rc.__exit__, None, None, None)
        self.fig = figure()
        self.session = figmanifest.PatchSession(self.fig)
        self.record = figmanifest.AxisDraws()
        self.addCleanup(plt.close, "all")

    def preview(self, patches):
        self.session.apply(patches)
        unchanged = self.session.take_changes()
        return draw(self.fig, self.record, unchanged if unchanged is not None else set())

    def test_a_kept_axis_writes_what_a_full_draw_writes(self):
        ticks = [{"gid": "axes_1.xticks", "prop": "tick_fontsize", "value": 7}]
        label = [{"gid": "axes_2.xlabel", "prop": "text", "value": "renamed"}]
        # (patches, axes whose axes are written again); axes_3 is clipped
        # (its grid), axes_1 shares an axis with axes_0.
        cases = [
            (title("t0 with glyphs qz"), {2}),
            (title("t1"), {2}),
            (title("t1"), {2}),  # written again: a change for all it tells
            (title("t1") + ticks, {2}),
            (title("t2") + ticks, {2}),
            (label, set()),
            (label, {0, 1}),
            ([], {0, 1}),
        ]
        self.preview([])
        for patches, kept in cases:
            with self.subTest(patches=patches):
                svg, block = self.preview(patches)
                full, _ = draw(self.fig)
                self.assertEqual(svg, full)
                again = {self.fig.axes.index(hit["axis"].axes) for hit in block.replayed}
                self.assertEqual(again, kept)
                self.assertEqual(len(block.replayed), 2 * len(kept))

    def test_limits_changed_behind_the_session_are_drawn_anew(self):
        self.preview(title("a"))
        ax = self.fig.axes[2]
        ax.set_xlim(-2, 31)  # the same ticks shown, placed elsewhere
        svg, block = self.preview(title("b"))
        self.assertEqual(svg, draw(self.fig)[0])
        self.assertEqual([(hit["axis"].axes, hit["axis"].axis_name) for hit in block.replayed], [(ax, "y")])

    def test_an_axis_formatted_by_the_script_runs_its_code_at_each_draw(self):
        from matplotlib.ticker import FuncFormatter
        calls = []
        ax = self.fig.axes[2]
        ax.xaxis.set_major_formatter(FuncFormatter(lambda x, pos: calls.append(x) or "%g" % x))
        self.preview([])
        before = len(calls)
        svg, block = self.preview(title("b"))
        self.assertGreater(len(calls), before)
        self.assertEqual([(hit["axis"].axes, hit["axis"].axis_name) for hit in block.replayed], [(ax, "y")])
        self.assertEqual(svg, draw(self.fig)[0])

    def test_axes_between_rasterised_data_layers(self):
        # The rasterised lines of one axes are written out before the next
        # axes' axis, whether that axis is drawn or written again.
        for ax in self.fig.axes:
            for line in ax.lines:
                line.set_rasterized(True)
        self.preview([])
        for value in ("a", "b"):
            svg, block = self.preview(title(value))
            self.assertEqual(svg, draw(self.fig)[0])
            self.assertTrue(block.replayed)

    def test_a_preview_drawn_again_with_its_data_layers_rasterised(self):
        # A preview too large as vectors is drawn once more with its data
        # layers rasterised: each axis writes what the first draw just
        # wrote, its groups numbered on where the rasterised layers opened
        # none, and the draw is the full one (axes_3 is clipped). A data
        # line with markers defines them only as vectors: the axes after it
        # are drawn. A layout engine run again may move the axes a little:
        # those are drawn.
        lines = [line for ax in self.fig.axes for line in ax.lines]
        cases = [
            ("plain", lambda: None, {0, 1, 2}),
            ("markers", lambda: self.fig.axes[1].lines[0].set_marker("s"), {0, 1}),
            ("constrained", lambda: self.fig.set_layout_engine("constrained"), None),
        ]
        for name, change, kept in cases:
            with self.subTest(name):
                change()
                self.session.take_changes()
                vector, _ = draw(self.fig, self.record, set())
                self.assertEqual(vector, draw(self.fig)[0])
                hybrid_record = figmanifest.AxisDraws()
                for line in lines:
                    line.set_rasterized(True)
                try:
                    svg, block = draw(self.fig, hybrid_record, set(), fresh=self.record)
                    full, _ = draw(self.fig)
                finally:
                    for line in lines:
                        line.set_rasterized(False)
                self.assertEqual(svg, full)
                self.assertNotEqual(svg, vector)
                if kept is not None:
                    self.assertEqual({self.fig.axes.index(hit["axis"].axes) for hit in block.replayed}, kept)

    def test_a_figure_laid_out_at_each_draw(self):
        # The layout engine's measuring pass draws into another document
        # first, then the figure is drawn into the preview.
        self.fig.set_layout_engine("constrained")
        self.preview([])
        for value in ("a much longer title than before", "a much longer title than before", "x"):
            svg, block = self.preview(title(value))
            self.assertEqual(svg, draw(self.fig)[0])

    def test_nothing_is_written_again_when_the_changes_are_unknown(self):
        self.preview([])
        self.session.apply([{"gid": "figure", "prop": "size_mm", "value": [150.0, 100.0]}])
        self.assertIsNone(self.session.take_changes())
        svg, block = draw(self.fig, self.record, set())
        self.assertEqual(block.replayed, [])
        self.assertEqual(svg, draw(self.fig)[0])

    def test_draws_of_other_kinds_between_previews(self):
        # A PNG at another resolution and a PDF (text measured by its own
        # writer) place axis labels in their own pixels; an axis written
        # again puts back what its kept draw placed, as drawing it would.
        self.fig.axes[0].xaxis.get_major_formatter().set_offset_string("offset")
        self.preview([])

        def placed():
            return [(axis.label.get_position(), axis.offsetText.get_position(), axis.offsetText.get_text())
                    for ax in self.fig.axes for axis in (ax.xaxis, ax.yaxis)]
        for kind, dpi in (("png", 150), ("pdf", 600), ("png", 40)):
            with self.subTest(kind=kind, dpi=dpi):
                self.fig.savefig(io.BytesIO(), format=kind, dpi=dpi)
                svg, block = self.preview(title("after " + kind))
                kept = placed()
                full, _ = draw(self.fig)
                self.assertEqual(svg, full)
                self.assertEqual(kept, placed())
                self.assertEqual({self.fig.axes.index(hit["axis"].axes) for hit in block.replayed}, {2})

    def test_random_ids_are_taken_from_the_document(self):
        with matplotlib.rc_context({"svg.hashsalt": None}):
            self.preview([])
            svg, block = self.preview(title("other"))
            full, _ = draw(self.fig)
        self.assertTrue(block.replayed)
        ids = set(re.findall(r'\bid="([^"]+)"', svg))
        refs = set(re.findall(r'xlink:href="#([^"]+)"', svg)) | set(re.findall(r'url\(#([^)]+)\)', svg))
        self.assertEqual(refs - ids, set())

        def shape(text):
            return re.sub(r'([#"])([pm])[0-9a-f]{10}\b', r'\1\2', text)
        self.assertEqual(shape(svg), shape(full))


if __name__ == "__main__":
    unittest.main()
