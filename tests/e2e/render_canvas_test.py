"""quorvel-render --canvas compiles canvases (tests/fixtures/canvas) through
the render plan and writes them: qpdf --check accepts every file; text lands
where the layout rules put it (pdftotext -bbox for word boxes, mutool's
structured text for baselines, within 0.01 pt); panels land where the
placement rules put them (a raster of the page drawn by mutool); refusals
exit 1 with the plan's code."""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from PIL import Image

from harness import BUILD_DIR

RENDER = os.path.join(BUILD_DIR, "quorvel-render")
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "canvas")
FIGURES = os.path.join(FIXTURES, "figures")
FONTS = os.path.join(BUILD_DIR, "resources", "fonts")
MM = 72 / 25.4
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def run(*args, env=None, timeout=120):
    return subprocess.run(list(args), capture_output=True, timeout=timeout, env=env)


def approved_file(face_id):
    with open(os.path.join(BUILD_DIR, "resources", "fonts_allowlist.json"), encoding="utf-8") as f:
        allow = json.load(f)
    return os.path.join(FONTS, allow["faces"][face_id]["file"])


def typo_metrics(path):
    """(ascender, descender) of the OS/2 table over units per em."""
    with open(path, "rb") as f:
        data = f.read()
    n = struct.unpack(">H", data[4:6])[0]
    tables = {}
    for i in range(n):
        tag, _, off, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        tables[tag] = off
    upem = struct.unpack(">H", data[tables[b"head"] + 18:tables[b"head"] + 20])[0]
    asc, desc = struct.unpack(">hh", data[tables[b"OS/2"] + 68:tables[b"OS/2"] + 72])
    return asc / upem, desc / upem


def first_baseline(y_mm, padding_mm, size, line_height, face_id):
    asc, desc = typo_metrics(approved_file(face_id))
    return (y_mm + padding_mm) * MM + size * ((line_height - (asc - desc)) / 2 + asc)


def words(pdf):
    """[(word, xMin, yMin, xMax, yMax)] from pdftotext -bbox."""
    out = run("pdftotext", "-bbox", pdf, "-").stdout.decode("utf-8")
    found = []
    for m in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>', out):
        found.append((m.group(5), float(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4))))
    return found


def char_origins(pdf):
    """[(char, x, y)] of every character, y measured down from the top."""
    out = run("mutool", "draw", "-F", "stext", "-o", "-", pdf, "1").stdout.decode("utf-8")
    chars = []
    for el in ET.fromstring(out).iter("char"):
        chars.append((el.get("c"), float(el.get("x")), float(el.get("y"))))
    return chars


class RenderCanvasTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-canvas-")
        self.env = dict(os.environ, QUORVEL_DATA_DIR=os.path.join(self.dir, "data"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def render(self, canvas, *extra):
        out = os.path.join(self.dir, os.path.basename(canvas).replace(".json", ".pdf"))
        r = run(RENDER, "--canvas", canvas, "--figures", FIGURES, *extra, out, env=self.env)
        return r.returncode, r.stdout.decode(), r.stderr.decode(), out

    def render_ok(self, canvas):
        rc, facts, err, out = self.render(canvas)
        self.assertEqual(rc, 0, err)
        check = run("qpdf", "--check", out)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        return json.loads(facts), out

    def write_canvas(self, doc):
        path = os.path.join(self.dir, "canvas.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        return path

    def test_text_positions(self):
        facts, pdf = self.render_ok(os.path.join(FIXTURES, "text.json"))
        codes = [(p["code"], p["object_id"]) for p in facts["problems"]]
        self.assertEqual(codes, [("cjk_face", "cjk")])
        self.assertEqual(facts["dropped_hidden"], ["ghost"])
        ws = {w[0]: w for w in words(pdf)}
        origins = char_origins(pdf)

        def baseline_of(ch, near_x):
            for c, x, y in origins:
                if c == ch and abs(x - near_x) < 0.05:
                    return y
            self.fail("no %r at x %.2f" % (ch, near_x))

        # Left aligned, with padding: the first word starts at the padded
        # edge; the second line is one line height further down.
        self.assertAlmostEqual(ws["Left"][1], 11 * MM, delta=0.01)
        base = first_baseline(10, 1, 10, 1.25, "liberation-sans-regular")
        self.assertAlmostEqual(baseline_of("L", ws["Left"][1]), base, delta=0.01)
        self.assertAlmostEqual(ws["second"][1], 11 * MM, delta=0.01)
        self.assertAlmostEqual(baseline_of("s", ws["second"][1]), base + 12.5, delta=0.01)
        # Centred in its box.
        self.assertAlmostEqual((ws["Centred"][1] + ws["Centred"][3]) / 2, 110 * MM, delta=0.01)
        self.assertAlmostEqual(baseline_of("C", ws["Centred"][1]),
                               first_baseline(10, 0, 12, 1.25, "liberation-serif-bold"), delta=0.01)
        # Right aligned: trailing spaces do not count.
        self.assertAlmostEqual(ws["Right"][3], 70 * MM, delta=0.01)
        # Rich text: the text layer reads what the user typed.
        text = run("pdftotext", "-enc", "UTF-8", pdf, "-").stdout.decode("utf-8")
        for want in ("Bold it m2 H2O 50% $E=mc^2$", "k = 3 cm-1", "中文混排 text", "Boxed"):
            self.assertIn(want, text.replace("\n", " "))
        self.assertNotIn("Hidden", text)
        fonts = run("pdffonts", pdf).stdout.decode()
        for name in ("LiberationSans", "LiberationSerif-Bold", "LiberationMono", "LiberationSerif-Italic",
                     "NotoSansCJKsc"):
            self.assertIn(name, fonts)

    def test_vertical_text(self):
        facts, pdf = self.render_ok(os.path.join(FIXTURES, "vertical.json"))
        origins = [o for o in char_origins(pdf) if o[0] == "竖" or o[0] == "排"]
        self.assertTrue(origins)
        # The first column stands at the right edge of the box: its centre
        # line is half a pitch in from the edge.
        cx = (20 + 60) * MM - 0.5 * 12 * 1.25
        first = [o for o in char_origins(pdf) if o[0] == "竖"][0]
        self.assertLess(abs(first[1] + 6 - cx), 1.0, first)  # a 12 pt cell centred on the line
        self.assertLess(first[2], 10 * MM + 12.5)
        text = run("pdftotext", "-enc", "UTF-8", pdf, "-").stdout.decode("utf-8")
        self.assertIn("Latin", text)

    def test_panel_placement(self):
        facts, pdf = self.render_ok(os.path.join(FIXTURES, "panels.json"))
        png = os.path.join(self.dir, "page.png")
        r = run("mutool", "draw", "-r", "72", "-o", png, pdf, "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        img = Image.open(png).convert("RGB")

        def at(x_mm, y_mm):
            return img.getpixel((int(x_mm * MM), int(y_mm * MM)))

        def near(c, want):
            return all(abs(a - b) <= 40 for a, b in zip(c, want))

        red, green, blue, yellow = (255, 0, 0), (0, 200, 0), (0, 0, 255), (255, 220, 0)
        cases = [
            # plain: the quadrants stretched over 40 x 40 mm
            ((15, 15), red), ((45, 15), green), ((15, 45), blue), ((45, 45), yellow),
            # left half cropped and turned clockwise into 20 x 40 mm: the
            # source's top (red) faces right, its bottom (blue) left
            ((65, 30), blue), ((75, 30), red),
            # 44 degrees snaps to none; mirrored left to right
            ((95, 14), green), ((125, 14), red), ((95, 26), yellow), ((125, 26), blue),
        ]
        for (x, y), want in cases:
            self.assertTrue(near(at(x, y), want), ((x, y), at(x, y), want))
        fonts = run("pdffonts", pdf).stdout.decode()
        self.assertIn("LiberationSerif-Bold", fonts)
        # The foreign figure's text comes along with its page.
        self.assertIn("Growth", run("pdftotext", pdf, "-").stdout.decode())

    def test_user_font_by_hash(self):
        if not os.path.exists(DEJAVU):
            self.skipTest("fonts-dejavu-core is not installed")
        with open(DEJAVU, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        canvas = self.write_canvas({"page_w_mm": 80, "page_h_mm": 30, "objects": [
            {"type": "text", "id": "u", "text": "Mine", "x_mm": 5, "y_mm": 5, "w_mm": 60, "h_mm": 10,
             "source_font": {"family": "DejaVu Sans", "sha256": sha}},
            {"type": "text", "id": "gone", "text": "Gone", "x_mm": 5, "y_mm": 15, "w_mm": 60, "h_mm": 10,
             "source_font": {"family": "Nowhere Sans", "sha256": "0" * 64}},
        ]})
        facts, pdf = self.render_ok(canvas)
        fonts = run("pdffonts", pdf).stdout.decode()
        self.assertIn("DejaVuSans", fonts)
        self.assertIn("LiberationSerif", fonts)
        self.assertEqual(facts["problems"], [{"code": "source_font_unavailable", "object_id": "gone",
                                              "chars": ["Nowhere Sans (not_found)"], "reason": "not_found",
                                              "font": "Nowhere Sans"}])
        # The locator keeps paths in its cache file only; the facts and the
        # PDF hold none.
        with open(os.path.join(self.dir, "data", "font-locator.json"), encoding="utf-8") as f:
            locator = json.load(f)
        self.assertEqual(locator["schema"], 1)
        self.assertNotIn("/usr/share/fonts", json.dumps(facts))
        with open(pdf, "rb") as f:
            self.assertNotIn(b"/usr/share/fonts", f.read())

    def test_refusals(self):
        rc, _, err, _ = self.render(os.path.join(FIXTURES, "text.json"), "--scope", "original")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("scope_not_compiled: "), err)
        cases = [
            ({"type": "text", "id": "z", "text": "a", "x_mm": 1, "y_mm": 1, "w_mm": 0, "h_mm": 5}, "bad_object"),
            ({"type": "panel", "id": "missing.png", "x_mm": 1, "y_mm": 1, "w_mm": 5, "h_mm": 5}, "source"),
            ({"type": "blob", "id": "b"}, "bad_object"),
        ]
        for obj, code in cases:
            with self.subTest(code=code, obj=obj):
                rc, _, err, out = self.render(self.write_canvas({"page_w_mm": 50, "page_h_mm": 50, "objects": [obj]}))
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(code + ": "), err)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
