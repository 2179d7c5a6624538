"""The manifest measured inside a draw takes each text's extent from the
layout that draw made: the manifest is the same as one measured by laying
every text out again, a text changed after the draw is measured as it is
now, ticks updated again after a change are those a fresh update gives, a
tight layout inside the block places the axes as one outside it, and
nothing of the memo outlives its block."""

import os
import sys
import unittest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.axis import Axis  # noqa: E402
from matplotlib.text import Text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import figmanifest  # noqa: E402


def figure():
    fig, axs = plt.subplots(1, 2, figsize=(6, 3))
    fig.suptitle("总标题\nsecond line")
    a, b = axs
    a.plot([1, 2, 3], [1, 4, 9], label="squares")
    a.set_title("lines")
    a.set_xlabel("$x_i$ (m)")
    a.set_ylabel("y", rotation=0)
    a.legend(title="kinds")
    a.text(2, 5, "note", rotation=30, ha="right", va="bottom")
    b.bar([1, 2, 3], [3, 1, 2])
    b.set_xticks([1, 2, 3], ["one", "two", "three"], rotation=45)
    return fig


class DrawnLayouts(unittest.TestCase):
    def tearDown(self):
        plt.close("all")

    def test_the_manifest_in_the_draw_equals_one_that_lays_every_text_out_again(self):
        fig = figure()
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        again = figmanifest.describe(fig, renderer)
        with figmanifest.drawn_layouts():
            fig.canvas.draw()
            renderer = fig.canvas.get_renderer()
            within = figmanifest.describe(fig, renderer)
        self.assertEqual(within, again)

    def test_a_text_changed_after_the_draw_is_measured_as_it_is_now(self):
        fig = figure()
        title = fig.axes[0].title
        with figmanifest.drawn_layouts():
            fig.canvas.draw()
            renderer = fig.canvas.get_renderer()
            drawn = title.get_window_extent(renderer)
            for change in (lambda: title.set_text("a much longer title than before"),
                           lambda: title.set_fontsize(30),
                           lambda: title.set_rotation(90)):
                change()
                memo = title.get_window_extent(renderer)
                self.assertNotEqual(list(memo.bounds), list(drawn.bounds))
                drawn = memo
        # Outside the block the same measure agrees.
        self.assertEqual(list(title.get_window_extent(renderer).bounds), list(drawn.bounds))

    def test_ticks_placed_by_the_draw_follow_a_later_change_of_the_limits(self):
        fig = figure()
        axis = fig.axes[0].xaxis
        with figmanifest.drawn_layouts():
            fig.canvas.draw()
            drawn = list(axis.get_majorticklocs())
            self.assertEqual(list(axis.get_majorticklocs()), drawn)
            fig.axes[0].set_xlim(0, 100)
            moved = list(axis.get_majorticklocs())
        self.assertNotEqual(moved, drawn)
        self.assertEqual(moved, list(axis.get_majorticklocs()))

    def test_ticks_updated_again_follow_each_change_made_since_the_draw(self):
        # Each change is made inside the block after a draw; the ticks the
        # axis then updates must be those a fresh update gives after it.
        def shared_formatter(fig, axis):
            other = fig.axes[1].xaxis
            other.set_major_formatter(axis.major.formatter)
            other._update_ticks()
            axis.major.formatter = other.major.formatter

        changes = {
            "limits": lambda fig, axis: fig.axes[0].set_xlim(0, 100),
            "tick label size": lambda fig, axis: axis.set_tick_params(labelsize=20),
            "formatter": lambda fig, axis: axis.set_major_formatter("[{x:.2f}]"),
            "locator": lambda fig, axis: axis.set_ticks([1.25, 2.5]),
            "a tick placed by hand": lambda fig, axis: axis.majorTicks[2].update_position(7.0),
            "a tick label set by hand": lambda fig, axis: axis.majorTicks[1].label1.set_text("x"),
            "a formatter another axis placed": shared_formatter,
        }

        def state(axis, ticks):
            fmt = axis.major.formatter
            return ([(t.get_loc(), t.label1.get_text(), t.label2.get_text()) for t in ticks],
                    [float(v) for v in getattr(fmt, "locs", [])], fmt.get_offset())

        for name, change in changes.items():
            with self.subTest(name):
                fig = figure()
                axis = fig.axes[0].xaxis
                with figmanifest.drawn_layouts():
                    fig.canvas.draw()
                    drawn = state(axis, axis._update_ticks())
                    self.assertEqual(state(axis, axis._update_ticks()), drawn)
                    change(fig, axis)
                    within = state(axis, axis._update_ticks())
                self.assertEqual(within, state(axis, axis._update_ticks()))
                plt.close(fig)

    def test_tight_layout_within_the_block_places_the_axes_as_without_it(self):
        def laid_out(memo):
            fig = figure()
            fig.axes[1].set_title("a long title that wraps around", wrap=True)
            fig.axes[0].set_yscale("log")
            fig.canvas.draw()
            if memo:
                with figmanifest.drawn_layouts():
                    fig.tight_layout(pad=0.4)
            else:
                fig.tight_layout(pad=0.4)
            sp = fig.subplotpars
            return [sp.left, sp.right, sp.bottom, sp.top, sp.wspace, sp.hspace]

        self.assertEqual(laid_out(True), laid_out(False))

    def test_the_block_leaves_text_layout_as_it_found_it(self):
        real = Text.__dict__["_get_layout"]
        real_locs = Axis.__dict__["get_majorticklocs"]
        real_ticks = Axis.__dict__["_update_ticks"]
        with figmanifest.drawn_layouts():
            self.assertIsNot(Text.__dict__["_get_layout"], real)
            self.assertIsNot(Axis.__dict__["get_majorticklocs"], real_locs)
            self.assertIsNot(Axis.__dict__["_update_ticks"], real_ticks)
            with figmanifest.drawn_layouts():  # nested: one memo
                pass
            self.assertIsNot(Text.__dict__["_get_layout"], real)
        self.assertIs(Text.__dict__["_get_layout"], real)
        self.assertIs(Axis.__dict__["get_majorticklocs"], real_locs)
        self.assertIs(Axis.__dict__["_update_ticks"], real_ticks)
        with self.assertRaises(ZeroDivisionError):
            with figmanifest.drawn_layouts():
                1 / 0
        self.assertIs(Text.__dict__["_get_layout"], real)


if __name__ == "__main__":
    unittest.main()
