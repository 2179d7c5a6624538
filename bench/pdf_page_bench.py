"""Writes one page of 1,000 text objects and 100 paths to PDF through
quorvel-render with 1 and 8 Deflate threads, and the same content through
cairo (python3-cairo, the library a user would otherwise reach for) as the
anchor measured in the same run. Prints time, peak memory and file size of
each. Run: /usr/bin/python3 bench/pdf_page_bench.py [build-dir]"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
RENDER = os.path.join(BUILD, "quorvel-render")
REPEAT = 5
WRITE = []  # in-process time of write_pdf alone, per run
WORDS = ["alpha", "beta", "gamma", "delta", "signal", "noise", "figure", "panel", "axis", "label"]


def lines():
    for i in range(1000):
        x, y = 20 + (i % 4) * 140, 20 + (i // 4) * 3.1
        yield x, y, "%d %s %s %.3f" % (i, WORDS[i % 10], WORDS[(i * 7) % 10], i / 7)


def paths():
    for i in range(100):
        x, y = 30 + (i % 10) * 55, 30 + (i // 10) * 75
        yield [(x, y), (x + 20, y + 40), (x + 45, y + 5), (x + 10, y + 60)], (i / 100, 0.3, 1 - i / 100)


def ir_page():
    children = [{"type": "text", "x": x, "y": y, "size": 3, "text": t} for x, y, t in lines()]
    for pts, rgb in paths():
        segs = [["M", *pts[0]]] + [["L", *p] for p in pts[1:]] + [["Z"]]
        children.append({"type": "path", "segments": segs, "fill": {"rgb": list(rgb), "alpha": 0.5},
                         "stroke": {"paint": {"rgb": [0, 0, 0]}, "width": 0.5}})
    return {"width_pt": 595, "height_pt": 3200, "children": children}


CAIRO = r'''
import cairo, sys, json, time
out, data = sys.argv[1], json.load(open(sys.argv[2]))
t0 = time.perf_counter()
s = cairo.PDFSurface(out, 595, 3200)
cr = cairo.Context(s)
cr.select_font_face("Liberation Serif")
cr.set_font_size(3)
for x, y, t in data["lines"]:
    cr.move_to(x, 3200 - y)
    cr.show_text(t)
for pts, rgb in data["paths"]:
    cr.move_to(pts[0][0], 3200 - pts[0][1])
    for p in pts[1:]:
        cr.line_to(p[0], 3200 - p[1])
    cr.close_path()
    cr.set_source_rgba(rgb[0], rgb[1], rgb[2], 0.5)
    cr.fill_preserve()
    cr.set_source_rgb(0, 0, 0)
    cr.set_line_width(0.5)
    cr.stroke()
s.finish()
print(json.dumps({"timings": {"page_ms": (time.perf_counter() - t0) * 1000}}))
'''


def measure(argv):
    """Best whole-process time, best in-process page time, peak RSS (KB)."""
    best, page, peak = None, None, 0
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        dt = time.perf_counter() - t0
        if status != 0:
            raise SystemExit("%s failed" % argv[0])
        timings = json.loads(out)["timings"]
        ms = timings["page_ms"] / 1000
        WRITE.append(timings.get("write_ms", timings["page_ms"]) / 1000)
        best = dt if best is None else min(best, dt)
        page = ms if page is None else min(page, ms)
        peak = max(peak, ru.ru_maxrss)
    return best, page, peak


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-bench-")
    page = os.path.join(tmp, "page.json")
    with open(page, "w") as f:
        json.dump(ir_page(), f)
    data = os.path.join(tmp, "data.json")
    with open(data, "w") as f:
        json.dump({"lines": list(lines()), "paths": [[p, c] for p, c in paths()]}, f)
    script = os.path.join(tmp, "cairo_page.py")
    with open(script, "w") as f:
        f.write(CAIRO)
    rows, writes = [], []
    for threads in ("1", "8"):
        WRITE.clear()
        out = os.path.join(tmp, "q%s.pdf" % threads)
        t, pg, rss = measure([RENDER, "--ir", page, out, "--threads", threads])
        rows.append(("quorvel-render, %s thread%s" % (threads, "" if threads == "1" else "s"), t, pg, rss,
                     os.path.getsize(out)))
        writes.append(min(WRITE))
    out = os.path.join(tmp, "cairo.pdf")
    t, pg, rss = measure(["/usr/bin/python3", script, out, data])
    rows.append(("anchor: cairo (python3-cairo)", t, pg, rss, os.path.getsize(out)))
    anchor_t, anchor_pg = rows[-1][1], rows[-1][2]
    print("%-32s %9s %9s %9s %8s %9s %8s" % ("writer", "process s", "× cairo", "page s", "× cairo", "peak MB",
                                               "bytes"))
    for name, t, pg, rss, size in rows:
        print("%-32s %9.3f %9.2f %9.3f %8.2f %9.1f %8d" % (name, t, t / anchor_t, pg, pg / anchor_pg, rss / 1024,
                                                           size))
    print("page s: shaping and writing the page in the process (quorvel-render: after the approved fonts are")
    print("found, which every engine process does once); best of %d runs" % REPEAT)
    for threads, w in zip(("1", "8"), writes):
        print("write_pdf alone (IR to file), %s thread%s: %.3f s, %.2f x cairo's page" %
              (threads, "" if threads == "1" else "s", w, w / anchor_pg))
    print("goal: page within 1.5x of cairo's time, with smaller files")


if __name__ == "__main__":
    main()
