/*
 * Feeds small Python sources to the static discovery code and compares patterns, stems, reports,
 * registry files and console text with exact expected values. The first tests parse a string and
 * run the analyzer on it directly; the fixture tests go through a temporary figures folder on
 * disk, from the walk and the reader to the draft, the merge and the registry writer. Later
 * statements of a test often depend on the registry file or scripts left by earlier ones, so their
 * order matters. The interpreter tests start real processes, with shell scripts posing as
 * interpreters where a failure or a newer Python is needed.
 */
#include "quorvel/project/registry/discover.h"
#include "testpaths.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/process.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/project/registry/savecalls.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace discover = quorvel::discover;
namespace registry = quorvel::registry;

namespace {

// Parent folders are made on the way, so a test can name a nested path directly. Binary mode keeps
// the bytes as given, which the encoding tests need for bytes such as 0xe9 and 0xff. The stream
// closes on return, so the content is on disk before the code under test reads it.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string read_text(const fs::path& p) { return quorvel::atomicio::read_file(p); }

// The executable bit is needed just for shell scripts that pose as an interpreter. The Python
// sources under test are read and parsed, not started by path.
void write_script(const fs::path& p, const std::string& text, bool executable = false) {
  write_text(p, text);
  if (executable) ::chmod(p.c_str(), 0755);
}

// Returns the output name patterns the analyzer finds when it starts from `entry`, or from the
// entry the draft would choose when that is empty. `name` stands for the script's file name and
// decides what `__file__` yields: with `fig3.py`, `Path(__file__).with_suffix('.pdf')` gives
// `fig3`. Patterns carry no extension, and `*` marks a part that is not known statically.
std::set<std::string> patterns_of(const std::string& source, const std::string& entry = "",
                                  const std::string& name = "script.py") {
  auto parsed = quorvel::pyast::parse_text(source);
  // A refused source records a failure here before the empty set is returned. Without this check,
  // a table case that expects no patterns would pass on a source that does not even parse.
  EXPECT_TRUE(parsed.ok()) << parsed.refusal.message << "\n" << source;
  if (!parsed.ok()) return {};
  // The analyzer works on nodes of `parsed.tree`, so `parsed` has to stay alive until the patterns
  // have been taken.
  quorvel::savecalls::Analyzer a(parsed.tree->root, name);
  a.run(entry.empty() ? discover::entry_of(parsed.tree->root) : entry);
  return a.patterns();
}

// A figures folder in a temporary configuration, with helpers.
class Discovery : public quorvel::testing::TempFolders {
 protected:
  // The base set-up has to come first because `figs_` is derived from `root_`.
  void SetUp() override {
    TempFolders::SetUp();
    figs_ = root_ / "figs";
    fs::create_directories(figs_);
    // The default companion folder is that of the running executable; the tests take the companion
    // from the source tree instead.
    discover::set_companion_dir(fs::path(QUORVEL_SOURCE_DIR) / "worker");
    // The result cache is not part of the fixture, so it is emptied to keep one test's interpreter
    // results out of the next.
    discover::reset_target_cache();
  }
  fs::path figs_;
};

// The plain case: a `main()` without parameters and one literal save. It gives entry `main`, stem
// `Fig1` and one save call, values that several tests below rely on.
const char* MAIN_FIG1 = R"(import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

def main():
    fig, ax = plt.subplots()
    ax.plot([1, 2, 3])
    fig.savefig("Fig1.pdf")

if __name__ == "__main__":
    main()
)";

}  // namespace

// Each row pairs a way of building a file name with the patterns it must give. A loop over a
// literal tuple expands to every value, while `range(3)` gives `Fig*`. Format specs are not
// evaluated, so `'Fig_{:02d}'.format(3)` is `Fig_*`. A name with an unknown start, such as
// `f'{prefix}_x.pdf'`, yields nothing. An unknown folder is tolerated with `/` but not inside
// `os.path.join`. A variable bound in a `with` block counts, one bound under an unknown `if` does
// not.
TEST(SaveCalls, FormsGiveTheirPatterns) {
  struct Case {
    const char* source;
    std::set<std::string> expected;
  } cases[] = {
      {"import matplotlib.pyplot as plt\nfrom pathlib import Path\nOUT = Path('out')\nfor i in range(3):\n    plt.savefig(OUT / f'Fig{i}.pdf')\n",
       {"Fig*"}},
      {"import matplotlib.pyplot as plt\nfor k in ('a', 'b'):\n    plt.savefig(f'panel_{k}.pdf')\n", {"panel_a", "panel_b"}},
      {"import matplotlib.pyplot as plt\nNAMES = ['x', 'y']\nfor n in NAMES:\n    plt.savefig('fig_' + n + '.png')\n", {"fig_x", "fig_y"}},
      {"import matplotlib.pyplot as plt\ndef save_panel(fig, stem):\n    fig.savefig(OUT / f'{stem}.pdf')\nOUT = 'out'\ndef main():\n    save_panel(plt.gcf(), 'Fig1')\n",
       {"Fig1"}},
      {"def rec(fig, s):\n    rec(fig, s)\n    fig.savefig(s + '.pdf')\ndef main():\n    rec(None, 'R1')\n", {"R1"}},
      {"import matplotlib.pyplot as plt\nfinal = True\nplt.savefig('a.pdf' if final else 'b.pdf')\n", {"a", "b"}},
      {"import matplotlib.pyplot as plt\nfinal = True\nname = 'a.pdf' if final else 'b.pdf'\nplt.savefig(name)\n", {"a"}},
      {"import io\nimport matplotlib.pyplot as plt\nbuf = io.BytesIO()\nplt.savefig(buf)\n", {}},
      {"from pathlib import Path\nimport matplotlib.pyplot as plt\nplt.savefig(Path(__file__).with_suffix('.pdf'))\n", {"fig3"}},
      {"import matplotlib.pyplot as plt\nplt.savefig('Fig_{:02d}.pdf'.format(3))\n", {"Fig_*"}},
      {"import matplotlib.pyplot as plt\nplt.savefig('%s_%d.png' % ('Fig', 3))\n", {"Fig_*"}},
      {"import matplotlib.pyplot as plt\nplt.savefig('Fig1.v2.pdf')\n", {"Fig1.v2"}},
      {"import matplotlib.pyplot as plt\nplt.savefig(f'{prefix}_x.pdf')\n", {}},
      {"import os\nimport matplotlib.pyplot as plt\nplt.savefig(os.path.join(unknown_dir, 'Fig1.pdf'))\n", {}},
      {"import matplotlib.pyplot as plt\nplt.savefig(unknown_dir / 'Fig1.pdf')\n", {"Fig1"}},
      {"import os\nimport matplotlib.pyplot as plt\nplt.savefig(os.path.join('out', 'sub', 'J.svg'))\n", {"J"}},
      {"import matplotlib.pyplot as plt\nplt.savefig(fname='K.pdf', dpi=300)\n", {"K"}},
      {"import matplotlib.pyplot as plt\nplt.savefig('{name}-{0}.png'.format('v', name='L'))\n", {"L-v"}},
      {"from pathlib import Path\nimport matplotlib.pyplot as plt\np = Path('out/base.png')\nplt.savefig(p.with_name('M.png'))\nplt.savefig(p.with_stem('N'))\n",
       {"M", "N"}},
      {"from pathlib import Path\nimport matplotlib.pyplot as plt\nplt.savefig(Path('out').joinpath('a', 'P.pdf'))\n", {"P"}},
      {"import matplotlib.pyplot as plt\nplt.savefig('Q_X.pdf'.replace('X', 'final'))\n", {"Q_final"}},
      {"import matplotlib.pyplot as plt\nplt.savefig(f'{__file__}'.replace('.py', '') + '.png')\n", {"fig3"}},
      {"import matplotlib.pyplot as plt\nplt.savefig(f'S_{1.5:.1f}.pdf')\n", {"S_*"}},
      {"def save(fig, name):\n    fig.savefig('inner.pdf')\ndef main():\n    save(None, 'T1.pdf')\n", {"T1"}},
      {"import matplotlib.pyplot as plt\nwith open('x') as fh:\n    name = 'W'\nplt.savefig(name + '.pdf')\n", {"W"}},
      {"import matplotlib.pyplot as plt\nif cond:\n    name = 'IfOnly'\nplt.savefig(name + '.pdf')\n", {}},
      {"import matplotlib.pyplot as plt\nplt.savefig('  spaced .pdf')\n", {"spaced"}},
      {"import matplotlib.pyplot as plt\nplt.savefig('data/%s.pdf' % stem)\n", {}},
      {"import matplotlib.pyplot as plt\nplt.savefig('F_%s_%s.pdf' % ('a',))\n", {"F_a_*"}},
      {"import matplotlib.pyplot as plt\nplt.savefig('C:\\\\out\\\\Win.png')\n", {"Win"}},
  };
  // The script name matters to the rows that use `__file__`, which expect `fig3`. The source is
  // printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(patterns_of(c.source, "", "fig3.py"), c.expected) << c.source;

  // Expansion of literal loops is bounded. Two values in the table above become two names, but
  // this tuple of 33 values collapses into the single pattern `panel_*`.
  std::string many = "import matplotlib.pyplot as plt\nfor k in (";
  for (int i = 0; i < 33; ++i) many += "'k" + std::to_string(i) + "', ";
  many += "):\n    plt.savefig(f'panel_{k}.pdf')\n";
  EXPECT_EQ(patterns_of(many), std::set<std::string>{"panel_*"});
}

// The draft's entry and the probe candidates follow different rules. In the first row `main(out)`
// is still the draft entry, yet it is absent from the candidates, which hold `plot` and
// `__main__`. Known names are ranked, so `plot` precedes `draw` although it is defined later;
// unranked names such as `zeta` and `alpha` keep source order. A keyword parameter with a default
// does not rule a function out, and a save reached through a helper counts for the caller.
TEST(SaveCalls, EntriesAndCandidates) {
  struct Case {
    const char* source;
    const char* entry;
    std::vector<std::string> candidates;
  } cases[] = {
      {"import matplotlib.pyplot as plt\ndef main(out):\n    pass\ndef plot():\n    plt.savefig('a.pdf')\n", "main",
       {"plot", "__main__"}},
      {"import matplotlib.pyplot as plt\ndef draw():\n    plt.savefig('a.pdf')\ndef plot():\n    plt.savefig('b.pdf')\n", "plot",
       {"plot", "draw", "__main__"}},
      {"import matplotlib.pyplot as plt\ndef zeta():\n    plt.savefig('a.pdf')\ndef alpha():\n    plt.savefig('b.pdf')\n", "zeta",
       {"zeta", "alpha", "__main__"}},
      {"import matplotlib.pyplot as plt\nplt.plot([1])\nplt.savefig('a.pdf')\n", "__main__", {"__main__"}},
      {"import matplotlib.pyplot as plt\nplt.plot([1])\nplt.show()\n", "__main__", {"__main__"}},
      {"def helper(x):\n    return x\ndef other():\n    return 1\n", "__main__", {"__main__"}},
      {"import matplotlib.pyplot as plt\ndef render():\n    plt.savefig('a.pdf')\nif __name__ == '__main__':\n    render()\n",
       "render", {"render", "__main__"}},
      {"import matplotlib.pyplot as plt\ndef plot(*, k=1):\n    helper()\ndef helper():\n    plt.savefig('a.pdf')\n", "plot",
       {"plot", "helper", "__main__"}},
  };
  for (const auto& c : cases) {
    // `parsed` owns the tree, and both calls below receive a bare pointer to its root.
    auto parsed = quorvel::pyast::parse_text(c.source);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(discover::entry_of(parsed.tree->root), c.entry) << c.source;
    EXPECT_EQ(discover::entry_candidates_of(parsed.tree->root), c.candidates) << c.source;
  }
  // PLOT_FUNCS has to begin with the names of SAVE_FUNCS in the same order; further names may
  // follow them.
  EXPECT_TRUE(std::equal(quorvel::savecalls::SAVE_FUNCS.begin(), quorvel::savecalls::SAVE_FUNCS.end(),
                         discover::PLOT_FUNCS.begin()));
  // The show-only script is not a plotting script.
  EXPECT_TRUE(patterns_of("import matplotlib.pyplot as plt\nplt.plot([1])\nplt.show()\n").empty());
}

// The file set covers one case for each walk rule: `deep4.py` lies exactly four folders down and
// is found, `deep5.py` lies one deeper and is not. `X.PY` shows that the suffix test is
// case-sensitive, and `venv`, `build` and `.hidden` are folders that are not entered.
TEST_F(Discovery, WalkRulesAndLinkLoops) {
  for (const char* rel : {"a.py", "sub/b.py", "l1/l2/l3/l4/deep4.py", "l1/l2/l3/l4/l5/deep5.py", "venv/v.py", "build/x.py",
                          ".hidden/h.py", "_common.py", "test_plot.py", "setup.py", "plot_test.py", "X.PY", "r/fig.R",
                          "r/fig.m", "r/fig.r"})
    write_text(figs_ / rel, "x = 1\n");
  // Turns paths into script keys without sorting them, so the comparisons below also pin the order
  // in which the walk returns files.
  auto keys = [&](const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(discover::rel_key(p, figs_));
    return out;
  };
  // The infrastructure names `_common.py`, `test_plot.py`, `setup.py` and `plot_test.py` are left
  // out here. The next call returns them, but it still keeps to the depth limit and the pruned
  // folders.
  EXPECT_EQ(keys(discover::iter_scripts(figs_)), (std::vector<std::string>{"a.py", "l1/l2/l3/l4/deep4.py", "sub/b.py"}));
  EXPECT_EQ(keys(discover::iter_all_scripts(figs_)),
            (std::vector<std::string>{"_common.py", "a.py", "l1/l2/l3/l4/deep4.py", "plot_test.py", "setup.py", "sub/b.py",
                                      "test_plot.py"}));
  EXPECT_EQ(keys(discover::iter_foreign_scripts(figs_)), (std::vector<std::string>{"r/fig.R", "r/fig.m", "r/fig.r"}));

  // A link back up the tree: the walk does not go round it.
  fs::create_directory_symlink(figs_, figs_ / "sub" / "loop");
  EXPECT_EQ(keys(discover::iter_scripts(figs_)), (std::vector<std::string>{"a.py", "l1/l2/l3/l4/deep4.py", "sub/b.py"}));
  // A link to a sibling folder is still entered without a budget.
  fs::create_directory_symlink(figs_ / "sub", figs_ / "alias");
  // The same file is now listed twice, as `alias/b.py` and `sub/b.py`: a key follows the path that
  // was walked, not the file a link leads to.
  EXPECT_EQ(keys(discover::iter_scripts(figs_)),
            (std::vector<std::string>{"a.py", "alias/b.py", "l1/l2/l3/l4/deep4.py", "sub/b.py"}));
  // With a budget links are never followed and are noted.
  quorvel::scanbudget::Budget budget;
  auto bounded = keys(discover::iter_all_scripts(figs_, false, &budget));
  EXPECT_EQ(std::count(bounded.begin(), bounded.end(), "alias/b.py"), 0);
  Json issues = budget.issues();
  bool alias_noted = false, depth_noted = false;
  // Rows are looked up by code and path, so the order of the ledger is free. The depth row names
  // `l1/l2/l3/l4/l5`, the folder that was not entered, rather than a file inside it.
  for (const auto& row : issues) {
    if (row["code"] == "symlinked_dir" && row.value("path", "") == "alias") alias_noted = true;
    if (row["code"] == "depth_limit" && row.value("path", "") == "l1/l2/l3/l4/l5") depth_noted = true;
  }
  EXPECT_TRUE(alias_noted) << issues.dump();
  EXPECT_TRUE(depth_noted) << issues.dump();
  // The budget's script counter must agree with what the walk returned, so a script that is
  // skipped must not be counted.
  EXPECT_EQ(budget.scripts.load(), static_cast<long>(bounded.size()));
}

// A failed read is reported as a problem record, not as an exception. The `encoding` field of a
// decode problem tells how far the reader got, and the cases below differ in exactly that.
TEST_F(Discovery, ReadingAndParsingProblems) {
  write_text(figs_ / "enc.py", "# -*- coding: nosuchcodec -*-\nx = 1\n");
  auto r = discover::read_source(figs_ / "enc.py");
  ASSERT_FALSE(r.text);
  EXPECT_EQ(r.problem["kind"], "decode_error");
  EXPECT_EQ(r.problem["encoding"], "nosuchcodec");
  // The byte 0xe9 is é in Latin-1 and comes back as the UTF-8 pair 0xc3 0xa9: the returned text is
  // UTF-8 whatever encoding the file declares.
  write_text(figs_ / "latin.py", "# coding: latin-1\nx = '\xe9'\n");
  auto latin = discover::read_source(figs_ / "latin.py");
  ASSERT_TRUE(latin.text);
  EXPECT_NE(latin.text->find("\xc3\xa9"), std::string::npos);
  write_text(figs_ / "bad.py", "x = 1\ny = 2\nz = '\xff'\n");
  auto bad = discover::read_source(figs_ / "bad.py");
  EXPECT_EQ(bad.problem["encoding"], "utf-8");
  write_text(figs_ / "bad2.py", "x = '\xff'\n");
  EXPECT_TRUE(discover::read_source(figs_ / "bad2.py").problem["encoding"].is_null());
  auto missing = discover::read_source(figs_ / "missing.py");
  EXPECT_EQ(missing.problem["kind"], "io_error");
  // A named pipe with a script's name is refused at once, never waited on;
  // the walk still lists it and the discovery reports it as unreadable.
  ASSERT_EQ(::mkfifo((figs_ / "pipe.py").c_str(), 0600), 0);
  auto pipe = discover::read_source(figs_ / "pipe.py");
  EXPECT_EQ(pipe.problem["kind"], "io_error");
  EXPECT_NE(pipe.problem["detail"].get<std::string>().find("not a bounded regular file"), std::string::npos)
      << pipe.problem;
  std::filesystem::remove(figs_ / "pipe.py");

  // The explicit length of 7 keeps the NUL byte in the string; built from the literal alone, the
  // text would end at `x = 1` and parse. This refusal has no line number, unlike the one below.
  auto nul = discover::parse_source(std::string("x = 1\0\n", 7));
  ASSERT_FALSE(nul.tree);
  EXPECT_EQ(nul.problem["kind"], "syntax_error");
  EXPECT_TRUE(nul.problem["lineno"].is_null());
  // Line numbers count from 1, so an error in the second line is reported as 2. The record also
  // names the parser and its version, which tells a host verdict from one by the project's
  // interpreter.
  auto syn = discover::parse_source("x = 1\ndef (:\n");
  EXPECT_EQ(syn.problem["lineno"], 2);
  EXPECT_EQ(syn.problem["parser"], "host");
  EXPECT_EQ(syn.problem["parser_version"], discover::host_parser_version());
}

// One folder holds a script for each outcome: clean, conflicting, expanded, dynamic, wildcard,
// broken and not a plot. The report and the draft are then checked against each other, because a
// script can appear in the first and be missing from the second.
TEST_F(Discovery, FolderOfRealScriptsGivesDraft) {
  write_script(figs_ / "fig1.py", MAIN_FIG1);
  // `a.py` and `b.py` both save `Fig2` besides a name of their own. The shared stem must go to
  // neither of them, while `A` and `B` are still assigned.
  write_script(figs_ / "a.py", "import matplotlib.pyplot as plt\nplt.plot([1])\nplt.savefig('Fig2.pdf')\nplt.savefig('A.png')\n");
  write_script(figs_ / "b.py", "import matplotlib.pyplot as plt\nplt.plot([2])\nplt.savefig('Fig2.pdf')\nplt.savefig('B.png')\n");
  write_script(figs_ / "panels.py",
               "import matplotlib.pyplot as plt\ndef plot():\n    for k in ('a', 'b'):\n        plt.figure()\n        plt.savefig(f'panel_{k}.pdf')\n");
  // A script that must never run: it would leave a marker file behind.
  write_script(figs_ / "never.py",
               "import pathlib\npathlib.Path(__file__).with_name('RAN').write_text('ran')\nimport matplotlib.pyplot as plt\n"
               "plt.savefig('Never.pdf')\n");
  write_script(figs_ / "dyn.py", "import sys\nimport matplotlib.pyplot as plt\nplt.savefig(sys.argv[1])\n");
  write_script(figs_ / "wild.py", "import matplotlib.pyplot as plt\nfor i in range(3):\n    plt.savefig(f'W{i}.png')\n");
  write_script(figs_ / "broken.py", "def (:\n");
  write_script(figs_ / "notplot.py", "print('hello')\n");
  // `W0.png` is deliberately absent. The script gives the pattern `W*`, and the stems `W1` and
  // `W2` come from the files on disk, not from counting the loop's `range(3)`.
  write_text(figs_ / "out" / "W1.png", "png");
  write_text(figs_ / "out" / "W2.png", "png");

  auto d = discover::build_draft(figs_);
  EXPECT_FALSE(fs::exists(figs_ / "RAN"));
  const Json& scripts = d.report["scripts"];
  // The whole entry is compared, so an additional key such as `parser` or `unresolved_reasons` on
  // an ordinary script would fail here.
  EXPECT_EQ(scripts["fig1.py"], Json::parse(R"({"entry":"main","stems":["Fig1"],"unresolved":[],"dynamic_names":false,"save_calls":1})"));
  EXPECT_EQ(scripts["panels.py"]["stems"], Json::parse(R"(["panel_a","panel_b"])"));
  EXPECT_EQ(scripts["panels.py"]["entry"], "plot");
  EXPECT_EQ(scripts["wild.py"]["stems"], Json::parse(R"(["W1","W2"])"));
  EXPECT_EQ(scripts["dyn.py"]["dynamic_names"], true);
  EXPECT_FALSE(scripts.contains("notplot.py"));
  EXPECT_EQ(d.report["conflicts"], Json::parse(R"({"Fig2": ["a.py", "b.py"]})"));
  EXPECT_EQ(d.report["problems"]["broken.py"]["kind"], "syntax_error");
  const Json& draft = d.registry["scripts"];
  EXPECT_EQ(draft["a.py"]["stems"], Json::parse(R"(["A"])"));
  EXPECT_EQ(draft["b.py"]["stems"], Json::parse(R"(["B"])"));
  // `dyn.py` is in the report but owns no stem, so the draft has nothing to register for it.
  EXPECT_FALSE(draft.contains("dyn.py"));
  std::vector<std::string> order;
  for (const auto& [k, v] : draft.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a.py", "b.py", "fig1.py", "never.py", "panels.py", "wild.py"}));
  // Comparing the dumped text also fixes the order of the keys, which is the order a user sees in
  // the file.
  EXPECT_EQ(draft["fig1.py"].dump(), R"({"entry":"main","cost":"medium","notes":"","stems":["Fig1"]})");

  // The first write records every stem as published by discovery, and what
  // it writes loads again.
  fs::path written = discover::write_config(figs_, d.registry, true);
  EXPECT_EQ(read_text(written), quorvel::atomicio::dumps_json(d.registry, 1));
  // The first 17 characters show the layout of the file: one space of indentation and `version` as
  // the first key.
  EXPECT_EQ(read_text(written).substr(0, 17), "{\n \"version\": 1,\n");
  registry::Registry reg;
  reg.load(figs_);
  EXPECT_EQ((*reg.for_stem("panel_b"))["script"], "panels.py");
  EXPECT_EQ(quorvel::runconfig::discovered_stems(figs_, "panels.py"), (std::set<std::string>{"panel_a", "panel_b"}));
  EXPECT_EQ((*discover::registered_stem_origins(figs_, "fig1.py"))["Fig1"], "static");
}

// Discovery finds `Fig1`, `Fig3` and `New` in `a.py`. `Fig1` is already listed there and `Fig3`
// belongs to `c.py`, so just `New` is added. `Old` stays although no save call produces it, and
// the user's entry, cost and notes are not replaced by discovered values.
TEST_F(Discovery, MergeKeepsTheUsersEntries) {
  write_script(figs_ / "a.py", "import matplotlib.pyplot as plt\nplt.savefig('Fig1.pdf')\nplt.savefig('Fig3.pdf')\nplt.savefig('New.pdf')\n");
  write_script(figs_ / "n.py", "import matplotlib.pyplot as plt\ndef plot():\n    plt.savefig('Z.pdf')\n");
  const std::string original =
      R"({"version": 7, "custom": {"k": 1}, "scripts": {"c.py": {"stems": ["Fig3"], "x": 1}, "a.py": {"entry": "plot", "cost": "heavy", "stems": ["Fig1", "Old"], "notes": "mine"}}})";
  write_text(figs_ / "quorvel_registry.json", original);
  auto m = discover::merge(figs_);
  EXPECT_EQ(m.changes, Json::parse(R"({"added_scripts": ["n.py"], "added_stems": {"a.py": ["New"]}})"));
  // The comparison is on dumped text, so order counts: `c.py` stays before `a.py`, the added
  // script comes last, and unknown keys such as `custom` and `x` survive.
  EXPECT_EQ(m.registry.dump(),
            Json::parse(R"({"version": 7, "custom": {"k": 1}, "scripts": {"c.py": {"stems": ["Fig3"], "x": 1}, "a.py": {"entry": "plot", "cost": "heavy", "stems": ["Fig1", "Old", "New"], "notes": "mine"}, "n.py": {"entry": "plot", "cost": "medium", "notes": "", "stems": ["Z"]}}})")
                .dump());
  EXPECT_EQ(read_text(figs_ / "quorvel_registry.json"), original);  // merge writes nothing

  // One stem under two scripts makes the existing registry invalid. The merge must refuse it with
  // a message that names the stem and both scripts, and leave the file as it was.
  const std::string dup = R"({"scripts": {"a.py": {"stems": ["S"]}, "b.py": {"stems": ["S"]}}})";
  write_text(figs_ / "quorvel_registry.json", dup);
  try {
    discover::merge(figs_);
    FAIL();
  } catch (const registry::InvalidRegistry& e) {
    EXPECT_EQ(std::string(e.what()), "stem 重复注册: S (a.py vs b.py)");
  }
  EXPECT_EQ(read_text(figs_ / "quorvel_registry.json"), dup);
  write_text(figs_ / "quorvel_registry.json", "[]");
  EXPECT_THROW(discover::merge(figs_), registry::InvalidRegistry);

  // The writer refuses what the loader refuses, and touches nothing.
  EXPECT_THROW(discover::write_config(figs_, Json::parse(R"({"scripts": {"a.py": {"cost": "fast"}}})")),
               registry::InvalidRegistry);
  EXPECT_EQ(read_text(figs_ / "quorvel_registry.json"), "[]");
  // An invalid previous registry: written anyway, nothing recorded.
  discover::write_config(figs_, Json::parse(R"({"version": 1, "scripts": {"a.py": {"stems": ["P"]}}})"), true);
  // The file being replaced was `[]`, so there is no valid earlier registration to tell new stems
  // from old ones.
  EXPECT_TRUE(quorvel::runconfig::discovered_stems(figs_, "a.py").empty());
  std::string revision;
  // `P` was already in the previous file, so `Q` is the one stem recorded as published by
  // discovery. The callback receives the revision of the bytes that ended up on disk.
  discover::write_config(figs_, Json::parse(R"({"version": 1, "scripts": {"a.py": {"stems": ["P", "Q"]}}})"), true,
                         [&](const std::string& rev) { revision = rev; });
  EXPECT_EQ(revision, quorvel::atomicio::revision_of(read_text(figs_ / "quorvel_registry.json")));
  EXPECT_EQ(quorvel::runconfig::discovered_stems(figs_, "a.py"), std::set<std::string>{"Q"});
}

// Covers two limits: a script reached through a link must really lie inside the project, and a
// wildcard may claim stems just when the listing of output files is complete.
TEST_F(Discovery, ContainmentAndIncompleteListing) {
  fs::path outside = root_ / "outside";
  write_script(outside / "ext.py", "import matplotlib.pyplot as plt\nplt.savefig('E.pdf')\n");
  fs::create_symlink(outside / "ext.py", figs_ / "ext.py");
  auto report = discover::discover(figs_);
  EXPECT_EQ(report["problems"]["ext.py"], Json::parse(R"({"kind": "io_error", "detail": "脚本不在项目目录之内"})"));

  write_script(figs_ / "w.py", "import matplotlib.pyplot as plt\nplt.savefig('Lit.pdf')\nfor i in range(2):\n    plt.savefig(f'D{i}.pdf')\n");
  // Builds a chain of 14 nested folders, `d0` to `d13`. The listing gives up at `d12`, so `D1.pdf`
  // at the bottom is not seen.
  fs::path deep = figs_;
  for (int i = 0; i < 14; ++i) deep /= "d" + std::to_string(i);
  write_text(deep / "D1.pdf", "pdf");
  write_text(figs_ / "D0.pdf", "pdf");
  report = discover::discover(figs_);
  // `D0.pdf` lies at the top and matches `D*`, but with part of the tree unlisted the pattern is
  // withdrawn as a whole and the reason recorded. `Lit` is a literal name that needs no listing,
  // so it stays.
  EXPECT_EQ(report["scripts"]["w.py"],
            Json::parse(R"({"entry":"__main__","stems":["Lit"],"unresolved":["D*"],"unresolved_reasons":{"D*":"depth_limit"},"dynamic_names":false,"save_calls":2})"));
  // An index made without a budget uses one of its own, and the place where the listing stopped
  // can be read from that budget's ledger.
  discover::OutputIndex index(figs_);
  index.load();
  EXPECT_EQ(index.reason(), std::string("depth_limit"));
  EXPECT_EQ(index.budget().issues()[0]["path"], "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12");
}

TEST_F(Discovery, CompanionInTheProjectsInterpreter) {
  // A file the host parser refuses, and the tree a newer interpreter would print for it.
  write_script(figs_ / "new.py", "import matplotlib.pyplot as plt\ndef plot():\n    plt.savefig('Fig9.pdf')\nthis is newer syntax\n");
  write_script(root_ / "equivalent.py", "import matplotlib.pyplot as plt\ndef plot():\n    plt.savefig('Fig9.pdf')\n");
  // The companion is run for real on a script without the offending line, and its output is kept
  // as the answer a newer interpreter would give. `-I` isolates the run from the user's Python
  // environment and `-B` keeps it from writing bytecode into the source tree.
  auto tree_run = quorvel::core::run_process(
      {{"/usr/bin/python3", "-I", "-B", (fs::path(QUORVEL_SOURCE_DIR) / "worker" / "inspect_companion.py").string(),
        (fs::path(QUORVEL_SOURCE_DIR) / "worker").string(),
        (root_ / "equivalent.py").string(), figs_.string()}},
      std::chrono::milliseconds(30000));
  ASSERT_EQ(tree_run.status, 0) << tree_run.err;
  write_text(root_ / "tree.json", tree_run.out);
  const fs::path newer = root_ / "newer-python";
  write_script(newer, "#!/bin/sh\ncat '" + (root_ / "tree.json").string() + "'\n", true);

  auto result = discover::inspect_script(figs_ / "new.py", figs_, newer.string());
  EXPECT_EQ(result["parser"], "target");
  EXPECT_TRUE(result["problem"].is_null());
  EXPECT_EQ(result["info"]["stems"], Json::parse(R"(["Fig9"])"));
  EXPECT_EQ(result["entry_candidates"], Json::parse(R"(["plot", "__main__"])"));
  EXPECT_EQ(result["parser_version"].get<std::string>().substr(0, 2), "3.");
  auto report = discover::discover(figs_, newer.string());
  EXPECT_EQ(report["scripts"]["new.py"]["parser"], "target");
  EXPECT_TRUE(discover::build_draft(figs_, newer.string()).registry["scripts"].contains("new.py"));
  // Without a target interpreter the host's verdict stands and nothing is started.
  EXPECT_EQ(discover::inspect_script(figs_ / "new.py", figs_)["problem"]["kind"], "syntax_error");

  // Stand-ins that fail in each way.
  struct Case {
    const char* body;
    std::string error_prefix;
  } cases[] = {
      {"echo boom >&2; exit 3", "boom"},
      {"exit 4", "exit 4"},
      {"echo hello", "目标解析器的输出不是 JSON"},
      {"echo '[1]'", "目标解析器的输出不合形状"},
      {"echo '{\"info\": null}'", "目标解析器的输出不合形状"},
      {"echo '{\"info\": null, \"problem\": null, \"tree\": {\"_type\": \"TemplateStr\"}}'", "目标解析器的输出不合形状"},
      {"exec sleep 30", "spawn: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path fake = root_ / ("fake" + std::to_string(n++));
    write_script(fake, std::string("#!/bin/sh\n") + c.body + "\n", true);
    Json r = discover::analyze_in_interpreter(fake.string(), figs_ / "new.py", figs_, std::chrono::milliseconds(1500));
    ASSERT_TRUE(r.contains("error")) << c.body << r.dump();
    // `rfind` with position 0 can match at the very start alone, which makes this a prefix test.
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << c.body << " " << r.dump();
    if (c.error_prefix != "spawn: ") {
      auto inspected = discover::inspect_script(figs_ / "new.py", figs_, fake.string());
      EXPECT_EQ(inspected["problem"]["parser_error"], r["error"]);
      EXPECT_TRUE(inspected["info"].is_null());
    }
  }
  // An interpreter that cannot be started gives the same `spawn: ` prefix as one that overruns its
  // time.
  Json missing = discover::analyze_in_interpreter((root_ / "no-such-python").string(), figs_ / "new.py", figs_);
  EXPECT_EQ(missing["error"].get<std::string>().rfind("spawn: ", 0), 0u);
  // Containment is checked on this direct route as well: `equivalent.py` lies in `root_`, next to
  // the figures folder.
  EXPECT_EQ(discover::analyze_in_interpreter(newer.string(), root_ / "equivalent.py", figs_)["error"], "脚本不在项目目录之内");
}

TEST_F(Discovery, RealInterpreterAgreesWithTheHost) {
  write_script(figs_ / "fig1.py", MAIN_FIG1);
  // Besides the loop, this source holds constants for which JSON has no form of its own: a bytes
  // literal, the imaginary `3j` and `1e400`, which Python reads as infinity. They have to pass
  // through the companion's JSON output without changing the result.
  write_script(figs_ / "loop.py",
               "import matplotlib.pyplot as plt\nNAMES = ('a', 'b')\nfor k in NAMES:\n    plt.savefig(f'panel_{k}.pdf')\n"
               "plt.savefig(b'raw.pdf' if 0 else 'x.pdf')\nbig = 2 ** 80\nc = 3j\nz = 1e400\n");
  write_script(figs_ / "both.py", "x = (\n");
  for (const char* name : {"fig1.py", "loop.py"}) {
    Json host = discover::inspect_script(figs_ / name, figs_);
    Json target = discover::analyze_in_interpreter("/usr/bin/python3", figs_ / name, figs_);
    ASSERT_FALSE(target.contains("error")) << target.dump();
    // The whole `info` object has to match, so stems, entry and save count may not depend on which
    // parser read the file.
    EXPECT_EQ(target["info"], host["info"]) << name;
    EXPECT_EQ(target["entry_candidates"], host["entry_candidates"]) << name;
    // Ties the test to a system Python of the 3.11 series.
    EXPECT_EQ(target["parser_version"].get<std::string>().substr(0, 5), "3.11.");
  }
  // The project's interpreter refuses the file too: both verdicts are on record.
  Json r = discover::inspect_script(figs_ / "both.py", figs_, std::string("/usr/bin/python3"));
  EXPECT_TRUE(r["info"].is_null());
  EXPECT_EQ(r["problem"]["kind"], "syntax_error");
  EXPECT_EQ(r["problem"]["target"]["lineno"], 1);
  EXPECT_EQ(r["problem"]["target"]["parser_version"].get<std::string>().substr(0, 5), "3.11.");
  // The pyenv interpreter first on PATH (no matplotlib) serves as a project interpreter as well.
  const std::string path_python = quorvel::core::which("python3");
  if (!path_python.empty()) {
    Json t = discover::analyze_in_interpreter(path_python, figs_ / "fig1.py", figs_);
    EXPECT_EQ(t["info"]["stems"], Json::parse(R"(["Fig1"])")) << t.dump();
  }
}

// A single registry file is carried through the whole test, and each block starts from what the
// previous one left. Inserting or moving a registration changes the expectations further down.
TEST_F(Discovery, RegistrationOfAScriptsStems) {
  // Reads the file again on each call, so the checks see what was written and not just what a
  // function returned.
  auto reg = [&] { return Json::parse(read_text(figs_ / "quorvel_registry.json")); };
  discover::write_config(figs_, Json::parse(R"({"version": 1, "scripts": {
      "b.py": {"entry": "main", "cost": "light", "notes": "", "stems": ["Fig2", "Fig5"], "artifacts": {"out/p.pdf": "Fig5"}, "k": 1},
      "c.py": {"stems": ["Fig6"]}}})"));
  // `Fig2` is registered under `b.py`, and claiming it for `a.py` moves it: a stem has one owner.
  // `b.py` keeps `Fig5` and its unknown key `k`. The stems are given as `Fig2`, `Fig1` and stored
  // sorted.
  Json w = discover::register_stems(figs_, "a.py", {"Fig2", "Fig1"});
  EXPECT_EQ(w, reg());
  EXPECT_EQ(reg()["scripts"]["a.py"].dump(), R"({"entry":"main","cost":"medium","notes":"","stems":["Fig1","Fig2"]})");
  EXPECT_EQ(reg()["scripts"]["b.py"]["stems"], Json::parse(R"(["Fig5"])"));
  EXPECT_EQ(reg()["scripts"]["b.py"]["k"], 1);

  discover::Registration with_artifacts;
  // The raw string holds a JSON escape, so the key is `out\p.pdf`, which is stored as `out/p.pdf`.
  // The `bad.pdf` row is dropped because `Nope` is not among the stems of `a.py`. The same path
  // was listed under `b.py`; it loses that row, and with it the empty `artifacts` key.
  with_artifacts.artifacts = Json::parse(R"({"out\\p.pdf": "Fig1", "bad.pdf": "Nope"})");
  discover::register_stems(figs_, "a.py", {"Fig1", "Fig2"}, with_artifacts);
  EXPECT_EQ(reg()["scripts"]["a.py"]["artifacts"], Json::parse(R"({"out/p.pdf": "Fig1"})"));
  EXPECT_FALSE(reg()["scripts"]["b.py"].contains("artifacts"));

  // Without artifacts the rows of stems still owned stay; without append Fig2 goes.
  discover::Registration append;
  append.append = true;
  discover::register_stems(figs_, "a.py", {"Fig3"}, append);
  EXPECT_EQ(reg()["scripts"]["a.py"]["stems"], Json::parse(R"(["Fig1", "Fig2", "Fig3"])"));
  EXPECT_EQ(reg()["scripts"]["a.py"]["artifacts"], Json::parse(R"({"out/p.pdf": "Fig1"})"));
  // Without `append` the list is replaced. `Fig1` is no longer owned, so the artifact row that
  // pointed to it goes as well.
  discover::register_stems(figs_, "a.py", {"Fig3"});
  EXPECT_EQ(reg()["scripts"]["a.py"]["stems"], Json::parse(R"(["Fig3"])"));
  EXPECT_FALSE(reg()["scripts"]["a.py"].contains("artifacts"));

  // Aliases stick while their stem is claimed; an empty cost keeps the previous one.
  discover::Registration alias;
  alias.stem_aliases = Json::parse(R"({"p": "q"})");
  alias.cost = "heavy";
  discover::register_stems(figs_, "a.py", {"q"}, alias);
  discover::Registration empty_cost;
  // The default cost is `medium`, so a caller has to pass an empty string to keep the stored
  // `heavy`.
  empty_cost.cost = "";
  discover::register_stems(figs_, "a.py", {"q", "r"}, empty_cost);
  EXPECT_EQ(reg()["scripts"]["a.py"]["stem_aliases"], Json::parse(R"({"p": "q"})"));
  EXPECT_EQ(reg()["scripts"]["a.py"]["cost"], "heavy");
  // `q` is not claimed any more, so the alias from `p` to `q` has no target left and the key
  // disappears.
  discover::register_stems(figs_, "a.py", {"r"});
  EXPECT_FALSE(reg()["scripts"]["a.py"].contains("stem_aliases"));

  // Unregistering: an unknown figure changes nothing, the last one removes the entry.
  const std::string before = read_text(figs_ / "quorvel_registry.json");
  EXPECT_FALSE(discover::unregister_stem(figs_, "a.py", "zzz"));
  EXPECT_EQ(read_text(figs_ / "quorvel_registry.json"), before);
  EXPECT_TRUE(discover::unregister_stem(figs_, "a.py", "r"));
  EXPECT_FALSE(reg()["scripts"].contains("a.py"));
  // Registering an empty list without `append` takes away the last stem, which removes the entry
  // just as unregistering does.
  discover::register_stems(figs_, "c.py", {});
  EXPECT_FALSE(reg()["scripts"].contains("c.py"));

  // Origins: published by discovery versus captured by a run.
  discover::write_config(figs_, Json::parse(R"({"version": 1, "scripts": {"b.py": {"stems": ["Fig5", "S1", "S2"]}}})"), true);
  quorvel::runconfig::record_captures(figs_, "b.py", {"S2"});
  EXPECT_EQ(*discover::registered_stem_origins(figs_, "b.py"), Json::parse(R"({"Fig5": "unknown", "S1": "static", "S2": "unknown"})"));
  EXPECT_EQ(discover::registered_stems(figs_, "b.py"), (std::vector<std::string>{"Fig5", "S1", "S2"}));
  // Each function meets a broken file in its own way: the origins come back empty, registering
  // throws, and unregistering answers false. The unchanged text shows that registering did not
  // overwrite it.
  write_text(figs_ / "quorvel_registry.json", "{broken");
  EXPECT_FALSE(discover::registered_stem_origins(figs_, "b.py"));
  EXPECT_THROW(discover::register_stems(figs_, "a.py", {"X"}), registry::InvalidRegistry);
  EXPECT_EQ(read_text(figs_ / "quorvel_registry.json"), "{broken");
  EXPECT_FALSE(discover::unregister_stem(figs_, "b.py", "Fig5"));

  // Into a folder with only the legacy file: the current name is written.
  fs::remove(figs_ / "quorvel_registry.json");
  write_text(figs_ / "zr_registry.json", R"({"scripts": {"old.py": {"stems": ["O"], "z": 1}}})");
  // `reg` reads the current file name, so finding `old.py` there proves that the legacy entries
  // were carried over, unknown key `z` included.
  discover::register_stems(figs_, "n.py", {"N"});
  EXPECT_EQ(reg()["scripts"]["old.py"], Json::parse(R"({"stems": ["O"], "z": 1})"));
  EXPECT_EQ(reg()["scripts"]["n.py"]["stems"], Json::parse(R"(["N"])"));
}

// Output is compared word for word, so a change to a message has to be made here too. The scripts
// give one clean entry, a conflict over `Fig2` and one script with run-time names.
TEST_F(Discovery, MaintenanceProgram) {
  write_script(figs_ / "fig1.py", MAIN_FIG1);
  write_script(figs_ / "a.py", "import matplotlib.pyplot as plt\nplt.savefig('Fig2.pdf')\n");
  write_script(figs_ / "b.py", "import matplotlib.pyplot as plt\nplt.savefig('Fig2.pdf')\nplt.savefig('B.pdf')\n");
  write_script(figs_ / "d.py", "import sys\nimport matplotlib.pyplot as plt\nplt.savefig(sys.argv[1])\nplt.savefig(f'W{sys.argv[2]}.png')\n");
  // Fresh streams on each run, so `out` and `err` hold the text of the latest call alone.
  auto run = [&](std::vector<std::string> args, std::string* out, std::string* err) {
    std::ostringstream o, e;
    int rc = discover::main(args, o, e);
    *out = o.str();
    *err = e.str();
    return rc;
  };
  std::string out, err;
  EXPECT_EQ(run({figs_.string()}, &out, &err), 0) << err;
  // The script lines count what was found, the last line what can be registered. `b.py` shows 2
  // stems because the disputed `Fig2` is included, and `a.py` shows 1 although nothing is left to
  // assign to it. The draft therefore holds 2 scripts with 2 stems, `B` and `Fig1`.
  EXPECT_EQ(out,
            "  a.py  [__main__]  1 stems\n"
            "  b.py  [__main__]  2 stems\n"
            "  d.py  [__main__]  0 stems\n"
            "    ? 无法与磁盘产物对上: W*\n"
            "    ! 2 处 save/savefig 的文件名来自运行期数据，静态定位不到 stem —— 用「试运行探测」按真实产出登记（quorvel 设置 → "
            "脚本注册表，或手工写 quorvel_registry.json）\n"
            "  fig1.py  [main]  1 stems\n"
            "  ⚠ 归属冲突（未分配，请在 quorvel_registry.json 手工裁决）:\n"
            "    Fig2: a.py vs b.py\n"
            "  草稿共 2 个脚本 / 2 个 stem（--write 落盘；cost 默认 medium 请按需修正）\n");
  // Without `--write` the program just reports.
  EXPECT_FALSE(fs::exists(figs_ / "quorvel_registry.json"));
  EXPECT_EQ(run({figs_.string(), "--write"}, &out, &err), 0) << err;
  EXPECT_EQ(out.substr(0, out.find('\n')), "已写入 " + (figs_ / "quorvel_registry.json").string());
  EXPECT_NE(out.find("  + 新脚本: b.py, fig1.py\n"), std::string::npos) << out;
  // `b.py` is already registered, so its new stem is announced as an addition to a known script.
  // The next call also puts the flag before the folder, as either order is accepted.
  write_script(figs_ / "b.py", "import matplotlib.pyplot as plt\nplt.savefig('B.pdf')\nplt.savefig('B2.pdf')\n");
  EXPECT_EQ(run({"--write", figs_.string()}, &out, &err), 0);
  EXPECT_NE(out.find("  + b.py 新增 stems: B2\n"), std::string::npos) << out;
  // With the scripts unchanged, a second run finds nothing to add and says so, which shows that
  // merging can be repeated.
  EXPECT_EQ(run({figs_.string(), "--write"}, &out, &err), 0);
  EXPECT_NE(out.find("  （无新增，现有注册表未改动）\n"), std::string::npos) << out;
  // Exit codes: 1 for a folder that does not exist, 2 for wrong usage such as no folder or an
  // unknown option, and 0 for help, which goes to the normal output.
  EXPECT_EQ(run({(figs_ / "nope").string()}, &out, &err), 1);
  EXPECT_EQ(err, "目录不存在: " + (figs_ / "nope").string() + "\n");
  EXPECT_EQ(run({}, &out, &err), 2);
  EXPECT_EQ(run({figs_.string(), "--bogus"}, &out, &err), 2);
  EXPECT_EQ(run({"-h"}, &out, &err), 0);
  EXPECT_NE(out.find("生成/合并 quorvel_registry.json（现有条目优先）"), std::string::npos);
}
