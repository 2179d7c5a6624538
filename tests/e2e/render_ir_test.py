"""quorvel-render writes IR pages (tests/fixtures/ir) to PDFs that outside
tools accept: qpdf --check, pdffonts (embedded subsets), pdftotext (the text
back exactly), and fontTools on the embedded font programs (the glyph drawn
for each code is the glyph of its character in the approved file)."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR

RENDER = os.path.join(BUILD_DIR, "quorvel-render")
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "ir")
FONTS = os.path.join(BUILD_DIR, "resources", "fonts")

# Fixture → the text pdftotext must give back (lines, blank lines dropped).
TEXT = {
    "text_scripts": ["Figure 1 图表混排 test", "Bold 粗体 label", "f(x) = x² 斜体", "box \ue000 here"],
    "ligature": ["office fit", "e\u0301clair", "\u05e9\u05dc\u05d5\u05dd", "10⁵"],
    "path_clip": [],
    "image": [],
    "imported_page": None,  # the foreign figure's own text comes along; checked apart
}


def run(*args, env=None, timeout=120):
    return subprocess.run(list(args), capture_output=True, timeout=timeout, env=env)


def text_lines(pdf):
    out = run("pdftotext", "-enc", "UTF-8", pdf, "-").stdout.decode("utf-8")
    # pdftotext wraps right-to-left runs in directional marks.
    out = out.replace("\u202b", "").replace("\u202c", "")
    return [line for line in out.replace("\f", "\n").split("\n") if line.strip()]


class RenderIrTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-render-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def render(self, page, out, *extra, env=None):
        r = run(RENDER, "--ir", page, out, *extra, env=env)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def write_page(self, name, doc):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        return path

    def test_fixtures_are_byte_stable_and_searchable(self):
        for name, want in TEXT.items():
            with self.subTest(name):
                page = os.path.join(FIXTURES, name + ".json")
                outs = []
                for threads in ("1", "8", "1"):
                    out = os.path.join(self.dir, "%s-%s-%d.pdf" % (name, threads, len(outs)))
                    rc, facts, err = self.render(page, out, "--threads", threads)
                    self.assertEqual(rc, 0, err)
                    outs.append(out)
                data = [open(p, "rb").read() for p in outs]
                self.assertEqual(data[0], data[1], "1 and 8 threads differ")
                self.assertEqual(data[0], data[2], "two runs differ")
                for marker in (b"/CreationDate", b"/ModDate", b"/Producer", b"/Info"):
                    self.assertNotIn(marker, data[0])
                check = run("qpdf", "--check", outs[0])
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                fonts = run("pdffonts", outs[0]).stdout.decode().splitlines()[2:]
                ours = [f for f in fonts if "CID" in f]
                for row in ours:
                    self.assertRegex(row, r"^[A-Z]{6}\+\S+\s+CID (TrueType|Type 0C)\s+Identity-H\s+yes yes yes")
                self.assertEqual(len(ours), len(json.loads(facts)["fonts"]))
                if want is not None:
                    self.assertEqual(text_lines(outs[0]), want)

    def test_imported_page_keeps_the_foreign_text_and_stays_vector(self):
        out = os.path.join(self.dir, "imported.pdf")
        rc, facts, err = self.render(os.path.join(FIXTURES, "imported_page.json"), out)
        self.assertEqual(rc, 0, err)
        facts = json.loads(facts)
        self.assertEqual([p["object_id"] for p in facts["imported_pages"]], ["panel-a", "panel-b"])
        self.assertEqual(facts["transparency_groups"], 1)
        self.assertEqual(facts["imported_pages"][1]["group"], "Grp3")  # Fm1, Fm2, Grp3
        lines = text_lines(out)
        self.assertEqual(lines[0].split(), ["(a)", "原图", "(b)", "裁剪"])
        self.assertEqual(sum("Growth" in line for line in lines), 2)

    def test_embedded_glyphs_are_the_approved_files_glyphs(self):
        """Each code's glyph in the embedded subset draws the same outline as
        its character's glyph in the approved file (CID fonts by CID)."""
        out = os.path.join(self.dir, "scripts.pdf")
        page = self.write_page("scripts.json", {"width_pt": 200, "height_pt": 60, "children": [
            {"type": "text", "x": 5, "y": 30, "size": 12, "text": "Quality 质量图表"}]})
        rc, _, err = self.render(page, out)
        self.assertEqual(rc, 0, err)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pdffont_glyphs.py")
        r = run("/usr/bin/python3", script, out, FONTS)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        report = json.loads(r.stdout)
        self.assertEqual(sorted(report["checked"]), sorted(set("Quality 质量图表")))
        self.assertEqual(report["mismatches"], [])

    def test_invalid_documents_exit_1_with_their_code(self):
        with open(os.path.join(FIXTURES, "invalid_cases.json"), encoding="utf-8") as f:
            cases = json.load(f)
        for case in cases:
            with self.subTest(case["name"]):
                page = self.write_page("bad.json", case["page"])
                out = os.path.join(self.dir, "bad.pdf")
                rc, stdout, err = self.render(page, out)
                self.assertEqual(rc, 1)
                self.assertEqual(stdout, "")
                self.assertEqual(err.strip(), case["code"] + ": " + case["error"])
                self.assertFalse(os.path.exists(out))

    def test_fonts_outside_the_approved_set_are_refused_by_code(self):
        doc = {"width_pt": 100, "height_pt": 40, "children": [
            {"type": "text", "x": 5, "y": 10, "size": 12, "family": "serif", "text": "x"}]}
        forged = {"width_pt": 100, "height_pt": 40, "resources": {"F": {
            "type": "font", "face_id": "liberation-serif-regular", "sha256": "0" * 64, "family": "serif",
            "bold": False, "italic": False, "kind": "truetype", "postscript_name": "LiberationSerif",
            "units_per_em": 2048}},
            "children": [{"type": "text", "x": 5, "y": 10, "paint": {"rgb": [0, 0, 0]},
                          "runs": [{"font": "F", "size": 12, "glyphs": [{"gid": 3, "text": "x", "x_advance": 1000}]}]}]}
        nowhere = dict(os.environ, QUORVEL_FONTS_DIR=os.path.join(self.dir, "no-fonts"))
        cases = [
            ("an unknown family", dict(doc, children=[dict(doc["children"][0], family="fantasy")]), None,
             "face_missing"),
            ("a resource with other bytes", forged, None, "font_identity"),
            ("no fonts folder", doc, nowhere, "fonts_dir_missing"),
        ]
        for name, page_doc, env, code in cases:
            with self.subTest(name):
                rc, _, err = self.render(self.write_page("f.json", page_doc), os.path.join(self.dir, "f.pdf"), env=env)
                self.assertEqual(rc, 1, err)
                self.assertTrue(err.startswith(code + ": "), err)

    def test_missing_characters_are_reported_and_drawn_as_notdef(self):
        rc, facts, err = self.render(os.path.join(FIXTURES, "text_scripts.json"), os.path.join(self.dir, "m.pdf"))
        self.assertEqual(rc, 0, err)
        facts = json.loads(facts)
        self.assertEqual(facts["notdef_codes"], 1)
        self.assertEqual(facts["problems"], [{"code": "glyph_missing", "object_id": "missing", "chars": ["\ue000"]}])
        self.assertIn("glyph_missing", err)

    def test_a_page_without_resources_gets_the_fonts_of_its_texts(self):
        # The page's resources are made while its text nodes are shaped; a
        # page object whose members fill their room exactly (four here) must
        # keep its children intact meanwhile.
        with open(os.path.join(FIXTURES, "text_scripts.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertNotIn("resources", doc)
        for extra in ({}, {"background": None}):
            with self.subTest(keys=len(doc) + len(extra)):
                page = self.write_page("p%d.json" % len(extra), dict(doc, **extra))
                out = os.path.join(self.dir, "p%d.pdf" % len(extra))
                rc, facts, err = self.render(page, out)
                self.assertEqual(rc, 0, err)
                self.assertEqual(json.loads(facts)["notdef_codes"], 1)
                r = run("qpdf", "--check", out)
                self.assertEqual(r.returncode, 0, r.stdout)

    def test_broken_sources_are_refused(self):
        enc = os.path.join(self.dir, "enc.pdf")
        r = run("qpdf", "--encrypt", "user", "owner", "256", "--", os.path.join(FIXTURES, "figure.pdf"), enc)
        self.assertEqual(r.returncode, 0, r.stderr)
        base = {"width_pt": 100, "height_pt": 100, "resources": {"p": {"type": "file", "path": "enc.pdf",
                                                                        "kind": "pdf"}},
                "children": [{"type": "imported_page", "resource": "p", "rect": [0, 0, 50, 50]}]}
        rc, _, err = self.render(self.write_page("enc.json", base), os.path.join(self.dir, "e.pdf"))
        self.assertEqual(rc, 1)
        self.assertIn("source_unreadable: enc.pdf: 源 PDF 加密，本轮不打开加密文件", err)
        shutil.copy(os.path.join(FIXTURES, "figure.pdf"), os.path.join(self.dir, "fig.pdf"))
        second = json.loads(json.dumps(base))
        second["resources"]["p"]["path"] = "fig.pdf"
        second["children"][0]["page_index"] = 2
        rc, _, err = self.render(self.write_page("p2.json", second), os.path.join(self.dir, "p.pdf"))
        self.assertEqual(rc, 1)
        self.assertIn("source_unreadable: fig.pdf: 只有 1 页，没有第 2 页", err)
        wrong = json.loads(json.dumps(second))
        wrong["children"][0]["page_index"] = 0
        wrong["resources"]["p"]["sha256"] = "b" * 64
        rc, _, err = self.render(self.write_page("w.json", wrong), os.path.join(self.dir, "w.pdf"))
        self.assertEqual(rc, 1)
        self.assertRegex(err, r"^source_identity: fig\.pdf: 字节 sha256 [0-9a-f]{12} 与资源身份 bbbbbbbbbbbb 不符")

    def test_usage_errors_exit_2(self):
        for args in ([], ["--ir"], ["--ir", "a.json"], ["--ir", "a.json", "o.pdf", "--threads", "0"], ["--bogus"]):
            with self.subTest(args=args):
                self.assertEqual(run(RENDER, *args).returncode, 2)


if __name__ == "__main__":
    unittest.main()
