/*
 * Exercises the staleness rules and the registry rewrite on real files in temporary directories.
 * The first test feeds small Python sources to is_stale, the second follows one stale registration
 * through diagnosis, reconciliation and a repeat call, and the third holds may_reconcile against
 * what reconcile then does.
 */
#include "quorvel/project/registry/entryfresh.h"

#include "core/atomicio.h"
#include "core/scopedtree.h"
#include "quorvel/pyast/parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace entryfresh = quorvel::entryfresh;

namespace {

// Owns a fresh directory for one test and removes it on scope exit, also when an ASSERT returns
// early.
struct EntryTempDir {
  fs::path path;
  EntryTempDir() {
    path = quorvel::core::new_temp_dir("quorvel-entryfresh");
  }
  ~EntryTempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path, ec);
  }
};

void write_entry_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps the bytes exact for later comparison, and the stream closes on return, so
  // the next read sees the whole text.
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace

TEST(EntryFresh, StalenessByTopLevelNames) {
  EntryTempDir dir;
  // Stale is expected only where the source parses, its names can be listed and the entry is
  // missing. Star imports, exec, sys.modules and a syntax error all give false, while a method, a
  // nested function or a lambda parameter named plot does not count as a binding.
  struct Case {
    const char* source;
    const char* entry;
    bool stale;
  } cases[] = {
      {"import matplotlib.pyplot as plt\nplt.savefig('a.pdf')\n", "main", true},
      {"from os import *\n", "plot", false},
      {"def __getattr__(name):\n    pass\n", "plot", false},
      {"def f():\n    exec('x')\n", "plot", false},
      {"import sys\nsys.modules[__name__]\n", "plot", false},
      {"plot = 1\n", "plot", false},
      {"import plot\n", "plot", false},
      {"from a import b as plot\n", "plot", false},
      {"import plot.sub\n", "plot", false},
      {"if True:\n    def plot():\n        pass\n", "plot", false},
      {"try:\n    pass\nexcept E as plot:\n    pass\n", "plot", false},
      {"match x:\n    case [*plot]:\n        pass\n", "plot", false},
      {"for plot in []:\n    pass\n", "plot", false},
      {"class C:\n    def plot(self):\n        pass\n", "plot", true},
      {"def outer():\n    def plot():\n        pass\n", "plot", true},
      {"f = lambda plot: plot\n", "plot", true},
      {"def (:\n", "plot", false},
      {"x = 1\n", "__main__", false},
      {"x = 1\n", "not-an-identifier", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, s0.py, s1.py and so on, so names cached for one source cannot
    // answer for another.
    const fs::path p = dir.path / ("s" + std::to_string(n++) + ".py");
    write_entry_text(p, c.source);
    EXPECT_EQ(entryfresh::is_stale(p, c.entry), c.stale) << c.source;
  }
  EXPECT_FALSE(entryfresh::is_stale(dir.path / "missing.py", "plot"));
}

TEST(EntryFresh, ReconcileRewritesOnlyTheEntry) {
  EntryTempDir dir;
  write_entry_text(dir.path / "a.py", "import matplotlib.pyplot as plt\nplt.plot([1])\nplt.savefig('Fig1.pdf')\n");
  write_entry_text(dir.path / "b.py", "def main():\n    pass\n");
  // Only a.py is stale: it registers main but defines no function. b.py has no entry key, which
  // counts as main, and does define it. The extra keys are there to show that they survive the
  // rewrite.
  const std::string legacy =
      R"({"version": 1, "other": [1], "scripts": {"a.py": {"entry": "main", "cost": "heavy", "notes": "n", "stems": ["Fig1"], "artifacts": {"Fig1.pdf": "Fig1"}, "x": 2}, "b.py": {"stems": ["B"]}}})";
  write_entry_text(dir.path / "zr_registry.json", legacy);
  auto d = entryfresh::diagnose(dir.path, "a.py", "main");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Json::parse(R"({"registered": "main", "suggested": "__main__"})"));
  EXPECT_FALSE(entryfresh::diagnose(dir.path, "b.py", "main"));
  // An explicit entry that differs from the registered one stays as given.
  EXPECT_EQ(entryfresh::effective_entry(dir.path, "a.py", std::string("plot")), std::string("plot"));
  // Neither diagnose nor effective_entry has written anything so far.
  EXPECT_FALSE(fs::exists(dir.path / "quorvel_registry.json"));
  auto changes = entryfresh::reconcile(dir.path);
  EXPECT_EQ(changes, (std::map<std::string, std::string>{{"a.py", "__main__"}}));
  Json written = Json::parse(quorvel::atomicio::read_file(dir.path / "quorvel_registry.json"));
  Json expected = Json::parse(legacy);
  // Expected is the old registry with this one value changed, so a lost or altered key elsewhere
  // fails the comparison.
  expected["scripts"]["a.py"]["entry"] = "__main__";
  EXPECT_EQ(written, expected);
  // The new registry goes to its own file; the one it was read from keeps its bytes.
  EXPECT_EQ(quorvel::atomicio::read_file(dir.path / "zr_registry.json"), legacy);
  // A second run finds nothing to do, since "__main__" is never judged stale.
  EXPECT_TRUE(entryfresh::reconcile(dir.path).empty());
  EXPECT_EQ(entryfresh::effective_entry(dir.path, "a.py", std::string("__main__")), std::string("__main__"));
}

TEST(EntryFresh, MayReconcileOnlyLooksAndAgreesWithReconcile) {
  EntryTempDir dir;
  write_entry_text(dir.path / "stale.py", "import matplotlib.pyplot as plt\nplt.plot([1])\nplt.savefig('S.pdf')\n");
  write_entry_text(dir.path / "fresh.py", "def main():\n    pass\n");
  write_entry_text(dir.path / "dynamic.py", "def plot():\n    exec('x')\n");
  // One record per outcome: stale.py lacks main, fresh.py defines the default main, dynamic.py
  // also lacks main but contains exec, and gone.py has no file on disk.
  const std::string registry =
      R"({"version": 1, "scripts": {"stale.py": {"entry": "main", "stems": ["S"]}, "fresh.py": {"stems": ["F"]}, "dynamic.py": {"entry": "main", "stems": ["D"]}, "gone.py": {"entry": "main", "stems": ["G"]}}})";
  struct Case {
    const char* script;
    bool may;
  } cases[] = {{"fresh.py", false},        {"dynamic.py", false},    {"gone.py", false},
               {"unregistered.py", false}, {"../outside.py", false}, {"stale.py", true}};
  EXPECT_FALSE(entryfresh::may_reconcile(dir.path, "stale.py")) << "no registry yet";
  write_entry_text(dir.path / "quorvel_registry.json", registry);
  for (const auto& c : cases) {
    EXPECT_EQ(entryfresh::may_reconcile(dir.path, c.script), c.may) << c.script;
    // Runs between the two calls, so it proves that may_reconcile itself wrote nothing.
    EXPECT_EQ(quorvel::atomicio::read_file(dir.path / "quorvel_registry.json"), registry) << c.script;
    // Where it says no, reconciling changes nothing; where it says yes, it does.
    EXPECT_EQ(entryfresh::reconcile(dir.path, std::string(c.script)).empty(), !c.may) << c.script;
  }
  // The rewrite moved the registry's stamp, so the cached copy is dropped and the new entry is
  // seen.
  EXPECT_FALSE(entryfresh::may_reconcile(dir.path, "stale.py")) << "reconciled above";
  // A record that is no object names no entry.
  write_entry_text(dir.path / "quorvel_registry.json", R"({"version": 1, "scripts": {"stale.py": 3}})");
  EXPECT_FALSE(entryfresh::may_reconcile(dir.path, "stale.py"));
}
