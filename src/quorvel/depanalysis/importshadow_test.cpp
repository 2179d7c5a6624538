/*
 * Checks `detect`, and in places `select_package`, against small project trees written to disk and
 * error text in the form Python prints. Most cases build a traceback by hand, call `detect` with
 * the roots searched before and after the installed packages, and compare the fields and wording
 * of the finding. The tree changes as a test goes on, so later expectations depend on the files
 * written earlier in the same test. The last test takes its error text from a real interpreter.
 */
#include "quorvel/depanalysis/importshadow.h"

#include "core/process.h"
#include "quorvel/depanalysis/testtree.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel::importshadow;
using quorvel::testing::DepsTree;

namespace {

// Each test starts from its own `proj` folder under the tree's root_. The copies of `celerite` go
// below it, while frames such as root_/x.py lie outside the project.
class Shadow : public DepsTree {
 protected:
  void SetUp() override {
    DepsTree::SetUp();
    proj_ = mkdir("proj");
  }

  // A traceback through `frame` ending in `last`.
  std::string traceback(const fs::path& frame, const std::string& last) {
    // The plot.py frame is in every text and lies in the project but outside `celerite/`, so
    // whether a frame is inside the package depends on `frame` alone.
    return "Traceback (most recent call last):\n"
           "  File \"" + (proj_ / "plot.py").string() + "\", line 1, in <module>\n"
           "    import celerite\n"
           "  File \"" + frame.string() + "\", line 3, in <module>\n"
           "    from .celerite_version import __version__\n" + last + "\n";
  }
  const std::string missing_ = "ModuleNotFoundError: No module named 'celerite.celerite_version'";
  fs::path proj_;
};

TEST_F(Shadow, RegularCopyBeforeTheInstalledPackages) {
  write("proj/celerite/__init__.py", "from .celerite_version import __version__\n");
  const std::string text = traceback(root_ / "elsewhere.py", missing_);
  // The project is passed both as an early and as a late root. The early one decides, which is why
  // search_order is before_site although no frame lies inside `celerite/`.
  auto f = detect(text, {proj_}, true, {proj_});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "regular");
  EXPECT_EQ(f->relation, "missing_submodule");
  EXPECT_EQ(f->search_order, "before_site");
  EXPECT_EQ(f->project_path, "celerite/");
  EXPECT_EQ(f->package, "celerite");
  EXPECT_EQ(f->missing, "celerite.celerite_version");
  EXPECT_TRUE(f->init_imports_it);
  EXPECT_FALSE(f->project_has_build_files);
  EXPECT_EQ(f->note,
            "The failing import is `celerite.celerite_version`, not `celerite`. Python found `celerite` in the "
            "project's own folder `celerite/` and that folder has no `celerite_version`. That folder belongs to a "
            "regular package in the project, so it is found before anything installed: installing a package named "
            "`celerite` with pip will NOT change this. Do not install it. Its `__init__.py` imports it, which usually "
            "means `celerite_version` is generated when the project is built or installed. Tell the user the "
            "project's `celerite/` folder is incomplete and needs the project's own build/install step; never edit "
            "the script.");
  // The first key must be `kind`, so the JSON keeps insertion order; sorted keys would put
  // `init_imports_it` first.
  EXPECT_EQ(f->to_json().begin().key(), "kind");
  // An empty pyproject.toml is enough: the file's presence counts, and the note gains the words in
  // parentheses.
  write("proj/pyproject.toml", "");
  f = detect(text, {proj_}, true, {proj_});
  EXPECT_NE(f->note.find("installed (the project has build files). Tell"), std::string::npos);

  // Not this kind of failure.
  EXPECT_FALSE(detect(traceback(root_ / "x.py", "ModuleNotFoundError: No module named 'celerite'"), {proj_}));
  // The last exception decides. The import error is still in the text, but a ValueError follows
  // it.
  EXPECT_FALSE(detect(text + "During handling...\nValueError: bad value\n", {proj_}));
  EXPECT_FALSE(detect(std::nullopt, {proj_}));
  EXPECT_FALSE(detect("", {proj_}));
  EXPECT_FALSE(detect(text, {}, true, {}));
  // An empty path is dropped from the roots, which leaves nothing to search, as in the call above.
  EXPECT_FALSE(detect(text, {fs::path()}));
  // Once the submodule exists in the folder, the same text gives no finding.
  write("proj/celerite/celerite_version.py");
  EXPECT_FALSE(detect(text, {proj_}));
}

TEST_F(Shadow, CopyAfterTheInstalledPackagesNeedsAFrameInsideIt) {
  write("proj/celerite/__init__.py", "from .celerite_version import __version__\n");
  const fs::path scripts = mkdir("proj/scripts");
  // `scripts` holds no copy and the project comes after the installed packages, so the copy there
  // counts only if the traceback shows it was really loaded. The frame at root_/x.py does not show
  // that.
  EXPECT_FALSE(detect(traceback(root_ / "x.py", missing_), {scripts}, true, {proj_}));
  auto f = detect(traceback(proj_ / "celerite/__init__.py", missing_), {scripts}, true, {proj_});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->search_order, "after_site");
  EXPECT_NE(f->note.find("can fix this (the installed one is found first)"), std::string::npos);

  // A trial import in a scratch folder: a copy in the script folder needs a frame too.
  EXPECT_FALSE(detect(traceback(root_ / "x.py", missing_), {proj_}, false));
  link(proj_.string(), "alias");
  // The frame names the package through the link `alias`, while the root is given as proj_. They
  // must be recognised as the same folder on disk, not compared as text.
  f = detect(traceback(root_ / "alias/celerite/__init__.py", missing_), {proj_}, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->search_order, "before_site");
}

TEST_F(Shadow, NamespaceCopies) {
  mkdir("proj/celerite");
  const std::string text = traceback(root_ / "x.py", missing_);
  auto f = detect(text, {proj_});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "namespace");
  EXPECT_NE(f->note.find("installing the distribution that provides `celerite` can fix this."), std::string::npos);
  // An `__init__.py` normally makes a regular package, but this one calls extend_path, which lets
  // portions from other roots join in, so it counts as a namespace.
  write("proj/celerite/__init__.py", "import pkgutil\n__path__ = pkgutil.extend_path(__path__, __name__)\n");
  EXPECT_EQ(detect(text, {proj_})->kind, "namespace");
  // The word in a comment or a string is no call. A plain text search for `extend_path(` would get
  // this case wrong.
  write("proj/celerite/__init__.py", "# extend_path(__path__, __name__) would make this a namespace\nx = 'extend_path('\n");
  EXPECT_EQ(detect(text, {proj_})->kind, "regular");
  // An initialiser that does not parse stays regular, even with declare_namespace in its text.
  write("proj/celerite/__init__.py", "def broken(:\n    declare_namespace(x)\n");
  EXPECT_EQ(detect(text, {proj_})->kind, "regular");

  // Two portions of `a` in two roots: a finding only while both lack the child.
  const fs::path r1 = mkdir("r1"), r2 = mkdir("r2");
  mkdir("r1/a");
  mkdir("r2/a");
  // This text has no traceback header and uses double quotes around the module name; both forms
  // must be accepted.
  const std::string a_text = "ModuleNotFoundError: No module named \"a.b\"\n";
  auto two = detect(a_text, {r1, r2});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->project_path, "a/");
  auto sel = select_package("a", {r1, r2});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->roots, (std::vector<fs::path>{r1, r2}));
  // A tagged extension module in the second portion supplies `a.b`, so the import no longer lacks
  // its child.
  write("r2/a/b.cpython-313-x86_64-linux-gnu.so");
  EXPECT_FALSE(detect(a_text, {r1, r2}));
  // A regular package confines its whole sub-tree to its own folder.
  write("r1/p/__init__.py");
  // r1/p has an initialiser and comes first, so r2/p is no portion of it and r2/p/q stays out of
  // reach until r1/p has its own `q`.
  mkdir("r2/p/q");
  EXPECT_FALSE(select_package("p.q", {r1, r2}));
  mkdir("r1/p/q");
  EXPECT_EQ(select_package("p.q", {r1, r2})->root, r1);
}

TEST_F(Shadow, NameMissingFromTheProjectsCopy) {
  write("proj/pkg/__init__.py", "y = 1\n");
  // For a missing name, Python puts the file of the module it loaded in parentheses. That path
  // ties the error to the project's copy, with no frame inside the package.
  const std::string text = "Traceback (most recent call last):\n  File \"" + (proj_ / "plot.py").string() +
                           "\", line 1, in <module>\nImportError: cannot import name 'x' from 'pkg' (" +
                           (proj_ / "pkg/__init__.py").string() + ")\n";
  auto f = detect(text, {proj_});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->relation, "missing_name");
  EXPECT_EQ(f->missing, "pkg.x");
  EXPECT_EQ(f->kind, "regular");
  EXPECT_EQ(f->project_path, "pkg/");
  EXPECT_EQ(f->note.rfind("`pkg.x` is not defined in `pkg`, and `pkg` is the copy inside this project (`pkg/`), "
                          "not an installed package. That folder belongs to a regular package",
                          0),
            0u);
  // The same name and package, but the path in parentheses is outside the project, so the
  // project's `pkg` is not to blame.
  const std::string elsewhere = "ImportError: cannot import name 'x' from 'pkg' (/usr/lib/python3/pkg/__init__.py)\n";
  EXPECT_FALSE(detect(elsewhere, {proj_}));
  EXPECT_EQ(detect(text, {mkdir("other")}, true, {proj_})->search_order, "after_site");
}

TEST_F(Shadow, APartiallyInitialisedModuleOfACircularImportIsMatched) {
  // CPython 3.11's own words for a name its package's initialiser has not
  // bound yet.
  write("proj/lib1/__init__.py", "from .a import f\n_gen = 1\n");
  // Importing lib1 starts its initialiser, which imports lib1.a, which asks lib1 for `_gen` before
  // the line that binds it has run.
  write("proj/lib1/a.py", "from lib1 import _gen\ndef f(): pass\n");
  quorvel::core::SpawnOptions o;
  // With `-c`, Python puts the working folder on the search path, so cwd below is what makes
  // `lib1` importable. `-B` keeps bytecode files out of the tree.
  o.argv = {QUORVEL_TEST_PYTHON, "-B", "-c", "import lib1"};
  o.cwd = proj_.string();
  auto r = quorvel::core::run_process(o, std::chrono::seconds(60));
  ASSERT_NE(r.status, 0);
  // The interpreter's wording is checked before `detect` is called, so a change in that wording
  // shows up here and not as a missing finding.
  ASSERT_NE(r.err.find("from partially initialized module 'lib1' (most likely due to a circular import) ("),
            std::string::npos)
      << r.err;
  auto f = detect(r.err, {proj_});
  ASSERT_TRUE(f) << r.err;
  EXPECT_EQ(f->relation, "missing_name");
  EXPECT_EQ(f->missing, "lib1._gen");
  EXPECT_EQ(f->project_path, "lib1/");
}

}  // namespace
