// Data-path evidence: the literal and probe rules, the extraction from
// scripts (constants, os.path.join, f-strings, glob aliases, path objects),
// the verdicts over fixture projects at the root and in subfolders, the scan
// budget, containment, and the binding revision.
#include "quorvel/workers/runs/databinding.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/workers/runs/shadowscript.h"

#include <gtest/gtest.h>

namespace quorvel::databinding {
namespace {

using core::Json;

// The separator decides many rows: plot.py is refused as a bare name, yet scripts/plot.py and a/b
// pass because they name a path inside a folder. A trailing slash, a leading dash or space, glob
// characters, format holes, a drive prefix, a home prefix and a URL scheme all rule a text out,
// even when it ends in .csv.
TEST(DataPathRule, Table) {
  struct Case {
    const char* text;
    bool read;
  } cases[] = {
      {"data/x.csv", true},   {"x.csv", true},        {"X.CSV", true},          {"results/", false},
      {"~/x.csv", false},     {"C:x.csv", false},     {"../", false},           {"plot.py", false},
      {"scripts/plot.py", true}, {"/abs/x.csv", false}, {"C:\\d\\x.csv", false}, {"\\\\srv\\x.csv", false},
      {" x.csv", false},      {"x.csv\n", false},     {"-x.csv", false},        {"http://a/x.csv", false},
      {"run_*.txt", false},   {"{}.csv", false},      {"a%d.csv", false},       {"data\\x.csv", true},
      {".", false},           {"a/..", false},        {".csv", false},          {"x.", false},
      {"", false},            {"a/b", true},          {"notes.md", false},      {"dump.lammpstrj", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_relative_data_path(c.text), c.read) << c.text;
  // The 237 letters plus the four characters of .csv make 241, one over MAX_LITERAL_CHARS. The
  // next line gives exactly 240 and passes, so the limit is inclusive.
  EXPECT_FALSE(looks_like_relative_data_path(std::string(237, 'a') + ".csv"));
  EXPECT_TRUE(looks_like_relative_data_path(std::string(236, 'a') + ".csv"));
  // The same glob characters make run_*.txt fail in the table above. A probe argument may carry
  // them, and it may also be a bare folder name such as runs.
  EXPECT_TRUE(relative_probe_target("data/run_*.txt"));
  EXPECT_TRUE(relative_probe_target("runs"));
  EXPECT_FALSE(relative_probe_target("/tmp"));
  EXPECT_FALSE(relative_probe_target("a|b"));
}

TEST(Literals, SavesAreOutputsAndReadsStopAt64) {
  // Each line of this source covers one rule. The f-string with a hole, out/{n}.csv, is in neither
  // list, while lit/part.csv counts as a plain literal because its f-string has no hole.
  auto l = relative_path_literals(
      "import numpy as np\n"
      "\"\"\"data/doc.csv\"\"\"\n"
      "d = np.loadtxt('data/x.csv')\n"
      "plt.savefig('fig.pdf')\n"
      "print('fig.pdf', f'out/{n}.csv', f'lit/part.csv')\n");
  // fig.pdf is also an argument of print, but being saved once is enough to keep it out of the
  // reads below.
  EXPECT_EQ(l.outputs, std::vector<std::string>{"fig.pdf"});
  // Walk order: the docstring sits higher in the tree than the call argument.
  EXPECT_EQ(l.reads, (std::vector<std::string>{"data/doc.csv", "data/x.csv", "lit/part.csv"}));
  std::string many;
  // One hundred different names, d0.csv to d99.csv, so the cut at 64 must leave d0 to d63.
  // Checking both ends shows that the first ones in walk order are kept.
  for (int i = 0; i < 100; ++i) many += "open('d" + std::to_string(i) + ".csv')\n";
  auto m = relative_path_literals(many);
  ASSERT_EQ(m.reads.size(), MAX_LITERALS);
  EXPECT_EQ(m.reads.front(), "d0.csv");
  EXPECT_EQ(m.reads.back(), "d63.csv");
  // Source that does not parse yields empty lists instead of an exception, even though a path
  // literal stands in the text.
  EXPECT_TRUE(relative_path_literals("def (:\n  'x.csv'").reads.empty());
}

// Each row pairs a source with the exact probe list it must give. A hole in an f-string becomes a
// star if literal text comes before it, so data/run_{n}.txt gives data/run_*.txt, while a pattern
// that starts with a hole is dropped. A name that is rebound or comes from a star import might not
// be the real glob function, so its target is recorded with recursive and hidden both true. A
// recursive flag that is not a constant drops the target altogether.
TEST(Probes, Table) {
  struct Case {
    const char* source;
    Json expected;
  } cases[] = {
      {"import glob\nPAT = 'data/' + 'run_*.txt'\nglob.glob(PAT)\n",
       Json::array({{{"kind", "glob"}, {"target", "data/run_*.txt"}, {"recursive", false}, {"hidden", false}}})},
      {"import glob\nglob.glob(f'{d}/x*.csv')\n", Json::array()},
      {"import glob\nglob.glob(f'data/run_{n}.txt', recursive=True)\n",
       Json::array({{{"kind", "glob"}, {"target", "data/run_*.txt"}, {"recursive", true}, {"hidden", false}}})},
      {"import glob as g\ng.iglob('*.h5')\n",
       Json::array({{{"kind", "glob"}, {"target", "*.h5"}, {"recursive", false}, {"hidden", false}}})},
      {"from glob import glob\ndef f(glob):\n  pass\nglob('*.csv')\n",
       Json::array({{{"kind", "glob"}, {"target", "*.csv"}, {"recursive", true}, {"hidden", true}}})},
      {"import glob\nglob.glob('*.csv', recursive=flag)\n", Json::array()},
      {"import glob\nglob.glob('*.csv', root_dir='data')\n",
       Json::array({{{"kind", "glob"}, {"target", "data/*.csv"}, {"recursive", false}, {"hidden", false}}})},
      {"from pathlib import Path\nPath('runs').iterdir()\n", Json::array({{{"kind", "dir"}, {"target", "runs"}}})},
      {"from pathlib import Path\nPath(__file__).parent.glob('*.csv')\n", Json::array()},
      {"from pathlib import Path\nPath().rglob('*.h5')\n",
       Json::array({{{"kind", "glob"}, {"target", "**/*.h5"}, {"recursive", true}, {"hidden", true}}})},
      {"import pathlib\npathlib.Path.cwd().exists()\n", Json::array({{{"kind", "path"}, {"target", "."}}})},
      {"import os\nos.listdir()\n", Json::array({{{"kind", "dir"}, {"target", "."}}})},
      {"import os\nos.listdir(path='data')\nos.walk(top='x', topdown=False)\nos.listdir('a', b=1)\n",
       Json::array({{{"kind", "dir"}, {"target", "data"}}, {{"kind", "dir"}, {"target", "x"}}})},
      {"import os\nos.path.exists(os.path.join('data', 'x.csv'))\nos.path.isfile('a*.csv')\n",
       Json::array({{{"kind", "path"}, {"target", "data/x.csv"}}})},
      {"import os\nos.path.exists('/etc/passwd')\nos.path.exists(name)\n", Json::array()},
      {"from glob import *\nfrom os import *\nglob('*.csv')\n",
       Json::array({{{"kind", "glob"}, {"target", "*.csv"}, {"recursive", true}, {"hidden", true}}})},
  };
  // Whole arrays are compared, so an extra key, an extra target or a different order fails the row
  // as well.
  for (const auto& c : cases) EXPECT_EQ(probe_literals(c.source), c.expected) << c.source;
}

TEST(Probes, ConstantsBoundTwiceDoNotFold) {
  // D has a single binding, so its value can stand in for the name and the target becomes data.
  EXPECT_EQ(probe_literals("import os\nD = 'data'\nos.listdir(D)\n"),
            Json::array({{{"kind", "dir"}, {"target", "data"}}}));
  // With two assignments the value at the call is not certain, so no target is reported instead of
  // picking one.
  EXPECT_EQ(probe_literals("import os\nD = 'data'\nD = 'other'\nos.listdir(D)\n"), Json::array());
  // The parameter of f lives in another scope, yet it counts as a second binding of D. The rule
  // goes by name across the module, not by scope.
  EXPECT_EQ(probe_literals("import os\nD = 'data'\ndef f(D): pass\nos.listdir(D)\n"), Json::array());
}

// The project sits one level below the temporary root, so a test can place files that are outside
// the project and still inside the folder the fixture owns.
class Evidence : public testing::TempFolders {
 protected:
  fs::path project() const { return root_ / "proj"; }
  // The path is relative to the project and its folders are made on demand. Tests call this again
  // with the same path to change a file between two readings.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((project() / rel).parent_path());
    atomicio::write_bytes(project() / rel, text);
  }
};

// Each case lists the files of a small project, the script to judge and the verdict expected from
// where its literals and probes are found.
TEST_F(Evidence, VerdictsOverFixtureProjects) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string script;
    std::string verdict;
  } cases[] = {
      // Subfolder script reading root-only data.
      {{{"paper/scripts/plot.py", "import pandas\npandas.read_csv('data/x.csv')\n"}, {"data/x.csv", "1\n"}},
       "paper/scripts/plot.py", "project_root"},
      // Data beside the script.
      {{{"s/plot.py", "open('data/x.csv')\n"}, {"s/data/x.csv", "1\n"}}, "s/plot.py", "default_ok"},
      // The same name in both places, same contents.
      {{{"s/plot.py", "open('x.csv')\n"}, {"s/x.csv", "1\n"}, {"x.csv", "1\n"}}, "s/plot.py", "default_ok"},
      // Different contents.
      {{{"s/plot.py", "open('x.csv')\n"}, {"s/x.csv", "1\n"}, {"x.csv", "2\n"}}, "s/plot.py", "ambiguous"},
      // One beside the script, another only at the root.
      {{{"s/plot.py", "open('a.csv')\nopen('b.csv')\n"}, {"s/a.csv", "1\n"}, {"b.csv", "2\n"}}, "s/plot.py",
       "ambiguous"},
      // Nothing found anywhere.
      {{{"s/plot.py", "open('a.csv')\n"}}, "s/plot.py", "unknown"},
      // No literals.
      {{{"s/plot.py", "print(1)\n"}}, "s/plot.py", "none"},
      // Root script, all found; then also a glob found there.
      {{{"plot.py", "open('a.csv')\n"}, {"a.csv", "1"}}, "plot.py", "default_ok"},
      {{{"plot.py", "import glob\nopen('a.csv')\nglob.glob('runs/*.txt')\n"}, {"a.csv", "1"}, {"runs/1.txt", "1"}},
       "plot.py", "script_parent"},
      // Subfolder script globbing what lies only under the root.
      {{{"s/plot.py", "import glob\nglob.glob('data/*.csv')\n"}, {"data/1.csv", "1"}}, "s/plot.py",
       "project_root"},
      // Searches beside the script.
      {{{"s/plot.py", "import os\nos.listdir()\n"}}, "s/plot.py", "script_parent"},
      // Probes found in both places.
      {{{"s/plot.py", "import os, glob\nos.listdir()\nglob.glob('data/*.csv')\n"}, {"data/1.csv", "1"}},
       "s/plot.py", "ambiguous"},
  };
  // Zero-based number of the case, printed on failure because several cases use the same script
  // name.
  int n = 0;
  for (const auto& c : cases) {
    // Cases share one project folder. A data file left by the case before could be found under a
    // candidate folder and change the verdict.
    fs::remove_all(project());
    for (const auto& [rel, text] : c.files) put(rel, text);
    Json e = evidence(c.script, project());
    EXPECT_EQ(e["verdict"], c.verdict) << "case " << n << ": " << e.dump();
    // The evidence has to stay free of the project's own location, so the folder string is
    // searched for in the whole dump, not in one field.
    EXPECT_EQ(e.dump().find(project().string()), std::string::npos) << "no absolute path";
    ++n;
  }
}

TEST_F(Evidence, ShapeConflictsOutsideAndSameDir) {
  // From s/ the path ../../secret.csv climbs to the project and then to the temporary root, where
  // the file is created below. From the project root it climbs one level further. Both places lie
  // outside the project.
  put("s/plot.py", "open('x.csv')\nopen('../../secret.csv')\nplt.savefig('out.png')\n");
  put("s/x.csv", "one");
  put("x.csv", "two");
  atomicio::write_bytes(root_ / "secret.csv", "s");
  // Here the script is given as an absolute path. The other tests mostly pass it relative to the
  // project root, and both forms have to work.
  Json e = evidence(project() / "s/plot.py", project());
  EXPECT_EQ(e["reads"], Json::array({"x.csv", "../../secret.csv"}));
  EXPECT_EQ(e["outputs"], Json::array({"out.png"}));
  // The two copies hold one and two, three bytes each, so equal sizes cannot hide the conflict and
  // the contents must be compared.
  EXPECT_EQ(e["conflicts"], Json::array({"x.csv"}));
  EXPECT_FALSE(e["same_dir"].get<bool>());
  const Json& sp = e["candidates"]["script.parent"];
  EXPECT_EQ(sp["found"]["x.csv"]["size"], 3);
  EXPECT_EQ(sp["found"]["x.csv"]["sha1"].get<std::string>().size(), 40u);
  // The file exists at this place, yet it is listed as outside and not as found, because files
  // beyond the project are not opened.
  EXPECT_EQ(sp["outside"], Json::array({"../../secret.csv"}));
  EXPECT_EQ(e["candidates"]["project.root"]["outside"], Json::array({"../../secret.csv"}));

  // A script outside the project is not judged at all: the verdict is none and there are no
  // candidate entries.
  Json outside = evidence(root_ / "secret.csv", project());
  EXPECT_EQ(outside["verdict"], "none");
  EXPECT_TRUE(outside["candidates"].empty());
}

// A bare os.listdir() succeeds in whatever folder the script runs in, so a hit under the project
// root would say nothing about which folder is right. It is recorded for the script's folder and
// left out of all four lists for the root.
TEST_F(Evidence, ListingTheWorkingFolderCountsOnlyForTheScriptFolder) {
  put("s/plot.py", "import os\nos.listdir()\n");
  Json e = evidence("s/plot.py", project());
  EXPECT_EQ(e["candidates"]["script.parent"]["probes"]["found"], Json::array({{{"kind", "dir"}, {"target", "."}}}));
  const Json& root = e["candidates"]["project.root"]["probes"];
  for (const char* k : {"found", "missing", "outside", "unjudged"}) EXPECT_TRUE(root[k].empty()) << k;
}

TEST_F(Evidence, ShadowScriptIsReadInsteadOfTheFile) {
  put("s/plot.py", "print(1)\n");
  put("data/x.csv", "1");
  atomicio::write_bytes(root_ / "candidate.py", "open('data/x.csv')\n");
  // The object stays in scope during the evidence call below. The file on disk only prints and
  // would give none, so project_root can come only from the candidate's text.
  shadowscript::Shadow shadow(project().string(), "s/plot.py", (root_ / "candidate.py").string(), "wrtest");
  EXPECT_EQ(evidence("s/plot.py", project())["verdict"], "project_root");
}

TEST_F(Evidence, GlobBudgetAndHiddenAndFolders) {
  // 5,001 entries and no match: unjudged, verdict unchanged.
  for (int i = 0; i < 5001; ++i) put("big/f" + std::to_string(i) + ".dat", "");
  put(".hid/a.csv", "1");
  put("dirs/sub/deep/x", "");
  // A budget of its own, because the search below uses it up and would leave nothing for the
  // checks that follow.
  ScanBudget b;
  // The folder holds 5,001 entries and the budget allows 5,000. As one entry stays unseen, the
  // answer must be unjudged and not missing.
  EXPECT_EQ(glob_hit("big/**/*.csv", project(), project(), true, false, b), "unjudged");
  EXPECT_EQ(b.left, 0);
  ScanBudget b2;
  // A star does not match a name that starts with a dot unless hidden is set. The pattern .h* two
  // checks below spells out the dot, so it matches .hid without the flag.
  EXPECT_EQ(glob_hit("*/a.csv", project(), project(), false, false, b2), "missing");
  EXPECT_EQ(glob_hit("*/a.csv", project(), project(), false, true, b2), "found");
  EXPECT_EQ(glob_hit(".h*/a.csv", project(), project(), false, false, b2), "found");
  // A trailing slash asks for a folder. dirs/sub is one, while dirs/sub/deep holds only the file
  // x, so the next check is missing.
  EXPECT_EQ(glob_hit("dirs/*/", project(), project(), false, false, b2), "found");
  EXPECT_EQ(glob_hit("dirs/sub/deep/*/", project(), project(), false, false, b2), "missing");
  EXPECT_EQ(glob_hit("../*", project(), project(), false, false, b2), "outside");
  const fs::path dirs = project() / "dirs";
  // x lies two folders below dirs. With recursive set, the double star spans both.
  EXPECT_EQ(glob_hit("**/x", dirs, project(), true, false, b2), "found");
  EXPECT_EQ(glob_hit("**/x", dirs, project(), false, false, b2), "missing");  // ** as * without recursive
  EXPECT_EQ(glob_hit("**", dirs, project(), true, false, b2), "found");

  // From s/ the pattern leads to the large folder inside the project, which again exceeds the
  // budget. The verdict then has to rest on a.csv alone, which is beside the script.
  put("s/plot.py", "import glob\nopen('a.csv')\nglob.glob('../big/**/*.csv', recursive=True)\n");
  put("s/a.csv", "1");
  Json e = evidence("s/plot.py", project());
  EXPECT_EQ(e["candidates"]["script.parent"]["probes"]["unjudged"].size(), 1u);
  EXPECT_EQ(e["verdict"], "default_ok");
}

TEST_F(Evidence, LinkLoopsAreNotFollowedTwice) {
  put("tree/a/x.txt", "");
  // The link leads back to its own ancestor, so a walk that followed it each time would go on
  // through tree/a/loop/a/loop until the budget ran out.
  fs::create_directory_symlink(project() / "tree", project() / "tree/a/loop");
  ScanBudget b;
  EXPECT_EQ(glob_hit("tree/**/*.csv", project(), project(), true, false, b), "missing");
  // Some budget is left, so the walk ended by itself. Otherwise the answer would have been
  // unjudged.
  EXPECT_GT(b.left, 0);
}

TEST_F(Evidence, BindingRevisionFollowsBytesNotOrder) {
  put("s/plot.py", "open('data/x.csv')\nopen('data/y.csv')\nopen('gone.csv')\n");
  put("data/x.csv", "1,2\n");
  put("data/y.csv", "3,4\n");
  Json b = binding_for("s/plot.py", project(), "project_root");
  EXPECT_EQ(b["base"], "project.root");
  EXPECT_EQ(b["expected"].size(), 2u);
  EXPECT_TRUE(b["expected"].contains("data/x.csv"));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(b["expected"]["data/x.csv"].get<std::string>().size(), 64u);
  EXPECT_EQ(b["missing"], Json::array({"gone.csv"}));
  EXPECT_EQ(b["revision"].get<std::string>().substr(0, 7), "sha256:");

  put("s/plot.py", "open('gone.csv')\nopen('data/y.csv')\nopen('data/x.csv')\n");
  // The script's text has changed but it names the same files with the same contents, so neither
  // the order of the literals nor the script's own bytes may enter the revision.
  EXPECT_EQ(binding_for("s/plot.py", project(), "project_root")["revision"], b["revision"]);
  // The new content has the same length as the old, so a revision built from sizes alone would
  // miss the change.
  put("data/x.csv", "1,3\n");
  EXPECT_NE(binding_for("s/plot.py", project(), "project_root")["revision"], b["revision"]);

  // In sandbox mode the literals are looked up beside the script. Nothing but the script is in s/,
  // so all three are missing although two exist under the root.
  Json sb = binding_for("s/plot.py", project(), "sandbox");
  EXPECT_EQ(sb["base"], "script.parent");
  EXPECT_TRUE(sb["expected"].empty());
  EXPECT_EQ(sb["missing"].size(), 3u);

  // A script outside the project has no base folder, so base is null and no file is expected.
  Json out = binding_for(root_ / "elsewhere.py", project(), "project");
  EXPECT_TRUE(out["base"].is_null());
  EXPECT_TRUE(out["expected"].empty());
}

TEST_F(Evidence, BindingCarriesRememberedAnswers) {
  put("plot.py", "open('a.csv')\n");
  // Taken before any digest function is installed, as the reference for the comparison at the end.
  Json before = binding_for("plot.py", project(), "project");
  EXPECT_FALSE(before.contains("script_inputs"));
  set_script_inputs_digest([](const fs::path&, const std::string& script) {
    return script == "plot.py" ? std::string("sha256:abc") : std::string();
  });
  Json after = binding_for("plot.py", project(), "project");
  // The installed function is shared by the whole process, so it is removed before the checks and
  // cannot reach other tests.
  set_script_inputs_digest(nullptr);
  EXPECT_EQ(after["script_inputs"], "sha256:abc");
  EXPECT_NE(after["revision"], before["revision"]);
}

}  // namespace
}  // namespace quorvel::databinding
