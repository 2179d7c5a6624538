"""What the export writes is what matplotlib writes: a dozen real figures
(lines, bars, images with colour bars, constrained and tight layouts,
formulas, Chinese text in Noto Sans CJK and Noto Serif CJK with pdf.fonttype
42 and 3, a Latin font with 42) exported through the real engine alone in
every format and on a canvas with annotations, each file compared with
matplotlib's own file of the same format: by pixels (pdftoppm for PDF,
Ghostscript for EPS, rsvg-convert for SVG, Pillow for PNG and TIFF) and by
text (pdftotext, the SVG's <text>). Also the render child's drawing of
OpenType CFF fonts against pdftoppm (thumbnails, canvas and raster
exports), the SVG export of a figure right after its render, and the
failures that name a figure whose file is gone.

Figures measured by two different rasterisers are compared blurred
(grey, box blur of radius 2, a pixel off when it differs by more than 64),
which keeps a missing glyph or a moved axis and drops antialiasing; files
drawn by the same rasteriser are compared pixel by pixel. QUORVEL_FIDELITY_
MEASURE=1 prints every measure."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image, ImageFilter

from engine import Engine
import render_test

PPI = 150
MEASURE = bool(os.environ.get("QUORVEL_FIDELITY_MEASURE"))

# Thresholds: the share of pixels off.
PDF_OFF = 0.005        # same rasteriser at 72 dpi, a channel more than 32 apart
CROSS_OFF = 0.005      # two rasterisers, blurred (see above)
AS_PDFTOPPM_OFF = 0.002  # the render child's raster of a PDF against pdftoppm's, blurred
# An EPS embeds images at the resolution of the script's own save, as
# matplotlib's own file does: its size against that file's.
EPS_SIZE = 1.2

GALLERY = r'''import numpy as np
import matplotlib.pyplot as plt

DATA = np.random.default_rng(7).random((4, 16, 20))


def lines():
    x = np.linspace(0, 10, 200)
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot(x, np.exp(-x / 4) * np.sin(2 * x), label="damped")
    ax.plot(x, np.cos(x) / 2, "--", label="cosine")
    ax.set_title("Damped waves")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("amplitude")
    ax.grid(True)
    ax.legend(loc="upper right")
    return fig


def bars():
    fig, ax = plt.subplots(figsize=(4, 3))
    x = np.arange(4)
    ax.bar(x - 0.2, [3, 5, 2, 4], 0.4, yerr=[0.3, 0.5, 0.2, 0.4], capsize=3, label="control")
    ax.bar(x + 0.2, [4, 6, 3, 5], 0.4, yerr=[0.4, 0.6, 0.3, 0.5], capsize=3, label="treated")
    ax.set_xticks(x, ["A", "B", "C", "D"])
    ax.set_ylabel("yield (g)")
    ax.set_title("Grouped bars")
    ax.legend()
    return fig


def image():
    fig, ax = plt.subplots(figsize=(4, 3))
    im = ax.imshow(DATA[0], cmap="viridis")
    fig.colorbar(im, ax=ax, label="intensity")
    ax.set_title("Image with colour bar")
    return fig


def constrained():
    fig, axes = plt.subplots(2, 2, figsize=(5, 4), layout="constrained")
    for k, ax in enumerate(axes.flat):
        mesh = ax.pcolormesh(DATA[k], cmap="magma")
        fig.colorbar(mesh, ax=ax)
        ax.set_title("Panel %d" % (k + 1))
    return fig


def formulas():
    x = np.linspace(0.1, 3, 100)
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot(x, x ** 2, label=r"$y = x^2$")
    ax.plot(x, np.sqrt(x), label=r"$y = \sqrt{x}$")
    ax.set_title(r"$\sum_{i=1}^{n} \alpha_i \, e^{-\beta t}$")
    ax.set_xlabel(r"$\theta$ (rad)")
    ax.legend()
    return fig


def scatter():
    rng = np.random.default_rng(11)
    fig, ax = plt.subplots(figsize=(4, 3))
    x = 10 ** rng.uniform(0, 3, 60)
    pts = ax.scatter(x, rng.normal(size=60), c=rng.random(60), cmap="plasma", s=18)
    ax.set_xscale("log")
    fig.colorbar(pts, ax=ax)
    ax.set_title("Scatter on a log axis")
    return fig


def histgrid():
    rng = np.random.default_rng(13)
    fig, axes = plt.subplots(2, 2, figsize=(5, 4))
    for k, ax in enumerate(axes.flat):
        ax.hist(rng.normal(k, 1, 300), bins=20, color="C%d" % k)
        ax.set_title("Sample %d" % (k + 1))
    fig.tight_layout()
    return fig


FIGURES = {"lines": lines, "bars": bars, "image": image, "constrained": constrained, "formulas": formulas,
           "scatter": scatter, "histgrid": histgrid}
# Saves with options of their own (the image's pixels at 300 dpi).
SAVE = {"image": {"dpi": 300}}


def main():
    for name, make in FIGURES.items():
        make().savefig(name + ".pdf", **SAVE.get(name, {}))
'''

FONTED = r'''import matplotlib.pyplot as plt

plt.rcParams["pdf.fonttype"] = {fonttype}
plt.rcParams["font.family"] = {family!r}


def draw():
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot(range(1, 13), [3, 5, 9, 15, 20, 24, 27, 26, 22, 16, 10, 4], marker="o")
    ax.set_title({title!r})
    ax.set_xlabel({xlabel!r})
    ax.set_ylabel({ylabel!r})
    return fig


FIGURES = {{{stem!r}: draw}}


def main():
    draw().savefig({stem!r} + ".pdf")
'''

# A script edited after it wrote its PDF: the file on disk is not the figure
# the script draws now.
DRIFT = r'''import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot([1, 2, 3], [1, 3, 2], color={color!r})
    ax.set_title("Drifted")
    fig.savefig("drift.pdf")
'''

# A secondary axis converts with the script's own functions at every draw
# (matplotlib's gallery: fahrenheit_celsius_scales).
SCALES = r'''import numpy as np
import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(4, 3), layout="constrained")
    c = np.linspace(-40, 100, 50)
    ax.plot(c, np.sin(c / 20))
    ax.set_xlabel("Celsius")
    top = ax.secondary_xaxis("top", functions=(lambda t: t * 1.8 + 32, lambda t: (t - 32) / 1.8))
    top.set_xlabel("Fahrenheit")
    fig.savefig("scales.pdf")
'''

CJK = ("月平均气温变化", "月份", "温度 (°C)")
LATIN = ("Monthly mean temperature", "month", "temperature (°C)")
FONTED_FIGURES = {
    "sans42": (42, "Noto Sans CJK JP", CJK),
    "serif42": (42, "Noto Serif CJK JP", CJK),
    "sans3": (3, "Noto Sans CJK JP", CJK),
    "serif3": (3, "Noto Serif CJK JP", CJK),
    "latin42": (42, "DejaVu Sans", LATIN),
}
# The figures whose PDF holds an OpenType CFF or a TrueType font (fonttype 42).
TYPE42 = ("sans42", "serif42", "latin42")

# matplotlib's own files of each figure, one fresh figure per format (a
# user saving each format in a run of their own).
REFERENCES = r'''import runpy, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
script, out, ppi = sys.argv[1], sys.argv[2], int(sys.argv[3])
ns = runpy.run_path(script)
for stem, make in ns["FIGURES"].items():
    own = ns.get("SAVE", {}).get(stem, {})
    for fmt, extra in (("pdf", own), ("svg", own), ("eps", own), ("png", {"dpi": ppi}), ("tiff", {"dpi": ppi})):
        fig = make()
        fig.savefig("%s/%s.%s" % (out, stem, fmt), **extra)
        plt.close(fig)
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        fig = make()
        fig.savefig("%s/%s.text.svg" % (out, stem), **own)
        plt.close(fig)
'''


def run(*args, timeout=120):
    done = subprocess.run(list(args), capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (args[0], done.stderr.decode(errors="replace")[-2000:]))
    return done.stdout


def flat(im):
    """RGB on white."""
    im = im.convert("RGBA")
    bg = Image.new("RGBA", im.size, (255, 255, 255, 255))
    return Image.alpha_composite(bg, im).convert("RGB")


def load(path):
    with Image.open(path) as im:
        return flat(im)


def raster_pdf(pdf, out, dpi=72):
    run("pdftoppm", "-r", str(dpi), "-png", "-singlefile", pdf, out)
    return load(out + ".png")


def raster_eps(eps, out, dpi=72):
    run("gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-sDEVICE=png16m", "-r%d" % dpi,
        "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4", "-sOutputFile=" + out + ".png", eps)
    return load(out + ".png")


def raster_svg(svg, out, dpi=72):
    run("rsvg-convert", "-d", str(dpi), "-p", str(dpi), "-f", "png", "-o", out + ".png", svg)
    return load(out + ".png")


def same_size(a, b):
    """Both images cut to their common size: rasterisers round a page's
    fractional pixel differently."""
    w, h = min(a.width, b.width), min(a.height, b.height)
    assert abs(a.width - b.width) <= 1 and abs(a.height - b.height) <= 1, (a.size, b.size)
    return a.crop((0, 0, w, h)), b.crop((0, 0, w, h))


def plain_off(a, b, tol=32):
    a, b = same_size(a, b)
    d = np.abs(np.asarray(a, dtype=np.int16) - np.asarray(b, dtype=np.int16)).max(axis=2)
    return float((d > tol).mean())


def blurred_off(a, b, radius=2, tol=64):
    a, b = same_size(a, b)
    ga = np.asarray(a.convert("L").filter(ImageFilter.BoxBlur(radius)), dtype=np.int16)
    gb = np.asarray(b.convert("L").filter(ImageFilter.BoxBlur(radius)), dtype=np.int16)
    return float((np.abs(ga - gb) > tol).mean())


def words(text):
    return sorted(re.findall(r"\S+", text))


def svg_texts(path):
    with open(path, encoding="utf-8") as f:
        svg = f.read()
    out = []
    for m in re.finditer(r"<text\b[^>]*>(.*?)</text>", svg, re.S):
        inner = re.sub(r"<[^>]+>", "", m.group(1))
        inner = (inner.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&#39;", "'")
                 .replace("&amp;", "&"))
        out.extend(inner.split())
    return sorted(out)


class ExportFidelityTest(unittest.TestCase):
    """One engine and one project for the whole suite: every figure is
    rendered once (its worker builds and its snapshot is captured) and then
    exported in every way."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quorvel-fidelity-")
        cls.figs = os.path.join(cls.home, "figs")
        cls.refs = os.path.join(cls.home, "refs")
        cls.work = os.path.join(cls.home, "work")
        for d in (cls.figs, cls.refs, cls.work):
            os.makedirs(d)
        scripts = {"gallery.py": GALLERY}
        registry = {"gallery.py": {"entry": "main", "cost": "light",
                                   "stems": ["lines", "bars", "image", "constrained", "formulas", "scatter",
                                             "histgrid"]}}
        for stem, (fonttype, family, (title, xlabel, ylabel)) in FONTED_FIGURES.items():
            scripts[stem + ".py"] = FONTED.format(fonttype=fonttype, family=family, title=title, xlabel=xlabel,
                                                  ylabel=ylabel, stem=stem)
            registry[stem + ".py"] = {"entry": "main", "cost": "light", "stems": [stem]}
        env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")
        runner = os.path.join(cls.home, "references.py")
        with open(runner, "w") as f:
            f.write(REFERENCES)
        for name, text in scripts.items():
            with open(os.path.join(cls.figs, name), "w", encoding="utf-8") as f:
                f.write(text)
            # The script's own run writes the project's PDFs; the references
            # come from runs of their own.
            subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path(%r)['main']()" % name],
                           cwd=cls.figs, env=env, check=True, capture_output=True, timeout=300)
            subprocess.run(["/usr/bin/python3", runner, os.path.join(cls.figs, name), cls.refs, str(PPI)],
                           cwd=cls.work, env=env, check=True, capture_output=True, timeout=300)
        with open(os.path.join(cls.figs, "drift.py"), "w") as f:
            f.write(DRIFT.format(color="C0"))
        subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path('drift.py')['main']()"],
                       cwd=cls.figs, env=env, check=True, capture_output=True, timeout=300)
        with open(os.path.join(cls.figs, "drift.py"), "w") as f:
            f.write(DRIFT.format(color="C3"))
        registry["drift.py"] = {"entry": "main", "cost": "light", "stems": ["drift"]}
        with open(os.path.join(cls.figs, "scales.py"), "w") as f:
            f.write(SCALES)
        subprocess.run(["/usr/bin/python3", "-c", "import runpy; runpy.run_path('scales.py')['main']()"],
                       cwd=cls.figs, env=env, check=True, capture_output=True, timeout=300)
        registry["scales.py"] = {"entry": "main", "cost": "light", "stems": ["scales"]}
        with open(os.path.join(cls.figs, "quorvel_registry.json"), "w") as f:
            json.dump({"scripts": registry}, f)
        cls.stems = registry["gallery.py"]["stems"] + list(FONTED_FIGURES)

        cls.env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(cls.home, "config"),
                       QUORVEL_DATA_DIR=os.path.join(cls.home, "data"), QUORVEL_NO_UPDATE_CHECK="1",
                       QUORVEL_ZUDIRUZ="0", HOME=os.path.join(cls.home, "home"))
        os.makedirs(cls.env["HOME"])
        for key in ("QUORVEL_MIGRATE_LEGACY_CONFIG_DIR", "QUORVEL_MIGRATE_LEGACY_DATA_DIR", "QUORVEL_CLI"):
            cls.env.pop(key, None)
        cls.engine = Engine(cls.env).wait_ready()
        cls.jar = cls.engine.sign_in()
        status, opened = cls.json_call("POST", "/api/projects/open", {"path": cls.figs})
        assert status == 200, opened
        cls.pj = opened["id"]
        cls.rendered = set()
        cls.measures = []

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        if MEASURE:
            for line in cls.measures:
                print(line, file=sys.stderr)
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def json_call(cls, method, path, body=None, timeout=300):
        status, data, _ = cls.engine.json(method, path, body=body, headers={"Cookie": cls.jar}, timeout=timeout)
        return status, data

    def call(self, method, path, body=None, timeout=300):
        sep = "&" if "?" in path else "?"
        return self.json_call(method, path + sep + "pj=" + self.pj, body, timeout)

    # ------------------------------------------------------------ helpers

    def render(self, stem, patches=()):
        status, answer = self.call("POST", "/api/engine/render", {"id": stem + ".pdf", "patches": list(patches)})
        self.assertEqual(status, 200, answer)
        if not patches:
            self.rendered.add(stem)
        return answer

    def ensure_rendered(self, stem):
        if stem not in self.rendered:
            self.render(stem)

    def export(self, body):
        status, answer = self.call("POST", "/api/export", body)
        self.assertEqual(status, 200, answer)
        return answer

    def outputs(self, answer):
        failed = {o["format"]: o["error"] for o in answer["outputs"] if o["status"] != "done"}
        self.assertEqual((answer["status"], failed), ("done", {}), answer.get("error"))
        return {o["format"]: o for o in answer["outputs"]}

    def file_of(self, answer, out):
        return os.path.join(answer["export_dir"], out["name"])

    def ref(self, stem, ext):
        return os.path.join(self.refs, stem + "." + ext)

    def tmp(self, name):
        return os.path.join(self.work, name)

    def measured(self, what, value, limit):
        self.measures.append("%-42s %.5f (limit %.4f)" % (what, value, limit))
        self.assertLessEqual(value, limit, what)

    def figure_size_in(self, stem):
        with Image.open(self.ref(stem, "png")) as im:
            return im.width / PPI, im.height / PPI

    # -------------------------------------------------------- comparisons

    def check_pdf(self, stem, pdf, crop=None):
        mine = raster_pdf(pdf, self.tmp(stem + "-pdf-mine"))
        if crop:
            mine = mine.crop(crop)
        self.measured(stem + " pdf (72 dpi)", plain_off(mine, raster_pdf(self.ref(stem, "pdf"),
                                                                          self.tmp(stem + "-pdf-ref"))), PDF_OFF)

    def check_pdf_text(self, stem, pdf, extra=()):
        mine, ref = words(run("pdftotext", pdf, "-").decode()), words(run("pdftotext", self.ref(stem, "pdf"),
                                                                            "-").decode())
        for w in extra:
            self.assertIn(w, mine)
            mine.remove(w)
        if not extra:
            self.assertEqual(mine, ref, stem)
            return
        # On a canvas the figure lies inside the page, so pdftotext also
        # finds the glyphs that reach over the edge of the figure's own page
        # (and that it drops there): every word of matplotlib's file, and
        # beyond them only words of the figure's own text.
        rest = list(mine)
        for w in ref:
            self.assertIn(w, rest, stem)
            rest.remove(w)
        own = " ".join(svg_texts(self.ref(stem, "text.svg")))
        for w in rest:
            self.assertIn(w, own, stem)

    def check_eps(self, stem, eps, crop=None):
        mine = raster_eps(eps, self.tmp(stem + "-eps-mine"))
        if crop:
            mine = mine.crop(crop)
        self.measured(stem + " eps (72 dpi)", blurred_off(mine, raster_eps(self.ref(stem, "eps"),
                                                                            self.tmp(stem + "-eps-ref"))), CROSS_OFF)

    def check_svg(self, stem, svg, crop=None, ref_ext="svg"):
        mine = raster_svg(svg, self.tmp(stem + "-svg-mine"))
        if crop:
            mine = mine.crop(crop)
        ref = raster_svg(self.ref(stem, ref_ext), self.tmp(stem + "-svg-ref"))
        self.measured(stem + " " + ref_ext + " (72 dpi)", blurred_off(mine, ref), CROSS_OFF)

    def check_raster(self, stem, fmt, path, crop=None):
        with Image.open(path) as im:
            dpi = im.info.get("dpi")
            mine = flat(im)
        self.assertIsNotNone(dpi, path)
        self.assertAlmostEqual(float(dpi[0]), PPI, places=0)
        if crop:
            mine = mine.crop(crop)
        self.measured("%s %s (%d ppi)" % (stem, fmt, PPI), blurred_off(mine, load(self.ref(stem, fmt))), CROSS_OFF)
        if stem in TYPE42:
            # The render child draws the fonts of the PDF as pdftoppm does.
            pp = raster_pdf(self.ref(stem, "pdf"), self.tmp(stem + "-pp"), PPI)
            self.measured("%s %s as pdftoppm" % (stem, fmt), blurred_off(mine, pp), AS_PDFTOPPM_OFF)

    # --------------------------------------------------------------- tests

    def test_every_figure_alone_in_every_format(self):
        for stem in self.stems:
            with self.subTest(stem=stem):
                # Rendered just now: the SVG waits for the figure's capture.
                self.ensure_rendered(stem)
                answer = self.export({"scope": "original", "formats": ["pdf", "svg", "eps", "png", "tiff"],
                                      "ppi": PPI, "filename": stem + "-alone",
                                      "original": {"figure_id": stem + ".pdf"}})
                out = self.outputs(answer)
                pdf = self.file_of(answer, out["pdf"])
                self.check_pdf(stem, pdf)
                self.check_pdf_text(stem, pdf)
                eps = self.file_of(answer, out["eps"])
                self.check_eps(stem, eps)
                self.measured(stem + " eps size / matplotlib's",
                              os.path.getsize(eps) / os.path.getsize(self.ref(stem, "eps")), EPS_SIZE)
                self.check_svg(stem, self.file_of(answer, out["svg"]))
                for fmt in ("png", "tiff"):
                    self.check_raster(stem, fmt, self.file_of(answer, out[fmt]))

    def test_every_figure_on_a_canvas_with_annotations(self):
        margin = 25.4  # one inch: whole pixels at every resolution
        for stem in self.stems:
            with self.subTest(stem=stem):
                self.ensure_rendered(stem)
                w_in, h_in = self.figure_size_in(stem)
                w_mm, h_mm = w_in * 25.4, h_in * 25.4
                caption = {"type": "text", "id": "cap", "x_mm": margin, "y_mm": margin + h_mm + 4, "w_mm": w_mm,
                           "h_mm": 10, "text": "Figure caption", "font_size": 10}
                frame = {"type": "shape", "id": "frame", "shape": "rect", "x_mm": margin / 2, "y_mm": margin / 2,
                         "w_mm": w_mm + margin, "h_mm": h_mm + margin, "stroke_pt": 1, "color": "#cc0000"}
                panel = {"type": "panel", "id": stem + ".pdf", "x_mm": margin, "y_mm": margin, "w_mm": w_mm,
                         "h_mm": h_mm}
                canvas = {"page_w_mm": w_mm + 2 * margin, "page_h_mm": h_mm + 2 * margin,
                          "objects": [frame, panel, caption]}
                answer = self.export({"scope": "canvas", "formats": ["pdf", "svg", "png", "tiff"], "ppi": PPI,
                                      "filename": stem + "-canvas", "canvas": canvas})
                out = self.outputs(answer)
                at72 = (72, 72, 72 + round(w_in * 72), 72 + round(h_in * 72))
                pdf = self.file_of(answer, out["pdf"])
                self.check_pdf(stem, pdf, crop=at72)
                self.check_pdf_text(stem, pdf, extra=("Figure", "caption"))
                svg = self.file_of(answer, out["svg"])
                self.check_svg(stem, svg, crop=at72)
                at_ppi = (PPI, PPI, PPI + round(w_in * PPI), PPI + round(h_in * PPI))
                for fmt in ("png", "tiff"):
                    self.check_raster(stem, fmt, self.file_of(answer, out[fmt]), crop=at_ppi)
                # EPS is not written for canvases: the figure with the same
                # annotations around it as an annotated original.
                answer = self.export({"scope": "original", "formats": ["eps"], "filename": stem + "-annotated",
                                      "original": {"figure_id": stem + ".pdf", "w_mm": w_mm, "h_mm": h_mm,
                                                   "pad_mm": [margin] * 4, "objects": [caption]}})
                eps = self.file_of(answer, self.outputs(answer)["eps"])
                self.check_eps(stem, eps, crop=at72)

    def test_thumbnails_draw_the_fonts_as_pdftoppm_does(self):
        for stem in TYPE42 + ("sans3", "serif3"):
            with self.subTest(stem=stem):
                resp, data = self.engine.request("GET", "/api/render?id=%s.pdf&w=400&pj=%s" % (stem, self.pj),
                                                 headers={"Cookie": self.jar}, timeout=120)
                self.assertEqual(resp.status, 200, data[:200])
                path = self.tmp(stem + "-thumb.png")
                with open(path, "wb") as f:
                    f.write(data)
                thumb = load(path)
                run("pdftoppm", "-png", "-singlefile", "-scale-to-x", str(thumb.width), "-scale-to-y",
                    str(thumb.height), os.path.join(self.figs, stem + ".pdf"), self.tmp(stem + "-thumb-pp"))
                self.measured(stem + " thumbnail as pdftoppm", blurred_off(thumb, load(self.tmp(stem + "-thumb-pp.png"))),
                              AS_PDFTOPPM_OFF)

    def test_a_live_figure_as_svg_keeps_its_text(self):
        for stem in ("lines", "sans42"):
            with self.subTest(stem=stem, edited=False):
                # Unedited, right after its render: the live figure draws it.
                self.render(stem)
                answer = self.export({"scope": "original", "formats": ["svg"], "filename": stem + "-plain",
                                      "original": {"figure_id": stem + ".pdf"}})
                out = self.outputs(answer)["svg"]
                self.assertIs(out["manifest"]["text_outlined"], False, out["manifest"])
                svg = self.file_of(answer, out)
                self.assertEqual(svg_texts(svg), svg_texts(self.ref(stem, "text.svg")))
                self.check_svg(stem, svg, ref_ext="text.svg")
            with self.subTest(stem=stem, edited=True):
                first = self.render(stem)
                title = {"lines": "Damped waves", "sans42": CJK[0]}[stem]
                gid = self.gid_of(first["manifest"], title)
                # An edit that sets the title to its own text: the figure
                # drawn now, by its live worker.
                patches = [{"gid": gid, "prop": "text", "value": title}]
                self.render(stem, patches)
                answer = self.export({"scope": "original", "formats": ["svg"], "filename": stem + "-live",
                                      "original": {"figure_id": stem + ".pdf", "overrides": patches}})
                out = self.outputs(answer)["svg"]
                self.assertIs(out["manifest"]["text_outlined"], False, out["manifest"])
                svg = self.file_of(answer, out)
                self.assertEqual(svg_texts(svg), svg_texts(self.ref(stem, "text.svg")))
                self.check_svg(stem, svg, ref_ext="text.svg")

    def test_a_disk_file_that_is_not_the_scripts_figure_gets_no_svg(self):
        # The same check that binds each figure above to its file refuses a
        # file the script no longer draws: a refusal of the format, not a
        # failure of the engine.
        self.render("drift")
        status, answer = self.call("POST", "/api/export", {"scope": "original", "formats": ["svg"],
                                                           "filename": "drift", "original": {"figure_id": "drift.pdf"}})
        self.assertEqual((status, answer["code"], answer["params"]), (422, "svg_source_unsupported", {"id": "drift.pdf"}),
                         answer)

    def test_a_figure_that_runs_the_scripts_functions_at_each_draw_exports_svg(self):
        # Each draw of the secondary axis runs the script's conversions, so
        # no draw counts as the build's own: the live figure is checked
        # against the file when the SVG is asked for.
        self.render("scales")
        for formats in (["svg"], ["pdf", "svg"]):
            with self.subTest(formats=formats):
                answer = self.export({"scope": "original", "formats": formats, "filename": "scales-" + formats[0],
                                      "original": {"figure_id": "scales.pdf"}})
                out = self.outputs(answer)["svg"]
                self.assertIs(out["manifest"]["text_outlined"], False, out["manifest"])
                self.assertIn("Fahrenheit", svg_texts(self.file_of(answer, out)))

    def test_a_figure_whose_file_is_gone_fails_with_its_name(self):
        shutil.copy(os.path.join(self.figs, "lines.pdf"), os.path.join(self.figs, "gone.pdf"))
        os.remove(os.path.join(self.figs, "gone.pdf"))
        bodies = {
            "original": {"scope": "original", "formats": ["pdf", "png"], "filename": "gone",
                         "original": {"figure_id": "gone.pdf"}},
            "merged": {"scope": "original", "formats": ["pdf"], "filename": "gone-merged",
                       "merge_pdf": {"pages": [{"figure_id": "lines.pdf"}, {"figure_id": "gone.pdf"}]}},
            "canvas": {"scope": "canvas", "formats": ["pdf", "png"], "filename": "gone-canvas",
                       "canvas": {"page_w_mm": 120, "page_h_mm": 90, "objects": [
                           {"type": "panel", "id": "lines.pdf", "x_mm": 0, "y_mm": 0, "w_mm": 60, "h_mm": 45},
                           {"type": "panel", "id": "gone.pdf", "x_mm": 60, "y_mm": 0, "w_mm": 60, "h_mm": 45}]}},
        }
        for name, body in bodies.items():
            with self.subTest(scope=name):
                status, answer = self.call("POST", "/api/export", body)
                self.assertEqual(status, 500, answer)
                self.assertEqual(answer["code"], "source_missing", answer)
                self.assertEqual(answer["params"]["figure"], "gone.pdf", answer)
                # Nothing half-made is published.
                self.assertFalse([n for n in os.listdir(self.figs) if n.startswith("gone") and n != "gone.pdf"])

    def gid_of(self, manifest, text):
        found = [gid for gid, t in render_test.RenderRouteTest.text_elements(manifest) if t == text]
        self.assertTrue(found, text)
        return found[0]


if __name__ == "__main__":
    unittest.main()
