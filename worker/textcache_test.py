"""Text measured and outlined through the caches that live across figure
commands gives the SVG that measuring and outlining anew gives: after a
change of the text, its size, family, weight, style or color, of the font
settings, and for formulas and characters that no font has (which warn on
every draw); the caches stay within their bound, hand out outlines that a
caller may change, and are gone from the converter after the block."""

import hashlib
import io
import os
import sys
import unittest
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.font_manager import FontProperties  # noqa: E402
from matplotlib.textpath import TextToPath  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import textcache  # noqa: E402


def svg(fig, cached):
    buf = io.BytesIO()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if cached:
            with textcache.kept():
                fig.savefig(buf, format="svg", dpi=72)
        else:
            fig.savefig(buf, format="svg", dpi=72)
    # The digest stands for the bytes, so that a failure names no SVG text.
    return hashlib.sha256(buf.getvalue()).hexdigest(), sorted(str(w.message) for w in caught)


def figure():
    fig, axs = plt.subplots(1, 2, figsize=(6, 3))
    a, b = axs
    a.plot([1, 2, 3], [1, 4, 9], label="squares")
    a.set_title("AVA Tokyo")
    a.set_xlabel("time (s)")
    a.legend(title="kinds")
    a.text(2, 5, "note", rotation=30, ha="right")
    b.bar([1, 2, 3], [3, 1, 2])
    b.set_xticks([1, 2, 3], ["one", "two", "three"], rotation=45)
    return fig


class KeptAcrossDraws(unittest.TestCase):
    def setUp(self):
        self.rc = matplotlib.rc_context({"svg.hashsalt": "fixed", "svg.fonttype": "path"})
        self.rc.__enter__()
        os.environ["SOURCE_DATE_EPOCH"] = "0"
        textcache.clear()

    def tearDown(self):
        plt.close("all")
        self.rc.__exit__(None, None, None)
        textcache.clear()

    def assertSameAsAnew(self, fig, what):
        anew = svg(fig, cached=False)
        kept = svg(fig, cached=True)
        self.assertEqual(kept, anew, what)
        return anew[0]

    def test_every_change_after_kept_rounds_draws_as_a_fresh_measure_does(self):
        fig = figure()
        a, b = fig.axes
        title = a.title
        changes = [
            ("same again", lambda: None),
            ("title text", lambda: title.set_text("WAVE Tokyo")),
            ("title size", lambda: title.set_fontsize(17)),
            ("title family", lambda: title.set_fontfamily("serif")),
            ("title weight", lambda: title.set_weight("bold")),
            ("title style", lambda: title.set_fontstyle("italic")),
            ("title monospace", lambda: title.set_fontfamily("monospace")),
            ("title color", lambda: title.set_color("#aa3355")),
            ("tick label size", lambda: a.tick_params(labelsize=6)),
            ("limits", lambda: a.set_xlim(0, 30)),
            ("tick labels", lambda: b.set_xticks([1, 2, 3], ["uno", "dos", "tres"])),
            ("back to the first size", lambda: title.set_fontsize(12)),
        ]
        last = self.assertSameAsAnew(fig, "first draw")
        for what, change in changes:
            change()
            drawn = self.assertSameAsAnew(fig, what)
            if what != "same again":
                self.assertNotEqual(drawn, last, what)
            last = drawn
        measures, glyphs = textcache.sizes()
        self.assertGreater(measures, 0)
        self.assertGreater(glyphs, 0)

    def test_font_settings_changed_after_kept_rounds_take_effect(self):
        fig = figure()
        self.assertSameAsAnew(fig, "first draw")
        for what, rc in (("kerning factor", {"text.kerning_factor": 6}),
                         ("hinting factor", {"text.hinting_factor": 1}),
                         ("sans-serif list", {"font.sans-serif": ["DejaVu Serif"]}),
                         ("another sans-serif first", {"font.sans-serif": ["DejaVu Sans Mono"]})):
            before = svg(fig, cached=True)[0]
            with matplotlib.rc_context(rc):
                drawn = self.assertSameAsAnew(fig, what)
            if what != "hinting factor":  # outlines are drawn unhinted
                self.assertNotEqual(drawn, before, what)
            self.assertEqual(self.assertSameAsAnew(fig, "after " + what), before, what)

    def test_characters_no_font_has_warn_on_every_kept_draw(self):
        fig = figure()
        fig.suptitle("总标题 and text")
        first = self.assertSameAsAnew(fig, "first")
        anew = svg(fig, cached=False)
        self.assertTrue(any("missing from current font" in m for m in anew[1]), anew[1])
        for _ in range(3):
            self.assertEqual(svg(fig, cached=True), anew)
        self.assertEqual(svg(fig, cached=True)[0], first)

    def test_formulas_and_usual_text_side_by_side(self):
        fig = figure()
        fig.axes[0].set_xlabel(r"$x_i^2$ (m)")
        fig.axes[0].set_title(r"$\alpha$ and plain")
        for size in (10, 14, 10):
            fig.axes[0].xaxis.label.set_fontsize(size)
            self.assertSameAsAnew(fig, "formula at %d" % size)

    def test_the_caches_stay_within_their_bound(self):
        saved = textcache.MAX_ENTRIES
        textcache.MAX_ENTRIES = 8
        try:
            fig, ax = plt.subplots(figsize=(2, 2))
            for i in range(30):
                ax.set_title("title %d" % i)
                self.assertSameAsAnew(fig, "round %d" % i)
                measures, glyphs = textcache.sizes()
                self.assertLessEqual(measures, 8)
                self.assertLessEqual(glyphs, 8)
        finally:
            textcache.MAX_ENTRIES = saved

    def test_outlines_handed_out_are_the_callers_to_change(self):
        t2p = TextToPath()
        prop = FontProperties(size=12)
        with textcache.kept():
            font = t2p._get_font(prop)
            _info, first, _r = t2p.get_glyphs_with_font(font, "abca")
            for verts, _codes in first.values():
                verts *= 0.0
            font = t2p._get_font(prop)
            _info, again, _r = t2p.get_glyphs_with_font(font, "abca")
        anew = TextToPath()
        real_info, real_map, _r = anew.get_glyphs_with_font(anew._get_font(prop), "abca")
        self.assertEqual(list(again), list(real_map))
        for key, (verts, codes) in real_map.items():
            self.assertEqual(again[key][0].tolist(), verts.tolist())
            self.assertEqual(again[key][1].tolist(), codes.tolist())

    def test_new_glyphs_only_leave_out_those_the_map_has(self):
        t2p = TextToPath()
        prop = FontProperties(size=12)
        anew = TextToPath()
        for cached in (False, True):
            ctx = textcache.kept() if cached else _nothing()
            with ctx:
                for _ in range(2):
                    known = {}
                    conv = t2p if cached else anew
                    info1, new1, _r = conv.get_glyphs_with_font(conv._get_font(prop), "abba", glyph_map=known,
                                                                return_new_glyphs_only=True)
                    known.update(new1)
                    info2, new2, _r = conv.get_glyphs_with_font(conv._get_font(prop), "bcd", glyph_map=known,
                                                                return_new_glyphs_only=True)
                    got = (info1, list(new1), info2, list(new2))
            if cached:
                self.assertEqual(got, expected)
            else:
                expected = got
        self.assertEqual(len(expected[1]), 2)
        self.assertEqual(len(expected[3]), 2)

    def test_a_font_the_converter_did_not_just_size_is_outlined_as_it_is(self):
        from matplotlib.ft2font import FT2Font
        t2p = TextToPath()
        prop = FontProperties(size=12)
        path = matplotlib.font_manager.findfont(prop)
        for what, resized in (("its own font object", lambda: FT2Font(path)),
                              ("the shared font set to another size after its use", lambda: t2p._get_font(prop))):
            with textcache.kept():
                font = t2p._get_font(prop)
                t2p.get_glyphs_with_font(font, "wave")
                font = resized()
                if what != "its own font object":
                    t2p.get_glyphs_with_font(font, "x")  # at the size the converter set
                font.set_size(37, 72)
                info, outlines, _r = t2p.get_glyphs_with_font(font, "wave")
            font.set_size(37, 72)
            real_info, real_map, _r = TextToPath.get_glyphs_with_font(TextToPath(), font, "wave")
            self.assertEqual(info, real_info, what)
            self.assertEqual({k: v[0].tolist() for k, v in outlines.items()},
                             {k: v[0].tolist() for k, v in real_map.items()}, what)

    def test_the_converter_is_as_before_after_the_block(self):
        before = {name: TextToPath.__dict__[name]
                  for name in ("_get_font", "get_text_width_height_descent", "get_glyphs_with_font")}
        with textcache.kept():
            with textcache.kept():
                pass
            self.assertIsNot(TextToPath.__dict__["get_glyphs_with_font"], before["get_glyphs_with_font"])
        self.assertEqual({name: TextToPath.__dict__[name] for name in before}, before)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


if __name__ == "__main__":
    unittest.main()
