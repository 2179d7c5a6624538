"""The patch writer finds each element only as far into the figure as its
patch list needs.  A list must find its elements exactly as a writer that
lists every element before the first write would, including a list whose
later entries name tick labels after an earlier entry moved the view."""
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import figmanifest  # noqa: E402


class _ListsEverything(figmanifest._ElementIndex):
    """The reference: every element is read before the first write."""

    def want(self, gids):
        super().want(["\x00 no element"])  # a gid no element has: reads to the end


def build():
    fig, (a, b) = plt.subplots(1, 2, figsize=(6, 2.5))
    a.plot([0, 1, 2, 3], [0, 1, 4, 9], label="squares")
    a.set_title("left")
    a.legend()
    b.bar([1, 2, 3], [3, 1, 2])
    b.set_title("right")
    b.set_xlabel("x")
    fig.savefig(io.BytesIO(), format="svg")
    return fig


CASES = [
    [{"gid": "axes_0.title", "prop": "text", "value": "new"}],
    [{"gid": "axes_1.xlabel", "prop": "text", "value": "time"}],
    [{"gid": "axes_0", "prop": "xlim", "value": [0, 30]},
     {"gid": "axes_0.xticks", "prop": "fontsize", "value": 14},
     {"gid": "axes_0.xticklabels_2", "prop": "fontsize", "value": 14}],
    # Seven labels before the new view, six after it.
    [{"gid": "axes_0", "prop": "xlim", "value": [0, 1]},
     {"gid": "axes_0.xticklabels_6", "prop": "fontsize", "value": 14}],
    [{"gid": "axes_0.xticks", "prop": "color", "value": "#ff0000"},
     {"gid": "axes_0", "prop": "xlim", "value": [-5, 5]},
     {"gid": "axes_0.xticks", "prop": "major_values", "value": [-4, 0, 4]},
     {"gid": "axes_1.yticks", "prop": "rotation", "value": 30}],
    [{"gid": "axes_0.legend", "prop": "visible", "value": False},
     {"gid": "axes_0.lines_0", "prop": "color", "value": "#00aa00"},
     {"gid": "axes_1.title", "prop": "text", "value": "after"}],
    [{"gid": "axes_9.title", "prop": "text", "value": "nowhere"},
     {"gid": "axes_0.title", "prop": "nope", "value": 1},
     "not an object",
     {"gid": "axes_1.barseries_0.bar_1", "prop": "facecolor", "value": "#123456"}],
    [{"gid": ["a", "list"], "prop": "text", "value": "x"}],
]


def outcome(index_class, patches_rounds):
    saved = figmanifest._ElementIndex
    figmanifest._ElementIndex = index_class
    try:
        fig = build()
        session = figmanifest.PatchSession(fig)
        results = []
        for patches in patches_rounds:
            try:
                unrestored = session.apply(patches)
            except Exception as exc:  # the same refusal is expected of both
                unrestored = "%s: %s" % (type(exc).__name__, exc)
            buf = io.BytesIO()
            fig.savefig(buf, format="svg", metadata={"Date": None})
            results.append((unrestored, buf.getvalue()))
        plt.close(fig)
        return results
    finally:
        figmanifest._ElementIndex = saved


class PatchLookup(unittest.TestCase):
    def test_each_list_finds_what_a_full_listing_finds(self):
        matplotlib.rcParams["svg.hashsalt"] = "fixed"
        for case in CASES:
            with self.subTest(case=case):
                # Twice in one session: the second round starts from the
                # first one's put-back state.
                got = outcome(figmanifest._ElementIndex, [case, case])
                want = outcome(_ListsEverything, [case, case])
                self.assertEqual([u for u, _ in got], [u for u, _ in want])
                for (_, svg_got), (_, svg_want) in zip(got, want):
                    self.assertEqual(svg_got, svg_want)
        # The rounds of every case one after another in one session.
        self.assertEqual(outcome(figmanifest._ElementIndex, CASES), outcome(_ListsEverything, CASES))

    def test_a_title_patch_runs_no_tick_locator(self):
        fig = build()
        session = figmanifest.PatchSession(fig)
        listed = []
        real = figmanifest.TickGroup.labels

        def counting(group):
            listed.append(group.which)
            return real(group)

        figmanifest.TickGroup.labels = counting
        try:
            self.assertEqual(session.apply([{"gid": "axes_0.title", "prop": "text", "value": "t"}]), [])
            self.assertEqual(listed, [])
            # On the way to the right-hand title: the left axes' groups only.
            self.assertEqual(session.apply([{"gid": "axes_1.title", "prop": "text", "value": "t"}]), [])
            self.assertEqual(listed, ["x", "y"])
        finally:
            figmanifest.TickGroup.labels = real
        self.assertEqual(fig.axes[0].title.get_text(), "left")
        self.assertEqual(fig.axes[1].title.get_text(), "t")
        plt.close(fig)


if __name__ == "__main__":
    unittest.main()
