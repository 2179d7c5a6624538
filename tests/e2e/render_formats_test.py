"""The render facade's formats from outside: a fixture canvas through
quorvel-render to PDF (qpdf --check), PNG and TIFF (headers, densities and
resolution tags read by Python), the same bytes on two runs and with another
band setting; EPS of a canvas refused, the EPS overlay of a figure read by
Ghostscript; a table of refusals by code; the formula and font catalog
routes of the engine behind its session guard; local faces by digest."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from PIL import Image

from engine import Engine
from harness import BUILD_DIR, EngineTestCase

RENDER = os.path.join(BUILD_DIR, "quorvel-render")
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "canvas")
FIGURES = os.path.join(FIXTURES, "figures")
PY = "/usr/bin/python3"


def run(*args, env=None, timeout=180):
    return subprocess.run(list(args), capture_output=True, timeout=timeout, env=env)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def png_chunks(path):
    data = read(path)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, pos = {}, 8
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.setdefault(kind.decode(), data[pos + 8:pos + 8 + n])
        pos += 12 + n
    return chunks


class RenderFormatsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-formats-")
        self.env = dict(os.environ, QUORVEL_DATA_DIR=os.path.join(self.dir, "data"))
        with open(os.path.join(FIXTURES, "panels.json"), encoding="utf-8") as f:
            canvas = json.load(f)
        # Shapes and arrows become paths through the canvas geometry.
        canvas["objects"] += [
            {"type": "shape", "id": "box", "shape": "rect", "x_mm": 5, "y_mm": 5, "w_mm": 30, "h_mm": 20,
             "stroke_pt": 2, "color": "#cc0000", "fill": "#ffeeee", "corner_radius_mm": 3},
            {"type": "arrow", "id": "arr", "x_mm": 40, "y_mm": 60, "w_mm": 40, "h_mm": 20,
             "start": {"rx": 0, "ry": 0}, "end": {"rx": 1, "ry": 1}, "head": "both", "stroke_pt": 1.5},
        ]
        self.canvas = os.path.join(self.dir, "canvas.json")
        with open(self.canvas, "w", encoding="utf-8") as f:
            json.dump(canvas, f)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def render(self, fmt, name, *extra, canvas=None):
        out = os.path.join(self.dir, name)
        r = run(RENDER, "--canvas", canvas or self.canvas, "--figures", FIGURES, out, "--format", fmt, *extra,
                env=self.env)
        return r, out

    def render_ok(self, fmt, name, *extra):
        r, out = self.render(fmt, name, *extra)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return json.loads(r.stdout), out

    def test_pdf_is_valid_and_stable(self):
        facts, a = self.render_ok("pdf", "a.pdf")
        _, b = self.render_ok("pdf", "b.pdf")
        check = run("qpdf", "--check", a)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(read(a), read(b))
        self.assertTrue(facts["item"]["vector"])
        self.assertTrue(facts["item"]["manifest"]["plan"]["render_identity"].startswith("sha256:"))
        self.assertEqual(facts["item"]["manifest"]["plan"]["page_pt"], [160 * 72 / 25.4, 100 * 72 / 25.4])
        self.assertGreaterEqual(facts["paths"], 3, "the shape and the arrow are paths")

    def test_png_and_tiff_headers_densities_and_bytes(self):
        px = (round(160 / 25.4 * 150), round(100 / 25.4 * 150))
        facts, png = self.render_ok("png", "a.png", "--ppi", "150")
        _, png2 = self.render_ok("png", "b.png", "--ppi", "150")
        _, png3 = self.render_ok("png", "c.png", "--ppi", "150", "--band-rows", "97")
        chunks = png_chunks(png)
        w, h, depth, colour = struct.unpack(">IIBB", chunks["IHDR"][:10])
        self.assertEqual((w, h), px)
        self.assertEqual((depth, colour), (8, 2), "8-bit RGB on a white page")
        ppm_x, ppm_y, unit = struct.unpack(">IIB", chunks["pHYs"])
        self.assertEqual(unit, 1)
        self.assertEqual(ppm_x, round(150 / 0.0254))
        self.assertEqual(ppm_x, ppm_y)
        data = read(png)
        self.assertEqual(data, read(png2), "two runs")
        self.assertEqual(data, read(png3), "another band setting")
        self.assertEqual(facts["item"]["width_px"], px[0])
        with Image.open(png) as im:
            im.load()
            self.assertEqual(im.size, px)

        tfacts, tiff = self.render_ok("tiff", "a.tiff", "--ppi", "150")
        _, tiff2 = self.render_ok("tiff", "b.tiff", "--ppi", "150", "--band-rows", "50")
        self.assertEqual(read(tiff), read(tiff2))
        with Image.open(tiff) as im:
            self.assertEqual(im.size, px)
            self.assertEqual(im.tag_v2[296], 2, "ResolutionUnit inch")
            self.assertAlmostEqual(float(im.tag_v2[282]), 150.0)
            self.assertEqual(im.tag_v2[259], 8, "Deflate")
            self.assertEqual(im.mode, "RGB")
        # The render identity names the stack and the pixel parameters, the
        # same on every run and for any band setting.
        again, _ = self.render_ok("tiff", "c.tiff", "--ppi", "150", "--band-rows", "7")
        self.assertEqual(tfacts["item"]["manifest"]["plan"]["render_identity"],
                         again["item"]["manifest"]["plan"]["render_identity"])

    def test_transparent_canvas_rasters_carry_alpha(self):
        with open(self.canvas, encoding="utf-8") as f:
            canvas = json.load(f)
        canvas["background"] = "transparent"
        path = os.path.join(self.dir, "clear.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(canvas, f)
        r, out = self.render("png", "clear.png", "--ppi", "72", canvas=path)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(struct.unpack(">IIBB", png_chunks(out)["IHDR"][:10])[3], 6, "RGBA")

    def test_refusals_by_code(self):
        big = os.path.join(self.dir, "big.json")
        with open(big, "w") as f:
            json.dump({"page_w_mm": 1000, "page_h_mm": 1000, "objects": []}, f)
        cases = [
            (("eps", "x.eps"), {}, "eps_not_for_canvas"),
            (("pdf", "x.pdf", "--scope", "original"), {}, "scope_not_compiled"),
            (("png", "x.png", "--ppi", "9600"), {"canvas": big}, "pixel_budget_exceeded"),
        ]
        for args, kw, code in cases:
            with self.subTest(code=code):
                r, out = self.render(*args, **kw)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.decode().startswith(code + ": "), r.stderr.decode())
                self.assertFalse(os.path.exists(out))
        for bad in (["--format", "webp"], ["--ppi", "0"], ["--band-rows", "x"]):
            with self.subTest(usage=bad):
                r = run(RENDER, "--canvas", self.canvas, "--figures", FIGURES, os.path.join(self.dir, "u"), *bad)
                self.assertEqual(r.returncode, 2)

    def annotation_page(self, alpha=1.0):
        return {"width_pt": 288, "height_pt": 216, "background": None,
                "resources": {"F": {"type": "font", "face_id": "liberation-serif-regular"}},
                "children": [
                    {"type": "path", "object_id": "ring", "segments": [["M", 20, 20], ["L", 268, 20], ["L", 268, 196],
                                                                        ["Z"]],
                     "stroke": {"paint": {"rgb": [1, 0, 0], "alpha": alpha}, "width": 3}},
                    {"type": "text", "object_id": "note", "x": 40, "y": 100, "paint": {"rgb": [0, 0, 1]},
                     "runs": [{"font": "F", "size": 24, "text": "Note"}]},
                ]}

    def test_eps_overlay_is_read_by_ghostscript(self):
        fig = os.path.join(self.dir, "fig.eps")
        r = run(PY, "-c", "import sys, matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot as plt;"
                          "f, a = plt.subplots(figsize=(4, 3)); a.plot([1, 2, 3]); f.savefig(sys.argv[1])", fig)
        self.assertEqual(r.returncode, 0, r.stderr)
        page = os.path.join(self.dir, "ann.json")
        with open(page, "w") as f:
            json.dump(self.annotation_page(), f)
        out = os.path.join(self.dir, "annotated.eps")
        r = run(RENDER, "--ir", page, out, "--eps-overlay", fig, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        facts = json.loads(r.stdout)
        self.assertEqual(facts["paths"], 1)
        self.assertEqual(facts["outlined_glyphs"], 4)
        gs = run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=nullpage", out)
        self.assertEqual(gs.returncode, 0, gs.stdout + gs.stderr)
        data = read(out)
        self.assertTrue(data.startswith(b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 288 216\n"))
        self.assertIn(b"%%BeginDocument: figure.eps", data)
        # Ghostscript draws the annotation: the red ring's pixels are there.
        png = os.path.join(self.dir, "gs.png")
        gs = run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dEPSCrop", "-r72", "-sDEVICE=png16m",
                 "-sOutputFile=" + png, out)
        self.assertEqual(gs.returncode, 0, gs.stderr)
        with Image.open(png) as im:
            self.assertEqual(im.convert("RGB").getpixel((144, 216 - 20)), (255, 0, 0))
        # Transparency cannot be said in PostScript: refused by operation.
        with open(page, "w") as f:
            json.dump(self.annotation_page(alpha=0.5), f)
        r = run(RENDER, "--ir", page, os.path.join(self.dir, "no.eps"), "--eps-overlay", fig, env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("unsupported_capability: "), r.stderr.decode())


class FormulaAndFontRoutesTest(EngineTestCase):
    def test_routes_behind_the_session_guard(self):
        eng = Engine(self.env).wait_ready()
        try:
            status, _, _ = eng.json("POST", "/api/mathtext", body={"items": []})
            self.assertIn(status, (401, 403))
            status, _, _ = eng.json("GET", "/api/source-fonts/catalog")
            self.assertIn(status, (401, 403))
            cookie = eng.sign_in()
            h = {"Cookie": cookie}
            refusals = [
                {"items": [{"src": "x"}] * 65},
                {"items": [{"src": "x" * 2001}]},
                {"items": [{"src": "x", "family": "face:" + "a" * 81}]},
                {"items": [{"family": "serif"}]},
                {"items": "x"},
            ]
            for body in refusals:
                status, answer, _ = eng.json("POST", "/api/mathtext", body=body, headers=h)
                self.assertEqual((status, answer), (400, {"ok": False, "error": "bad_items"}))
            items = [{"src": "x^2"}, {"src": "x^2"}, {"src": r"\bogus{", "family": "fantasy"}]
            status, answer, _ = eng.json("POST", "/api/mathtext", body={"items": items}, headers=h, timeout=90)
            self.assertEqual(status, 200, answer)
            first, again, bad = answer["results"]
            self.assertTrue(first["ok"], first)
            self.assertGreater(first["width"], 0)
            self.assertEqual(first["segments"][0][0], "M")
            self.assertEqual(first, again)
            self.assertFalse(bad["ok"])
            cached = os.listdir(os.path.join(self.data_dir, "cache", "mathtext"))
            self.assertEqual(len(cached), 2, "the rejected formula is cached too")

            status, catalog, _ = eng.json("GET", "/api/source-fonts/catalog", headers=h)
            self.assertEqual(status, 200, catalog)
            self.assertTrue(catalog["ok"])
            self.assertIn(catalog["state"], ("scanning", "ready"))
            self.assertEqual(catalog["builtin"]["serif"]["name"], "Liberation Serif")
            self.assertEqual(catalog["builtin"]["sans-serif"]["name"], "Liberation Sans")
            self.assertNotIn("/usr/share/fonts", json.dumps(catalog))
        finally:
            eng.stop()


def sha256_of(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class SourceFontRoutesTest(EngineTestCase):
    """Local faces asked for by digest: their state, and their bytes (one
    face of a collection as a font file of its own, read back by fontTools)."""

    SANS = os.path.join(BUILD_DIR, "resources", "fonts", "liberation", "LiberationSans-Regular.ttf")
    COLLECTION = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"

    def setUp(self):
        super().setUp()
        self.eng = Engine(self.env).wait_ready()
        self.addCleanup(self.eng.stop)
        self.h = {"Cookie": self.eng.sign_in()}

    def status(self, fonts):
        status, answer, _ = self.eng.json("POST", "/api/source-fonts/status", body={"fonts": fonts}, headers=self.h,
                                          timeout=120)
        return status, answer

    def face(self, sha, face):
        resp, data = self.eng.request("GET", "/api/source-fonts/%s/%s" % (sha, face), headers=self.h, timeout=120)
        return resp, data

    def test_status_of_faces(self):
        sans = sha256_of(self.SANS)
        status, answer = self.status([{"sha256": sans, "face": 0, "family": "Liberation Sans"},
                                      {"sha256": "0" * 64, "face": 0}])
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer, {"ok": True, "results": [{"sha256": sans, "face": 0, "state": "ok"},
                                                          {"sha256": "0" * 64, "face": 0, "state": "not_found"}]})
        refusals = [
            ("not a list", "x"),
            ("65 faces", [{"sha256": sans, "face": 0}] * 65),
            ("capital digest", [{"sha256": sans.upper(), "face": 0}]),
            ("face past 1023", [{"sha256": sans, "face": 1024}]),
            ("face not an integer", [{"sha256": sans, "face": 0.5}]),
            ("not an object", [sans]),
        ]
        for name, fonts in refusals:
            with self.subTest(name):
                self.assertEqual(self.status(fonts), (400, {"ok": False, "error": "bad_items"}))

    def test_bytes_of_a_face(self):
        sans = sha256_of(self.SANS)
        resp, data = self.face(sans, 0)
        self.assertEqual(resp.status, 200)
        with open(self.SANS, "rb") as f:
            self.assertEqual(data, f.read())
        self.assertEqual(resp.getheader("Content-Type").split(";")[0], "application/octet-stream")
        self.assertEqual(resp.getheader("Cache-Control"), "private, max-age=31536000, immutable")
        self.assertEqual(resp.getheader("ETag"), '"%s-0"' % sans)
        resp, data = self.face(sans, 1)
        self.assertEqual((resp.status, json.loads(data)), (404, {"ok": False, "error": "unreadable"}))
        resp, data = self.face("0" * 64, 0)
        self.assertEqual((resp.status, json.loads(data)), (404, {"ok": False, "error": "not_found"}))
        resp, data = self.face(sans.upper(), 0)
        self.assertEqual((resp.status, json.loads(data)), (400, {"ok": False, "error": "bad_sha256"}))

    def test_a_face_the_export_cannot_embed_is_neither_ok_nor_served(self):
        # An OpenType font with plain (not CID-keyed) CFF outlines, in the
        # user's own font folder: admitted by its tables, refused by the
        # face provider that the export uses.
        from fontTools.fontBuilder import FontBuilder
        from fontTools.pens.t2CharStringPen import T2CharStringPen

        def glyph(width, points):
            pen = T2CharStringPen(width, None)
            pen.moveTo(points[0])
            for p in points[1:]:
                pen.lineTo(p)
            pen.closePath()
            return pen.getCharString()

        fb = FontBuilder(1000, isTTF=False)
        fb.setupGlyphOrder([".notdef", "A"])
        fb.setupCharacterMap({0x41: "A"})
        fb.setupCFF("QvPlainCff-Regular", {"FullName": "Qv Plain Cff"},
                    {".notdef": glyph(500, [(50, 0), (450, 0), (450, 700)]),
                     "A": glyph(600, [(100, 0), (500, 0), (300, 700)])}, {})
        fb.setupHorizontalMetrics({".notdef": (500, 50), "A": (600, 100)})
        fb.setupHorizontalHeader(ascent=800, descent=-200)
        fb.setupNameTable({"familyName": "Qv Plain Cff", "styleName": "Regular"})
        fb.setupOS2(fsType=0, sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
        fb.setupPost()
        folder = os.path.join(self.env["HOME"], ".fonts")
        os.makedirs(folder)
        path = os.path.join(folder, "QvPlainCff.otf")
        fb.save(path)
        sha = sha256_of(path)
        status, answer = self.status([{"sha256": sha, "face": 0, "family": "Qv Plain Cff"}])
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["results"], [{"sha256": sha, "face": 0, "state": "unsupported_format"}])
        resp, data = self.face(sha, 0)
        self.assertEqual((resp.status, json.loads(data)), (404, {"ok": False, "error": "unsupported_format"}))

    def test_one_face_of_a_collection(self):
        if not os.path.exists(self.COLLECTION):
            self.skipTest("no font collection on this machine (fonts-noto-cjk)")
        from fontTools.ttLib import TTCollection, TTFont
        sha = sha256_of(self.COLLECTION)
        resp, data = self.face(sha, 1)
        self.assertEqual(resp.status, 200, data[:200])
        self.assertIn(data[:4], (b"OTTO", b"\x00\x01\x00\x00"))
        path = os.path.join(self.root, "face1.otf")
        with open(path, "wb") as f:
            f.write(data)
        single = TTFont(path)
        expected = TTCollection(self.COLLECTION).fonts[1]
        self.assertEqual(single["name"].getDebugName(4), expected["name"].getDebugName(4))
        self.assertEqual(single["maxp"].numGlyphs, expected["maxp"].numGlyphs)
        again, _ = self.face(sha, 1)
        self.assertEqual(again.getheader("ETag"), resp.getheader("ETag"))
        self.assertEqual(resp.getheader("ETag"), '"%s-1"' % sha)


if __name__ == "__main__":
    unittest.main()
