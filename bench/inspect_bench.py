#!/usr/bin/env python3
"""Artifact inspection and the static SVG boundary, timed against the tools
a user would otherwise reach for, in the same run.

1. An A4 canvas PDF with six embedded matplotlib panels, written by
   quorvel-render, inspected by quorvel-inspect; anchor: qpdf --check plus
   pdffonts plus pdfimages -list on the same file (structure, fonts, images).
2. A 600 ppi PNG of that page (pdftoppm -r 600), inspected by
   quorvel-inspect; anchor: Pillow opening and verifying the same file.
3. A 10 MB matplotlib SVG (stock DOCTYPE removed) through quorvel-svgcheck,
   time and peak memory; anchor: xmllint --noout --nonet on the same file.

Usage: bench/inspect_bench.py [BUILD_DIR]    (needs qpdf, poppler-utils,
libxml2-utils, matplotlib and Pillow in /usr/bin/python3)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
PY = "/usr/bin/python3"
STOCK = (b'<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN"\n'
         b'  "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">')

PANELS = r"""
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
out = sys.argv[1]
rng = np.random.default_rng(7)
for i in range(6):
    fig, ax = plt.subplots(figsize=(3.5, 2.6))
    x = rng.normal(size=3000)
    ax.scatter(x, rng.normal(size=3000), s=1, c=x, cmap="viridis")
    ax.imshow(rng.random((40, 40)), extent=(-3, -1, 1, 3))
    ax.set_title("panel %d" % i)
    fig.savefig("%s/panel%d.pdf" % (out, i))
    plt.close(fig)
fig, ax = plt.subplots(figsize=(8, 6))
n = 0
while True:
    ax.plot(rng.normal(size=2000).cumsum(), lw=0.3)
    n += 1
    fig.savefig(out + "/big.svg")
    if __import__("os").path.getsize(out + "/big.svg") >= 10 << 20:
        break
"""


def timed(argv):
    """Wall time in ms and standard output of one run."""
    t0 = time.perf_counter()
    r = subprocess.run(argv, capture_output=True)
    ms = (time.perf_counter() - t0) * 1000
    if r.returncode != 0:
        raise SystemExit("%s failed: %s" % (argv[0], r.stderr.decode()[:400]))
    return ms, r.stdout


def peak_mib(argv):
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, capture_output=True)
    if r.returncode != 0:
        raise SystemExit("%s failed: %s" % (argv[0], r.stderr.decode()[:400]))
    return int(r.stderr.decode().strip().splitlines()[-1]) / 1024.0


def best(argv, runs=3):
    return min(timed(argv)[0] for _ in range(runs))


def main():
    for tool in ("qpdf", "pdffonts", "pdfimages", "pdftoppm", "xmllint"):
        if not shutil.which(tool):
            raise SystemExit("missing %s" % tool)
    work = tempfile.mkdtemp(prefix="inspect-bench-")
    try:
        subprocess.run([PY, "-c", PANELS, work], check=True)
        a4w, a4h = 595.276, 841.89
        children = []
        for i in range(6):
            col, row = i % 2, i // 2
            children.append({"type": "imported_page", "object_id": "p%d" % i, "resource": "f%d" % i,
                             "rect": [30 + col * 275, 40 + row * 260, 260, 193]})
        page = {"width_pt": a4w, "height_pt": a4h, "children": children,
                "resources": {"f%d" % i: {"type": "file", "path": "panel%d.pdf" % i} for i in range(6)}}
        with open(os.path.join(work, "canvas.json"), "w") as f:
            json.dump(page, f)
        pdf = os.path.join(work, "canvas.pdf")
        subprocess.run([os.path.join(BUILD, "quorvel-render"), "--ir", os.path.join(work, "canvas.json"), pdf],
                       check=True, capture_output=True)
        subprocess.run(["pdftoppm", "-r", "600", "-png", "-singlefile", pdf, os.path.join(work, "canvas")], check=True)
        png = os.path.join(work, "canvas.png")
        svg = os.path.join(work, "big.svg")
        data = open(svg, "rb").read().replace(STOCK, b"", 1)
        with open(svg, "wb") as f:
            f.write(data)

        inspect = os.path.join(BUILD, "quorvel-inspect")
        plan = os.path.join(work, "plan.json")
        with open(plan, "w") as f:
            json.dump({"page_pt": [a4w, a4h], "vector": True}, f)
        m = json.loads(timed([inspect, pdf, "--plan", plan])[1])
        print("PDF  %d bytes, %d images walked, content budget %s, verdict %s" % (
            m["artifact"]["bytes"], len(m["observed"]["images"]), m["observed"]["budget_exceeded"] or "kept",
            m["policy"]["verdict"]))
        pdf_ms = best([inspect, pdf, "--plan", plan])
        anchor_pdf = min(sum(timed(a)[0] for a in (["qpdf", "--check", pdf], ["pdffonts", pdf],
                                                      ["pdfimages", "-list", pdf])) for _ in range(3))
        print("  quorvel-inspect %.0f ms; anchor qpdf --check + pdffonts + pdfimages -list %.0f ms" % (pdf_ms, anchor_pdf))

        m = json.loads(timed([inspect, png])[1])
        print("PNG  %d bytes, %s px" % (m["artifact"]["bytes"], m["observed"]["px"]))
        png_ms = best([inspect, png])
        verify = "from PIL import Image; Image.MAX_IMAGE_PIXELS=None; im=Image.open(%r); im.verify()" % png
        anchor_png = best([PY, "-c", verify])
        print("  quorvel-inspect %.0f ms; anchor Pillow open + verify %.0f ms" % (png_ms, anchor_png))

        svgcheck = os.path.join(BUILD, "quorvel-svgcheck")
        print("SVG  %d bytes" % len(data))
        svg_ms = best([svgcheck, svg])
        xml_ms = best(["xmllint", "--noout", "--nonet", svg])
        print("  quorvel-svgcheck %.0f ms, peak %.1f MiB; anchor xmllint --noout %.0f ms, peak %.1f MiB" %
              (svg_ms, peak_mib([svgcheck, svg]), xml_ms, peak_mib(["xmllint", "--noout", "--nonet", svg])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
