/*
 * Builds small project trees on disk and checks which file each import name resolves to, without
 * running any Python. Most cases write files or links, create a ModuleSearch with a script or
 * working folder, optionally add literal roots parsed from source text, and compare the result
 * with a compact string. Roots have to be set before a lookup, because lookups go through them in
 * order. The last test needs no tree: it feeds single expressions to the literal folder reader.
 * Expected values depend on precedence, so an extra file in a tree can change an answer.
 */
#include "quorvel/depanalysis/modsearch.h"

#include "quorvel/depanalysis/testtree.h"
#include "quorvel/pyast/parser.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel::modsearch;
using quorvel::testing::DepsTree;

namespace {

// Fixture with a project folder inside the tree that DepsTree provides; link targets and
// neighbouring folders are placed beside it, under root_, so that outside paths really exist.
class Search : public DepsTree {
 protected:
  // The base set-up runs first because mkdir creates the project folder inside the base class's
  // tree.
  void SetUp() override {
    DepsTree::SetUp();
    proj_ = mkdir("proj");
  }

  // The options come by value, so one set can serve several searches and the project is filled in
  // here. A refused script is reported as a non-fatal failure, and the search is still returned.
  std::unique_ptr<ModuleSearch> search(const std::string& script, SearchOptions o = {}) {
    o.project = proj_;
    auto s = std::make_unique<ModuleSearch>(o);
    EXPECT_TRUE(s->use_script(script));
    return s;
  }

  // The search of a script whose own literal search-path roots are added.
  std::unique_ptr<ModuleSearch> with_literal_roots(const std::string& script, const std::string& source) {
    // The script goes to disk as well as to the parser, so its own folder lists it like a real
    // run. The candidates and import sites hold strings and numbers rather than syntax nodes, so a
    // later call may replace parsed_ while an earlier search is still in use.
    write("proj/" + script, source);
    auto s = search(script);
    parsed_ = quorvel::pyast::parse_text(source);
    EXPECT_TRUE(parsed_.ok()) << source;
    s->add_literal_roots(proj_ / script, unconditional_candidates(parsed_.tree->root), import_sites(parsed_.tree->root));
    return s;
  }

  // "kind hit_kind path blocked" of a lookup.
  std::string look(ModuleSearch& s, const std::string& name) {
    Top t = s.find_top(name);
    std::string out = t.kind;
    // The guard comes last and is empty for an unblocked hit, which is why expected strings such
    // as "found module plain.py " end in a space. The kind is that of the whole result, not of the
    // single hit.
    if (t.found) out += " " + t.found->kind + " " + s.display(t.found->hit.path) + " " + t.found->hit.blocked;
    return out;
  }

  // The project folder displays as an empty path, so "script_dir:" with nothing after the colon
  // means the script lies directly in the project.
  std::vector<std::string> root_tags(const ModuleSearch& s) {
    std::vector<std::string> out;
    for (const auto& r : s.roots()) out.push_back(r.tag + ":" + rel(proj_, r.path));
    return out;
  }

  fs::path proj_;
  quorvel::pyast::ParseResult parsed_;
};

TEST_F(Search, OneFolderOrderAndRootOrder) {
  write("proj/s.py");
  write("proj/utils/__init__.py");
  write("proj/utils.py");
  write("proj/fast/x.txt");
  write("proj/fast.cp313-win_amd64.pyd");
  write("proj/plain.py");
  write("proj/Mixed.py");
  write("proj/sub/t.py");
  write("proj/sub/shared/y.txt");
  write("proj/shared.py");
  write("proj/sub/only_ns/z.txt");
  // Both initialisers exist, and the extension one is expected to win, just as an extension module
  // beats a .py file of the same name.
  write("proj/extpkg/__init__.cpython-313-x86_64-linux-gnu.so");
  write("proj/extpkg/__init__.py");

  auto s = search("s.py");
  EXPECT_EQ(look(*s, "utils"), "found package utils/__init__.py ");
  // No suffixes were given, so a Windows extension file is recognised on whatever platform the
  // test runs. It also beats the folder fast/, which has no initialiser and is therefore only a
  // namespace.
  EXPECT_EQ(look(*s, "fast"), "found extension fast.cp313-win_amd64.pyd ");  // the loose shape
  EXPECT_EQ(look(*s, "plain"), "found module plain.py ");
  EXPECT_EQ(look(*s, "extpkg"), "found package extpkg/__init__.cpython-313-x86_64-linux-gnu.so ");
  EXPECT_EQ(look(*s, "absent"), "none");
  Top mixed = s->find_top("mixed");
  EXPECT_EQ(mixed.kind, "none");
  // Only Mixed.py exists: the lookup stays empty because case matters, and the flag records the
  // almost matching entry.
  EXPECT_TRUE(mixed.near_miss);
  EXPECT_EQ(look(*s, "Mixed"), "found module Mixed.py ");
  EXPECT_EQ(look(*s, "not-a-name"), "none");

  SearchOptions windows;
  // The short suffix is listed first on purpose. Cutting ".pyd" from the file name would leave
  // "fast.cp313-win_amd64", whereas the longer suffix leaves "fast", so the longest match has to
  // be tried first.
  windows.ext_suffixes = std::vector<std::string>{".pyd", ".cp313-win_amd64.pyd"};
  EXPECT_EQ(look(*search("s.py", windows), "fast"), "found extension fast.cp313-win_amd64.pyd ");
  SearchOptions linux;
  linux.ext_suffixes = std::vector<std::string>{".so", ".cpython-313-x86_64-linux-gnu.so", ".abi3.so"};
  // With Linux suffixes the .pyd file is not a module at all, which leaves the bare folder fast/
  // as a namespace.
  EXPECT_EQ(look(*search("s.py", linux), "fast"), "found namespace fast ");
  EXPECT_EQ(look(*search("s.py", linux), "extpkg"), "found package extpkg/__init__.cpython-313-x86_64-linux-gnu.so ");

  // A namespace folder in the script's folder loses to a module in the project folder.
  auto sub = search("sub/t.py");
  EXPECT_EQ(root_tags(*sub), (std::vector<std::string>{"script_dir:sub", "project_root:"}));
  EXPECT_TRUE(sub->roots()[1].confirmed);
  // sub/shared/ is seen in the first root, but a namespace only counts once no root has a regular
  // hit, so the second root's shared.py wins.
  EXPECT_EQ(look(*sub, "shared"), "found module shared.py ");
  Top ns = sub->find_top("only_ns");
  ASSERT_TRUE(ns.found);
  EXPECT_EQ(ns.found->kind, "namespace");
  // Only sub/ contains only_ns, so the second root adds no further portion.
  EXPECT_EQ(ns.found->portions.size(), 1u);
  SearchOptions native;
  native.profile = "native";
  EXPECT_FALSE(search("sub/t.py", native)->roots()[1].confirmed);
}

TEST_F(Search, StandardLibraryNames) {
  write("proj/sub/s.py");
  write("proj/sub/json.py");
  write("proj/sub/sys.py");
  write("proj/csv.py");
  write("proj/sub/email/x.txt");
  auto s = search("sub/s.py");
  // The default profile reports a json.py beside the script as a shadow; under "bare", further
  // down, the same file is an ordinary hit.
  EXPECT_EQ(look(*s, "json"), "wrapper_shadow module sub/json.py ");
  Top sys = s->find_top("sys");
  EXPECT_EQ(sys.kind, "builtin");
  // The local sys.py cannot win against a built-in module, but its presence is still reported.
  EXPECT_TRUE(sys.ignored_local);
  EXPECT_EQ(s->find_top("zipimport").kind, "frozen");
  EXPECT_EQ(s->find_top("os").kind, "preloaded");
  Top csv = s->find_top("csv");
  EXPECT_EQ(csv.kind, "none");
  // csv.py lies in the project root, not in the script's folder sub/, so the standard library
  // comes before it. The result is "none" with a flag rather than a hit.
  EXPECT_TRUE(csv.root_after_stdlib);
  Top email = s->find_top("email");
  EXPECT_EQ(email.kind, "none");
  // email/ has no initialiser, and a namespace folder does not displace a standard-library name.
  EXPECT_TRUE(email.ns_ignored);
  SearchOptions bare;
  bare.profile = "bare";
  EXPECT_EQ(look(*search("sub/s.py", bare), "json"), "found module sub/json.py ");

  // Beside an importing module: only for names the interpreter would not find elsewhere.
  write("proj/sub/lib/helper.py");
  EXPECT_EQ(look(*s, "helper"), "none");
  Top beside = s->find_top("helper", proj_ / "sub/lib");
  EXPECT_EQ(beside.kind, "found");
  EXPECT_TRUE(beside.found->implicit);
  write("proj/sub/lib/string.py");
  // string.py does lie beside the importer, but the name belongs to the standard library, so the
  // fallback is not used.
  EXPECT_EQ(s->find_top("string", proj_ / "sub/lib").kind, "none");
}

TEST_F(Search, LiteralRoots) {
  write("proj/lib/mod_a.py");
  write("proj/vendor/mod_v.py");
  auto s = with_literal_roots("s.py",
                              "import os, sys\n"
                              "sys.path.insert(0, os.path.join(os.path.dirname(__file__), 'lib'))\n"
                              "def f():\n"
                              "    sys.path.insert(0, os.path.join(os.path.dirname(__file__), 'vendor'))\n");
  // The insert at 0 puts lib before the script's folder. The call inside f() runs only if f is
  // called, so vendor is no root. The script's folder is the project folder here, and it appears
  // once rather than under two tags.
  EXPECT_EQ(root_tags(*s), (std::vector<std::string>{"sys_path_literal:lib", "script_dir:"}));
  EXPECT_EQ(look(*s, "mod_a"), "found module lib/mod_a.py ");
  EXPECT_EQ(look(*s, "mod_v"), "none");

  const std::string constant =
      "import sys\n"
      "from pathlib import Path\n"
      "ROOT = Path(__file__).resolve().parent\n"
      "sys.path.append(str(ROOT / 'vendor'))\n";
  // ROOT stands for the script's folder, so joining 'vendor' gives the single segment "vendor",
  // and append places it at the back.
  EXPECT_EQ(root_tags(*with_literal_roots("c1.py", constant)),
            (std::vector<std::string>{"script_dir:", "sys_path_literal:vendor"}));
  // A second binding of ROOT disqualifies the constant even though it is local to a function, so
  // the call no longer yields a root.
  EXPECT_EQ(root_tags(*with_literal_roots("c2.py", constant + "def g():\n    ROOT = 1\n")),
            (std::vector<std::string>{"script_dir:"}));
  // ROOT is bound only after the call that uses it, so the position check rejects it.
  EXPECT_EQ(root_tags(*with_literal_roots("c3.py", "import sys\nfrom pathlib import Path\n"
                                                   "sys.path.append(str(ROOT / 'vendor'))\n"
                                                   "ROOT = Path(__file__).parent\n")),
            (std::vector<std::string>{"script_dir:"}));
  // A call to exec may rebind names unseen, so the file loses its constants and with them the
  // root.
  EXPECT_EQ(root_tags(*with_literal_roots("c4.py", constant + "exec('x = 1')\n")),
            (std::vector<std::string>{"script_dir:"}));
  // Only calls that run whenever the module runs count.
  EXPECT_EQ(root_tags(*with_literal_roots("c5.py",
                                          "import sys as system\nfrom sys import path as p\n"
                                          "from os.path import dirname, join\n"
                                          "if __name__ == '__main__':\n"
                                          "    system.path.append(join(dirname(__file__), 'm1'))\n"
                                          "else:\n    p.append(join(dirname(__file__), 'no1'))\n"
                                          "try:\n    p.append(join(dirname(__file__), 'no2'))\n"
                                          "finally:\n    p.append(join(dirname(__file__), 'f1'))\n"
                                          "with open('x'):\n    p.insert(0, join(dirname(__file__), 'w1'))\n"
                                          "with suppress(ImportError):\n    p.insert(0, join(dirname(__file__), 'no3'))\n"
                                          "if TYPE_CHECKING:\n    p.append(join(dirname(__file__), 'no7'))\n"
                                          "p.insert(1, join(dirname(__file__), 'no4'))\n"
                                          "p.append(dirname(__file__) + '/no5')\n"
                                          "lambda: p.append(join(dirname(__file__), 'l1'))\n"
                                          "for x in []:\n    p.append(join(dirname(__file__), 'no6'))\n"
                                          "p.append(dirname(__file__))\n")),
            (std::vector<std::string>{"sys_path_literal:w1", "script_dir:", "sys_path_literal:m1",
                                      "sys_path_literal:f1", "sys_path_literal:l1"}));

  // Names imported before the call and not after it are not searched in the new root.
  write("proj/vendor/early.py");
  write("proj/vendor/again.py");
  auto ex = with_literal_roots("e.py",
                               "import early, again\nimport sys, os\n"
                               "sys.path.insert(0, os.path.join(os.path.dirname(__file__), 'vendor'))\n"
                               "import again\n");
  EXPECT_EQ(ex->roots().front().exclude, (std::set<std::string>{"early", "os", "sys"}));
  EXPECT_EQ(look(*ex, "early"), "none");
  EXPECT_EQ(look(*ex, "again"), "found module vendor/again.py ");

  // At most eight literal roots of one file are used.
  std::string many = "import sys, os\n";
  for (int i = 0; i < 10; ++i) {
    mkdir("proj/d" + std::to_string(i));
    many += "sys.path.append(os.path.join(os.path.dirname(__file__), 'd" + std::to_string(i) + "'))\n";
  }
  // Ten folders are offered; eight literal roots plus the script's folder make nine.
  EXPECT_EQ(with_literal_roots("m.py", many)->roots().size(), 9u);
}

TEST_F(Search, LiteralRootOutsideTheProjectWidensTheBound) {
  // root_/work/proj2 with the shared folder beside it.
  write("work/shared/wide.py");
  const fs::path proj2 = mkdir("work/proj2");
  write("work/proj2/s.py", "import sys\nfrom pathlib import Path\nsys.path.append(str(Path(__file__).parents[1] / 'shared'))\n");
  // The fixture's helpers are tied to proj_, so this builds a search for another project. The
  // script text is parsed directly, which is why the projects under the home folder need no s.py
  // on disk.
  auto run = [&](const fs::path& project) {
    SearchOptions o;
    o.project = project;
    auto s = std::make_unique<ModuleSearch>(o);
    s->use_script("s.py");
    auto p = quorvel::pyast::parse_text("import sys\nfrom pathlib import Path\n"
                                        "sys.path.append(str(Path(__file__).parents[1] / 'shared'))\n");
    s->add_literal_roots(project / "s.py", unconditional_candidates(p.tree->root), import_sites(p.tree->root));
    return s;
  };
  auto s = run(proj2);
  // For work/proj2/s.py, parents[0] is work/proj2 and parents[1] is work, so the root is
  // work/shared. The bound has to rise one level to contain it, within the limit of three.
  EXPECT_EQ(s->bound(), root_ / "work");
  ASSERT_EQ(s->roots().size(), 2u);
  EXPECT_EQ(s->roots()[1].path, root_ / "work/shared");
  Top t = s->find_top("wide");
  EXPECT_EQ(t.kind, "found");
  // A file outside the project is displayed by its name alone, so no path above the project shows
  // up.
  EXPECT_EQ(s->display(t.found->hit.path), "wide.py");

  // Never widened to the home folder, an ancestor of it, or a broad folder.
  write("home/shared/wide.py");
  mkdir("home/proj3");
  auto h = run(home_ / "proj3");
  // Reaching home/shared would need the home folder itself as bound. The bound stays put and the
  // literal root is dropped, leaving only the script's folder.
  EXPECT_EQ(h->bound(), home_ / "proj3");
  EXPECT_EQ(h->roots().size(), 1u);
  write("home/Documents/shared/wide.py");
  mkdir("home/Documents/proj4");
  EXPECT_EQ(run(home_ / "Documents/proj4")->roots().size(), 1u);
}

TEST_F(Search, LinksNeverLeadOutside) {
  write("proj/s.py");
  write("outside/lib/__init__.py");
  write("outside/lib/mod.py");
  write("outside/ext.py");
  write("proj/real/__init__.py");
  // The first argument of link is the target and the second the place of the link.
  link(root_.string() + "/outside/lib", "proj/lib");
  link(root_.string() + "/outside/ext.py", "proj/ext.py");
  link("real", "proj/inner");
  link("missing_target", "proj/broken");
  link("loop_b", "proj/loop_a");
  link("loop_a", "proj/loop_b");
  // A chain of 41 links to a package, and one of 40.
  mkdir("proj/deep");
  write("proj/deep/__init__.py");
  // The chain starts at c41_0, and its last link, number 40, points at deep, which makes 41 hops.
  // The next loop makes exactly 40, the most that is allowed.
  for (int i = 0; i < 41; ++i)
    link(i == 40 ? "deep" : "c41_" + std::to_string(i + 1), "proj/c41_" + std::to_string(i));
  for (int i = 0; i < 40; ++i)
    link(i == 39 ? "deep" : "c40_" + std::to_string(i + 1), "proj/c40_" + std::to_string(i));

  auto s = search("s.py");
  // A blocked link still claims the name instead of falling through to "none". The path shown is
  // the link, not an initialiser behind it.
  EXPECT_EQ(look(*s, "lib"), "found package lib outside_project");
  EXPECT_EQ(look(*s, "ext"), "found module ext.py outside_project");
  EXPECT_EQ(look(*s, "inner"), "found package inner/__init__.py ");
  // The target would lie inside the project but does not exist, so following the link ends in a
  // missing path rather than a block.
  EXPECT_EQ(look(*s, "broken"), "none");
  // The two links point at each other, so the hop limit ends the walk and the result counts as
  // outside.
  EXPECT_EQ(look(*s, "loop_a"), "found package loop_a outside_project");
  EXPECT_EQ(look(*s, "c40_0"), "found package c40_0/__init__.py ");
  EXPECT_EQ(look(*s, "c41_0"), "found package c41_0 outside_project");
  EXPECT_TRUE(s->blocked_hit());

  SearchOptions nf;
  nf.no_follow = true;
  auto n = search("s.py", nf);
  EXPECT_EQ(look(*n, "lib"), "found package lib redirect");
  EXPECT_EQ(look(*n, "inner"), "found package inner redirect");
  EXPECT_EQ(look(*n, "ext"), "found module ext.py redirect");
  // Without following, the target stays unknown, so even a dangling link is reported as a
  // redirect; in the following search the same name gave "none".
  EXPECT_EQ(look(*n, "broken"), "found package broken redirect");

  // Confinement itself: a link inside is walked, one leading out refused,
  // `..` never climbs above the bound, a missing tail is kept.
  EXPECT_EQ(confined_path(proj_, proj_ / "inner/__init__.py", false), proj_ / "real/__init__.py");
  EXPECT_EQ(confined_path(proj_, proj_ / "lib/mod.py", false), std::nullopt);
  EXPECT_EQ(confined_path(proj_, proj_ / "inner/__init__.py", true), std::nullopt);
  EXPECT_EQ(confined_path(proj_, proj_ / "nope/x/y", false), proj_ / "nope/x/y");
  // The target is relative to the link's folder: from proj/real, one ".." reaches proj and the
  // second leaves it, so the walk has to stop there.
  link("../../outside", "proj/real/up");
  EXPECT_EQ(confined_path(proj_, proj_ / "real/up/ext.py", false), std::nullopt);
  // A path that does not start below the bound comes back unchanged, so a value from confined_path
  // alone does not prove containment; inside() gives that answer, as checked below.
  EXPECT_EQ(confined_path(proj_, root_ / "outside/ext.py", false), root_ / "outside/ext.py");
  EXPECT_EQ(kind_of(proj_, proj_ / "lib", false), "blocked");
  EXPECT_EQ(kind_of(proj_, proj_ / "inner", false), "dir");
  EXPECT_EQ(kind_of(proj_, proj_ / "broken", false), "missing");
  EXPECT_FALSE(inside(proj_, root_ / "outside/ext.py", false));
  EXPECT_EQ(rel(proj_, root_ / "outside/ext.py"), "ext.py");
  EXPECT_EQ(rel(proj_, proj_ / "a/b.py"), "a/b.py");
  EXPECT_EQ(rel(proj_, proj_), "");
  EXPECT_EQ(pinned(proj_, proj_ / "x/../y"), proj_ / "y");
  // projx begins with the same letters as proj but is a different folder, so the comparison must
  // go by components and not by string prefix.
  EXPECT_EQ(pinned(proj_, root_ / "projx"), std::nullopt);
}

TEST_F(Search, UnreadableFolderIsNotedOnce) {
  // Permission bits do not stop root from listing a folder, so the case could not arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write("proj/s.py");
  write("proj/locked/__init__.py");
  ::chmod((proj_ / "locked").c_str(), 0);
  auto s = search("s.py");
  // The initialiser exists but cannot be seen, so the folder only qualifies as a namespace.
  EXPECT_EQ(look(*s, "locked"), "found namespace locked ");
  s->find_top("locked");
  ::chmod((proj_ / "locked").c_str(), 0755);
  // Two lookups of the same name leave one entry, because the failed listing is remembered as
  // well.
  EXPECT_EQ(s->finder().unreadable().size(), 1u);
  EXPECT_EQ(s->budget().issues()[0]["code"], "unreadable_dir");
}

TEST_F(Search, ModuleEntries) {
  write("proj/pkg/__init__.py");
  write("proj/pkg/__main__.py");
  write("proj/pkg/sub/__init__.py");
  write("proj/pkg/sub/tool.py");
  write("proj/only/__init__.py");
  write("proj/sub/dir/x.py");
  SearchOptions o;
  o.project = proj_;
  ModuleSearch s(o);
  ASSERT_TRUE(s.use_module_cwd("", "sandbox"));
  // With no working folder named, this mode leaves the project root unconfirmed; naming sub\dir
  // under the same mode, further down, gives a confirmed root.
  EXPECT_FALSE(s.roots()[0].confirmed);
  auto e = s.module_entry("pkg");
  ASSERT_TRUE(e);
  // A package runs through its __main__ file, yet the stem stays the package's own name. The
  // package "only" has no such file and therefore gives no entry.
  EXPECT_EQ(s.display(e->file), "pkg/__main__.py");
  EXPECT_EQ(e->package, "pkg");
  EXPECT_EQ(e->stem, "pkg");
  EXPECT_EQ(e->packages.size(), 1u);
  auto t = s.module_entry("pkg.sub.tool");
  ASSERT_TRUE(t);
  EXPECT_EQ(s.display(t->file), "pkg/sub/tool.py");
  EXPECT_EQ(t->package, "pkg.sub");
  EXPECT_EQ(t->stem, "tool");
  // The chain holds pkg and pkg.sub; the module tool itself is not a package and is not counted.
  EXPECT_EQ(t->packages.size(), 2u);
  EXPECT_FALSE(s.module_entry("only"));
  EXPECT_FALSE(s.module_entry("pkg.nothing"));

  // Backslashes count as separators, so "\abs" is absolute and "sub\dir" is fine. The depth is
  // checked at every step: "sub/../../x" goes 1, 0, -1 and is refused, and so is "../proj/sub",
  // although it would end inside the project. The string with a zero byte needs its explicit
  // length, otherwise it would be cut to "a".
  const std::vector<std::pair<std::string, bool>> cwds = {
      {"../x", false}, {"/abs", false}, {"\\abs", false}, {"C:/x", false}, {"sub/../../x", false},
      {std::string("a\0b", 3), false}, {"../proj/sub", false}, {"sub\\dir", true}, {"sub/./dir", true},
      {"sub/dir/..", true}, {"", true}};
  for (const auto& [cwd, ok] : cwds) {
    // Each case gets a new search, since the refusal flag, warnings and roots are kept in the
    // object.
    ModuleSearch m(o);
    EXPECT_EQ(m.use_module_cwd(cwd, "project_root"), ok) << cwd;
    EXPECT_EQ(m.cwd_refused(), !ok) << cwd;
    EXPECT_EQ(m.roots().size(), ok ? 1u : 0u) << cwd;
    if (!ok) {
      EXPECT_EQ(m.warnings(), std::vector<std::string>{"cwd_outside_project"});
    }
  }
  ModuleSearch m(o);
  ASSERT_TRUE(m.use_module_cwd("sub\\dir", "sandbox"));
  EXPECT_EQ(m.roots()[0].path, proj_ / "sub/dir");
  EXPECT_TRUE(m.roots()[0].confirmed);
  EXPECT_EQ(m.find_top("x").kind, "found");
  ModuleSearch escape(o);
  EXPECT_FALSE(escape.use_script("../x.py"));
  EXPECT_TRUE(escape.script_outside());
}

TEST(LiteralDir, Expressions) {
  // An empty list means the file's own folder, while nothing means not recognised. parents[0] is
  // that folder, so parents[2] gives two ".." segments; index 9 exceeds the limit of 8, and True
  // is refused although Python would take it as 1. Bare __file__ names a file, not a folder.
  // Separators of both kinds split a literal, "." and empty parts vanish, and an absolute or
  // drive-prefixed part is refused because it would replace the path before it.
  const std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> cases = {
      {"os.path.dirname(__file__)", std::vector<std::string>{}},
      {"os.path.join(os.path.dirname(os.path.abspath(__file__)), 'a/b', 'c\\\\d')",
       std::vector<std::string>{"a", "b", "c", "d"}},
      {"Path(__file__).parent.parent / 'x'", std::vector<std::string>{"..", "x"}},
      {"pathlib.Path(__file__).resolve().parents[2]", std::vector<std::string>{"..", ".."}},
      {"Path(__file__).parents[9]", std::nullopt},
      {"Path(__file__).parents[True]", std::nullopt},
      {"__file__", std::nullopt},
      {"'lib'", std::nullopt},
      {"os.path.join(os.path.dirname(__file__), '/abs')", std::nullopt},
      {"os.path.join(os.path.dirname(__file__), 'C:x')", std::nullopt},
      {"Path(__file__).parent / name", std::nullopt},
      {"Path(__file__, strict=True).parent", std::nullopt},
      {"dirname(dirname(__file__))", std::vector<std::string>{".."}},
      {"Path(__file__).parent / './y/'", std::vector<std::string>{"y"}},
  };
  for (const auto& [text, want] : cases) {
    auto p = quorvel::pyast::parse_text(text, quorvel::pyast::ParseMode::Eval);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_EQ(literal_dir(p.tree->root->node(quorvel::pyast::Expression_f::body)), want) << text;
  }
  std::string deep = "__file__";
  // Twelve dirname calls put __file__ on the thirteenth level, one past MAX_DIR_EXPR_DEPTH, so the
  // expression is given up.
  for (int i = 0; i < 12; ++i) deep = "dirname(" + deep + ")";
  auto p = quorvel::pyast::parse_text(deep, quorvel::pyast::ParseMode::Eval);
  EXPECT_FALSE(literal_dir(p.tree->root->node(quorvel::pyast::Expression_f::body)));
}

}  // namespace
