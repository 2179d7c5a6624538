"""Compiles and writes an A4 canvas of 6 panels (PNG and PDF figures) and
40 text objects (plain, rich LaTeX-subset markup, CJK, vertical) through
quorvel-render --canvas, and prints time and peak memory. Anchors measured
in the same run: quorvel-render --ir writing an empty page (the floor of
process start and font discovery), and cairo (python3-cairo) drawing the
same 6 images and 40 texts with its toy text API. Run:
/usr/bin/python3 bench/canvas_bench.py [build-dir]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
RENDER = os.path.join(BUILD, "quorvel-render")
FIGURES = os.path.join(HERE, "..", "tests", "fixtures", "canvas", "figures")
REPEAT = 7
TEXTS = [
    "Figure #: response of the sample",
    "\\textbf{Panel #} \\textit{in vitro} m\\textsuperscript{2} H\\textsubscript{2}O",
    "温度响应 # 与对照组比较",
    "k = # cm^{-1}, error < 5%",
]


def canvas():
    objects = []
    for i in range(6):
        col, row = i % 2, i // 2
        objects.append({"type": "panel", "id": "quadrants.png" if i % 2 else "growth.pdf",
                        "x_mm": 15 + col * 95, "y_mm": 20 + row * 85, "w_mm": 85, "h_mm": 70,
                        "rotation": 90 if i == 5 else 0})
    for i in range(40):
        col, row = i % 4, i // 4
        fmt = "latex" if i % 4 == 1 else ""
        text = TEXTS[i % 4].replace("#", str(i))
        obj = {"type": "text", "id": "t%d" % i, "text": text, "text_format": fmt,
               "x_mm": 10 + col * 48, "y_mm": 12 + row * 28, "w_mm": 45, "h_mm": 12, "size_pt": 8,
               "font_family": ["serif", "sans-serif"][i % 2], "align": ["left", "center", "right"][i % 3]}
        if i % 10 == 9:
            obj.update({"writing_mode": "vertical", "text": "竖排文字标注", "w_mm": 10, "h_mm": 30})
        objects.append(obj)
    return {"page_w_mm": 210, "page_h_mm": 297, "objects": objects}


def timed(args):
    t0 = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    out, err = p.stdout.read(), p.stderr.read()
    p.stdout.close()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed: %s" % (args[0], err.decode()))
    return wall * 1000, usage.ru_maxrss / 1024, out


CAIRO = r'''
import cairo, json, sys
out, data, png = sys.argv[1], json.load(open(sys.argv[2])), sys.argv[3]
mm = 72 / 25.4
s = cairo.PDFSurface(out, 210 * mm, 297 * mm)
cr = cairo.Context(s)
img = cairo.ImageSurface.create_from_png(png)
for o in data["objects"]:
    if o["type"] == "panel":
        cr.save()
        cr.translate(o["x_mm"] * mm, o["y_mm"] * mm)
        cr.scale(o["w_mm"] * mm / img.get_width(), o["h_mm"] * mm / img.get_height())
        cr.set_source_surface(img, 0, 0)
        cr.paint()
        cr.restore()
    else:
        cr.select_font_face("Liberation Serif")
        cr.set_font_size(o["size_pt"])
        cr.move_to(o["x_mm"] * mm, o["y_mm"] * mm + o["size_pt"])
        cr.show_text(o["text"])
s.finish()
'''


def median(v):
    return sorted(v)[len(v) // 2]


def main():
    work = tempfile.mkdtemp(prefix="quorvel-canvas-bench-")
    try:
        env_dir = os.path.join(work, "data")
        os.environ["QUORVEL_DATA_DIR"] = env_dir
        path = os.path.join(work, "canvas.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(canvas(), f, ensure_ascii=False)
        empty = os.path.join(work, "empty.json")
        with open(empty, "w") as f:
            json.dump({"width_pt": 595, "height_pt": 842, "children": []}, f)
        script = os.path.join(work, "cairo_anchor.py")
        with open(script, "w") as f:
            f.write(CAIRO)
        rows = {"canvas": [], "empty --ir page": [], "cairo same content": []}
        facts = None
        for r in range(REPEAT):
            wall, rss, out = timed([RENDER, "--canvas", path, "--figures", FIGURES, os.path.join(work, "c.pdf")])
            facts = json.loads(out)
            rows["canvas"].append((wall, rss, facts["timings"]["compile_ms"], facts["timings"]["write_ms"]))
            wall, rss, _ = timed([RENDER, "--ir", empty, os.path.join(work, "e.pdf")])
            rows["empty --ir page"].append((wall, rss, 0, 0))
            wall, rss, _ = timed(["/usr/bin/python3", script, os.path.join(work, "k.pdf"), path,
                                  os.path.join(FIGURES, "quadrants.png")])
            rows["cairo same content"].append((wall, rss, 0, 0))
        print("%-20s %10s %12s %12s %10s %10s" % ("run", "wall_ms", "compile_ms", "write_ms", "peak_MiB", "bytes"))
        sizes = {"canvas": "c.pdf", "empty --ir page": "e.pdf", "cairo same content": "k.pdf"}
        for name, vals in rows.items():
            print("%-20s %10.1f %12.1f %12.1f %10.1f %10d" % (
                name, median([v[0] for v in vals]), median([v[2] for v in vals]), median([v[3] for v in vals]),
                max(v[1] for v in vals), os.path.getsize(os.path.join(work, sizes[name]))))
        print("problems:", sorted({p["code"] for p in facts["problems"]}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
