"""The data facts of the figure manifest on real matplotlib figures: the
canonical digest of each data part (checked against an independent
packing of the same values), label identities only for labels the script
gave, the series behind each legend entry, and the autoscale facts that
tell an autoscaled range from one the script set."""

import hashlib
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import figmanifest  # noqa: E402


def packed(values, shape):
    head = ("x".join(str(n) for n in shape) + ":").encode("ascii")
    body = b"".join(b"\x00\x00\x00\x00\x00\x00\xf8\x7f" if v != v else struct.pack("<d", v) for v in values)
    return hashlib.sha256(head + body).hexdigest()


class DataFacts(unittest.TestCase):
    def manifest(self, fig):
        self.addCleanup(plt.close, fig)
        fig.canvas.draw()
        return {e["gid"]: e for e in figmanifest.describe(fig, fig.canvas.get_renderer())["elements"]}

    def test_parts_digest_the_drawn_values_canonically(self):
        fig, (a, b) = plt.subplots(1, 2)
        a.plot([1, 2, 3], [4, float("nan"), -0.0], label="T")
        b.barh([0, 1], [3, 5], left=[1, 0])
        els = self.manifest(fig)
        xy = els["axes_0.lines_0"]["data_fingerprint"]
        self.assertEqual(xy["status"], "ok")
        self.assertEqual(xy["parts"]["xy"], {"sha256": packed([1, 4, 2, float("nan"), 3, -0.0], [3, 2]),
                                             "shape": [3, 2]})
        bars = els["axes_1.barseries_0"]["data_fingerprint"]["parts"]["bars"]
        self.assertEqual(bars["sha256"], packed([1, 3, 0, 5], [2, 2]))

    def test_identities_and_legend_sources(self):
        fig, ax = plt.subplots()
        ax.plot([1, 2], label="A")
        ax.plot([2, 1])
        ax.plot([3, 3], label="B")
        ax.legend()
        els = self.manifest(fig)
        self.assertIn("identity", els["axes_0.lines_0"])
        self.assertNotIn("identity", els["axes_0.lines_1"])
        self.assertNotEqual(els["axes_0.lines_0"]["identity"], els["axes_0.lines_2"]["identity"])
        self.assertEqual(els["axes_0.legend.texts_0"]["legend_entry"], {"source_gid": "axes_0.lines_0"})
        self.assertEqual(els["axes_0.legend.texts_1"]["legend_entry"], {"source_gid": "axes_0.lines_2"})

    def test_autoscale_facts_leave_the_view_as_it_was(self):
        fig, (a, b) = plt.subplots(1, 2, sharey=True)
        a.plot([0, 10], [0, 1])
        b.plot([0, 1], [0, 5])
        b.set_xlim(-3, 3)
        before = (a.get_xlim(), b.get_xlim(), b.get_ylim())
        els = self.manifest(fig)
        self.assertEqual((a.get_xlim(), b.get_xlim(), b.get_ylim()), before)
        auto = els["axes_0"]["autoscale"]
        self.assertTrue(auto["x"])
        self.assertEqual(auto["expected"]["x"], list(a.get_xlim()))
        self.assertEqual(auto["peers"]["y"], ["axes_1"])
        self.assertFalse(els["axes_1"]["autoscale"]["x"])
        self.assertNotEqual(els["axes_1"]["autoscale"]["expected"]["x"], [-3.0, 3.0])


if __name__ == "__main__":
    unittest.main()
