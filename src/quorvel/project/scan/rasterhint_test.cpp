/*
 * Checks `rasterhint::detect`, which names the library a Python script draws or saves its image
 * with and, where it can, the image file. The tests write small scripts and image files into a
 * temporary folder and compare the answer with a hand-built `hint`. File times matter as much as
 * source text, because `detect` is given the run's start and an older file is no evidence. Three
 * tests really run their script with the machine's Python and skip when a module is missing; the
 * others only pretend a run by writing files. The import scan that `detect` relies on can be
 * swapped, so the fixture puts it back after each test.
 */
#include "quorvel/project/scan/rasterhint.h"

#include "core/process.h"
#include "core/scopedtree.h"
#include "core/strutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace rasterhint = quorvel::rasterhint;

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

class RasterHint : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = quorvel::core::new_temp_dir("quorvel-rasterhint");
    // Taken before a test writes anything, so whatever the test body writes counts as written by
    // the run, unless `age` moves it back.
    start_ = quorvel::core::now_seconds();
  }
  void TearDown() override {
    // The installed scan lives outside the fixture. `InstalledImportScan` installs a lambda that
    // refers to a local variable, which must not be called once that test has ended.
    rasterhint::set_import_scan(nullptr);
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates missing parent folders and replaces an existing file, so loops can reuse one script
  // name. The stream closes on return, so the text is on disk before `detect` or Python reads it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream f(root_ / rel, std::ios::binary);
    f << text;
  }
  // Sets a file's modification time `seconds` before the run's start.
  void age(const fs::path& file, double seconds) {
    // The cast below drops the fraction: with `start_` at 1000.7 and 30 seconds asked, the file
    // gets 970. It can only come out older than asked, never younger.
    const double t = start_ - seconds;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // On failure this ends only the helper, not the calling test, which goes on with the file's
    // time unchanged.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // An empty `start` is replaced by `start_`, so passing nullopt does not test a run without a
  // start; `detect_without_start` does. A null `mode`, in contrast, is passed on as it is.
  std::optional<Json> detect(const std::string& script, std::optional<std::string> mode = "project",
                             std::optional<double> start = std::nullopt,
                             std::optional<fs::path> sandbox = std::nullopt) {
    return rasterhint::detect(root_, script, mode, start ? start : std::optional<double>(start_), sandbox);
  }
  std::optional<Json> detect_without_start(const std::string& script, std::string mode = "project") {
    return rasterhint::detect(root_, script, mode, std::nullopt, std::nullopt);
  }
  // Runs a script of the project with the machine's Python in `cwd`.
  void run(const std::string& script, const fs::path& cwd) {
    quorvel::core::SpawnOptions o;
    // The script path is absolute, so `cwd` decides only where relative save names land.
    o.argv = {PYTHON, (root_ / script).string()};
    o.cwd = cwd.string();
    auto env = quorvel::core::current_environment();
    // The Agg backend draws without a display, and the folder below keeps matplotlib's
    // configuration and cache inside `root_`, where the teardown removes them.
    env["MPLBACKEND"] = "Agg";
    env["MPLCONFIGDIR"] = (root_ / ".mplconfig").string();
    o.env = env;
    auto r = quorvel::core::run_process(o, std::chrono::minutes(3));
    // Checked before the status, which says nothing about the script if the process never started.
    // The child's error output goes into the failure message.
    ASSERT_TRUE(r.started) << r.start_error;
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Builds the whole expected object. `in_project` follows from `path`: a null path means the
  // library is known but no listed file is tied to the script. The comparison is exact, so a key
  // added to the answer of `detect` has to be added here too.
  static Json hint(const std::string& library, const std::optional<std::string>& path) {
    return Json{{"kind", "raster_script"},
                {"library", library},
                {"in_project", path.has_value()},
                {"path", path ? Json(*path) : Json(nullptr)}};
  }
  // Really imports the module in a new interpreter, so an installed but broken module counts as
  // missing too, and the test is skipped instead of failing in `run`.
  static bool has_module(const char* name) {
    quorvel::core::SpawnOptions o;
    o.argv = {PYTHON, "-c", std::string("import ") + name};
    auto r = quorvel::core::run_process(o, std::chrono::minutes(1));
    return r.started && r.status == 0;
  }
  fs::path root_;
  double start_ = 0;
};

// Draws text through an `ImageDraw` object and saves under a relative literal name. It ends in a
// newline and needs no line before it, so tests can put code in front of it or after it.
const char* PILLOW_CARD =
    "from PIL import Image, ImageDraw\n"
    "im = Image.new('RGB', (120, 60), 'white')\n"
    "d = ImageDraw.Draw(im)\n"
    "d.text((10, 10), 'hello', fill='black')\n"
    "im.save('card.png')\n";

// A real run of a Pillow script in its own folder: its PNG is tied to it
// where the asset list shows it; a PDF of the same stem hides the PNG from
// the list; importing matplotlib does not silence strong Pillow drawing.
TEST_F(RasterHint, RealPillowRunPointsAtItsImage) {
  if (!has_module("PIL")) GTEST_SKIP() << "Pillow is not installed for " << PYTHON;
  write("figs/card.py", PILLOW_CARD);
  // Run from the script's own folder, so `card.png` lands in `figs/`. The default mode "project"
  // looks for the literal there as well.
  run("figs/card.py", root_ / "figs");
  EXPECT_EQ(detect("figs/card.py"), hint("pillow", "figs/card.png"));
  // Taken as run from the project folder, the literal names no file the
  // run wrote; the newest image it wrote is still the one its save names
  // from the script's folder.
  EXPECT_EQ(detect("figs/card.py", "project_root"), hint("pillow", "figs/card.png"));

  // The suffix is in capitals, so the stem match must not depend on lower case. The PNG is still
  // there and still fresh; only its place in the list is lost.
  write("figs/card.PDF", "%PDF-1.4\n");
  EXPECT_EQ(detect("figs/card.py"), hint("pillow", std::nullopt));
  // Has to go before the next check, or the PNG would stay hidden and the matplotlib case would
  // fail for the wrong reason.
  fs::remove(root_ / "figs/card.PDF");

  // Rewriting the script makes it newer than the PNG. The hint must survive that, as the image's
  // age is measured against the run's start and not against the script.
  write("figs/card.py", std::string("import matplotlib\n") + PILLOW_CARD);
  EXPECT_EQ(detect("figs/card.py"), hint("pillow", "figs/card.png"));
}

// Names computed at run time (an f-string, a format), TIFF and JPEG saves
// with a dpi: the newest image the run wrote, when one library can have
// written it.
TEST_F(RasterHint, RealPillowRunWithComputedNames) {
  if (!has_module("PIL")) GTEST_SKIP() << "Pillow is not installed for " << PYTHON;
  // The loop yields (0, 'jpg') and (1, 'tif'), so the run writes `out/panel_0.jpg`,
  // `out/panel_1.tif` and last `out/panel_9.png`. None of these names stands in the source as a
  // complete literal.
  write("make.py",
        "import sys\nfrom PIL import Image, ImageDraw\n"
        "def card(n):\n"
        "    im = Image.new('RGB', (80, 40), 'white')\n"
        "    ImageDraw.Draw(im).rectangle((2, 2, 30, 30), outline='red')\n"
        "    return im\n"
        "for n, ext in enumerate(['jpg', 'tif']):\n"
        "    card(n).save(f'out/panel_{n}.' + ext, dpi=(300, 300))\n"
        "card(9).save('out/panel_%d.png' % 9, dpi=(200, 200))\n");
  // Pillow's `save` does not create folders, so `out` must exist before the run.
  fs::create_directories(root_ / "out");
  write("out/old.png", "old");
  // An image of the same folder from 30 seconds before the start, which must not be taken for
  // output of the run.
  age(root_ / "out/old.png", 30);
  run("make.py", root_);
  // Make the PNG the newest for certain.
  const auto t = fs::last_write_time(root_ / "out/panel_9.png");
  fs::last_write_time(root_ / "out/panel_1.tif", t - std::chrono::seconds(1));
  fs::last_write_time(root_ / "out/panel_0.jpg", t - std::chrono::seconds(1));
  EXPECT_EQ(detect("make.py", "project_root"), hint("pillow", "out/panel_9.png"));
  // Without a run start only the Pillow-drawn hint remains.
  EXPECT_EQ(detect_without_start("make.py", "project_root"), hint("pillow", std::nullopt));
}

// matplotlib scripts that save figures (computed names, dpi, several
// formats) get no hint: their figures are captured in the ordinary way.
TEST_F(RasterHint, RealMatplotlibRunGivesNone) {
  if (!has_module("matplotlib")) GTEST_SKIP() << "matplotlib is not installed for " << PYTHON;
  // The last line opens an image and saves it through Pillow. Copying is not drawing, so it must
  // not bring a Pillow hint in through the back door.
  write("plot.py",
        "import matplotlib.pyplot as plt\nfrom PIL import Image\n"
        "for i, ext in enumerate(['png', 'jpg', 'tif']):\n"
        "    fig, ax = plt.subplots()\n"
        "    ax.plot([1, 2, 3])\n"
        "    ax.text(1, 2, 'label')\n"
        "    fig.savefig(f'fig_{i}.{ext}', dpi=150)\n"
        "Image.open('fig_0.png').save('copy.png')\n");
  run("plot.py", root_);
  // `copy.png` is written by the script's last line, so its presence shows that the run went
  // through. Otherwise the empty answer below could come from a lack of images.
  ASSERT_TRUE(fs::exists(root_ / "copy.png"));
  EXPECT_EQ(detect("plot.py", "project_root"), std::nullopt);
}

// Scripts judged by their source and by files written for them.
TEST_F(RasterHint, SaveCallsAndFreshFiles) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<const char*> fresh;  // files written "by the run"
    std::vector<const char*> stale;  // files older than the run
    // An empty library expects no hint at all; a library with an empty path expects a hint that
    // names no file.
    std::optional<std::string> library;
    std::optional<std::string> path;
  };
  // Several rows differ in one point. `p.svg` counts for plotly but not for OpenCV. A ROOT
  // `Print(out)` is tied to a fresh PDF but not to a fresh EPS. A dynamic import silences the
  // OpenCV save but not the ROOT canvas. With `a.png` and `b.png` both fresh, OpenCV wins although
  // the imageio save comes first in the source. With `name1` and `name2` both computed, `n.png`
  // could belong to either library, so neither is named.
  const std::vector<Case> cases = {
      {"no save on numpy or of data files",
       "import numpy as np\nfrom PIL import Image\nimg = Image.open('a.png')\nnp.save('arr.png', img)\n"
       "img.save('table.csv')\nimg.save('arr.npy')\n",
       {"arr.png", "table.csv", "arr.npy"}, {}, std::nullopt, std::nullopt},
      {"opencv with an f-string name, confirmed by a new asset",
       "import cv2\nstem = 'x'\ncv2.imwrite(f'{stem}.png', img)\n", {"x.png"}, {}, "opencv", "x.png"},
      {"a literal path older than the run",
       "import cv2\ncv2.imwrite('old.png', img)\n", {}, {"old.png"}, std::nullopt, std::nullopt},
      {"plotly writes SVG at its second argument",
       "import plotly.io as pio\npio.write_image(fig, 'p.svg')\n", {"p.svg"}, {}, "plotly", "p.svg"},
      {"opencv never writes SVG", "import cv2\ncv2.imwrite('p.svg', img)\n", {"p.svg"}, {}, std::nullopt,
       std::nullopt},
      {"the path by keyword", "import imageio.v3 as iio\niio.imwrite(uri='k.webp', image=a)\n", {"k.webp"}, {},
       "imageio", std::nullopt},
      {"dynamic imports and an OpenCV save",
       "import cv2, importlib\nm = importlib.import_module(name)\ncv2.imwrite('d.png', img)\n", {"d.png"}, {},
       std::nullopt, std::nullopt},
      {"dynamic imports and a fresh ROOT canvas",
       "import ROOT, importlib\nm = importlib.import_module(name)\nc = ROOT.TCanvas()\nc.SaveAs('c.pdf')\n",
       {"c.pdf"}, {}, "root", "c.pdf"},
      {"OpenCV before imageio",
       "import imageio\nimport cv2\nimageio.imwrite('b.png', a)\ncv2.imwrite('a.png', a)\n", {"a.png", "b.png"},
       {}, "opencv", "a.png"},
      {"two libraries could have written the new asset",
       "import cv2\nimport skimage.io\ncv2.imwrite(name1, a)\nskimage.io.imsave(name2, a)\n", {"n.png"}, {},
       std::nullopt, std::nullopt},
      {"a ROOT Print of a computed name", "from ROOT import TCanvas\nc = TCanvas()\nc.Print(out)\n", {"deep/r.eps"},
       {}, std::nullopt, std::nullopt},
      {"a ROOT Print of a computed PDF", "from ROOT import TCanvas\nc = TCanvas()\nc.Print(out)\n",
       {"deep/r.pdf"}, {}, "root", "deep/r.pdf"},
      {"a syntax error", "import cv2\ncv2.imwrite('s.png', a\n", {"s.png"}, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty project. Two rows use `p.svg`, and a file left by one row
    // could serve as evidence in the next.
    fs::remove_all(root_);
    fs::create_directories(root_);
    write("s.py", c.source);
    for (const char* f : c.stale) {
      write(f, "x");
      age(root_ / f, 30);
    }
    // Written after `start_`, so these pass for output of a run although no script is executed
    // here.
    for (const char* f : c.fresh) write(f, "x");
    auto got = detect("s.py", "project_root");
    if (!c.library) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, hint(*c.library, c.path));
    }
  }
}

TEST_F(RasterHint, SandboxRunsAndMissingStart) {
  const fs::path sandbox = root_ / ".sandbox";
  write("s.py", "import cv2\ncv2.imwrite('s.png', img)\n");
  write(".sandbox/s.png", "x");
  // The literal `s.png` is looked up in the sandbox folder and found fresh there, which settles
  // the library. The file is no asset of the project, so the path stays null.
  EXPECT_EQ(detect("s.py", "sandbox", std::nullopt, sandbox), hint("opencv", std::nullopt));
  // Without the sandbox folder, the literal path gives no evidence.
  EXPECT_EQ(detect("s.py", "sandbox"), std::nullopt);
  // With no mode at all there is no folder to resolve the literal against, and a single OpenCV
  // save is no evidence without its file.
  EXPECT_EQ(detect("s.py", std::nullopt), std::nullopt);
  EXPECT_EQ(detect_without_start("s.py", "sandbox"), std::nullopt);
  // An absolute literal counts whatever the mode, outside the asset list.
  const fs::path abs = root_ / "abs.png";
  write("abs.png", "x");
  write("a.py", "import cv2\ncv2.imwrite('" + abs.string() + "', img)\n");
  // Same mode and same missing sandbox folder as the `s.py` check that gave nothing. Only the
  // literal differs: being absolute, it needs no base folder.
  EXPECT_EQ(detect("a.py", "sandbox"), hint("opencv", std::nullopt));
}

TEST_F(RasterHint, FreshFileBehindAFolderLink) {
  // The empty file is only there to create the folder `real`, the target of the link.
  write("real/x", "");
  fs::create_symlink(root_ / "real", root_ / "linked");
  write("s.py", "import cv2\ncv2.imwrite('linked/out.png', img)\n");
  write("real/out.png", "x");
  // Through the link the literal reaches a fresh file, so OpenCV is confirmed. The path stays
  // null, and `real/out.png`, the same file under its direct name, is not offered instead.
  EXPECT_EQ(detect("s.py", "project_root"), hint("opencv", std::nullopt));
}

TEST_F(RasterHint, PillowDrawingNeedsItsOwnObjects) {
  struct Case {
    const char* name;
    const char* source;
    // No path is needed: this test writes no image, so a hint can rest on the source alone and its
    // path is null.
    std::optional<std::string> library;
  };
  // A drawing call counts only when its object can be traced to `ImageDraw.Draw`. In the rebound
  // row `d` first holds a drawing and then the result of `other()`, so `d.line` proves nothing. A
  // new canvas saved under a computed name is weaker evidence: it is enough alone, but not next to
  // a dynamic import.
  const std::vector<Case> cases = {
      {"text on a chart axis is no drawing",
       "import matplotlib.pyplot as plt\nfrom PIL import Image\nfig, ax = plt.subplots()\nax.text(0, 0, 'a')\n"
       "Image.open('p.png').save(out)\n",
       std::nullopt},
      {"a parameter is never a drawing",
       "from PIL import Image, ImageDraw\ndef paint(d):\n    d.text((0, 0), 'a')\n", std::nullopt},
      {"a rebound name is no longer a drawing",
       "from PIL import ImageDraw\nd = ImageDraw.Draw(im)\nd = other()\nd.line((0, 0, 1, 1))\n", std::nullopt},
      {"a drawing used in the function that made it",
       "from PIL import Image, ImageDraw\ndef paint():\n    d = ImageDraw.Draw(Image.new('L', (9, 9)))\n"
       "    d.ellipse((0, 0, 5, 5))\n",
       "pillow"},
      {"a name declared global is not followed",
       "from PIL import ImageDraw\ndef paint():\n    global d\n    d = ImageDraw.Draw(im)\n    d.text((0, 0), 'a')\n",
       std::nullopt},
      {"a drawing called on the constructor's result", "import PIL.ImageDraw\nPIL.ImageDraw.Draw(im).arc(box, 0, 90)\n",
       "pillow"},
      {"a drawing and a font", "from PIL import ImageDraw, ImageFont\nImageDraw.Draw(im)\nImageFont.truetype(f, 9)\n",
       "pillow"},
      {"a canvas saved under a computed name (weak drawing)",
       "from PIL import Image\nim = Image.new('RGB', (9, 9))\nim.save(out)\n", "pillow"},
      {"weak drawing with dynamic imports", "from PIL import Image\nimport importlib\nimportlib.import_module(n)\n"
                                            "im = Image.new('RGB', (9, 9))\nim.save(out)\n",
       std::nullopt},
      {"without importing PIL nothing is Pillow",
       "import imaging\nd = imaging.ImageDraw.Draw(im)\nd.text((0, 0), 'a')\n", std::nullopt},
      {"matplotlib and a plain image save", "import matplotlib\nfrom PIL import Image\nImage.open(a).save(b)\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwriting the script is enough between rows, since nothing else lies in the project
    // folder.
    write("s.py", c.source);
    auto got = detect("s.py", "project_root");
    if (!c.library) EXPECT_EQ(got, std::nullopt);
    else EXPECT_EQ(got, hint(*c.library, std::nullopt));
  }
}

TEST_F(RasterHint, HandWrittenSvg) {
  struct Case {
    const char* name;
    const char* source;
    bool svg;
  };
  // A hint needs three things together: a built-in `open` for writing or a `write_text`, a target
  // that may be an SVG, and `<svg` in a string, in either letter case. A variable path passes, a
  // literal `.csv` does not. Each negative row takes away one of the three.
  const std::vector<Case> cases = {
      {"a literal .svg opened for writing",
       "svg = '<SVG xmlns=\"http://www.w3.org/2000/svg\"></svg>'\nwith open('out.svg', 'w') as f:\n    f.write(svg)\n",
       true},
      {"a variable path in binary mode", "p = make()\nwith open(p, 'wb') as f:\n    f.write(b'x' + f'<svg {w}>'.encode())\n",
       true},
      {"a path join written as text", "from pathlib import Path\nPath(d / 'o.svg').write_text('<svg/>')\n", true},
      {"opened for reading", "with open('out.svg', 'r') as f:\n    s = '<svg' + f.read()\n", false},
      {"written to a CSV file", "with open('out.csv', mode='w') as f:\n    f.write('<svg')\n", false},
      {"an imported open", "from gzip import open\nwith open('o.svg', 'w') as f:\n    f.write('<svg')\n", false},
      {"no markup", "with open('out.svg', 'w') as f:\n    f.write(body)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("s.py", c.source);
    auto got = detect("s.py", "project_root");
    if (c.svg) EXPECT_EQ(got, hint("svg", std::nullopt));
    else EXPECT_EQ(got, std::nullopt);
  }
}

// The script-only scan says it was cut short whenever the script could
// reach a module of the project, so a hint never rests on half a program.
TEST_F(RasterHint, ScriptOnlyScanStopsAtLocalModules) {
  struct Case {
    const char* name;
    const char* prefix;
    bool truncated;
    bool dynamic;
  };
  // The two flags mean different gaps. `import_module('helpers')` has a literal name that leads to
  // a file of the project, so the scan is truncated. `im(name)` leads nowhere that can be known,
  // so it is dynamic and not truncated. A changed search path truncates, even if no local module
  // is imported.
  const std::vector<Case> cases = {
      {"a helper module in the script's folder", "import helpers\n", true, false},
      {"a package of the project folder", "from pkg.sub import thing\n", true, false},
      {"an extension module", "import fastpart\n", true, false},
      {"a relative import", "from . import sibling\n", true, false},
      {"a literal dynamic import of a helper", "import importlib\nimportlib.import_module('helpers')\n", true, false},
      {"a computed dynamic import", "from importlib import import_module as im\nmod = im(name)\n", false, true},
      {"a change of the search path", "import sys as s\ns.path.insert(0, 'lib')\n", true, false},
      {"a search path assigned", "from sys import path\npath[:] = ['lib']\n", true, false},
      {"only outside modules", "import numpy\nfrom PIL import Image\n", false, false},
  };
  // `helpers` lies beside the script and `pkg` in the project folder, so both places must be
  // searched. The files are empty because their presence alone decides.
  write("figs/helpers.py", "");
  write("pkg/__init__.py", "");
  // The module name is the part before the first dot, so `import fastpart` must match this long
  // file name.
  write("figs/fastpart.cpython-311-x86_64-linux-gnu.so", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("figs/card.py", std::string(c.prefix) + PILLOW_CARD);
    auto facts = rasterhint::script_only_scan(root_, "figs/card.py");
    EXPECT_EQ(facts.truncated, c.truncated);
    EXPECT_EQ(facts.dynamic, c.dynamic);
    EXPECT_FALSE(facts.problems);
    // Only the script itself is listed, even in the rows where `helpers.py` is imported: the scan
    // notices local modules but does not follow them.
    EXPECT_EQ(facts.files, std::vector<std::string>{"figs/card.py"});
    // Clearly Pillow-drawn, yet silent when the program was not seen whole.
    auto got = detect_without_start("figs/card.py");
    // The computed import still gets its hint, because drawing text is strong evidence. Compare
    // the weak canvas in `PillowDrawingNeedsItsOwnObjects`, which a dynamic import silences.
    if (c.truncated) EXPECT_EQ(got, std::nullopt);
    else EXPECT_EQ(got, hint("pillow", std::nullopt));
  }
  // A path that climbs out of the project, an absolute one, a missing file and an empty name all
  // have to come back as `problems`, not as an exception.
  for (const char* bad : {"../x.py", "/etc/passwd", "missing.py", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(rasterhint::script_only_scan(root_, bad).problems);
  }
}

// A scan that follows local modules (set by the static dependency
// analysis) hands over every file; its gaps silence the hints.
TEST_F(RasterHint, InstalledImportScan) {
  // `main.py` holds no trace of Pillow. Its hint can come only from `drawing.py`, which `detect`
  // knows through the installed scan.
  write("main.py", "import drawing\ndrawing.card()\n");
  write("drawing.py", "from PIL import Image, ImageDraw\ndef card():\n    im = Image.new('L', (9, 9))\n"
                      "    ImageDraw.Draw(im).text((0, 0), 'a')\n    im.save('card.png')\n");
  write("card.png", "x");
  rasterhint::ImportScanFacts facts;
  facts.files = {"drawing.py", "main.py"};
  // Captures `facts` by reference, so the changes below take effect at the next `detect` without
  // installing the scan again.
  rasterhint::set_import_scan([&](const fs::path&, const std::string&) { return facts; });
  EXPECT_EQ(detect("main.py", "project_root"), hint("pillow", "card.png"));
  facts.problems = true;
  EXPECT_EQ(detect("main.py", "project_root"), std::nullopt);
  // Each gap is cleared before the next is set, so every empty answer has a single cause.
  facts.problems = false;
  facts.truncated = true;
  EXPECT_EQ(detect("main.py", "project_root"), std::nullopt);
  facts.truncated = false;
  // `gone.py` is listed but does not exist. A file that cannot be read counts as a gap, like the
  // flags above.
  facts.files = {"drawing.py", "gone.py", "main.py"};
  EXPECT_EQ(detect("main.py", "project_root"), std::nullopt);
  rasterhint::set_import_scan(
      [](const fs::path&, const std::string&) -> rasterhint::ImportScanFacts { throw std::runtime_error("scan"); });
  // The exception of the scan must stay inside `detect` and end in no hint.
  EXPECT_EQ(detect("main.py", "project_root"), std::nullopt);
  // Without the installed scan, the script-only scan sees the local import.
  rasterhint::set_import_scan(nullptr);
  EXPECT_EQ(detect("main.py", "project_root"), std::nullopt);
}

TEST_F(RasterHint, DeepNestingGivesNone) {
  std::string expr = "x";
  // The additions group from the left, as ((x + 1) + 1) and so on, so the expression becomes a
  // tree about 1200 levels deep.
  for (int i = 0; i < 1200; ++i) expr += " + 1";
  write("s.py", std::string(PILLOW_CARD) + "y = " + expr + "\n");
  // The script begins with the drawing that otherwise gives a Pillow hint even without a start, so
  // the empty answer is due to the depth alone.
  EXPECT_EQ(detect_without_start("s.py"), std::nullopt);
}

}  // namespace
