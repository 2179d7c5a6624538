"""A patched figure that its script laid out with `tight_layout()` must
look as that script would draw it with the edit made in its source: each
case runs a real script in the worker, exports the patched figure as PNG,
and compares it pixel by pixel with the PNG that plain matplotlib draws
from the script edited at its source.  A colour leaves the layout as the
script made it, also where the script changed the figure after its layout
call; a text, tick or limit edit lays the figure out again from where the
axes were before the script's call (the call is not idempotent: made
twice it moves the axes)."""

import io
import os
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from worker_test import ScriptForks, WorkerCase  # noqa: E402

from PIL import Image, ImageChops  # noqa: E402

DPI = 100

HISTOGRAMS = """
import matplotlib.pyplot as plt
import numpy as np
rng = np.random.default_rng(7)
fig, axes = plt.subplots(2, 2, figsize=(6, 4.5))
for k, ax in enumerate(axes.flat):
    ax.hist(rng.normal(size=400) * 10 ** k, bins=25)
    ax.set_title("histogram %d" % k)
    ax.set_xlabel("value")
    ax.set_ylabel("count")
{before}
{layout}
{after}
fig.savefig({save})
"""

IMAGES = """
import matplotlib.pyplot as plt
import numpy as np
fig, axes = plt.subplots(2, 3, figsize=(7, 4.5))
for k, ax in enumerate(axes.flat):
    ax.imshow(np.arange(100.0).reshape(10, 10) ** (1 + k / 3.0), cmap="viridis")
    ax.set_title("image %d" % k)
{before}
{layout}
{after}
fig.savefig({save})
"""

ONCE = "fig.tight_layout()"
TWICE = "fig.tight_layout()\nfig.tight_layout(pad=0.8)"
LONG_TITLE = "a much longer title\nover two lines"
LONG_TITLE_SOURCE = LONG_TITLE.replace("\n", "\\n")


def script(template, before="", layout=ONCE, after="", save='"fig.pdf"'):
    return textwrap.dedent(template).format(before=before, layout=layout, after=after, save=save)


# (name, template, layout call, lines the script runs after its layout call,
#  patches, the same edit in the source before the layout call)
CASES = [
    ("histograms, a figure colour", HISTOGRAMS, ONCE, "",
     [{"gid": "figure", "prop": "facecolor", "value": "#e8e8e8"}], 'fig.set_facecolor("#e8e8e8")'),
    ("histograms, a bar colour", HISTOGRAMS, ONCE, "",
     [{"gid": "axes_2.barseries_0.bar_3", "prop": "facecolor", "value": "#d62728"}],
     'axes[1, 0].patches[3].set_facecolor("#d62728")'),
    ("histograms, a longer title", HISTOGRAMS, ONCE, "",
     [{"gid": "axes_0.title", "prop": "text", "value": LONG_TITLE}], 'axes[0, 0].set_title("%s")' % LONG_TITLE_SOURCE),
    ("histograms, other limits", HISTOGRAMS, ONCE, "",
     [{"gid": "axes_3", "prop": "xlim", "value": [-20000, 40000]}], "axes[1, 1].set_xlim(-20000, 40000)"),
    ("histograms, larger tick labels", HISTOGRAMS, ONCE, "",
     [{"gid": "axes_1.yticks", "prop": "fontsize", "value": 14}],
     'axes[0, 1].tick_params(axis="y", labelsize=14)'),
    ("histograms laid out twice, a longer title", HISTOGRAMS, TWICE, "",
     [{"gid": "axes_0.title", "prop": "text", "value": LONG_TITLE}], 'axes[0, 0].set_title("%s")' % LONG_TITLE_SOURCE),
    ("images with titles, a colour map", IMAGES, ONCE, "",
     [{"gid": "axes_0.images_0", "prop": "cmap", "value": "magma"}], 'axes[0, 0].images[0].set_cmap("magma")'),
    ("images with titles, a longer title", IMAGES, ONCE, "",
     [{"gid": "axes_4.title", "prop": "text", "value": LONG_TITLE}], 'axes[1, 1].set_title("%s")' % LONG_TITLE_SOURCE),
    ("images with titles, a colour map and a title", IMAGES, ONCE, "",
     [{"gid": "axes_0.images_0", "prop": "cmap", "value": "magma"},
      {"gid": "axes_1.title", "prop": "text", "value": "B"}],
     'axes[0, 0].images[0].set_cmap("magma")\naxes[0, 1].set_title("B")'),
    # The script labels an axes after its layout call: a colour keeps the
    # layout the script made, which never saw that label.
    ("histograms labelled after the layout, a figure colour", HISTOGRAMS, ONCE,
     'axes[0, 0].set_ylabel("a label set\\nafter the layout")',
     [{"gid": "figure", "prop": "facecolor", "value": "#e8e8e8"}], 'fig.set_facecolor("#e8e8e8")'),
]


def plain_png(forks, folder, **parts):
    """The figure that plain matplotlib draws from the script of `parts`,
    saved as PNG (run by a copy of the process of `forks`, a ScriptForks)."""
    out = os.path.join(folder, "plain.png")
    source = script(save="%r, dpi=%d" % (out, DPI), **parts)
    path = os.path.join(folder, "plain.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    forks.run(path, folder)
    with open(out, "rb") as f:
        return f.read()


def differing(a, b):
    """The share of pixels that differ between two PNGs (1 when the sizes do)."""
    ia, ib = Image.open(io.BytesIO(a)).convert("RGB"), Image.open(io.BytesIO(b)).convert("RGB")
    if ia.size != ib.size:
        return 1.0
    hist = ImageChops.difference(ia, ib).convert("L").histogram()
    return 1.0 - hist[0] / float(sum(hist))


class TightLayoutAfterPatches(WorkerCase):
    def exported(self, w, stem, patches, folder, n):
        path = os.path.join(folder, "export-%d.png" % n)
        reply = w.request("export", {"patches": patches, "format": "png", "dpi": DPI, "path": path}, stem=stem)
        self.assertTrue(reply["ok"], reply)
        self.assertNotIn("unrestored", reply, reply)
        with open(path, "rb") as f:
            return f.read()

    def test_a_patched_figure_is_drawn_as_its_script_edited_at_its_source(self):
        forks = ScriptForks()
        self.addCleanup(forks.close)
        for name, template, layout, after, patches, edit in CASES:
            with self.subTest(name):
                tmp = tempfile.TemporaryDirectory()
                self.addCleanup(tmp.cleanup)
                stem = "fig"
                w = forks.worker(os.path.join(tmp.name, "project"), "fig.py",
                                 script(template, layout=layout, after=after))
                self.addCleanup(w.close)
                self.build(w)
                parts = {"template": template, "layout": layout, "after": after}
                plain = plain_png(forks, tmp.name, before=edit, **parts)
                unedited = plain_png(forks, tmp.name, **parts)
                self.assertGreater(differing(plain, unedited), 0, "the edit changes nothing drawn")
                # Twice in a row, and after another list: each re-run starts
                # from the script's state, never from the last one.
                got = self.exported(w, stem, patches, tmp.name, 0)
                self.assertEqual(differing(got, plain), 0.0, "%s: %.4f of the pixels differ"
                                 % (name, differing(got, plain)))
                self.exported(w, stem, [{"gid": "axes_0.title", "prop": "text", "value": "x"}], tmp.name, 1)
                again = self.exported(w, stem, patches, tmp.name, 2)
                self.assertEqual(differing(again, plain), 0.0, "%s, again: %.4f of the pixels differ"
                                 % (name, differing(again, plain)))
                # And the figure without patches is the script's own.
                self.assertEqual(differing(self.exported(w, stem, [], tmp.name, 3), unedited), 0.0, name)


if __name__ == "__main__":
    unittest.main()
