"""Whole-process figures of the text-heavy A4 page of bench/text_page_bench.py
(1,000 annotations: 700 Latin, 200 CJK, 100 LaTeX-subset formulas), each
export one curl process posting POST /api/export, timed from its start to
its end as any outside timer sees it. Two comparisons, each A B A B ...
with the ratio taken pair by pair and the medians printed:

  pdf:   a warm engine's PDF export (every formula typeset before) against
         the anchor, a C program that draws the same texts through cairo's
         PDF surface (the same fonts, sizes and positions, the formulas
         filled as the outlines the engine typeset) and finishes the file;
  first: the first PDF export of an engine started a moment before on an
         empty data folder and home folder (no formula cached anywhere)
         against the same export by a warm engine.

The engines for "first" are started (and the project opened) before the
clock: each first export takes the next one of them.
With --serve DIR (a new folder) the fixture, the compiled anchor and the commands
(DIR/pdf.sh, DIR/anchor.sh, DIR/first.sh, DIR/warm.sh) are left in DIR and
the engines keep running until standard input ends, so that another timer
can run the commands (first.sh takes the next fresh engine; --fresh N of
them are started).
Run: /usr/bin/python3 bench/text_page_process_bench.py [build-dir] [--repeat N] [--serve DIR [--fresh N]]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import text_page_bench as tp  # noqa: E402  (sets the build folder and the test harness path)

REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7
SERVE = sys.argv[sys.argv.index("--serve") + 1] if "--serve" in sys.argv else None
FRESH = int(sys.argv[sys.argv.index("--fresh") + 1]) if "--fresh" in sys.argv else 8
MM = 72 / 25.4

ANCHOR_C = r'''
#include <cairo.h>
#include <cairo-pdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Draws the page listed in argv[1] into the PDF argv[2]. Lines:
   "P w h size", "F 0|1" (Latin or CJK face), "T x y text", "M x y",
   "L x y", "C x1 y1 x2 y2 x y", "Z", "f" (fill the path). */
int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *in = fopen(argv[1], "r");
  if (!in) return 2;
  static char line[65536];
  double w = 0, h = 0, size = 0;
  if (!fgets(line, sizeof line, in) || sscanf(line, "P %lf %lf %lf", &w, &h, &size) != 3) return 2;
  cairo_surface_t *s = cairo_pdf_surface_create(argv[2], w, h);
  cairo_t *cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, size);
  double a[6];
  while (fgets(line, sizeof line, in)) {
    line[strcspn(line, "\n")] = 0;
    switch (line[0]) {
      case 'F':
        cairo_select_font_face(cr, line[2] == '1' ? "Noto Serif CJK SC" : "Liberation Serif",
                               CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        break;
      case 'T': {
        int n = 0;
        if (sscanf(line, "T %lf %lf %n", &a[0], &a[1], &n) < 2) return 3;
        cairo_move_to(cr, a[0], a[1]);
        cairo_show_text(cr, line + n);
        break;
      }
      case 'M': sscanf(line, "M %lf %lf", &a[0], &a[1]); cairo_move_to(cr, a[0], a[1]); break;
      case 'L': sscanf(line, "L %lf %lf", &a[0], &a[1]); cairo_line_to(cr, a[0], a[1]); break;
      case 'C':
        sscanf(line, "C %lf %lf %lf %lf %lf %lf", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
        cairo_curve_to(cr, a[0], a[1], a[2], a[3], a[4], a[5]);
        break;
      case 'Z': cairo_close_path(cr); break;
      case 'f': cairo_fill(cr); break;
    }
  }
  cairo_destroy(cr);
  cairo_surface_finish(s);
  int bad = cairo_surface_status(s) != CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  fclose(in);
  return bad;
}
'''


def anchor_page(cells, formulas):
    """The anchor's input: the same cells as text_page_bench's cairo side."""
    size = tp.SIZE_PT
    out = ["P %r %r %r" % (tp.PAGE_W * MM, tp.PAGE_H * MM, size)]
    face = None
    for kind, text, x, y in cells:
        px, base = x * MM, y * MM + size
        if kind == "math":
            for seg in formulas[text]:
                op, c = seg[0], seg[1:]
                pts = ["%r %r" % (px + c[k] * size, base - c[k + 1] * size) for k in range(0, len(c), 2)]
                out.append(" ".join([op] + pts))
            out.append("f")
            continue
        want = "1" if kind == "cjk" else "0"
        if want != face:
            out.append("F " + want)
            face = want
        out.append("T %r %r %s" % (px, base, text))
    return "\n".join(out) + "\n"


def build_anchor(d):
    src, exe = os.path.join(d, "anchor.c"), os.path.join(d, "anchor")
    with open(src, "w") as f:
        f.write(ANCHOR_C)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "cairo"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", exe, src, *flags], check=True)
    return exe


class Served:
    """An engine with its project open and a curl configuration that posts
    the page's PDF export to it."""

    def __init__(self, d, name, body_path):
        from engine import Engine

        self.root = os.path.join(d, name)
        os.makedirs(self.root)
        figs = tp.project(self.root)
        self.engine = tp.start_engine(self.root, Engine)
        self.client = tp.Client(self.engine)
        self.pj = self.client.call("POST", "/api/projects/open", {"path": figs})["id"]
        self.curl = os.path.join(d, name + ".curl")
        with open(self.curl, "w") as f:
            f.write('url = "http://127.0.0.1:%d/api/export?pj=%s"\n' % (self.engine.port, self.pj))
            f.write('header = "Cookie: %s"\n' % self.client.cookie)
            f.write('header = "Content-Type: application/json"\n')
            f.write('data-binary = "@%s"\n' % body_path)

    def stop(self):
        self.engine.stop()


def curl_cmd(config):
    return ["curl", "-sS", "--fail", "-K", config]


def write_scripts(d, anchor, data):
    def script(name, body):
        p = os.path.join(d, name)
        with open(p, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(p, 0o755)
        return p

    q = lambda s: "'" + s.replace("'", "'\\''") + "'"  # noqa: E731
    return {
        "pdf": script("pdf.sh", "exec curl -sS --fail -K %s" % q(os.path.join(d, "warm.curl"))),
        "warm": script("warm.sh", "exec curl -sS --fail -K %s" % q(os.path.join(d, "warm.curl"))),
        "anchor": script("anchor.sh", "exec %s %s %s" % (q(anchor), q(data), q(os.path.join(d, "anchor.pdf")))),
        # Each run takes the next fresh engine: its configuration is renamed
        # first, so two runs never share one.
        "first": script("first.sh", "for f in %s/fresh/*.curl; do\n"
                                    "  if mv \"$f\" \"$f.used\" 2>/dev/null; then\n"
                                    "    exec curl -sS --fail -K \"$f.used\"\n"
                                    "  fi\ndone\necho 'no fresh engine left' >&2\nexit 1" % q(d)),
    }


def timed(cmd, export):
    """Wall seconds of one run; an export must answer done."""
    t0 = time.monotonic()
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    elapsed = time.monotonic() - t0
    if export:
        answer = json.loads(out)
        assert answer["status"] == "done", answer
    return elapsed


def compare(a, b, n, b_export):
    ta, tb = [], []
    timed(a, True), timed(b, b_export)  # warm-up
    for _ in range(n):
        ta.append(timed(a, True))
        tb.append(timed(b, b_export))
    ratios = [x / y for x, y in zip(ta, tb)]
    return {"ms": round(statistics.median(ta) * 1000, 1), "anchor_ms": round(statistics.median(tb) * 1000, 1),
            "ratio_median": round(statistics.median(ratios), 2),
            "ratio_min_max": [round(min(ratios), 2), round(max(ratios), 2)],
            "runs_ms": [round(x * 1000, 1) for x in ta], "anchor_runs_ms": [round(x * 1000, 1) for x in tb]}


def main():
    d = os.path.abspath(SERVE) if SERVE else tempfile.mkdtemp(prefix="quorvel-text-page-process-bench-")
    os.makedirs(os.path.join(d, "fresh"), exist_ok=True)
    served = []
    try:
        cells, _ = tp.page_objects()
        body = os.path.join(d, "body.json")
        with open(body, "w") as f:
            json.dump({"scope": "canvas", "formats": ["pdf"], "filename": "page", "overwrite": "replace",
                       "canvas": tp.canvas()}, f)
        warm = Served(d, "warm", body)
        served.append(warm)
        os.rename(warm.curl, os.path.join(d, "warm.curl"))
        timed(curl_cmd(os.path.join(d, "warm.curl")), True)  # typesets the formulas
        formulas = tp.formula_outlines(warm.client, cells)
        data = os.path.join(d, "anchor.txt")
        with open(data, "w") as f:
            f.write(anchor_page(cells, formulas))
        anchor = build_anchor(d)
        cmds = write_scripts(d, anchor, data)
        fresh = FRESH if SERVE else REPEAT + 1
        for k in range(fresh):
            e = Served(d, "fresh%02d" % k, body)
            served.append(e)
            os.rename(e.curl, os.path.join(d, "fresh", "fresh%02d.curl" % k))
        if SERVE:
            print(json.dumps({k: v for k, v in cmds.items()}, indent=1))
            print("engines ready; close standard input to stop them", file=sys.stderr, flush=True)
            sys.stdin.read()
            return
        print(json.dumps({
            "annotations": len(cells),
            "pdf_vs_cairo": compare([cmds["pdf"]], [cmds["anchor"]], REPEAT, False),
            "first_vs_warm": compare([cmds["first"]], [cmds["warm"]], REPEAT, True),
            "load_average": os.getloadavg()[0],
        }, indent=1))
    finally:
        for e in served:
            e.stop()
        if not SERVE:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
