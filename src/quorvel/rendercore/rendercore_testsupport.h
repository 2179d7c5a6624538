// Test-only helpers of the render core's tests: a temporary folder and the
// PDF fixtures made on this machine by matplotlib and qpdf.
#pragma once

// As in the engine: qpdf's header otherwise warns while it is preprocessed,
// and the warning names the including file by its absolute path, so the
// compiler cache (which keys the preprocessor's messages too) missed this
// batch in every other checkout.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/hashing.h"
#include "core/testtemp.h"
#include "core/process.h"

namespace rctest {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) { return quorvel::core::test_temp_dir("quorvel-rc-" + tag); }

inline void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void run_ok(const std::vector<std::string>& argv, const std::string& input = {}) {
  quorvel::core::SpawnOptions so;
  so.argv = argv;
  auto r = quorvel::core::run_process(so, std::chrono::seconds(120), input);
  ASSERT_TRUE(r.started) << argv[0] << ": " << r.start_error;
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// The PDFs, made once per test program.
struct Pdfs {
  fs::path dir;
  fs::path figure;     // 288 × 216 pt matplotlib figure with a title "Hello"
  fs::path three;      // three pages of 144 × 144 pt
  fs::path wide;       // 1001 × 144 pt
  fs::path rotated;    // figure with /Rotate 90
  fs::path userunit;   // figure with /UserUnit 2
  fs::path clear;      // transparent background, one thick blue line
  fs::path a4;         // an empty A4 page
  fs::path dense;      // A4 page of a dense figure
  fs::path notpdf;
};

inline void set_user_unit(const fs::path& in, const fs::path& out, double uu) {
  QPDF q;
  q.processFile(in.c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  pages.at(0).getObjectHandle().replaceKey("/UserUnit", QPDFObjectHandle::newReal(uu, 1));
  QPDFWriter w(q, out.c_str());
  w.setDeterministicID(true);
  w.write();
}

inline const Pdfs& pdfs() {
  static Pdfs p;
  static std::once_flag once;
  std::call_once(once, [] {
    p.dir = make_temp_dir("pdfs");
    p.figure = p.dir / "figure.pdf";
    p.three = p.dir / "three.pdf";
    p.wide = p.dir / "wide.pdf";
    p.clear = p.dir / "clear.pdf";
    p.dense = p.dir / "dense.pdf";
    std::string script = R"PY(
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.backends.backend_pdf import PdfPages
d = sys.argv[1]
fig, ax = plt.subplots(figsize=(4, 3)); ax.plot([1, 2, 3], [3, 1, 2]); ax.set_title("Hello"); fig.savefig(d + "/figure.pdf")
with PdfPages(d + "/three.pdf") as pp:
    for i in range(3):
        f = plt.figure(figsize=(2, 2)); f.text(0.5, 0.5, "page %d" % i); pp.savefig(f)
f = plt.figure(figsize=(1001 / 72, 2)); f.text(0.1, 0.5, "wide"); f.savefig(d + "/wide.pdf")
f = plt.figure(figsize=(2, 2)); f.text(0.5, 0.5, "t"); f.savefig(d + "/titled.pdf", metadata={"Title": "Temperature \u6e29\u5ea6", "Author": "Ann Author", "Creator": "own script"})
f.savefig(d + "/untitled.pdf", metadata={"Title": None, "Author": None})
f = plt.figure(figsize=(2, 2)); f.add_artist(plt.Line2D([0.1, 0.9], [0.5, 0.5], lw=20, color="#0000ff")); f.savefig(d + "/clear.pdf", transparent=True)
rng = np.random.default_rng(1)
f, ax = plt.subplots(figsize=(8.27, 11.69))
x = rng.normal(size=20000); y = rng.normal(size=20000)
ax.scatter(x, y, s=2, c=x * y, cmap="viridis"); ax.plot(np.cumsum(rng.normal(size=5000)) / 30, lw=0.5)
f.savefig(d + "/dense.pdf")
)PY";
    fs::path py = p.dir / "make.py";
    write_text(py, script);
    run_ok({"/usr/bin/python3", py.string(), p.dir.string()});
    p.rotated = p.dir / "rotated.pdf";
    run_ok({"qpdf", "--rotate=+90:1", p.figure.string(), p.rotated.string()});
    p.userunit = p.dir / "userunit.pdf";
    set_user_unit(p.figure, p.userunit, 2.0);
    p.a4 = p.dir / "a4.pdf";
    write_text(p.dir / "a4.qdf",
               "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
               "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
               "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595.2756 841.8898]>>endobj\n"
               "trailer<</Root 1 0 R>>\n%%EOF\n");
    quorvel::core::SpawnOptions so;
    so.argv = {"qpdf", (p.dir / "a4.qdf").string(), p.a4.string()};
    auto r = quorvel::core::run_process(so, std::chrono::seconds(60));
    // qpdf repairs the missing cross-reference table and exits 3 (warnings).
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;
    p.notpdf = p.dir / "notes.pdf";
    write_text(p.notpdf, "this is plain text, not a PDF\n");
  });
  return p;
}

}  // namespace rctest
