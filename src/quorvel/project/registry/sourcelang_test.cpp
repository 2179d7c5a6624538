/*
 * Checks the dialog scan, the language detection and the foreign-script lookup against small
 * sources written inline. Dialog and language cases mostly pass text straight in, so no file need
 * exist; the size limit, the file entry points and the project lookups work on a temporary folder
 * that is removed when the test ends. Whole JSON answers are compared where the exact set of keys
 * matters, and single fields elsewhere.
 */
#include "quorvel/project/registry/dialogscan.h"
#include "core/scopedtree.h"
#include "quorvel/project/registry/foreignsource.h"
#include "quorvel/project/registry/sourcelang.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace dialogscan = quorvel::dialogscan;
namespace sourcelang = quorvel::sourcelang;
namespace foreignsource = quorvel::foreignsource;

namespace {

struct SourceTempDir {
  fs::path path;
  SourceTempDir() {
    path = quorvel::core::new_temp_dir("quorvel-srclang");
  }
  ~SourceTempDir() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Replaces a file that already exists, which the sibling test relies on to change a script's
// language. Binary mode keeps the bytes as given, and the stream closes on return, so the text is
// on disk before a scan reads it.
void write_source_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace

TEST(DialogScan, FindsWrittenCallsOutsideDeadBranches) {
  Json r = dialogscan::analyze(
      "from tkinter import filedialog\nfrom typing import TYPE_CHECKING\n"
      "def pick():\n    return filedialog.askopenfilename()\n"
      "if TYPE_CHECKING:\n    filedialog.askdirectory()\nelse:\n    filedialog.asksaveasfilename()\n"
      "if False:\n    filedialog.askopenfile()\n"
      "# filedialog.askopenfiles() in a comment\ns = 'filedialog.askopenfiles()'\n");
  EXPECT_EQ(r, Json::parse(R"({"status": "found", "calls": [
      {"api": "tkinter.filedialog.askopenfilename", "kind": "file", "line": 4},
      {"api": "tkinter.filedialog.asksaveasfilename", "kind": "file", "line": 8}],
      "kinds": ["file"], "truncated": false})"));

  // An alias still resolves to the full API name, while a class the script defines itself under
  // the name QFileDialog adds no call. TYPE_CHECKING is an ordinary variable set to True here, not
  // the typing import, so its branch counts: three calls plus diropenbox make four.
  Json qt = dialogscan::analyze(
      "from PyQt6.QtWidgets import QFileDialog as D\nimport tkinter.simpledialog as sd\nimport easygui\n"
      "D.getOpenFileName(None)\nsd.askstring('t', 'p')\neasygui.fileopenbox()\n"
      "class QFileDialog:\n    def getOpenFileName(self): pass\nQFileDialog().getOpenFileName()\n"
      "TYPE_CHECKING = True\nif TYPE_CHECKING:\n    easygui.diropenbox()\n");
  EXPECT_EQ(qt["calls"].size(), 4u);
  EXPECT_EQ(qt["calls"][0]["api"], "PyQt6.QtWidgets.QFileDialog.getOpenFileName");
  EXPECT_EQ(qt["calls"][1]["api"], "tkinter.simpledialog.askstring");
  EXPECT_EQ(qt["calls"][3]["api"], "easygui.diropenbox");
  EXPECT_EQ(qt["kinds"], Json::parse(R"(["file", "prompt"])"));

  // Nine file calls and one prompt make ten, over the limit of eight. The last slot goes to the
  // prompt, so a kind that first appears late is not lost to the cut.
  std::string many = "from tkinter import filedialog, messagebox\n";
  for (int i = 0; i < 9; ++i) many += "filedialog.askopenfilename()\n";
  many += "messagebox.askyesno('q', 'r')\n";
  Json t = dialogscan::analyze(many);
  EXPECT_EQ(t["truncated"], true);
  EXPECT_EQ(t["calls"].size(), 8u);
  EXPECT_EQ(t["calls"][7]["kind"], "prompt");
  EXPECT_EQ(t["kinds"], Json::parse(R"(["file", "prompt"])"));

  // Source that does not parse answers unknown and has no kinds key; parsed source without dialogs
  // answers none with an empty kinds list.
  EXPECT_EQ(dialogscan::analyze("def (:\n"), Json::parse(R"({"status": "unknown", "calls": [], "truncated": false})"));
  EXPECT_EQ(dialogscan::analyze("x = 1\n"), Json::parse(R"({"status": "none", "calls": [], "kinds": [], "truncated": false})"));

  SourceTempDir dir;
  // One byte more than 1048576. The content is a single comment, so unknown can only come from the
  // size, not from a syntax error.
  write_source_text(dir.path / "big.py", std::string(1048577, '#'));
  EXPECT_EQ(dialogscan::analyze_file(dir.path / "big.py")["status"], "unknown");
  write_source_text(dir.path / "a.py", "import wx\nwx.FileDialog(None)\n");
  EXPECT_EQ(dialogscan::analyze_file(dir.path / "a.py")["calls"][0]["api"], "wx.FileDialog");
  EXPECT_EQ(dialogscan::analyze_file(dir.path / "a.py")["status"], "found");
}

TEST(SourceLang, DetectsByContentAndSuffix) {
  // For `.m` the pairs show the threshold of two features: a plot call alone gives none, a `%`
  // comment plus the call gives matlab, and one Objective-C sign overrides both.
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  } cases[] = {
      {"a.py", "print(1)\n", "python"},
      {"a.R", "x <- 1\n", "r"},
      {"a.r", "x <- 1\n", "r"},
      {"a.r", std::string("x\0y", 3), std::nullopt},
      {"a.r", "x = '\xff'\n", std::nullopt},
      {"a.r", "  \n\t\n", std::nullopt},
      {"a.r", "\xEF\xBB\xBFx <- 1\n", "r"},
      {"a.m", "% comment\nplot(x, y)\n", "matlab"},
      {"a.m", "plot(x, y)\n", std::nullopt},
      {"a.m", "% c\n@interface Foo\nplot(x)\n", std::nullopt},
      {"a.m", "% c\nx = NSString.alloc\nplot(x)\n", std::nullopt},
      {"a.m", "#import <Foundation/Foundation.h>\n% c\nplot(x)\n", std::nullopt},
      {"a.m", "function y = f(x)\n  y = x ...\n    + 1;\nend\n", "matlab"},
      {"a.m", "clc\nA = [1 2; 3 4];\n", "matlab"},
      {"a.m", "hold on\nxlabel 'time'\n", "matlab"},
      {"a.Rmd", "x <- 1\n", std::nullopt},
      {"a.mlx", "% c\nplot(x)\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sourcelang::detect(c.name, c.content), c.expected) << c.name << " " << c.content;
  // The hint never sees content, so x.m is matlab here although detect could still answer none.
  EXPECT_EQ(sourcelang::extension_hint("x.R"), "r");
  EXPECT_EQ(sourcelang::extension_hint("x.m"), "matlab");
  EXPECT_EQ(sourcelang::extension_hint("x.py"), std::nullopt);
}

TEST(ForeignSource, SiblingsAndInventory) {
  SourceTempDir dir;
  const fs::path root = dir.path;
  write_source_text(root / "results" / "fig1.png", "png");
  write_source_text(root / "results" / "fig1.R", "library(ggplot2)\nggplot(d) + geom_point()\n");
  write_source_text(root / "results" / "fig1.m", "int x;\n");  // not detectable as MATLAB
  write_source_text(root / "results" / "notes.Rmd", "x <- 1\n");
  write_source_text(root / "m" / "p.m", "% plot it\nplot(1:3)\n");
  write_source_text(root / "venv" / "skip.R", "x <- 1\n");
  foreignsource::DirCache cache(root);
  // Siblings are matched by name alone, so fig1.m is listed although its content is not MATLAB;
  // the backslash in the asset path comes back as a slash.
  EXPECT_EQ(foreignsource::sibling_names(cache, "results\\fig1.png"),
            (std::vector<std::string>{"results/fig1.R", "results/fig1.m"}));
  EXPECT_EQ(*foreignsource::sibling_of(root, cache, "results/fig1.png"),
            Json::parse(R"({"script": "results/fig1.R", "language": "r"})"));
  // Both candidates count, even the one whose language cannot be told.
  EXPECT_EQ(foreignsource::signature_of(root, cache, {"results/fig1.png"}).size(), 2u);
  // Now fig1.m has two MATLAB features, so fig1.R and fig1.m both qualify and the lookup gives no
  // answer rather than choosing one. A second cache is built after the rewrite, so the lookup does
  // not depend on what the first one holds.
  write_source_text(root / "results" / "fig1.m", "% c\nplot(x)\n");
  foreignsource::DirCache fresh(root);
  EXPECT_FALSE(foreignsource::sibling_of(root, fresh, "results/fig1.png"));
  // The order is by bytes, with `R` before `m`; the script under venv and the `.Rmd` file are left
  // out.
  EXPECT_EQ(foreignsource::inventory(root), Json::parse(R"([
      {"script": "m/p.m", "language": "matlab"},
      {"script": "results/fig1.R", "language": "r"},
      {"script": "results/fig1.m", "language": "matlab"}])"));
}
