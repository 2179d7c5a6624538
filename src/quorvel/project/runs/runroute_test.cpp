// Routing read off real scripts: the file-operation facts a source gives
// (events, folded paths, live scopes), the three whole-script flags, and
// the route a script in a project folder gets in each working-directory
// mode, with the pair budget, the shortcuts that read nothing, and the
// downgrade.
#include "quorvel/project/runs/runroute.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::runroute {
namespace {

const std::string PLT = "import matplotlib.pyplot as plt\n";

// Scans the events in stored order and returns a pointer into `f.events`, so the facts must
// outlive the pointer: calling it on a temporary would leave it dangling. Callers assert on the
// result before using it, since a kind that does not occur gives null.
const Event* first(const ScriptFacts& f, const std::string& kind) {
  for (const auto& e : f.events)
    if (e.kind == kind) return &e;
  return nullptr;
}

// Table test: each source goes through `facts_of`, and the first event of the row's kind is held
// against the expected folded path and flags. Neighbouring rows often differ in one detail, such
// as 'out' with and without `format='png'`, where the path stays the same and the certainty
// changes.
TEST(RouteFacts, EventsAndFoldedPaths) {
  using P = std::optional<PathVal>;
  struct Case {
    const char* name;
    std::string source;
    const char* kind;  // the first event of this kind; "" when none of any kind
    // `nullopt` still expects an event, but one whose path could not be folded, as in `open(p)`
    // with an unknown `p`. That differs from a `MIXED` text, where the base is known and the text
    // is not one provable file.
    P path;
    // Compared for savefig rows alone; for other kinds the value here has no effect.
    bool certain = true;
    // Compared in every row that expects an event. It is false where the savefig follows
    // `sys.exit(0)`, a call that raises, or an endless loop: the event is still recorded with its
    // path, but not as a top one.
    bool top = true;
  } cases[] = {
      {"savefig", PLT + "fig, ax = plt.subplots()\nfig.savefig('out.png')\n", "savefig",
       PathVal{Base::Cwd, "out.png"}},
      {"no suffix", PLT + "fig, ax = plt.subplots()\nfig.savefig('out')\n", "savefig", PathVal{Base::Cwd, "out"},
       false},
      {"format given", PLT + "fig, ax = plt.subplots()\nfig.savefig('out', format='png')\n", "savefig",
       PathVal{Base::Cwd, "out"}},
      {"to a buffer", PLT + "import io\nfig, ax = plt.subplots()\nbuf = io.BytesIO()\nfig.savefig(buf)\n", ""},
      {"to a handle", PLT + "fig, ax = plt.subplots()\nwith open('o.png', 'wb') as buf:\n    fig.savefig(buf)\n",
       "write", PathVal{Base::Cwd, "o.png"}},
      {"script folder", PLT + "from pathlib import Path\nplt.savefig(Path(__file__).parent / 'figs' / 'a.png')\n",
       "savefig", PathVal{Base::Script, "figs/a.png", true}},
      {"os.path", PLT + "import os\nplt.savefig(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'a.png'))\n",
       "savefig", PathVal{Base::Script, "a.png"}},
      {"dot-dot", PLT + "plt.savefig('../a.png')\n", "savefig", PathVal{Base::Cwd, MIXED},
       false},
      {"backslash", PLT + "plt.savefig('C:\\\\data\\\\a.png')\n", "savefig", PathVal{Base::Abs, MIXED},
       false},
      {"home", PLT + "plt.savefig('~/a.png')\n", "savefig", std::nullopt, false},
      {"open read", "open(p)\n", "read", std::nullopt},
      {"open r+", "open('a.txt', 'r+')\n", "read", PathVal{Base::Cwd, "a.txt"}},
      {"open append", "open('a.txt', 'a')\n", "write", PathVal{Base::Cwd, "a.txt"}},
      {"open unknown mode", "m = input()\nopen('a.txt', m)\n", ""},
      {"Path.open unknown mode", "from pathlib import Path\nm = input()\nPath('a.txt').open(m)\n", "read",
       PathVal{Base::Cwd, "a.txt", true}},
      {"assigned twice", PLT + "p = 'a.png'\np = 'b.png'\nplt.savefig(p)\n", "savefig", std::nullopt,
       false},
      {"module name in a function", PLT + "p = 'a.png'\ndef main():\n    plt.savefig(p)\nmain()\n", "savefig",
       PathVal{Base::Cwd, "a.png"}},
      {"after sys.exit", PLT + "import sys\nsys.exit(0)\nplt.savefig('a.png')\n", "savefig",
       PathVal{Base::Cwd, "a.png"}, true, false},
      {"after a raising call", PLT + "def fail():\n    raise SystemExit\nfail()\nplt.savefig('a.png')\n", "savefig",
       PathVal{Base::Cwd, "a.png"}, true, false},
      {"after while True", PLT + "while True:\n    pass\nplt.savefig('a.png')\n", "savefig",
       PathVal{Base::Cwd, "a.png"}, true, false},
      {"to_csv", "import pandas as pd\ndf = pd.DataFrame()\ndf.to_csv('x.csv')\n", "write",
       PathVal{Base::Cwd, "x.csv"}},
      {"to_numpy", "import pandas as pd\ndf = pd.DataFrame()\ndf.to_numpy()\n", ""},
      {"numpy save", "import numpy as np\nnp.save('a.npy', x)\n", "write", PathVal{Base::Cwd, "a.npy"}},
      {"shutil move", "import shutil\nshutil.move('a.txt', 'b/c.txt')\n", "move", PathVal{Base::Cwd, "a.txt"}},
      {"module alias", "import os.path as osp\nosp.exists('a.png')\n", "stat", PathVal{Base::Cwd, "a.png"}},
      {"class alias", "from pathlib import Path as P\nP('out').joinpath('a.txt').read_text()\n", "read",
       PathVal{Base::Cwd, "out/a.txt", true}},
      {"f-string", PLT + "name = 'a'\nplt.savefig(f'figs/{name}.png')\n", "savefig", PathVal{Base::Cwd, "figs/a.png"}},
      // A field that folds to a path proved to be no single file makes the
      // whole string unproven: two different parents must not pair.
      {"mixed field", PLT + "from pathlib import Path\np = Path('..') / 'a'\nplt.savefig(f'{p}/x.png')\n", "savefig",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    const ScriptFacts f = facts_of(c.source);
    ASSERT_TRUE(f.parsed) << c.name;
    // Tests for the empty string by its first character. These rows must leave the loop here,
    // because `first` would return null and the assertion below would end the whole test.
    if (!*c.kind) {
      EXPECT_TRUE(f.events.empty()) << c.name;
      continue;
    }
    const Event* e = first(f, c.kind);
    ASSERT_TRUE(e) << c.name;
    // Presence is checked apart from content, so a row where just one side has a path fails here,
    // and the guard below then skips the dereference instead of reading an empty optional.
    EXPECT_EQ(e->path.has_value(), c.path.has_value()) << c.name;
    if (e->path && c.path) {
      // Compared as integers, so a mismatch is printed as two numbers.
      EXPECT_EQ(int(e->path->base), int(c.path->base)) << c.name;
      EXPECT_EQ(e->path->text, c.path->text) << c.name;
    }
    // A path can be known while the save is not certain: `savefig('out')` folds to "out" in the
    // current folder, yet expects false because neither a suffix nor a format is given.
    if (std::string(c.kind) == "savefig") EXPECT_EQ(e->certain, c.certain) << c.name;
    EXPECT_EQ(e->top, c.top) << c.name;
  }
  // Normalizing drops empty and "." segments, and the empty text becomes "." itself. A ".." is not
  // resolved against the segment before it: "a/../b" gives `MIXED`, not "b", in line with the
  // '../a.png' row above.
  EXPECT_EQ(normalize_path_text(""), ".");
  EXPECT_EQ(normalize_path_text("a//b/./c"), "a/b/c");
  EXPECT_EQ(normalize_path_text("a/../b"), MIXED);
}

// A function scope counts as live when the script provably runs it. The rows share one `main` and
// change what surrounds the call; `globals()`, a second definition, a call inside `try`, or no
// call at all each take the proof away.
TEST(RouteFacts, LiveScopesAndSizes) {
  // Puts the savefig inside `main`, so its scope is the function's and not the module's. Each row
  // appends its own ending, and the bare text serves as the never-called case.
  const std::string main_def = PLT + "def main():\n    plt.savefig('a.png')\n";
  struct Case {
    const char* name;
    std::string source;
    bool live;
  } cases[] = {
      {"guarded call", main_def + "if __name__ == '__main__':\n    main()\n", true},
      {"globals anywhere", main_def + "g = globals()\nif __name__ == '__main__':\n    main()\n", false},
      {"defined twice", main_def + "def main():\n    pass\nif __name__ == '__main__':\n    main()\n", false},
      {"inside try", main_def + "if __name__ == '__main__':\n    try:\n        main()\n    except Exception:\n        pass\n",
       false},
      {"never called", main_def, false},
  };
  for (const auto& c : cases) {
    const ScriptFacts f = facts_of(c.source);
    const Event* e = first(f, "savefig");
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(f.live_scopes.count(e->scope) > 0, c.live) << c.name;
  }
  // The filler goes into a Python comment, so the source stays valid at any length and size alone
  // decides the outcome.
  std::string exact = PLT + "#";
  // The size is read before the append, so the result is exactly `MAX_SOURCE_BYTES` long: 33 bytes
  // are already there and the rest is 'x'.
  exact += std::string(MAX_SOURCE_BYTES - exact.size(), 'x');
  EXPECT_TRUE(facts_of_bytes(exact).parsed);
  // One byte past the limit. Together with the check above this pins the limit as inclusive: the
  // exact size parses, one more sets `too_large` and leaves `parsed` false.
  const ScriptFacts over = facts_of_bytes(exact + "x");
  EXPECT_FALSE(over.parsed);
  EXPECT_TRUE(over.too_large);
}

// The flags describe the whole script, not what runs: `os.remove` in a function nobody calls still
// sets the guard, and so does naming `os.remove` or `write_text` without calling it.
TEST(RouteFacts, GuardCwdAndDispatchFlags) {
  struct Case {
    std::string source;
    // All three are checked in each row, so a row also proves that the other flags stay unset.
    // `getattr(os, 'remove')` is guarded because the name is a literal; with `name = input()` it
    // becomes dynamic dispatch instead.
    bool guarded, cwd, dynamic;
  } cases[] = {
      {"import os\ngetattr(os, 'remove')\n", true, false, false},
      {"import os\nname = input()\ngetattr(os, name)\n", false, false, true},
      {"from re import compile\n", false, false, true},
      {"from importlib import import_module\n", false, false, true},
      {"x = vars()\n", false, false, true},
      {"class A: pass\nA.__dict__\n", false, false, true},
      {"import pandas as pd\ndf = pd.DataFrame()\ndf.to_numpy()\ns = 'ab'\ns.replace('a', 'b')\n", false, false, false},
      {"import pandas as pd\ndf = pd.DataFrame()\ndf.replace(m)\n", true, false, false},
      {"import numpy as np\nnp.save('a.npy', x)\n", true, false, false},
      {"import logging\nlogging.basicConfig(filename='run.log')\n", true, false, false},
      {"from PIL import Image\nImage.open(p)\nimport gzip\ngzip.open('data.gz')\n", false, false, false},
      {"import gzip\ngzip.open(path_variable)\n", true, false, false},
      {"import tarfile\ntarfile.open(p, 'w:gz')\n", true, false, false},
      {"import os\nos.open(p, os.O_RDONLY)\n", false, false, false},
      {"import os\nos.open(p, flags)\n", true, false, false},
      {"w = out.write_text\n", true, false, false},
      {"import os\nrm = os.remove\n", true, false, false},
      {"import os\ndef never():\n    os.remove('a')\n", true, false, false},
      {"import os\nos.chdir(d)\n", false, true, false},
      {"from os import chdir as cd\ncd(d)\n", false, true, false},
  };
  for (const auto& c : cases) {
    const ScriptFacts f = facts_of(c.source);
    ASSERT_TRUE(f.parsed) << c.source;
    EXPECT_EQ(f.guarded_ops, c.guarded) << c.source;
    EXPECT_EQ(f.cwd_changes, c.cwd) << c.source;
    EXPECT_EQ(f.dynamic_dispatch, c.dynamic) << c.source;
  }
}

// Fixture for tests that route a real file: it keeps one project folder under the temporary root,
// and each `route` call overwrites the same `fig.py` there.
class Routes : public testing::TempFolders {
 protected:
  // Drops the cached file facts first, so that none carry over into the next test, then hands over
  // to the base teardown, which this override would otherwise replace.
  void TearDown() override {
    clear_cache();
    TempFolders::TearDown();
  }
  fs::path project() const { return root_ / "proj"; }
  // Takes `place` by value and sets its mode, root and script itself; a caller's policy, operator
  // switch and last success pass through. The result is the public view, so the checks see what a
  // client of the module would see.
  Json route(const std::string& source, const std::string& mode, Place place = {}) {
    fs::create_directories(project());
    atomicio::write_bytes(project() / "fig.py", source);
    place.cwd_mode = mode;
    place.project_root = project();
    place.script = "fig.py";
    return route_for_file(place, project() / "fig.py").public_view();
  }
};

// Starts from an explicit array, so `rules({})` is an empty list and not a JSON null, which would
// not equal the route's empty list.
Json rules(std::initializer_list<const char*> r) {
  Json a = Json::array();
  for (const char* x : r) a.push_back(x);
  return a;
}

TEST_F(Routes, DecisionsFromScripts) {
  const std::string readback = PLT + "from PIL import Image\nplt.plot([1, 2])\nplt.savefig('out.png')\n"
                                     "im = Image.open('out.png')\n";
  // The savefig and the read both sit in `main`, so the pair counts as R1 only once a row appends
  // the guarded call. Left bare, it yields `R1_unproven`.
  const std::string main_pair = PLT + "from PIL import Image\ndef main():\n    plt.savefig('o.png')\n"
                                      "    Image.open('o.png')\n";
  // Write, move, then read at the new name. The move also trips the guard, so R3 is found under
  // `project_root` but the route stays safe.
  const std::string r3 = "open('tmp.txt', 'w').write('x')\nimport os\nos.replace('tmp.txt', 'data.txt')\n"
                         "open('data.txt').read()\n";
  const std::string renamed = PLT + "from PIL import Image\nfrom pathlib import Path\nplt.plot([1, 2])\n"
                                    "plt.savefig('tmp.png')\nPath('tmp.png').rename(target='final.png')\n"
                                    "Image.open('final.png')\n";
  std::string positional_rename = renamed;
  // Removes the seven characters of "target=", leaving `rename('final.png')`. This is the sole
  // difference from `renamed`, and it is enough to turn the route from native to safe.
  positional_rename.replace(positional_rename.find("target="), 7, "");
  struct Case {
    const char* name;
    std::string source;
    // The mode decides whether the working directory and the script's folder are one place. The
    // same script that saves 'out.png' and opens it through `__file__` pairs in "project" and
    // finds no rule in "sandbox".
    std::string mode;
    const char* execution;
    const char* reason;
    const char* confidence;
    // Compared as a whole array, so an extra rule fails a row just as a missing one does.
    Json rules;
    // Expected count of dynamic paths. The mixed-parents row uses two unproven f-strings, one
    // saved and one opened, and still expects 1.
    long dynamic = 0;
  } cases[] = {
      {"readback sandbox", readback, "sandbox", "native", "savefig_readback", "high", rules({"R1"})},
      {"readback project", readback, "project", "native", "savefig_readback", "high", rules({"R1"})},
      {"readback root", readback, "project_root", "native", "savefig_readback", "high", rules({"R1"})},
      {"remove anywhere", readback + "import os\ndef never():\n    os.remove('x')\n", "sandbox", "safe",
       "guarded_file_ops_present", "medium", rules({"R1"})},
      {"chdir", readback + "import os\nos.chdir('/tmp')\n", "sandbox", "safe", "ordinary_plot", "medium",
       rules({"R1"})},
      {"dynamic getattr", readback + "getattr(plt, input())\n", "sandbox", "safe", "unprovable_dynamic_dispatch",
       "medium", rules({"R1"})},
      {"exists", PLT + "import os\nplt.savefig('out.png')\nos.path.exists('out.png')\n", "sandbox", "safe",
       "ordinary_plot", "medium", rules({"R2"})},
      {"in live main", main_pair + "if __name__ == '__main__':\n    main()\n", "sandbox", "native",
       "savefig_readback", "high", rules({"R1"})},
      {"in dead main", main_pair, "sandbox", "safe", "ordinary_plot", "medium", rules({"R1_unproven"})},
      {"cross scope",
       PLT + "from PIL import Image\ndef main():\n    plt.savefig('o.png')\nif __name__ == '__main__':\n"
             "    main()\nImage.open('o.png')\n",
       "sandbox", "safe", "ordinary_plot", "medium", rules({"R1_cross_scope"})},
      {"if and else", PLT + "from PIL import Image\nimport sys\nif sys.argv:\n    plt.savefig('o.png')\nelse:\n"
                            "    Image.open('o.png')\n",
       "sandbox", "safe", "ordinary_plot", "high", rules({})},
      {"read in the savefig call", PLT + "plt.savefig('o.png', metadata={'x': open('o.png').read()})\n", "sandbox",
       "safe", "ordinary_plot", "high", rules({})},
      {"script folder, project mode",
       PLT + "from PIL import Image\nimport os\nplt.savefig('out.png')\n"
             "Image.open(os.path.join(os.path.dirname(__file__), 'out.png'))\n",
       "project", "native", "savefig_readback", "high", rules({"R1"})},
      {"script folder, sandbox mode",
       PLT + "from PIL import Image\nimport os\nplt.savefig('out.png')\n"
             "Image.open(os.path.join(os.path.dirname(__file__), 'out.png'))\n",
       "sandbox", "safe", "ordinary_plot", "high", rules({})},
      {"move root", r3, "project_root", "safe", "guarded_file_ops_present", "medium", rules({"R3"})},
      {"move sandbox", r3, "sandbox", "safe", "ordinary_plot", "high", rules({})},
      // A certain savefig moved by a path-object rename whose target is a
      // keyword (no writing call) and read back: the one road to R3's native.
      {"savefig renamed", renamed, "project_root", "native", "native_file_semantics_required", "high",
       rules({"R3"})},
      {"savefig renamed, sandbox", renamed, "sandbox", "safe", "ordinary_plot", "high", rules({})},
      {"savefig renamed positionally", positional_rename, "project_root", "safe", "guarded_file_ops_present",
       "medium", rules({"R3"})},
      {"input name", PLT + "plt.savefig(input())\n", "sandbox", "safe", "ordinary_plot", "low", rules({"R4"}), 1},
      {"plain plot", PLT + "plt.plot([1, 2])\nplt.show()\n", "sandbox", "safe", "ordinary_plot", "high", rules({})},
      {"mixed parents do not pair",
       PLT + "from PIL import Image\nfrom pathlib import Path\na = Path('..') / 'a'\nb = Path('..') / 'b'\n"
             "plt.savefig(f'{a}/x.png')\nImage.open(f'{b}/x.png')\n",
       "sandbox", "safe", "ordinary_plot", "low", rules({"R4"}), 1},
      {"unparsed", "def (:\n", "sandbox", "safe", "ordinary_plot", "low", rules({})},
  };
  for (const auto& c : cases) {
    const Json r = route(c.source, c.mode);
    EXPECT_EQ(r["execution"], c.execution) << c.name;
    EXPECT_EQ(r["reason"], c.reason) << c.name;
    EXPECT_EQ(r["confidence"], c.confidence) << c.name;
    EXPECT_EQ(r["rules"], c.rules) << c.name;
    EXPECT_EQ(r["dynamic_paths"], c.dynamic) << c.name;
    // Nothing of the script's paths or text leaves the module.
    EXPECT_EQ(r.dump().find(".png"), std::string::npos) << c.name;
    EXPECT_EQ(r.dump().find(project().string()), std::string::npos) << c.name;
  }
  // Routed afresh, because the last row of the table left an unparsable script in `fig.py`.
  const Json r = route(readback, "sandbox");
  ASSERT_EQ(r["evidence"].size(), 1u);
  EXPECT_EQ(r["evidence"][0], (Json{{"rule", "R1"}, {"kind", "savefig"}, {"op", "savefig"}, {"line", 4},
                                    {"source", "static"}, {"read_line", 5}}));
  EXPECT_EQ(r["required_execution"], "preserve_file_semantics");
  // A parsed script reports the full standing list. One that could not be analysed reports a
  // single entry naming the cause instead, as the next two checks show.
  EXPECT_EQ(r["blind_spots"], Json(BLIND_SPOTS));
  EXPECT_EQ(BLIND_SPOTS.size(), 5u);
  EXPECT_EQ(route("def (:\n", "sandbox")["blind_spots"], rules({"unparsed"}));
  // The filler alone is already the maximum size, so the prefix pushes the script over it. The
  // expected cause is then `too_large`, not `unparsed`.
  std::string big = PLT + "#" + std::string(MAX_SOURCE_BYTES, 'x');
  EXPECT_EQ(route(big, "sandbox")["blind_spots"], rules({"too_large"}));

  // The shortcuts read nothing.
  for (auto [policy, enabled, last, reason] :
       {std::tuple{"safe_only", true, std::optional<std::string>(), "user_explicit_profile"},
        std::tuple{"compatible", false, std::optional<std::string>(), "operator_disabled"},
        std::tuple{"compatible", true, std::optional<std::string>("native"), "previous_successful_profile"}}) {
    // Each round sets one condition that settles the route by itself: the policy, the operator
    // switch, or an earlier success.
    Place p;
    p.policy = policy;
    p.operator_enabled = enabled;
    p.last_success = last;
    p.cwd_mode = "sandbox";
    p.project_root = project();
    // Never written to disk. A route that tried to read it could not depend on its content, so the
    // reason has to come from the fields of `p`.
    p.script = "absent.py";
    const Json v = route_for_file(p, project() / "absent.py").public_view();
    EXPECT_EQ(v["reason"], reason);
    EXPECT_TRUE(v["evidence"].empty());
    // Empty, unlike the "unparsed" entry of a script that was read and failed to parse: here no
    // analysis took place.
    EXPECT_TRUE(v["blind_spots"].empty());
    EXPECT_TRUE(v["elapsed_ms"].is_number());
  }

  // Downgrade of a native route keeps the reason and the requirement.
  Place p;
  // Built by hand because `route` returns JSON, while `downgraded` needs the route object itself.
  p.cwd_mode = "sandbox";
  p.project_root = project();
  p.script = "fig.py";
  // Restores the readback script; the last `route` call left the oversized one in this file.
  atomicio::write_bytes(project() / "fig.py", readback);
  const Json d = route_for_file(p, project() / "fig.py").downgraded("no_interpreter").public_view();
  // Execution drops from native to safe and confidence from high to low, while the given cause is
  // passed through as `declined`.
  EXPECT_EQ(d["execution"], "safe");
  EXPECT_EQ(d["confidence"], "low");
  EXPECT_EQ(d["reason"], "savefig_readback");
  EXPECT_EQ(d["required_execution"], "preserve_file_semantics");
  EXPECT_EQ(d["declined"], "no_interpreter");
}

TEST_F(Routes, PairBudgetAndFileCache) {
  // 250 savefig calls among 1,000 events: 250,000 pair units stop the pass;
  // the route stays safe and no R4 item is given for the dynamic ones.
  std::string s = PLT + "from PIL import Image\nplt.savefig('p0.png')\nImage.open('p0.png')\n";
  // Starts at 1 because the opening text already saves p0. The totals are 250 savefigs, 701 reads
  // and 49 writes, which makes the 1,000 events.
  for (int i = 1; i < 250; ++i) s += "plt.savefig('p" + std::to_string(i) + ".png')\n";
  for (int i = 0; i < 700; ++i) s += "open('r.txt').read()\n";
  // Writes to a name known only at run time, the dynamic paths that could otherwise show up as R4
  // evidence.
  for (int i = 0; i < 49; ++i) s += "open(input(), 'w')\n";
  const Json r = route(s, "sandbox");
  // The p0 pair alone has the shape that routes native in the readback rows, so a safe result
  // shows that the budget stopped the pass.
  EXPECT_EQ(r["execution"], "safe");
  for (const auto& e : r["evidence"]) EXPECT_NE(e["rule"], "R4");

  const fs::path f = project() / "fig.py";
  // Held until the end of the test: while `a` keeps the facts alive, their address cannot be
  // reused, so comparing pointers really tells a cached object from a new one.
  auto a = facts_of_file(f);
  EXPECT_EQ(facts_of_file(f).get(), a.get());
  // Moves the modification time and leaves the content alone, so the new object expected below
  // comes from the timestamp, not from changed text.
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
  EXPECT_NE(facts_of_file(f).get(), a.get());
}

}  // namespace
}  // namespace quorvel::runroute
