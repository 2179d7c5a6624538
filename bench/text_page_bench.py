"""Exports a text-heavy A4 canvas warm through the real engine (POST
/api/export, PDF and SVG): 1,000 annotations, 700 Latin, 200 CJK and 100
LaTeX-subset formulas, every formula already typeset once. Anchor from the
same run: the same page drawn by cairo's PDF and SVG surfaces (pycairo,
/usr/bin/python3 with python3-cairo) in a warm interpreter, with the same
fonts (Liberation Serif, Noto Serif CJK), the same sizes and box positions
and the formulas filled as the outlines the engine typeset. The two sides
alternate (engine PDF, cairo PDF, engine SVG, cairo SVG) and the medians
are compared. The cairo time is measured inside its process (drawing and
finishing the file), the engine's as the export request's wall time from
its first byte sent to the answer's last byte read (the client's encoding
of the body and decoding of the answer are outside both clocks); on a
loaded machine the CPU time of each side is printed too (the engine's
process time around each request, every thread counted, those that ended
during it included, read in clock ticks of 10 ms, so only the medians mean
much; cairo's process time).
Run: /usr/bin/python3 bench/text_page_bench.py [build-dir] [--repeat N]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = ARGS[0] if ARGS else os.path.join(HERE, "..", "build")
os.environ["QUORVEL_BUILD_DIR"] = os.path.abspath(BUILD)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7
PAGE_W, PAGE_H = 210.0, 297.0
COLS, ROWS = 20, 50
SIZE_PT = 4.0
WORDS = ["alpha", "beta", "gamma", "delta", "signal", "noise", "figure", "panel", "axis", "label"]
CJK = ["样本", "数据", "温度", "时间", "误差", "信号", "图表", "曲线", "压力", "浓度"]
FORMULAS = [r"x_{%d}^{2}+y", r"\frac{a_{%d}}{b}", r"\sqrt{%d\alpha}", r"\sum_{i=1}^{%d} i", r"e^{-%d t}"]


def page_objects():
    """The 1,000 annotations: (kind, text, x_mm, y_mm) and the canvas objects."""
    cells, objects = [], []
    w, h = PAGE_W / COLS, PAGE_H / ROWS
    for i in range(COLS * ROWS):
        col, row = i % COLS, i // COLS
        x, y = col * w + 0.3, row * h + 0.3
        k = i % 10
        if k == 9:
            kind, text = "math", "$" + FORMULAS[(i // 10) % 5] % (i // 10) + "$"
        elif k in (3, 7):
            kind, text = "cjk", "%s%d" % (CJK[(i // 10) % 10], i % 97)
        else:
            kind, text = "latin", "%s %d" % (WORDS[(i // 10) % 10], i)
        cells.append((kind, text, x, y))
        obj = {"type": "text", "id": "t%d" % i, "text": text, "x_mm": x, "y_mm": y, "w_mm": w - 0.6,
               "h_mm": h - 0.6, "size_pt": SIZE_PT, "font_family": "serif"}
        if kind == "math":
            obj["text_format"] = "latex"
        objects.append(obj)
    return cells, objects


def canvas():
    return {"page_w_mm": PAGE_W, "page_h_mm": PAGE_H, "objects": page_objects()[1]}


CAIRO = r'''
import cairo, json, sys, time
MM = 72 / 25.4
data = json.loads(sys.stdin.readline())
cells, formulas, size = data["cells"], data["formulas"], data["size"]
W, H = data["w_mm"] * MM, data["h_mm"] * MM


def draw(surface):
    cr = cairo.Context(surface)
    cr.set_source_rgb(1, 1, 1)
    cr.paint()
    cr.set_source_rgb(0, 0, 0)
    cr.set_font_size(size)
    for kind, text, x, y in cells:
        px, base = x * MM, y * MM + size
        if kind == "math":
            cr.new_path()
            for seg in formulas[text]:
                op, c = seg[0], seg[1:]
                pts = [(px + c[k] * size, base - c[k + 1] * size) for k in range(0, len(c), 2)]
                if op == "M":
                    cr.move_to(*pts[0])
                elif op == "L":
                    cr.line_to(*pts[0])
                elif op == "C":
                    cr.curve_to(*pts[0], *pts[1], *pts[2])
                elif op == "Z":
                    cr.close_path()
            cr.fill()
            continue
        cr.select_font_face("Noto Serif CJK SC" if kind == "cjk" else "Liberation Serif")
        cr.move_to(px, base)
        cr.show_text(text)
    surface.finish()


for line in sys.stdin:
    fmt, out = line.split()
    t0, c0 = time.perf_counter(), time.process_time()
    if fmt == "pdf":
        draw(cairo.PDFSurface(out, W, H))
    else:
        draw(cairo.SVGSurface(out, W, H))
    print(json.dumps({"s": time.perf_counter() - t0, "cpu": time.process_time() - c0,
                      "bytes": __import__("os").path.getsize(out)}), flush=True)
'''


def cpu_ns(pid):
    """CPU time of a process in nanoseconds: user and system time of all its
    threads, those that have ended included (the thread that served a
    request may be gone by the time it is read), in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def start_engine(root, Engine):
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(root, "config"), QUORVEL_DATA_DIR=os.path.join(root, "data"),
               QUORVEL_NO_UPDATE_CHECK="1", QUORVEL_ZUDIRUZ="0", HOME=os.path.join(root, "home"), MPLBACKEND="Agg")
    os.makedirs(env["HOME"], exist_ok=True)
    return Engine(env).wait_ready()


def project(root):
    figs = os.path.join(root, "figs")
    os.makedirs(figs, exist_ok=True)
    with open(os.path.join(figs, "quorvel_registry.json"), "w") as f:
        json.dump({"scripts": {}}, f)
    return figs


class Client:
    def __init__(self, engine):
        self.engine = engine
        self.cookie = engine.sign_in()

    def call(self, method, path, body=None, timeout=600):
        status, data, _ = self.engine.json(method, path, body=body, headers={"Cookie": self.cookie}, timeout=timeout)
        assert status == 200, (status, data)
        return data

    def export(self, pj, fmt, name, page):
        # The body is encoded before and the answer decoded after the clock, as
        # cairo's figure counts neither reading its input nor printing its line:
        # what is timed is the request from its first byte sent to the answer's
        # last byte read.
        body = json.dumps({"scope": "canvas", "formats": [fmt], "filename": name, "canvas": page}).encode()
        headers = {"Cookie": self.cookie, "Content-Type": "application/json"}
        c0 = cpu_ns(self.engine.proc.pid)
        t0 = time.monotonic()
        resp, data = self.engine.request("POST", "/api/export?pj=" + pj, body=body, headers=headers, timeout=600)
        elapsed = time.monotonic() - t0
        self.last_cpu = (cpu_ns(self.engine.proc.pid) - c0) / 1e9
        answer = json.loads(data)
        assert resp.status == 200, (resp.status, answer)
        assert answer["status"] == "done", answer
        return elapsed, answer


def exported_file(figs, answer, fmt):
    for dirpath, _, files in os.walk(figs):
        for f in files:
            if f.endswith("." + fmt) and answer.get("job_id", "") in dirpath + f:
                return os.path.join(dirpath, f)
    newest = None
    for dirpath, _, files in os.walk(figs):
        for f in files:
            if f.endswith("." + fmt):
                p = os.path.join(dirpath, f)
                if newest is None or os.path.getmtime(p) > os.path.getmtime(newest):
                    newest = p
    return newest


def formula_outlines(client, cells):
    items = [{"src": t[1:-1], "family": "serif"} for kind, t, _, _ in cells if kind == "math"]
    out = {}
    for at in range(0, len(items), 64):
        answer = client.call("POST", "/api/mathtext", {"items": items[at:at + 64]}, timeout=300)
        for item, result in zip(items[at:at + 64], answer["results"]):
            assert result["ok"], result
            out["$" + item["src"] + "$"] = result["segments"]
    return out


def main():
    from engine import Engine

    root = tempfile.mkdtemp(prefix="quorvel-text-page-bench-")
    figs = project(root)
    cells, objects = page_objects()
    page = {"page_w_mm": PAGE_W, "page_h_mm": PAGE_H, "objects": objects}
    engine = start_engine(root, Engine)
    cairo_proc = None
    try:
        client = Client(engine)
        pj = client.call("POST", "/api/projects/open", {"path": figs})["id"]
        # Warm: the formulas typeset, the fonts and the writers loaded.
        client.export(pj, "pdf", "warm", page)
        client.export(pj, "svg", "warm", page)
        formulas = formula_outlines(client, cells)
        cairo_proc = subprocess.Popen(["/usr/bin/python3", "-c", CAIRO], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        cairo_proc.stdin.write(json.dumps({"cells": cells, "formulas": formulas, "size": SIZE_PT, "w_mm": PAGE_W,
                                           "h_mm": PAGE_H}) + "\n")
        cairo_proc.stdin.flush()

        def cairo(fmt, n):
            out = os.path.join(root, "cairo%d.%s" % (n, fmt))
            cairo_proc.stdin.write("%s %s\n" % (fmt, out))
            cairo_proc.stdin.flush()
            return json.loads(cairo_proc.stdout.readline())

        cairo("pdf", -1)
        cairo("svg", -1)
        runs = {"pdf": [], "svg": [], "cairo_pdf": [], "cairo_svg": []}
        cpu = {k: [] for k in runs}
        sizes = {}
        for n in range(REPEAT):
            for fmt in ("pdf", "svg"):
                elapsed, answer = client.export(pj, fmt, "bench%d" % n, page)
                runs[fmt].append(elapsed)
                cpu[fmt].append(client.last_cpu)
                f = exported_file(figs, answer, fmt)
                if f:
                    sizes[fmt] = os.path.getsize(f)
                c = cairo(fmt, n)
                runs["cairo_" + fmt].append(c["s"])
                cpu["cairo_" + fmt].append(c["cpu"])
                sizes["cairo_" + fmt] = c["bytes"]
        med = {k: statistics.median(v) for k, v in runs.items()}
        cmed = {k: statistics.median(v) for k, v in cpu.items()}
        print(json.dumps({
            "annotations": len(cells),
            "pdf_ms": round(med["pdf"] * 1000, 1),
            "anchor_cairo_pdf_ms": round(med["cairo_pdf"] * 1000, 1),
            "pdf_ratio": round(med["pdf"] / med["cairo_pdf"], 2),
            "svg_ms": round(med["svg"] * 1000, 1),
            "anchor_cairo_svg_ms": round(med["cairo_svg"] * 1000, 1),
            "svg_ratio": round(med["svg"] / med["cairo_svg"], 2),
            "cpu_pdf_ms": round(cmed["pdf"] * 1000, 1),
            "cpu_anchor_cairo_pdf_ms": round(cmed["cairo_pdf"] * 1000, 1),
            "cpu_pdf_ratio": round(cmed["pdf"] / cmed["cairo_pdf"], 2),
            "cpu_svg_ms": round(cmed["svg"] * 1000, 1),
            "cpu_anchor_cairo_svg_ms": round(cmed["cairo_svg"] * 1000, 1),
            "cpu_svg_ratio": round(cmed["svg"] / cmed["cairo_svg"], 2),
            "bytes": sizes,
            "runs_ms": {k: [round(x * 1000, 1) for x in v] for k, v in runs.items()},
        }, indent=1))
    finally:
        if cairo_proc:
            cairo_proc.stdin.close()
            cairo_proc.wait()
        engine.stop()
        if "--keep" in sys.argv:
            print("kept", root, file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
