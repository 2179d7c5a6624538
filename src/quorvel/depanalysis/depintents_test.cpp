/*
 * Checks how dependency declarations turn into intents, from single requirement lines through
 * pyproject tables and inline script blocks to a walk over a project folder. Most tests hand text
 * to a parser, shrink each resulting intent to a short string and compare ordered lists, so a
 * changed order fails as surely as changed content. The walking tests share a fixture that lays
 * out a project folder with room beside it for outside files. The last test replays recorded
 * specifier pairs from a JSON file under the source directory and holds the conflict detector to
 * those answers.
 */
#include "quorvel/depanalysis/depintents.h"

#include "core/error.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/testtree.h"

#include "testpaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace quorvel::depintents;
using quorvel::testing::DepsTree;

namespace {

// 64 hex digits, the length of a sha256 digest. Both letter cases occur so that the hash checks
// can see digests being lowercased; written twice in a row it has the 128 digits of a sha512.
const std::string HEX64 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";

// kind/reason/name/specifier of an intent, for compact expectations.
std::string brief(const DependencyIntent& i) {
  // Empty parts are skipped: a bare "numpy" gives "requirement numpy", and a URL without a name
  // gives "unsupported/direct_url". Raw text, group, source, extras and marker are left out, so
  // tests must assert those separately.
  std::string s = i.kind;
  if (!i.reason.empty()) s += "/" + i.reason;
  if (!i.name.empty()) s += " " + i.name;
  if (!i.specifier.empty()) s += " " + i.specifier;
  return s;
}

// Keeps order and duplicates, so comparing the result also checks how many intents came out and in
// which sequence.
std::vector<std::string> briefs(const std::vector<DependencyIntent>& v) {
  std::vector<std::string> out;
  for (const auto& i : v) out.push_back(brief(i));
  return out;
}

// Gives the code of a thrown quorvel::Error, or an empty string when the call returns normally;
// expecting "" therefore asserts success. Exceptions of other types pass through and fail the
// test.
std::string intent_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorvel::Error& e) {
    return e.code();
  }
  return "";
}

TEST(Intents, OneLineTable) {
  // Each pair is an input line and its expected brief. Near misses sit side by side: "-e ." is an
  // editable install while "-epkg" is unknown, and HEX64.substr(1) leaves 63 digits, so that hash
  // is no longer accepted as a sha256. Specifier clauses come back in text order, hence "<2,>=1.2"
  // for ">=1.2,<2".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"numpy>=1.2,<2 # pinned", "requirement numpy <2,>=1.2"},
      {"-e .", "unsupported/editable_install"},
      {"--editable=../lib", "unsupported/editable_install"},
      {"-epkg", "unknown"},
      {"--index-url https://pypi.org/simple", "unsupported/option_line"},
      {"--pre", "unsupported/option_line"},
      {"--prefer-binary", "unsupported/option_line"},
      {"--foo", "unknown"},
      {"-r other.txt", "unknown"},
      {"./libs/pkg", "unsupported/local_path"},
      {"..", "unsupported/local_path"},
      {"C:\\libs\\pkg", "unsupported/local_path"},
      {"~/src/pkg", "unsupported/local_path"},
      {"dist/pkg-1.0.whl", "unsupported/local_path"},
      {"dist/PKG-1.0.TAR.GZ", "unsupported/local_path"},
      {"pkg @ https://example.org/pkg-1.0.whl", "unsupported/direct_url pkg"},
      {"My_Pkg @ file:///tmp/pkg", "unsupported/direct_url my-pkg"},
      {"git+https://github.com/x/y.git", "unsupported/direct_url"},
      {"https://example.org/pkg.tar.gz", "unsupported/direct_url"},
      {"${DATA_DIR}/pkg", "unsupported/environment_variable"},
      {"pkg==${VERSION}", "unsupported/environment_variable"},
      {"pkg==1.0 --hash=sha256:" + HEX64, "requirement pkg ==1.0"},
      {"pkg==1.0 --hash sha256:" + HEX64.substr(1), "unsupported/per_requirement_option"},
      {"pkg==1.0 --hash=md5:" + HEX64, "unsupported/per_requirement_option"},
      {"pkg==1.0 --no-deps", "unsupported/per_requirement_option"},
      {"pkg==1.0 --install-option=--x", "unsupported/per_requirement_option"},
      {"Name[b,a]>=1 ; python_version>='3.8'", "requirement name >=1"},
      {"pkg>=1 <2", "unknown"},
      {"pkg (>=1.0, <2)", "requirement pkg <2,>=1.0"},
      {"Scikit_Learn~=1.3", "requirement scikit-learn ~=1.3"},
      {"???", "unknown"},
  };
  for (const auto& [line, want] : cases) {
    auto i = parse_intent(line, "requirements.txt", "requirements.txt");
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(i) << line;
    EXPECT_EQ(brief(*i), want) << line;
    // The raw text is the whole trimmed line with its trailing comment, unlike the parsed fields,
    // which drop it.
    EXPECT_EQ(i->raw, quorvel::core::trim(line)) << line;
    EXPECT_EQ(i->group, "requirements.txt");
  }
  // Blank and comment-only lines give no intent at all, which differs from an "unknown" intent for
  // text that was not understood.
  EXPECT_FALSE(parse_intent("   # only a comment", "g", "s"));
  EXPECT_FALSE(parse_intent("", "g", "s"));

  // Several hashes on one line are kept in written order, each as algorithm, colon and lowercased
  // digest.
  auto hashed = parse_intent("pkg==1.0 --hash=sha256:" + HEX64 + " --hash=sha512:" + HEX64 + HEX64, "g", "s");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->hashes, (std::vector<std::string>{"sha256:" + quorvel::core::to_lower_ascii(HEX64),
                                                      "sha512:" + quorvel::core::to_lower_ascii(HEX64 + HEX64)}));
  // Extras are normalised and then sorted, so "b,A_x" becomes a-x, b. The marker is rewritten with
  // spaces and double quotes, and the fourth argument sets the kind in place of the default
  // requirement.
  auto full = parse_intent("Name[b,A_x]>=1 ; python_version>='3.8' # why", "g", "s", INTENT_KIND_CONSTRAINT);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->extras, (std::vector<std::string>{"a-x", "b"}));
  EXPECT_EQ(full->marker, "python_version >= \"3.8\"");
  EXPECT_EQ(full->kind, INTENT_KIND_CONSTRAINT);
  // Pins the number of payload keys; adding or dropping a field must be matched here.
  EXPECT_EQ(full->to_payload().size(), 10u);
}

TEST(Intents, InstallerStringAndInvariants) {
  auto i = parse_intent("Name[b,a]>=1; python_version >= '3.8'", "g", "s");
  ASSERT_TRUE(i);
  // Without the second argument the marker is left out; with true it follows after "; ". A
  // requirement that has no marker gives the same text either way.
  EXPECT_EQ(requirement_string(*i), "name[a,b]>=1");
  EXPECT_EQ(requirement_string(*i, true), "name[a,b]>=1; python_version >= \"3.8\"");
  EXPECT_EQ(requirement_string(*parse_intent("numpy", "g", "s"), true), "numpy");
  EXPECT_EQ(intent_code_of([] { requirement_string(*parse_intent("--foo", "g", "s")); }), "invalid_argument");
  // Filled by hand to get around the parser, showing that requirement_string checks the name
  // itself and does not rely on how the intent was made.
  DependencyIntent odd;
  odd.name = "bad name";
  EXPECT_EQ(intent_code_of([&] { requirement_string(odd); }), "invalid_argument");

  // One object is changed step by step, so each check depends on the fields left by the one
  // before. The name stays empty throughout, which is why the requirement kind is refused while
  // the unknown kind is accepted at the end.
  DependencyIntent f;
  f.kind = "bogus";
  EXPECT_EQ(intent_code_of([&] { make_intent(f); }), "invalid_argument");
  f.kind = INTENT_KIND_REQUIREMENT;
  EXPECT_EQ(intent_code_of([&] { make_intent(f); }), "invalid_argument");  // no name
  f.kind = INTENT_KIND_UNSUPPORTED;
  f.reason = "because";
  EXPECT_EQ(intent_code_of([&] { make_intent(f); }), "invalid_argument");
  // A reason that belongs to the unsupported kind is still refused here: an unknown intent must
  // carry none, and it passes once the reason is cleared.
  f.kind = INTENT_KIND_UNKNOWN;
  f.reason = UNSUPPORTED_LOCAL_PATH;
  EXPECT_EQ(intent_code_of([&] { make_intent(f); }), "invalid_argument");
  f.reason = "";
  EXPECT_EQ(intent_code_of([&] { make_intent(f); }), "");
}

TEST(Intents, ContinuationLines) {
  // Three rules in one text: a backslash joins the next line, a backslash at the end of a comment
  // does not swallow "scipy", and one at the very end of the text is dropped from "rich".
  auto v = parse_intents_text("numpy>=1.2,\\\n  <2\n# a comment \\\nscipy\nrich \\", "r.txt", "r.txt");
  ASSERT_EQ(briefs(v), (std::vector<std::string>{"requirement numpy <2,>=1.2", "requirement scipy",
                                                 "requirement rich"}));
  // Joining removes the backslash and line break but keeps the next line's indent, so two spaces
  // remain before "<2".
  EXPECT_EQ(v[0].raw, "numpy>=1.2,  <2");
}

TEST(Intents, PyprojectInFileOrder) {
  // "zeta" stands before "alpha", and "test" before "lint", so that sorted output would be told
  // apart from file order.
  const std::string text =
      "[project]\n"
      "dependencies = ['numpy>=1.2', 7, 'pandas']\n"
      "[project.optional-dependencies]\n"
      "zeta = ['rich']\n"
      "alpha = ['click']\n"
      "[dependency-groups]\n"
      "test = ['pytest', {include-group = 'lint'}, {include-group = 'test'}, {include-group = 'nope'}, 3]\n"
      "lint = ['ruff']\n"
      "[tool.poetry.dependencies]\n"
      "python = '^3.10'\n"
      "zz = '^1.2'\n"
      "yy = '~1.2'\n"
      "xx = '1.2'\n"
      "ww = '>=1.2'\n"
      "vv = '*'\n"
      "uu = {version = '^1', optional = true}\n"
      "tt = '~=1.4'\n";
  auto v = pyproject_intents(text, "sub/pyproject.toml");
  // The 7 under project.dependencies leaves no trace, while the 3 in a dependency group becomes
  // "unknown". "ruff" appears twice, once pulled into "test" and once from "lint" itself. In the
  // poetry table the python entry is skipped, a bare '1.2' reads as ==1.2, '*' means no specifier,
  // and the caret, the single tilde and the table entry are unsupported.
  EXPECT_EQ(briefs(v), (std::vector<std::string>{
                           "requirement numpy >=1.2", "requirement pandas", "requirement rich", "requirement click",
                           "requirement pytest", "requirement ruff", "unsupported/include_cycle",
                           "unsupported/include_missing", "unknown", "requirement ruff",
                           "unsupported/poetry_constraint zz", "unsupported/poetry_constraint yy",
                           "requirement xx ==1.2", "requirement ww >=1.2", "requirement vv",
                           "unsupported/poetry_constraint uu", "requirement tt ~=1.4"}));
  // A group label is the file path, a colon and the table path; optional dependencies lose the
  // "project." prefix.
  EXPECT_EQ(v[0].group, "sub/pyproject.toml:project.dependencies");
  EXPECT_EQ(v[2].group, "sub/pyproject.toml:optional-dependencies.zeta");
  EXPECT_EQ(v[3].group, "sub/pyproject.toml:optional-dependencies.alpha");
  EXPECT_EQ(v[5].group, "sub/pyproject.toml:dependency-groups.test");  // pulled in, outermost label
  // For entries that are not plain strings, raw holds the TOML text of the entry; poetry entries
  // show key and value.
  EXPECT_EQ(v[6].raw, "{include-group = 'test'}");
  EXPECT_EQ(v[8].raw, "3");
  EXPECT_EQ(v[10].raw, "zz = '^1.2'");
  EXPECT_EQ(v[12].raw, "xx = '1.2'");
  EXPECT_EQ(v[15].raw, "uu = {version = '^1', optional = true}");
  EXPECT_EQ(v[12].group, "sub/pyproject.toml:tool.poetry.dependencies");
  for (const auto& i : v) EXPECT_EQ(i.source, "sub/pyproject.toml");

  // Text that is not valid TOML gives one intent under the project.dependencies label, so the
  // failure stays visible to callers. Valid TOML whose tables have the wrong type gives an empty
  // list instead.
  auto bad = pyproject_intents("[project\ndependencies = [", "pyproject.toml");
  ASSERT_EQ(briefs(bad), std::vector<std::string>{"unsupported/toml_invalid"});
  EXPECT_EQ(bad[0].raw, "<pyproject.toml>");
  EXPECT_EQ(bad[0].group, "pyproject.toml:project.dependencies");
  EXPECT_TRUE(pyproject_intents("tool = 'x'\nproject = 3\n", "pyproject.toml").empty());
  EXPECT_TRUE(pyproject_intents("[project]\ndependencies = 'numpy'\n", "pyproject.toml").empty());
}

TEST(Intents, DependencyGroupDepth) {
  // g0 includes g1 ... g9: the ninth include is refused.
  std::string text = "[dependency-groups]\n";
  // Builds a chain: g0 = ['p0', {include-group = 'g1'}], then g1 including g2, up to g9, which
  // holds just 'p9'.
  for (int k = 0; k <= 9; ++k) {
    text += "g" + std::to_string(k) + " = ['p" + std::to_string(k) + "'";
    if (k < 9) text += ", {include-group = 'g" + std::to_string(k + 1) + "'}";
    text += "]\n";
  }
  auto v = pyproject_intents(text, "pyproject.toml");
  std::vector<std::string> first;
  // Takes the intents of g0's own expansion and leaves the rest, since g1 and the later groups are
  // then expanded again in their own right. p0 comes from g0 and p1 to p8 from eight nested
  // includes.
  for (size_t k = 0; k < 10; ++k) first.push_back(brief(v[k]));
  EXPECT_EQ(first, (std::vector<std::string>{"requirement p0", "requirement p1", "requirement p2", "requirement p3",
                                             "requirement p4", "requirement p5", "requirement p6", "requirement p7",
                                             "requirement p8", "unsupported/include_limit"}));
  EXPECT_EQ(v[9].raw, "{include-group = 'g9'}");
}

TEST(Intents, InlineScriptBlock) {
  const std::string one =
      "# /// script\n# requires-python = '>=3.9'\n# dependencies = [\n#   'numpy>=1.24',\n#   3,\n# ]\n# ///\n"
      "import numpy\n";
  auto v = pep723_intents(one, "plots/a.py");
  ASSERT_EQ(briefs(v), (std::vector<std::string>{"requirement numpy >=1.24", "unknown"}));
  EXPECT_EQ(v[0].group, "pep723:plots/a.py");
  EXPECT_EQ(v[1].raw, "3");
  // CRLF line ends read as text.
  std::string crlf = one;
  // Each pass swaps one character for two, so the position moves on by two. A step of one would
  // land on the same line feed again and the loop would not end.
  for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.replace(p, 1, "\r\n");
  EXPECT_EQ(briefs(pep723_intents(crlf, "a.py")).size(), 2u);
  EXPECT_TRUE(pep723_intents("import numpy\n# /// script\n# ///\n", "a.py").empty());
  // The import line at the end of the first copy separates the blocks, so these are two script
  // blocks. Neither is read; one intent stands for both.
  auto two = pep723_intents(one + one, "a.py");
  ASSERT_EQ(briefs(two), std::vector<std::string>{"unsupported/toml_invalid"});
  EXPECT_EQ(two[0].raw, "# /// script (multiple)");
  auto broken = pep723_intents("# /// script\n# dependencies = [\n# ///\n", "a.py");
  ASSERT_EQ(briefs(broken), std::vector<std::string>{"unsupported/toml_invalid"});
  EXPECT_EQ(broken[0].raw, "# /// script");
  // As the reference form reads it: another block type does not count, and
  // of the closing lines a run of comment lines offers, the last one closes
  // (here taking "# ///" into the TOML, which makes it invalid); a block
  // that runs on into the next swallows it.
  auto other = pep723_intents(
      "# /// pyproject\n# x = 1\n# ///\nimport os\n# /// script\n# dependencies = ['a']\n# ///\n#\n# ///\n", "a.py");
  EXPECT_EQ(briefs(other), std::vector<std::string>{"unsupported/toml_invalid"});
  EXPECT_TRUE(pep723_intents("# /// pyproject\n# x = 1\n# ///\n# /// script\n# dependencies = ['a']\n# ///\n",
                             "a.py").empty());
  // The closing line counts even when the text ends without a line break.
  EXPECT_EQ(briefs(pep723_intents("# /// script\n# dependencies = ['a']\n# ///", "a.py")),
            std::vector<std::string>{"requirement a"});
}

TEST(Intents, GroupsAndConflicts) {
  // The file name decides, in whatever folder: requirements.txt is a default group, its variants
  // and the requirements folder are not. constraints.txt is false here as well; group selection
  // lets its lines in by a separate test.
  for (auto [group, want] : std::vector<std::pair<std::string, bool>>{
           {"requirements.txt", true}, {"scripts/requirements.txt", true}, {"requirements-dev.txt", false},
           {"requirements/base.txt", false}, {"pep723:a.py", true}, {"pyproject.toml:project.dependencies", true},
           {"pyproject.toml:optional-dependencies.x", false}, {"pyproject.toml:dependency-groups.t", false},
           {"", false}, {"constraints.txt", false}})
    EXPECT_EQ(default_group(group), want) << group;

  // Serves for lines that yield an intent, as the optional is dereferenced unchecked. The source
  // doubles as the group.
  auto line = [](const std::string& l, const std::string& source, const char* kind = INTENT_KIND_REQUIREMENT) {
    return *parse_intent(l, source, source, kind);
  };
  // Names with a common version must stay out of the result: b meets at exactly 1, d has two
  // spellings of one version, and e overlaps from 1 up to 3. h has a single declaration and
  // "--foo" no name. The four results follow the order in which the names first appear.
  auto c = conflicts({line("tabulate==0.9.0", "requirements.txt"), line("tabulate<0.9", "constraints.txt",
                                                                        INTENT_KIND_CONSTRAINT),
                      line("tabulate", "requirements.txt"), line("a>=2", "r"), line("a<1", "r"), line("b>=1", "r"),
                      line("b<=1", "r"), line("d==1.0", "r"), line("d==1.0.0", "r"), line("e>=1", "r"),
                      line("e<3", "r"), line("f==1.0", "r"), line("f==2.0", "r"), line("g>1", "r"),
                      line("g<=1", "r"), line("h>=2.*", "x"), line("--foo", "r")});
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].name, "tabulate");
  // Specifiers and kinds are distinct and sorted, and the bare "tabulate" adds no specifier.
  // Sources keep one entry per declaration in input order, which is why requirements.txt is listed
  // twice.
  EXPECT_EQ(c[0].specifiers, (std::vector<std::string>{"<0.9", "==0.9.0"}));
  EXPECT_EQ(c[0].sources, (std::vector<std::string>{"requirements.txt", "constraints.txt", "requirements.txt"}));
  EXPECT_EQ(c[0].kinds, (std::vector<std::string>{"constraint", "requirement"}));
  EXPECT_EQ(c[0].reasons, std::vector<std::string>{"==0.9.0 钉住的版本不满足 <0.9"});
  EXPECT_EQ(c[1].name, "a");
  EXPECT_EQ(c[1].reasons, std::vector<std::string>{"<1 与 >=2 的区间为空"});
  EXPECT_EQ(c[2].reasons, std::vector<std::string>{"==1.0 与 ==2.0 是两个不同的精确版本"});
  EXPECT_EQ(c[3].name, "g");
  EXPECT_EQ(c[3].reasons, std::vector<std::string>{"<=1 与 >1 的区间为空"});
  EXPECT_EQ(c[0].to_payload().size(), 5u);
}

// Holds the project in proj_, one level below the tree's root, so tests can also place files
// outside it for links and includes to reach.
class IntentWalk : public DepsTree {
 protected:
  void SetUp() override {
    DepsTree::SetUp();
    proj_ = mkdir("proj");
    write("proj/.git/HEAD");
  }
  // The defaults mean no script, links followed and no record of the files visited.
  std::vector<DependencyIntent> walk(const std::optional<std::string>& script = std::nullopt, bool no_follow = false,
                                     std::vector<std::string>* visited = nullptr) {
    return declared_intents(proj_, script, no_follow, visited);
  }
  fs::path proj_;
};

TEST_F(IntentWalk, IncludesAreFollowedInPlace) {
  write("proj/requirements.txt",
        "numpy>=1.2,<2 # pinned\n-r other.txt\n-c pins.txt\n-r ../outside.txt\n-r missing.txt\n-r ${ENV}/x.txt\n"
        "-r https://example.org/r.txt\nrich\n");
  // Includes the file that is including it; the walk reports a cycle at that spot and carries on
  // with the next line.
  write("proj/other.txt", "scipy\n-r requirements.txt\n");
  // Reached through -c, so its lines are constraints, and so are those of more.txt even though
  // that file is pulled in with -r.
  write("proj/pins.txt", "numpy==1.26.4\n-r more.txt\n");
  write("proj/more.txt", "pandas<3\n");
  // This file exists, so its refusal is due to its place outside the project and not to its
  // absence.
  write("outside.txt", "evil\n");
  std::vector<std::string> visited;
  auto v = walk(std::nullopt, false, &visited);
  EXPECT_EQ(briefs(v), (std::vector<std::string>{
                           "requirement numpy <2,>=1.2", "requirement scipy", "unsupported/include_cycle",
                           "constraint numpy ==1.26.4", "constraint pandas <3", "unsupported/include_outside_project",
                           "unsupported/include_missing", "unsupported/environment_variable",
                           "unsupported/direct_url", "requirement rich"}));
  EXPECT_EQ(v[0].raw, "numpy>=1.2,<2 # pinned");
  // The group stays that of the top file through nested includes, while source names the file
  // holding the line.
  for (const auto& i : v) EXPECT_EQ(i.group, "requirements.txt") << i.raw;
  EXPECT_EQ(v[1].source, "other.txt");
  EXPECT_EQ(v[2].raw, "-r requirements.txt");
  EXPECT_EQ(v[3].source, "pins.txt");
  EXPECT_EQ(v[4].source, "more.txt");
  // Lists the files read, in reading order; refused, missing and cyclic includes add nothing.
  EXPECT_EQ(visited, (std::vector<std::string>{"requirements.txt", "other.txt", "pins.txt", "more.txt"}));
  // The same walk in no-follow mode refuses the outside include lexically.
  auto nf = walk(std::nullopt, true);
  EXPECT_EQ(briefs(nf), briefs(v));
}

TEST_F(IntentWalk, TwelveFilesAtMost) {
  // Writes requirements-a.txt to requirements-m.txt with p0 to p12. The twelfth, "l", is still
  // read; the thirteenth becomes an intent that carries its file name and is missing from visited.
  for (int k = 0; k < 13; ++k) write("proj/requirements-" + std::string(1, static_cast<char>('a' + k)) + ".txt", "p" + std::to_string(k) + "\n");
  std::vector<std::string> visited;
  auto v = walk(std::nullopt, false, &visited);
  ASSERT_EQ(v.size(), 13u);
  EXPECT_EQ(brief(v[11]), "requirement p11");
  EXPECT_EQ(brief(v[12]), "unsupported/include_limit");
  EXPECT_EQ(v[12].raw, "requirements-m.txt");
  EXPECT_EQ(visited.size(), 12u);
}

TEST_F(IntentWalk, OrderLocksAndPyproject) {
  // The files are created in a different order from the one expected below, so the result cannot
  // come from creation order. Expected are the script's block, its folder's requirements, the
  // lock, the root requirements, the requirements folder, the constraints and the pyproject.
  write("proj/plots/a.py", "# /// script\n# dependencies = ['seaborn']\n# ///\n");
  write("proj/plots/requirements.txt", "matplotlib\n");
  // A manager's lock is reported by its name; it does not appear among the visited files.
  write("proj/poetry.lock", "not read\n");
  write("proj/pyproject.toml", "[project]\ndependencies = ['numpy']\n[tool.poetry.dependencies]\nyaml = '^6'\n");
  write("proj/constraints.txt", "numpy<2\n");
  write("proj/requirements/base.txt", "pandas\n");
  write("proj/requirements.txt", "scipy\n");
  std::vector<std::string> visited;
  auto v = walk("plots/a.py", false, &visited);
  EXPECT_EQ(briefs(v), (std::vector<std::string>{"requirement seaborn", "requirement matplotlib",
                                                 "unsupported/manager_lock", "requirement scipy",
                                                 "requirement pandas", "constraint numpy <2", "requirement numpy",
                                                 "unsupported/poetry_constraint yaml"}));
  EXPECT_EQ(v[0].group, "pep723:plots/a.py");
  EXPECT_EQ(v[1].group, "plots/requirements.txt");
  EXPECT_EQ(v[2].raw, "poetry.lock");
  EXPECT_EQ(v[2].source, "poetry.lock");
  EXPECT_EQ(v[4].group, "requirements/base.txt");
  EXPECT_EQ(v[5].group, "constraints.txt");
  EXPECT_EQ(v[6].group, "pyproject.toml:project.dependencies");
  EXPECT_EQ(visited, (std::vector<std::string>{"plots/requirements.txt", "requirements.txt", "requirements/base.txt",
                                               "constraints.txt", "pyproject.toml"}));
  // An invalid pyproject.toml is one intent, never nothing.
  write("proj/pyproject.toml", "[project\n");
  v = walk();
  EXPECT_EQ(brief(v.back()), "unsupported/toml_invalid");
  EXPECT_EQ(v.back().source, "pyproject.toml");
}

TEST_F(IntentWalk, LinksInBothModes) {
  write("elsewhere/reqs.txt", "numpy\n");
  write("proj/real.txt", "scipy\n");
  // Three kinds of link: to a file inside the project, to a folder outside it, and to an outside
  // file whose text is not TOML.
  link((root_ / "proj/real.txt").string(), "proj/requirements.txt");
  link((root_ / "elsewhere").string(), "proj/requirements");
  link((root_ / "elsewhere/reqs.txt").string(), "proj/pyproject.toml");
  auto v = walk(std::nullopt, true);
  // Refused links are not listed in the order files are read: the folder and pyproject.toml come
  // before requirements.txt.
  EXPECT_EQ(briefs(v), (std::vector<std::string>{"unsupported/unreadable", "unsupported/unreadable",
                                                 "unsupported/unreadable"}));
  EXPECT_EQ(v[0].source, "requirements");
  EXPECT_EQ(v[1].source, "pyproject.toml");
  EXPECT_EQ(v[2].source, "requirements.txt");
  // Default mode follows the user's links: each file is read under its
  // resolved path (the bare name when it lies outside).
  v = walk();
  EXPECT_EQ(briefs(v), (std::vector<std::string>{"requirement scipy", "requirement numpy",
                                                 "unsupported/toml_invalid"}));
  EXPECT_EQ(v[0].source, "real.txt");
  EXPECT_EQ(v[1].source, "reqs.txt");
  // A script reached through a link is refused in no-follow mode.
  write("elsewhere/s.py", "# /// script\n# dependencies = ['x']\n# ///\n");
  // The script itself is a plain file; the link is the folder on the way to it, and that is enough
  // for a refusal.
  link((root_ / "elsewhere").string(), "proj/linked");
  v = walk("linked/s.py", true);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(brief(v[0]), "unsupported/unreadable");
  EXPECT_EQ(v[0].group, "pep723:linked/s.py");
}

TEST_F(IntentWalk, HiddenNamesAreNoDeclarations) {
  // An editor's dangling lock link beside a requirements file is not an
  // unreadable declaration, in either mode.
  write("proj/requirements/base.txt", "pandas\n");
  // The link's target does not exist, so opening it would fail; the name's leading dot is what
  // keeps it out.
  link("user@host.42:1700000000", "proj/requirements/.#base.txt");
  for (bool no_follow : {false, true}) {
    std::vector<std::string> visited;
    auto v = walk(std::nullopt, no_follow, &visited);
    EXPECT_EQ(briefs(v), std::vector<std::string>{"requirement pandas"}) << no_follow;
    EXPECT_EQ(visited, std::vector<std::string>{"requirements/base.txt"}) << no_follow;
  }
}

TEST_F(IntentWalk, UnreadableFilesAreIntents) {
  // One byte over the limit. The content is a single comment that would give no intent if it were
  // read, so the one found can come from the size alone.
  write("proj/requirements.txt", std::string(quorvel::depresolve::MAX_DECL_BYTES + 1, '#'));
  write("proj/requirements-x.txt", "ok\xff\xfe\n");
  auto v = walk();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(brief(v[0]), "unsupported/unreadable");
  EXPECT_EQ(v[0].raw, "requirements.txt");
  EXPECT_EQ(brief(v[1]), "unknown");  // bad bytes replaced, then not understood
}

}  // namespace

namespace {
// The pairs python3-packaging answered (scripts/make_packaging_cases.py).
const quorvel::core::Json& joint_fixture() {
  // Parsed on the first call and kept for the process, so the reference stays valid for every
  // caller. Each row holds two specifiers and whether some version satisfies both.
  static const quorvel::core::Json j = [] {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/packaging_cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return quorvel::core::parse_json(ss.str())["joint"];
  }();
  return j;
}
}  // namespace

// A conflict is reported only when no version satisfies both specifiers,
// and always when one of them pins a version; two ranges are judged by
// their bounds alone, which may miss an empty meeting (">2.0.0" with
// "<2.0.0.post1": the first admits no post-release of 2.0.0) but never
// reports one that is not empty.
TEST(Intents, AConflictIsTwoSpecifiersNoVersionSatisfiesAsPackagingSays) {
  // Keeps an empty or shortened fixture from passing without having tested anything.
  ASSERT_GE(joint_fixture().size(), 100u);
  // Counts as a pin when there is an "==" and no wildcard: "==1.0" does, "==1.*" is a range and
  // does not.
  auto pins = [](const std::string& spec) { return spec.find("==") != std::string::npos && spec.find('*') == std::string::npos; };
  size_t decided = 0;
  for (const auto& c : joint_fixture()) {
    const std::string a = c[0].get<std::string>(), b = c[1].get<std::string>();
    const bool common = c[2].get<bool>();
    auto got = conflicts({*parse_intent("torch" + a, "requirements.txt", "requirements.txt", INTENT_KIND_REQUIREMENT),
                          *parse_intent("torch" + b, "constraints.txt", "constraints.txt", INTENT_KIND_CONSTRAINT)});
    const std::string why = a + " with " + b + (got.empty() ? "" : ": " + got[0].reasons[0]);
    // A pair with a common version must give no conflict. A pair without one must give a conflict
    // if either side pins; for two ranges with none, no check is made.
    if (common) {
      EXPECT_TRUE(got.empty()) << why;
    } else if (pins(a) || pins(b)) {
      EXPECT_FALSE(got.empty()) << why;
      ++decided;
    }
  }
  // Makes sure the pinned branch was really reached often enough to mean something.
  EXPECT_GE(decided, 40u);
}
