"""The static SVG boundary, the SVG writer and the artifact inspector as a
user reaches them from the command line: quorvel-svgcheck on matplotlib's
own SVG output, quorvel-render --format svg, quorvel-inspect on files made
by matplotlib and by the engine's writers."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR

SVGCHECK = os.path.join(BUILD_DIR, "quorvel-svgcheck")
INSPECT = os.path.join(BUILD_DIR, "quorvel-inspect")
RENDER = os.path.join(BUILD_DIR, "quorvel-render")
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "ir")
PYTHON = "/usr/bin/python3"

STOCK_DOCTYPE = (b'<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN"\n'
                 b'  "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">')


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(*args, timeout=120):
    return subprocess.run(list(args), capture_output=True, timeout=timeout)


MATPLOTLIB_FIGURES = r"""
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
out = sys.argv[1]
fig, ax = plt.subplots(figsize=(4, 3))
ax.plot([0, 1, 2, 3], [1, 3, 2, 4], label="series")
ax.imshow([[0, 1], [1, 0]], extent=(0, 1, 0, 1))
ax.set_title("Hello")
ax.legend()
fig.savefig(out + "/outlined.svg")
matplotlib.rcParams["svg.fonttype"] = "none"
fig.savefig(out + "/text.svg")
fig.savefig(out + "/figure.pdf")
matplotlib.rcParams["pdf.fonttype"] = 42
fig.savefig(out + "/figure42.pdf")
fig.savefig(out + "/figure.png", dpi=100)
fig.savefig(out + "/figure.svg")
from PIL import Image
Image.new("RGB", (2400, 1800), (200, 30, 30)).save(out + "/panel.png")
"""


class ArtifactsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quorvel-artifacts-")
        r = run(PYTHON, "-c", MATPLOTLIB_FIGURES, cls.dir)
        assert r.returncode == 0, r.stderr.decode()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def svgcheck(self, path):
        r = run(SVGCHECK, path)
        return r.returncode, r.stderr.decode().strip()

    def test_matplotlib_svg_passes_once_its_stock_doctype_is_removed(self):
        for name in ("outlined.svg", "text.svg"):
            with self.subTest(name):
                data = read(self.path(name))
                self.assertIn(STOCK_DOCTYPE, data)
                self.assertEqual(self.svgcheck(self.path(name)), (1, "svg_dtd_forbidden"))
                stripped = self.write("stripped-" + name, data.replace(STOCK_DOCTYPE, b"", 1))
                self.assertEqual(self.svgcheck(stripped), (0, ""))
                # Changing one character of the declaration keeps it a DOCTYPE.
                other = self.write("other-" + name, data.replace(b"SVG 1.1//EN", b"SVG 1.0//EN", 1))
                self.assertEqual(self.svgcheck(other), (1, "svg_dtd_forbidden"))

    def test_hostile_svg_is_refused_with_its_code_and_no_echo(self):
        ns = 'xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"'
        cases = {
            "script": ("<svg %s><script>alert('SECRET')</script></svg>" % ns, "svg_unsafe_element"),
            "file href": ('<svg %s><image xlink:href="file:///etc/SECRET"/></svg>' % ns, "svg_external_resource"),
            "url href": ('<svg %s><use xlink:href="http://SECRET/x.svg#a"/></svg>' % ns, "svg_external_resource"),
            "foreignObject": ("<svg %s><foreignObject/></svg>" % ns, "svg_unsafe_element"),
            "onload": ('<svg %s onload="SECRET()"/>' % ns, "svg_unsafe_attribute"),
            "entities": ('<!DOCTYPE s [<!ENTITY a "SECRET">]><svg %s>&a;</svg>' % ns, "svg_dtd_forbidden"),
            "deep": ("<svg %s>%s%s</svg>" % (ns, "<g>" * 200, "</g>" * 200), "svg_resource_limit"),
            "huge attribute": ('<svg %s><desc title="%s"/></svg>' % (ns, "a" * 25165825), "svg_resource_limit"),
            "oversize": ("<svg %s>%s</svg>" % (ns, " " * (32 << 20)), "svg_resource_limit"),
        }
        for name, (text, code) in cases.items():
            with self.subTest(name):
                p = self.write("hostile.svg", text.encode())
                rc, err = self.svgcheck(p)
                self.assertEqual((rc, err), (1, code))
                self.assertNotIn("SECRET", err)
                self.assertNotIn("hostile", err)

    def inspect(self, path, plan=None, policy=None):
        args = [INSPECT, path]
        if plan is not None:
            plan_path = self.write("plan.json", json.dumps(plan).encode())
            args += ["--plan", plan_path]
        if policy:
            args += ["--policy", policy]
        r = run(*args)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return json.loads(r.stdout)

    def test_inspect_matplotlib_pdf_png_and_svg(self):
        # matplotlib's default Type 3 fonts: embedding cannot be judged.
        m = self.inspect(self.path("figure.pdf"), {"page_pt": [288, 216], "vector": True})
        self.assertEqual(m["checks"]["fonts_embedded"], "unknown")
        self.assertTrue(any("Type 3" in n for n in m["notes"]), m["notes"])
        m = self.inspect(self.path("figure42.pdf"), {"page_pt": [288, 216], "text": ["Hello", "series"], "vector": True})
        self.assertEqual(m["manifest_version"], 1)
        self.assertEqual(m["checks"]["integrity"], "verified")
        self.assertEqual(m["checks"]["size"], "verified")
        self.assertEqual(m["checks"]["fonts_embedded"], "verified")
        self.assertEqual(m["checks"]["text_layer"], "verified", m["observed"]["text_lines"])
        self.assertEqual(m["checks"]["carrier"], "verified")
        self.assertEqual(m["observed"]["carrier"], "mixed")
        self.assertEqual(m["policy"]["verdict"], "accepted")
        # Under strict the density of the embedded image cannot be judged
        # without a profile: rejected, never passed.
        strict = self.inspect(self.path("figure.pdf"), {"page_pt": [288, 216]}, "strict")
        self.assertEqual(strict["policy"]["verdict"], "rejected")
        self.assertIn("image_ppi", strict["policy"]["unknown"])

        m = self.inspect(self.path("figure.png"), {"page_pt": [288, 216], "px": [400, 300], "ppi": 100})
        self.assertEqual(m["observed"]["px"], [400, 300])
        self.assertEqual(m["observed"]["dpi"], 100.0)
        self.assertEqual(m["observed"]["effective_ppi"], 100.0)
        self.assertEqual(m["checks"]["dpi_tag"], "verified")

        m = self.inspect(self.path("panel.png"), {"page_pt": [288, 216]})
        self.assertEqual(m["observed"]["effective_ppi"], 600.0)
        self.assertEqual(m["checks"]["dpi_tag"], "unknown")

        # matplotlib's SVG as written carries the stock DOCTYPE: refused.
        m = self.inspect(self.path("figure.svg"), {"page_pt": [288, 216], "vector": True})
        self.assertEqual(m["observed"]["problems"], ["svg_dtd_forbidden"])
        self.assertEqual(m["policy"]["verdict"], "rejected")
        for name, mode in (("outlined.svg", "outlines_or_absent"), ("text.svg", "text")):
            data = read(self.path(name)).replace(STOCK_DOCTYPE, b"", 1)
            p = self.write("clean-" + name, data)
            m = self.inspect(p, {"page_pt": [288, 216], "vector": True, "text": ["Hello"]})
            self.assertEqual(m["checks"]["integrity"], "verified", name)
            self.assertEqual(m["checks"]["size"], "verified", name)
            self.assertEqual(m["observed"]["text_mode"], mode, name)
            self.assertEqual(m["policy"]["verdict"], "accepted", name)
            if mode == "text":
                self.assertEqual(m["checks"]["text_layer"], "verified")

    def render_svg(self, page, out, *extra):
        r = run(RENDER, "--ir", page, out, "--format", "svg", *extra)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_render_svg_passes_the_boundary_and_reads_back(self):
        texts = {"text_scripts": ["Figure 1", "Bold"], "ligature": ["office fit"], "path_clip": [], "image": []}
        for name, lines in texts.items():
            with self.subTest(name):
                page = os.path.join(FIXTURES, name + ".json")
                out = self.path(name + ".svg")
                rc, stdout, err = self.render_svg(page, out)
                self.assertEqual(rc, 0, err)
                facts = json.loads(stdout)
                self.assertEqual(self.svgcheck(out), (0, ""))
                first = read(out)
                self.assertEqual(self.render_svg(page, out)[0], 0)
                self.assertEqual(read(out), first)
                doc = json.loads(read(page))
                m = self.inspect(out, {"page_pt": [doc["width_pt"], doc["height_pt"]], "vector": True,
                                       "text": lines})
                self.assertEqual(m["checks"]["size"], "verified")
                self.assertEqual(m["checks"]["structure"], "verified")
                self.assertEqual(m["artifact"]["sha256"], facts["sha256"])
                if lines:
                    self.assertEqual(m["checks"]["text_layer"], "verified", m["observed"]["text_lines"])
        # Outlines only: no text element at all.
        out = self.path("outlines.svg")
        rc, stdout, err = self.render_svg(os.path.join(FIXTURES, "text_scripts.json"), out, "--text-policy", "outlines")
        self.assertEqual(rc, 0, err)
        self.assertNotIn(b"<text", read(out))
        self.assertEqual(self.inspect(out)["observed"]["text_mode"], "outlines_or_absent")

    def test_render_svg_of_an_imported_pdf_needs_its_representation(self):
        rc, _, err = self.render_svg(os.path.join(FIXTURES, "imported_page.json"), self.path("imp.svg"))
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("unsupported_capability:"), err)
        self.assertFalse(os.path.exists(self.path("imp.svg")))
        # The same figure's PDF with its (normalised) SVG representation.
        svg = read(self.path("figure.svg")).replace(STOCK_DOCTYPE, b"", 1)
        self.write("rep.svg", svg)
        page = {"width_pt": 400, "height_pt": 300,
                "resources": {"fig": {"type": "file", "path": "figure.pdf", "svg": "rep.svg"}},
                "children": [{"type": "imported_page", "object_id": "a", "resource": "fig", "rect": [0, 0, 200, 150]},
                             {"type": "imported_page", "object_id": "b", "resource": "fig",
                              "rect": [200, 150, 200, 150], "opacity": 0.5}]}
        p = self.write("imp.json", json.dumps(page).encode())
        rc, stdout, err = self.render_svg(p, self.path("imp.svg"))
        self.assertEqual(rc, 0, err)
        self.assertGreater(json.loads(stdout)["imported_text_elements"], 0)
        self.assertEqual(self.svgcheck(self.path("imp.svg")), (0, ""))
        m = self.inspect(self.path("imp.svg"), {"page_pt": [400, 300], "vector": True})
        self.assertEqual(m["observed"]["carrier"], "mixed")
        self.assertEqual(m["policy"]["verdict"], "accepted")

    def test_render_canvas_as_svg(self):
        canvas_dir = os.path.join(os.path.dirname(FIXTURES), "canvas")
        for name in ("text", "vertical"):
            with self.subTest(name):
                out = self.path("canvas-%s.svg" % name)
                r = run(RENDER, "--canvas", os.path.join(canvas_dir, name + ".json"), "--figures",
                        os.path.join(canvas_dir, "figures"), out, "--format", "svg")
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                facts = json.loads(r.stdout)
                self.assertGreater(facts["text_runs"], 0)
                self.assertEqual(self.svgcheck(out), (0, ""))
                m = self.inspect(out, {"page_pt": facts["page"], "vector": True})
                self.assertEqual(m["checks"]["size"], "verified")
                self.assertEqual(m["observed"]["text_mode"], "text")
        # A static PDF panel has no SVG representation of its figure.
        out = self.path("canvas-panels.svg")
        r = run(RENDER, "--canvas", os.path.join(canvas_dir, "panels.json"), "--figures",
                os.path.join(canvas_dir, "figures"), out, "--format", "svg")
        self.assertEqual(r.returncode, 1)
        # The code an export's SVG of the same canvas gives, naming the figure.
        code, _, message = r.stderr.decode().partition(": ")
        self.assertEqual(code, "svg_source_unsupported", r.stderr.decode())
        self.assertIn("imported_page", message)
        self.assertFalse(os.path.exists(out))

    def test_svgcheck_usage(self):
        self.assertEqual(run(SVGCHECK).returncode, 2)
        self.assertEqual(run(SVGCHECK, self.path("missing.svg")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
