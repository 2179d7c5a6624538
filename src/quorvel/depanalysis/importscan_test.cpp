/*
 * Runs the import scanner over small Python projects written to disk and compares the whole
 * result: classes, contexts, files read, warnings, problems and search roots. Each test writes its
 * files through the inherited tree helpers, calls run(), and picks rows out of the ScanResult with
 * cls(), ctx() and codes(). Several tests rewrite plot.py and scan again in the same folder, so
 * files from an earlier step still exist in the later ones and the order of the writes matters.
 * The numeric limits of the scanner (depth, module count, file count, seconds) are pinned here by
 * cases placed on or just past them.
 */
#include "quorvel/depanalysis/importscan.h"

#include "core/error.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/testtree.h"
#include "quorvel/pyast/parser.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel::importscan;
using quorvel::testing::DepsTree;

namespace {

// Fixture with one project folder per test. Files that must lie outside the project are written
// beside "proj", under the root_ of the base class.
class Scan : public DepsTree {
 protected:
  // The base class prepares its tree first; only then can the project folder be added to it.
  void SetUp() override {
    DepsTree::SetUp();
    proj_ = mkdir("proj");
  }
  // The options are taken by value, but a budget or tree set in them is handed over by the caller
  // and has to outlive the call.
  ScanResult run(const std::string& script = "plot.py", ScanOptions o = {}) { return scan(proj_, script, o); }
  // Gives a pointer into r.classes, or null when the module was not recorded. The pointer dies
  // with the result, so a test that assigns a new scan to `r` must look its classes up again.
  // Using it on a temporary, as in cls(run(), "numpy")->needed(), works because the temporary
  // lives until the end of the full expression.
  static const ImportClass* cls(const ScanResult& r, const std::string& name) {
    for (const auto& c : r.classes)
      if (c.module == name) return &c;
    return nullptr;
  }
  // A module that was not found yields "<absent>", so a comparison fails with a readable text
  // instead of dereferencing null.
  static std::string ctx(const ScanResult& r, const std::string& name) {
    const ImportClass* c = cls(r, name);
    return c ? c->context : "<absent>";
  }
  // Flattens each warning to "code path:line", for example "sys_path_modified plot.py:2". Path and
  // line are added only when the row has them, so a warning about the entry itself is just
  // "module_not_found". The order of the warnings is kept and is part of what the tests compare.
  static std::vector<std::string> codes(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& w : r.warnings) {
      std::string s = quorvel::core::json_str(w, "code");
      if (w.contains("path")) s += " " + w["path"].get<std::string>();
      if (w.contains("line")) s += ":" + std::to_string(w["line"].get<int>());
      out.push_back(s);
    }
    return out;
  }
  // Passed to scan() as the project root; the paths in the results are relative to it.
  fs::path proj_;
};

// Every statement kind of the collector, in one script.
TEST_F(Scan, ContextsOfTheStatementKinds) {
  write("proj/plot.py",
        "import contextlib, importlib, builtins\n"
        "import importlib as il\n"
        "from importlib import import_module as im\n"
        "from typing import TYPE_CHECKING\n"
        "import top_a\n"
        "try:\n    import opt_b\nexcept ImportError:\n    import cond_c\nelse:\n    import else_d\nfinally:\n    import fin_e\n"
        "if TYPE_CHECKING:\n    import tc_f\nelse:\n    import tcelse_g\n"
        "if typing.TYPE_CHECKING:\n    import tc_h\n"
        "if __name__ == '__main__':\n    import main_i\nelse:\n    import notmain_j\n"
        "if '__main__' == __name__:\n    import main_k\n"
        "if x:\n    import if_l\n"
        "def f():\n    import def_m\n"
        "class C:\n    import cls_n\n"
        "for x in y:\n    import for_o\nelse:\n    import forelse_p\n"
        "while x:\n    import while_q\n"
        "with contextlib.suppress(ImportError):\n    import sup_r\n"
        "with suppress(ModuleNotFoundError, OSError):\n    import sup_s\n"
        "with open(x):\n    import with_t\n"
        "match x:\n    case 1:\n        import match_u\n"
        "importlib.import_module('lit_v.sub')\n"
        "il.import_module('alias_w')\n"
        "im('alias_x')\n"
        "import_module('bare_y')\n"
        "__import__('bare_z')\n"
        "builtins.__import__('builtins_aa')\n"
        "def g():\n    importlib.import_module('deferred_bb')\n"
        "try:\n    il.import_module('dyn_cc')\nexcept ImportError:\n    pass\n"
        "importlib.import_module(name)\n"
        "f(lambda: importlib.import_module('lam_dd'))\n");
  const ScanResult r = run();
  // The branches of one statement differ: a try body is optional, its handler conditional, and its
  // else and finally parts unconditional. The main guard counts as unconditional in either operand
  // order, while its else branch is conditional. For calls with a literal name the spelling
  // decides: importlib.import_module, import_module and __import__ take the context of their
  // place, whereas calls through an alias or through builtins are dynamic. A function body
  // outranks that and gives deferred, but a lambda body does not.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"top_a", "unconditional"},       {"opt_b", "optional"},      {"cond_c", "conditional"},
      {"else_d", "unconditional"},      {"fin_e", "unconditional"}, {"tc_f", "type_checking"},
      {"tcelse_g", "unconditional"},    {"tc_h", "type_checking"},  {"main_i", "unconditional"},
      {"notmain_j", "conditional"},     {"main_k", "unconditional"}, {"if_l", "conditional"},
      {"def_m", "deferred"},            {"cls_n", "deferred"},      {"for_o", "conditional"},
      {"forelse_p", "conditional"},     {"while_q", "conditional"}, {"sup_r", "optional"},
      {"sup_s", "optional"},            {"with_t", "unconditional"}, {"match_u", "conditional"},
      {"lit_v", "unconditional"},       {"alias_w", "dynamic"},     {"alias_x", "dynamic"},
      {"bare_y", "unconditional"},      {"bare_z", "unconditional"}, {"builtins_aa", "dynamic"},
      {"deferred_bb", "deferred"},      {"dyn_cc", "dynamic"},      {"lam_dd", "unconditional"},
  };
  for (const auto& [name, context] : want) EXPECT_EQ(ctx(r, name), context) << name;
  // A dynamic site records the guards of all its sites; others record none.
  EXPECT_EQ(cls(r, "dyn_cc")->enclosing_contexts, (std::vector<std::string>{"optional"}));
  // The enclosing context keeps apart what "dynamic" hides: alias_w is called at the top level,
  // dyn_cc inside a try.
  EXPECT_EQ(cls(r, "alias_w")->enclosing_contexts, (std::vector<std::string>{"unconditional"}));
  EXPECT_TRUE(cls(r, "opt_b")->enclosing_contexts.empty());
  // Only the call whose argument is not a literal lands in `dynamic`. Its row keeps the source
  // text of the argument, "name", as `full`, since no module can be derived from it.
  ASSERT_EQ(r.dynamic.size(), 1u);
  EXPECT_EQ(r.dynamic[0].to_payload(),
            (quorvel::core::Json{{"module", ""}, {"full", "name"}, {"context", "dynamic"}, {"lineno", 59}, {"via", ""}}));
  EXPECT_EQ(cls(r, "lit_v")->lines, (std::vector<int>{47}));
}

TEST_F(Scan, OptionalNumpyAndTheNumpyOfTheMainGuard) {
  write("proj/plot.py", "try:\n    import numpy\nexcept ImportError:\n    numpy = None\n");
  ScanResult r = run();
  const ImportClass* c = cls(r, "numpy");
  ASSERT_TRUE(c);
  EXPECT_EQ((std::vector<std::string>{c->bucket, c->context, c->distribution, c->resolution_source}),
            (std::vector<std::string>{"third_party", "optional", "numpy", "curated"}));
  // The bucket is third_party and the distribution is known, yet an import guarded by try/except
  // ImportError is not needed, because the script runs on without it.
  EXPECT_FALSE(c->needed());
  // The same module under the main guard is needed: the scanned file is the entry, so its guard is
  // true when it runs.
  write("proj/plot.py", "if __name__ == '__main__':\n    import numpy\n");
  EXPECT_TRUE(cls(run(), "numpy")->needed());
}

TEST_F(Scan, LocalModulesAreFollowedWithTheirContext) {
  write("proj/lab_utils.py", "import pandas\n");
  write("proj/plot.py", "import lab_utils\n");
  ScanResult r = run();
  const ImportClass* pandas = cls(r, "pandas");
  ASSERT_TRUE(pandas);
  EXPECT_TRUE(pandas->needed());
  EXPECT_EQ(pandas->via, (std::vector<std::string>{"lab_utils.py"}));
  EXPECT_TRUE(pandas->lines.empty());
  EXPECT_EQ(r.files, (std::vector<std::string>{"lab_utils.py", "plot.py"}));
  const ImportClass* local = cls(r, "lab_utils");
  EXPECT_EQ((std::vector<std::string>{local->bucket, local->local_path, local->origin_kind, local->resolution_status}),
            (std::vector<std::string>{"local", "lab_utils.py", "project-local", "resolved"}));
  EXPECT_EQ(local->evidence, (std::vector<std::string>{"sys_path_script_dir", "module_file", "exact_name_match"}));
  // pandas is still at the top level of lab_utils.py, but lab_utils is now loaded only inside a
  // function, so the deferred context carries over to what it imports.
  write("proj/plot.py", "def main():\n    import lab_utils\n");
  EXPECT_EQ(ctx(run(), "pandas"), "deferred");
  // Reached once inside try and once at the top of another module: the
  // unconditional pair wins.
  write("proj/other.py", "import lab_utils\n");
  write("proj/plot.py", "try:\n    import lab_utils\nexcept ImportError:\n    pass\nimport other\n");
  r = run();
  EXPECT_EQ(ctx(r, "pandas"), "unconditional");
  EXPECT_EQ(r.files, (std::vector<std::string>{"lab_utils.py", "other.py", "plot.py"}));
}

// The script is at depth 0, so a, b and c are at 1, 2 and 3, the last depth that is read. The
// cycle between a and b must end by itself, and a chain cut at the limit must be reported through
// `truncated` and `search_complete` rather than pass for a full answer.
TEST_F(Scan, CyclesEndAndChainsStopAtTheDepthLimit) {
  write("proj/a.py", "import b\nimport numpy\n");
  write("proj/b.py", "import a\nimport c\n");
  write("proj/c.py", "import d\n");
  write("proj/d.py", "import pandas\n");
  write("proj/plot.py", "import a\n");
  ScanResult r = run();
  EXPECT_TRUE(cls(r, "numpy")->needed());
  // d.py is at depth 4: not read.
  EXPECT_EQ(r.files, (std::vector<std::string>{"a.py", "b.py", "c.py", "plot.py"}));
  EXPECT_EQ(cls(r, "pandas"), nullptr);
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.search_complete);
}

// Thirty local modules are offered and 24 are followed, which gives 25 files with the script.
// sympy's alias is never used in plot.py, but with six modules unread it must not be called
// unused, and so it stays needed.
TEST_F(Scan, AtMostTwentyFourLocalModulesAndNoUnusedNameThen) {
  std::string script = "import sympy as sp\n";
  for (int k = 0; k < 30; ++k) {
    write("proj/m" + std::to_string(k) + ".py", "x = 1\n");
    script += "import m" + std::to_string(k) + "\n";
  }
  write("proj/plot.py", script);
  ScanResult r = run();
  EXPECT_EQ(r.files.size(), 25u);
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.search_complete);
  EXPECT_FALSE(cls(r, "sympy")->unused);
  EXPECT_TRUE(cls(r, "sympy")->needed());
}

// A followed package puts all its files into the main pass, which sees at
// most 256 files (the script and the followed modules included), and one
// package listing holds at most 256; past either no alias can be trusted
// to be unused.
TEST_F(Scan, TheMainPassSeesAtMostTwoHundredFiftySixFiles) {
  // `files` counts the initialiser: package("big", 255) writes __init__.py and m1.py to m254.py.
  auto package = [&](const std::string& name, int files) {
    write("proj/" + name + "/__init__.py", "x = 1\n");
    for (int k = 1; k < files; ++k) write("proj/" + name + "/m" + std::to_string(k) + ".py", "y = 2\n");
  };
  package("big", 255);
  write("proj/plot.py", "import sympy as sp\nimport big\n");
  ScanResult r = run();
  // 255 package files and the script make exactly 256, so the pass is still whole and the alias
  // may be judged.
  EXPECT_TRUE(cls(r, "sympy")->unused);
  EXPECT_EQ(r.files.size(), 256u);
  EXPECT_FALSE(r.truncated);
  // The 257th file, seen or listed, voids the judgement.
  for (const int more : {255, 256}) {
    // The files add up over the two rounds. With m255.py the package has 256 files, which still
    // fits one listing, but the script makes 257 for the main pass. With m256.py the listing
    // itself holds 257 and overflows.
    write("proj/big/m" + std::to_string(more) + ".py", "y = 2\n");
    r = run();
    EXPECT_FALSE(cls(r, "sympy")->unused) << more;
    EXPECT_TRUE(cls(r, "sympy")->needed()) << more;
  }
  // Two listings that are whole alone, 300 files together.
  fs::remove(proj_ / "big" / "m255.py");
  fs::remove(proj_ / "big" / "m256.py");
  package("other", 45);
  write("proj/plot.py", "import sympy as sp\nimport big\nimport other\n");
  r = run();
  EXPECT_FALSE(cls(r, "sympy")->unused);
  // The main pass is no following: nothing is truncated.
  EXPECT_FALSE(r.truncated);
  // A full main pass only withdraws the verdict on aliases; the search for modules is still
  // complete.
  EXPECT_TRUE(r.search_complete);
}

// Importing a.b.c runs the initialisers of a and a.b first, so those files are read too, although
// both are empty.
TEST_F(Scan, PackagesSubmodulesAndAttributes) {
  write("proj/a/__init__.py");
  write("proj/a/b/__init__.py");
  write("proj/a/b/c.py", "import yaml\n");
  write("proj/pkg/__init__.py", "import scipy\n");
  write("proj/plot.py", "import a.b.c\nfrom pkg import x\n");
  ScanResult r = run();
  EXPECT_EQ(r.files, (std::vector<std::string>{"a/__init__.py", "a/b/__init__.py", "a/b/c.py", "pkg/__init__.py", "plot.py"}));
  EXPECT_TRUE(cls(r, "yaml")->needed());
  EXPECT_EQ(cls(r, "yaml")->via, (std::vector<std::string>{"a/b/c.py"}));
  // Until this file exists, x in "from pkg import x" can only be an attribute of pkg. Once
  // pkg/x.py is there it is a submodule and gets followed.
  write("proj/pkg/x.py", "import seaborn\n");
  r = run();
  EXPECT_TRUE(quorvel::core::contains(r.files, "pkg/x.py"));
  EXPECT_TRUE(cls(r, "seaborn")->needed());
}

// Relative imports are resolved against the package of the importing file. The entry script has
// none, so its "from ." is a warning. In pkg/__init__.py one dot means pkg itself, and three dots
// climb above the top package, which gives the other warning. Warnings for the script come before
// those of the files it leads to.
TEST_F(Scan, RelativeImports) {
  write("proj/pkg/__init__.py", "from .sub import thing\nfrom ... import nothing\n");
  write("proj/pkg/sub.py", "from . import helper\nimport numpy\n");
  write("proj/pkg/helper.py", "import yaml\n");
  write("proj/plot.py", "import pkg\nfrom . import sibling\n");
  ScanResult r = run();
  EXPECT_TRUE(cls(r, "numpy")->needed());
  EXPECT_EQ(cls(r, "numpy")->via, (std::vector<std::string>{"pkg/sub.py"}));
  EXPECT_TRUE(cls(r, "yaml")->needed());
  EXPECT_EQ(codes(r), (std::vector<std::string>{"relative_import_no_package plot.py:2",
                                                 "relative_import_beyond_top pkg/__init__.py:2"}));
  // A module found only beside its importer has no package context.
  write("proj/sub/plot.py", "import tools.run\n");
  write("proj/tools/__init__.py");
  write("proj/tools/run.py", "import near\n");
  write("proj/tools/near.py", "from . import x\n");
  r = run("sub/plot.py");
  const ImportClass* near = cls(r, "near");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->evidence.front(), "sibling_dir_of_importer");
  EXPECT_EQ(near->warnings, (std::vector<std::string>{"implicit_sibling_import"}));
  EXPECT_EQ(near->resolution_status, "unverified");
  EXPECT_EQ(codes(r), (std::vector<std::string>{"relative_import_no_package tools/near.py:1"}));
}

// For a file named like a standard module the outcome depends on how the script is started and on
// whether the interpreter has the module compiled in. Under the default options json.py beside the
// script is ambiguous, under the bare profile it is resolved as the local file.
TEST_F(Scan, StandardNamesBesideTheScript) {
  write("proj/json.py");
  write("proj/sys.py");
  write("proj/plot.py", "import json, sys, math\n");
  ScanResult r = run();
  const ImportClass* json = cls(r, "json");
  EXPECT_EQ((std::vector<std::string>{json->bucket, json->resolution_status, json->shadowing}),
            (std::vector<std::string>{"local", "ambiguous", "stdlib"}));
  EXPECT_EQ(json->warnings, (std::vector<std::string>{"local_shadows_stdlib_in_wrapper"}));
  // sys is built into the interpreter and found before any folder is searched, so a local sys.py
  // cannot win under these options.
  const ImportClass* sys = cls(r, "sys");
  EXPECT_EQ((std::vector<std::string>{sys->bucket, sys->origin_kind, sys->evidence[0], sys->warnings[0]}),
            (std::vector<std::string>{"stdlib", "built-in", "builtin_module", "local_file_never_imported"}));
  ScanOptions bare;
  bare.entry = Entry::make("script", "", PROFILE_BARE);
  r = run("plot.py", bare);
  json = cls(r, "json");
  EXPECT_EQ((std::vector<std::string>{json->bucket, json->resolution_status, json->shadowing}),
            (std::vector<std::string>{"local", "resolved", "stdlib"}));
  // A file named like a module some interpreters build in.
  write("proj/math.py");
  r = run("plot.py", bare);
  EXPECT_EQ(cls(r, "math")->resolution_status, "ambiguous");
  EXPECT_EQ(cls(r, "math")->warnings, (std::vector<std::string>{"may_shadow_builtin"}));
  // An explicit empty set states that no module is compiled in. That removes the doubt about math,
  // and the local file is resolved.
  bare.builtin = std::set<std::string>{};
  EXPECT_EQ(cls(run("plot.py", bare), "math")->resolution_status, "resolved");
  // Only in the project folder, after the standard library.
  write("proj/sub/plot.py", "import json\n");
  r = run("sub/plot.py");
  json = cls(r, "json");
  EXPECT_EQ((std::vector<std::string>{json->bucket, json->shadowing, json->warnings[0]}),
            (std::vector<std::string>{"stdlib", "stdlib", "local_file_never_imported"}));
}

// Matching of names is strict about case: utils.py does not satisfy "import Utils", even where the
// file system would ignore the difference. A folder without an initialiser is a namespace package,
// which a regular package of the same name elsewhere on the path would override, hence ambiguous.
TEST_F(Scan, CaseNamespacesAndTrustedMappings) {
  write("proj/utils.py");
  mkdir("proj/data");
  write("proj/plot.py", "import Utils, data, seaborn, my_lab_tools\n");
  write("proj/requirements.txt", "seaborn>=0.12\n");
  ScanOptions o;
  // Declared requirements reach the scanner through this map of distribution to version range.
  o.declared = {{"seaborn", ">=0.12"}};
  ScanResult r = run("plot.py", o);
  const ImportClass* u = cls(r, "Utils");
  EXPECT_EQ(u->bucket, "unknown");
  EXPECT_EQ(u->evidence, (std::vector<std::string>{"case_mismatch_rejected", "no_provider_found"}));
  EXPECT_EQ(u->warnings, (std::vector<std::string>{"name_differs_in_case_from_file"}));
  const ImportClass* d = cls(r, "data");
  EXPECT_EQ((std::vector<std::string>{d->bucket, d->origin_kind, d->resolution_status, d->warnings[0]}),
            (std::vector<std::string>{"local", "namespace", "ambiguous", "namespace_may_be_overridden"}));
  const ImportClass* s = cls(r, "seaborn");
  EXPECT_EQ((std::vector<std::string>{s->distribution, s->resolution_source, s->evidence[0]}),
            (std::vector<std::string>{"seaborn", "project_declared", "mapped_by_project_declared"}));
  // A name with neither a local file nor a known distribution stays unknown with an empty
  // distribution, and is not needed, so nothing is proposed for it on a guess.
  const ImportClass* m = cls(r, "my_lab_tools");
  EXPECT_EQ((std::vector<std::string>{m->bucket, m->distribution, m->origin_kind, m->resolution_status}),
            (std::vector<std::string>{"unknown", "", "unresolved", "unresolved"}));
  EXPECT_FALSE(m->needed());
  EXPECT_EQ(map_distribution("PIL", {}), (std::pair<std::string, std::string>{"pillow", "curated"}));
  // The mapping from PIL to pillow is the same as above; only its source changes, because a
  // declaration by the project ranks before the curated table.
  EXPECT_EQ(map_distribution("PIL", {{"pillow", ">=10"}}), (std::pair<std::string, std::string>{"pillow", "project_declared"}));
  EXPECT_EQ(map_distribution("my_lab_tools", {}), (std::pair<std::string, std::string>{"", ""}));
  // A dotted name gets no distribution, even though x.y and x-y are the same name under the usual
  // normalisation of distribution names.
  EXPECT_EQ(map_distribution("x.y", {{"x-y", ""}}), (std::pair<std::string, std::string>{"", ""}));
}

// An alias counts as unused only if nothing can reach the script's names unseen. Each extra line
// below breaks that in its own way: an import with a computed name, a local module that imports
// __main__, and a local module that is too large to read.
TEST_F(Scan, UnusedAliasesAndWhatVoidsThem) {
  write("proj/plot.py", "import sympy as sp\nimport numpy as np\nprint(np)\n");
  ScanResult r = run();
  EXPECT_TRUE(cls(r, "sympy")->unused);
  EXPECT_FALSE(cls(r, "sympy")->needed());
  EXPECT_FALSE(cls(r, "numpy")->unused);
  for (const std::string& extra :
       {std::string("importlib.import_module(name)\n"), std::string("import lab\n"), std::string("import big\n")}) {
    write("proj/lab.py", "import __main__\n");
    write("proj/big.py", std::string(2000, '#') + "\n");
    write("proj/plot.py", "import importlib\nimport sympy as sp\n" + extra);
    ScanOptions o;
    quorvel::scanbudget::Limits limits;
    // big.py has 2001 bytes and so exceeds this limit, while plot.py and lab.py stay far below it.
    // The budget is new in each round and outlives the scan that points to it.
    limits.max_file_bytes = 1000;
    quorvel::scanbudget::Budget budget(limits);
    o.budget = &budget;
    r = run("plot.py", o);
    EXPECT_FALSE(cls(r, "sympy")->unused) << extra;
    EXPECT_TRUE(cls(r, "sympy")->needed()) << extra;
  }
  // `r` still holds the last round, the one that imports big.
  EXPECT_EQ(r.problems[0], (quorvel::core::Json{{"path", "big.py"}, {"kind", "too_large"}}));
  // A local package whose initialiser is an extension module cannot be read.
  write("proj/fast/__init__.cpython-313-x86_64-linux-gnu.so");
  write("proj/plot.py", "import sympy as sp\nimport fast\n");
  EXPECT_FALSE(cls(run(), "sympy")->unused);
  // A module the script's relative imports reach is read by the main pass.
  write("proj/pkg/__init__.py");
  // No file imports sneaky.py; it is seen because a followed package brings in its other files as
  // well. inspect.stack() gives access to the frames of the callers and with them to the script's
  // names, so the alias cannot be called unused.
  write("proj/pkg/sneaky.py", "import inspect\ninspect.stack()\n");
  write("proj/plot.py", "import sympy as sp\nimport pkg\n");
  r = run();
  EXPECT_FALSE(cls(r, "sympy")->unused);
  EXPECT_TRUE(quorvel::core::contains(r.files, "pkg/sneaky.py"));
}

TEST_F(Scan, ExtraImportsTheOutsideScriptAndAnOddTable) {
  write("proj/plot.py", "import json\n");
  ScanOptions o;
  // Of these five entries one remains: "class" and "None" are keywords, the second openpyxl is a
  // duplicate, and the dotted "a.b" is dropped. With json from the script that makes the two
  // classes expected below.
  o.extra_imports = {"openpyxl", "class", "None", "openpyxl", "a.b"};
  ScanResult r = run("plot.py", o);
  ASSERT_EQ(r.classes.size(), 2u);
  const ImportClass* x = cls(r, "openpyxl");
  EXPECT_EQ(x->context, "unconditional");
  EXPECT_EQ(x->lines, (std::vector<int>{1}));
  EXPECT_TRUE(x->needed());
  // A script path that leaves the project is refused with a problem row, and no class is reported.
  r = run("../x.py");
  EXPECT_TRUE(r.classes.empty());
  EXPECT_EQ(r.problems, (std::vector<quorvel::core::Json>{{{"path", "../x.py"}, {"kind", "outside_project"}}}));
  write("proj/plot.py", "import __main__, json\n");
  o = {};
  // A given set replaces the scanner's own table of standard modules, so json is now unknown.
  // __main__ is not in the set either and still counts as stdlib.
  o.stdlib = std::set<std::string>{"os"};
  r = run("plot.py", o);
  EXPECT_EQ(cls(r, "__main__")->bucket, "stdlib");
  EXPECT_EQ(cls(r, "json")->bucket, "unknown");
}

// A path built from __file__ and literal parts can be worked out: here it gives "lib", which goes
// to the front of the search roots as confirmed. The change is still reported, and the search is
// no longer called complete.
TEST_F(Scan, LiteralSearchPathRootsAndComputedOnes) {
  write("proj/lib/helper.py", "import scipy\n");
  write("proj/plot.py",
        "import os, sys\nsys.path.insert(0, os.path.join(os.path.dirname(__file__), 'lib'))\nimport helper\n");
  ScanResult r = run();
  const ImportClass* h = cls(r, "helper");
  EXPECT_EQ(h->local_path, "lib/helper.py");
  EXPECT_EQ(h->evidence[0], "sys_path_literal");
  EXPECT_TRUE(cls(r, "scipy")->needed());
  EXPECT_EQ(codes(r), (std::vector<std::string>{"sys_path_modified plot.py:2"}));
  EXPECT_FALSE(r.search_complete);
  EXPECT_EQ(r.search_roots[0], (quorvel::core::Json{{"path", "lib"}, {"tag", "sys_path_literal"}, {"confirmed", true}}));
  write("proj/plot.py", "import sys\nfrom sys import path as p\np += ['x']\ndel sys.path[0]\nsys.path = []\n"
                        "def f():\n    sys.path.append(here)\nimport site\nsite.addsitedir('x')\n");
  r = run();
  EXPECT_EQ(codes(r), (std::vector<std::string>{"sys_path_modified plot.py:3", "sys_path_modified plot.py:4",
                                                 "sys_path_modified plot.py:5", "sys_path_modified plot.py:7",
                                                 "sys_path_modified plot.py:9"}));
  EXPECT_EQ(r.search_roots.size(), 1u);
}

// For a module entry the working folder is the search root, so "tools.run" with "apps" leads to
// apps/tools/run.py. The initialiser of tools runs first, which brings in yaml, and the relative
// import works because the module has a package. The reported paths remain relative to the
// project, not to the working folder.
TEST_F(Scan, ModuleEntries) {
  write("proj/apps/tools/__init__.py", "import yaml\n");
  write("proj/apps/tools/run.py", "from . import helper\nimport numpy\n");
  write("proj/apps/tools/helper.py", "import pandas\n");
  ScanOptions o;
  o.entry = Entry::make("module", "tools.run", PROFILE_SAFE, "sandbox", "apps");
  ScanResult r = run("", o);
  EXPECT_TRUE(cls(r, "yaml")->needed());
  EXPECT_TRUE(cls(r, "numpy")->needed());
  EXPECT_TRUE(cls(r, "pandas")->needed());
  EXPECT_EQ(r.files, (std::vector<std::string>{"apps/tools/__init__.py", "apps/tools/helper.py", "apps/tools/run.py"}));
  o.entry = Entry::make("module", "tools.gone", PROFILE_SAFE, "sandbox", "apps");
  r = run("", o);
  EXPECT_EQ(codes(r), (std::vector<std::string>{"module_not_found"}));
  EXPECT_EQ(r.problems, (std::vector<quorvel::core::Json>{{{"path", ""}, {"kind", "module_not_found"}}}));
  // A working folder outside the project gives its own warning first; the module then has no place
  // to be found in, so the second warning follows.
  o.entry = Entry::make("module", "tools.run", PROFILE_SAFE, "sandbox", "../x");
  r = run("", o);
  EXPECT_EQ(codes(r), (std::vector<std::string>{"cwd_outside_project", "module_not_found"}));
  EXPECT_FALSE(r.search_complete);
  // Bad entries fail before anything is read.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"file", "", "safe", "sandbox"}, "entry.kind 非法: 'file'"},
           {{"script", "", "wild", "sandbox"}, "entry.profile 非法: 'wild'"},
           {{"script", "", "safe", "home"}, "entry.cwd_mode 非法: 'home'"},
           {{"module", "a..b", "safe", "sandbox"}, "entry.module 不是合法的点分模块名: 'a..b'"}}) {
    try {
      Entry::make(args[0], args[1], args[2], args[3]);
      // Reached only when make() accepted the bad arguments.
      ADD_FAILURE() << message;
    } catch (const quorvel::Error& e) {
      EXPECT_EQ(e.code(), "invalid_argument");
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Python identifiers may contain non-ASCII letters, so the module name check has to accept them.
  EXPECT_NO_THROW(Entry::make("module", "données.run"));
}

// The link lies in the project but its target does not. The target is not read, so numpy does not
// appear, and an unread module again keeps the sympy alias from being judged unused.
TEST_F(Scan, LinksThatLeaveTheProjectAreNotRead) {
  write("outside/pkg/__init__.py", "import numpy\n");
  link((root_ / "outside" / "pkg").string(), "proj/linked");
  write("proj/plot.py", "import sympy as sp\nimport linked\n");
  ScanResult r = run();
  const ImportClass* l = cls(r, "linked");
  EXPECT_EQ((std::vector<std::string>{l->bucket, l->resolution_status, l->evidence[0]}),
            (std::vector<std::string>{"unknown", "unverified", "link_outside_project"}));
  EXPECT_EQ(cls(r, "numpy"), nullptr);
  EXPECT_FALSE(cls(r, "sympy")->unused);
  EXPECT_FALSE(r.search_complete);
  EXPECT_EQ(codes(r), (std::vector<std::string>{"link_outside_project linked"}));
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(r.issues[0]["code"], "symlinked_dir");
  ScanOptions o;
  // With no_follow the link is rejected for being a link, before the question where it leads, and
  // the evidence says so.
  o.no_follow = true;
  r = run("plot.py", o);
  EXPECT_EQ(cls(r, "linked")->evidence[0], "link_not_followed");
}

// A file that does not parse becomes a problem row, and the scan goes on with the script's other
// imports. The broken module still counts as local.
TEST_F(Scan, UnreadableAndUnparsableFilesAreProblems) {
  write("proj/broken.py", "def (:\n");
  write("proj/plot.py", "import broken\nimport numpy\n");
  ScanResult r = run();
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0]["kind"], "syntax");
  EXPECT_EQ(r.problems[0]["path"], "broken.py");
  EXPECT_TRUE(cls(r, "numpy")->needed());
  const quorvel::core::Json payload = r.to_payload();
  // The keys are compared in the order in which the payload holds them, so moving a field in
  // to_payload() fails here too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"classes", "dynamic", "problems", "truncated", "counts", "search_roots",
                                            "search_complete", "warnings", "issues"}));
  EXPECT_EQ(payload["counts"], (quorvel::core::Json{{"stdlib", 0}, {"local", 1}, {"third_party", 1}, {"unknown", 0}}));
}

TEST_F(Scan, AStoppedBudgetTruncatesTheFollowing) {
  write("proj/lab.py", "import pandas\n");
  write("proj/plot.py", "import sympy as sp\nimport lab\n");
  double now = 0;
  // The budget's clock is this lambda, which reads `now` by reference. Raising `now` after the
  // budget was built makes 21 seconds pass without waiting.
  quorvel::scanbudget::Budget budget({}, nullptr, [&] { return now; });
  now = 21;  // past the 20 seconds
  ScanOptions o;
  o.budget = &budget;
  ScanResult r = run("plot.py", o);
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.search_complete);
  // plot.py itself is still classified, as sympy shows, but lab.py is no longer followed and its
  // pandas stays out.
  EXPECT_EQ(cls(r, "pandas"), nullptr);
  EXPECT_FALSE(cls(r, "sympy")->unused);
  bool time_row = false;
  for (const auto& row : r.issues) time_row = time_row || row["code"] == "time_budget";
  EXPECT_TRUE(time_row) << r.issues.dump();
}

// When the caller supplies a syntax tree, the script's imports come from that tree and not from
// the file: yaml appears and the json of plot.py does not. `parsed` has to stay alive during the
// scan, as the options take its root node.
TEST_F(Scan, ACallersTreeIsTakenAsItIs) {
  write("proj/plot.py", "import json\n");
  auto parsed = quorvel::pyast::parse_text("import yaml\n");
  ScanOptions o;
  o.tree = parsed.tree->root;
  const ScanResult r = run("plot.py", o);
  EXPECT_NE(cls(r, "yaml"), nullptr);
  EXPECT_EQ(cls(r, "json"), nullptr);
}

}  // namespace
