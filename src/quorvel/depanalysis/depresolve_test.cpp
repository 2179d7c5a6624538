/*
 * Checks the resolver in two parts: the pure functions and constant tables are compared with
 * literal tables of input and expected answer, and the functions that read a project are run
 * against folders built on disk through the DepsTree fixture. The expected values fix exact
 * spellings, order and counts, so a change to a curated table or to the order of declaration files
 * shows up here. Inputs that must be refused sit beside the accepted ones, and a refusal is
 * expected as nothing or empty, not as an exception.
 */
#include "quorvel/depanalysis/depresolve.h"

#include "quorvel/depanalysis/testtree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <tuple>

namespace fs = std::filesystem;
using namespace quorvel::depresolve;
using quorvel::testing::DepsTree;

namespace {

using Parsed = std::optional<std::pair<std::string, std::string>>;

// An accepted text is split where the first operator begins and both halves are kept as written:
// "numpy>=1.2,<2" gives "numpy" and ">=1.2,<2". A bare name gives an empty specifier, which
// differs from the nothing of a refusal. No trimming takes place, so " numpy", a trailing tab and
// a trailing no-break space are all refused.
TEST(StrictSyntax, RequirementTable) {
  const std::vector<std::pair<std::string, Parsed>> cases = {
      {"lmfit>=1.3", std::make_pair("lmfit", ">=1.3")},
      {"numpy>=1.2,<2", std::make_pair("numpy", ">=1.2,<2")},
      {"numpy", std::make_pair("numpy", "")},
      {"a", std::make_pair("a", "")},
      {"scikit_learn.x-y~=1.0", std::make_pair("scikit_learn.x-y", "~=1.0")},
      {"pkg!=1.0.post1", std::make_pair("pkg", "!=1.0.post1")},
      {"pkg==1.*", std::make_pair("pkg", "==1.*")},
      {"pkg<=2!1.0+local_x", std::make_pair("pkg", "<=2!1.0+local_x")},
      {"pkg[extra]>=1", std::nullopt},
      {"pkg @ https://example.org/p.whl", std::nullopt},
      {"pkg@https://example.org/p.whl", std::nullopt},
      {"-r req.txt", std::nullopt},
      {"--index-url=https://x", std::nullopt},
      {" numpy", std::nullopt},
      {"numpy ", std::nullopt},
      {"numpy\t", std::nullopt},
      {"numpy;python_version<'3.10'", std::nullopt},
      {"numpy===1.0", std::nullopt},
      {"numpy>=1.0,", std::nullopt},
      {"numpy>=1.0,,<2", std::nullopt},
      {">=1.0", std::nullopt},
      {"==1.0", std::nullopt},
      {"", std::nullopt},
      {"git+https://github.com/x/y.git", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {"./libs/pkg", std::nullopt},
      {"/abs/pkg", std::nullopt},
      {"pkg-", std::nullopt},
      {"_pkg", std::nullopt},
      {"pkg>=", std::nullopt},
      {"pkg>=.1", std::nullopt},
      {"pkg;rm -rf", std::nullopt},
      {"pkg|cat", std::nullopt},
      {"pkg$(x)", std::nullopt},
      {"numpy\xc2\xa0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_requirement(text), want) << text;
}

TEST(StrictSyntax, ImportNamesAndNormalisation) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"numpy", true}, {"_private", true}, {"PIL", true},   {"x1", true},      {"", false},
      {"1x", false},   {"a.b", false},     {"a-b", false},  {"\xc3\xa9t\xc3\xa9", false}, {"a b", false}};
  for (const auto& [n, want] : names) EXPECT_EQ(valid_import_name(n), want) << n;
  EXPECT_EQ(normalize_distribution("Scikit_Learn"), "scikit-learn");
  // A run may mix the three separators: "._-" shrinks to one "-" and ".." to another, giving
  // "a-b-c".
  EXPECT_EQ(normalize_distribution("a._-b..c"), "a-b-c");
  EXPECT_EQ(normalize_distribution(""), "");
}

TEST(InstalledVersion, SatisfiesAdmitsPreReleases) {
  // False and nothing are separate answers: false means the version was read and excluded, as with
  // "~=1.2", which stops below 2, against "2.0". Nothing means that one side was empty or
  // unreadable, so no judgement was possible.
  const std::vector<std::tuple<std::string, std::string, std::optional<bool>>> cases = {
      {">=1.0", "2.0rc1", true},   {">=6", "5.4", false},    {">=6", "6.0.1", true},
      {"<2,>=1.2", "1.5", true},   {"==1.*", "1.9.post1", true}, {"~=1.2", "2.0", false},
      {"", "1.0", std::nullopt},   {">=1", "", std::nullopt}, {">=one", "1.0", std::nullopt},
      {">=1", "not a version", std::nullopt},
  };
  for (const auto& [spec, version, want] : cases) EXPECT_EQ(version_satisfies(spec, version), want) << spec << " " << version;
}

TEST(CuratedTables, SizesAndShapes) {
  // These sizes are pinned, so adding or removing a table row means changing the number here and
  // in the header's comments.
  EXPECT_EQ(CURATED.size(), 23u);
  EXPECT_EQ(SAME_NAME.size(), 85u);
  // The set has the same size as the list only if no name is entered twice.
  EXPECT_EQ(std::set<std::string>(SAME_NAME.begin(), SAME_NAME.end()).size(), 85u);
  ASSERT_EQ(NOT_PIP_INSTALLABLE.size(), 1u);
  EXPECT_EQ(NOT_PIP_INSTALLABLE[0].first, "ROOT");
  EXPECT_EQ(NOT_PIP_INSTALLABLE[0].second.to_json().dump(), R"({"label":"ROOT","dists":["root"],"hint":"own_env"})");
  for (const auto& [imp, dist] : CURATED) {
    EXPECT_TRUE(valid_import_name(imp)) << imp;
    // A curated distribution has to pass the strict syntax with an empty specifier; otherwise a
    // requirement built from it would fail the parse that installable() demands.
    EXPECT_EQ(parse_requirement(dist), std::make_pair(dist, std::string())) << dist;
  }
  for (const auto& same : SAME_NAME) EXPECT_EQ(parse_requirement(same), std::make_pair(same, std::string())) << same;
}

TEST(CuratedTables, LookupsAndPrefills) {
  // The two tables treat case differently. "PIL" is an exact key, so "pil" finds nothing, while
  // same-name entries are compared after normalisation and answer in the caller's spelling:
  // "Numpy" gives "Numpy" and "numpy" gives "numpy".
  const std::vector<std::pair<std::string, std::optional<std::string>>> curated = {
      {"PIL", "Pillow"},   {"Numpy", "Numpy"},      {"numpy", "numpy"},       {"pil", std::nullopt},
      {"netCDF4", "netCDF4"}, {"netcdf4", "netcdf4"}, {"cv2", "opencv-python"}, {"my_lab_tools", std::nullopt},
      {"", std::nullopt},   {"os", std::nullopt},    {"pypdf2", "pypdf2"}};
  for (const auto& [imp, want] : curated) EXPECT_EQ(curated_distribution(imp), want) << imp;

  // A prefill is the normalised import name, as "LabTools" gives "labtools". It is empty for names
  // a table already knows in some spelling ("pil", "opencv_python", "CV2"), for the standard
  // module "json", and for private, dotted or empty names.
  const std::vector<std::pair<std::string, std::string>> prefills = {
      {"my_lab_tools", "my-lab-tools"}, {"pil", ""},   {"pillow", ""}, {"opencv_python", ""}, {"numpy", ""},
      {"ROOT", ""},                     {"json", ""},  {"_private", ""}, {"Yaml", ""},        {"CV2", ""},
      {"a.b", ""},                      {"", ""},      {"LabTools", "labtools"}};
  for (const auto& [imp, want] : prefills) EXPECT_EQ(suggest_distribution(imp), want) << imp;

  // The import lookup uses the first dotted component with its exact case, so "ROOT.TFile" matches
  // and "root" does not. The distribution lookup normalises first, which is why "Root" finds the
  // same entry.
  EXPECT_EQ(not_pip_installable("ROOT.TFile")->label, "ROOT");
  EXPECT_EQ(not_pip_for_distribution("Root")->label, "ROOT");
  EXPECT_FALSE(not_pip_installable("root"));
  // The row for cv2 holds four distributions; the one asked about is left out, so three peers
  // remain.
  EXPECT_EQ(provider_peers("opencv_python"),
            (std::set<std::string>{"opencv-python-headless", "opencv-contrib-python", "opencv-contrib-python-headless"}));
  EXPECT_TRUE(provider_peers("numpy").empty());
  EXPECT_EQ(distribution_alternatives("cv2").size(), 4u);
  EXPECT_TRUE(distribution_alternatives("CV2").empty());
}

TEST(Requirement, InstallableIsStructural) {
  DependencyRequirement ok{"PIL", "Pillow", ">=10", SOURCE_CURATED, CONFIDENCE_HIGH};
  EXPECT_TRUE(ok.installable());
  EXPECT_EQ(ok.to_payload().dump(),
            R"({"import_name":"PIL","distribution":"Pillow","specifier":">=10","requirement":"Pillow>=10",)"
            R"("resolution_source":"curated","confidence":"high","installable":true})");
  // Works on a copy with a single field changed, so each refusal below can only come from that
  // field.
  auto with = [&](auto change) {
    DependencyRequirement r = ok;
    change(r);
    return r.installable();
  };
  EXPECT_FALSE(with([](auto& r) { r.resolution_source = "guessed"; }));
  EXPECT_FALSE(with([](auto& r) { r.confidence = CONFIDENCE_LOW; }));
  // The joined text becomes "Pillow[extra]", which parse_requirement refuses; the fields are
  // judged through requirement(), not one by one.
  EXPECT_FALSE(with([](auto& r) { r.specifier = "[extra]"; }));
  EXPECT_FALSE(with([](auto& r) { r.distribution = ""; }));

  auto typed = from_user_input("my_lab_tools", "my-lab-tools==2.0");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->to_payload()["resolution_source"], "user_specified");
  EXPECT_EQ(typed->requirement(), "my-lab-tools==2.0");
  // An import name that is no identifier is blanked, yet the typed requirement is still accepted.
  EXPECT_EQ(from_user_input("a.b", "pkg")->import_name, "");
  EXPECT_FALSE(from_user_input("x", "pip install pkg"));
  EXPECT_FALSE(from_user_input("x", "pkg --index-url=http://evil"));
}

TEST(RequirementsText, LossyRule) {
  // The first line per normalised name wins, so "pillow==9" loses to "Pillow>=10" and
  // "Scikit-Learn==2" to "scikit_learn[all] ==1.4". Spaces are removed before parsing, but the
  // line with a tab after its name yields no entry. The last line counts although no newline ends
  // it.
  auto pairs = parse_requirements_text(
      "# comment\n"
      "Pillow>=10  # pinned\n"
      "-r other.txt\n"
      "--index-url https://x\n"
      "numpy >= 1.2, < 2 ; python_version < '3.13'\n"
      "scikit_learn[all] ==1.4\n"
      "tab\t>=1\n"
      "pillow==9\n"
      "pkg @ https://x/p.whl\n"
      "Scikit-Learn==2\r\n"
      "last==1");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pillow", ">=10"}, {"numpy", ">=1.2,<2"}, {"scikit-learn", "==1.4"}, {"last", "==1"}};
  EXPECT_EQ(pairs, want);
}

TEST(Pyproject, TablesInFileOrderAndLenientScan) {
  // "zeta" stands before "alpha" to show that tables keep file order and are not sorted. The
  // number 3 and the Python entry are skipped. For poetry, the plain version "1.2.3" becomes
  // "zz==1.2.3", while a caret range or an inline table leaves just the name.
  const std::string valid =
      "[project]\n"
      "dependencies = [\"numpy>=1.2\", 3, \"scipy\"]\n"
      "[project.optional-dependencies]\n"
      "zeta = [\"pandas==2\"]\n"
      "alpha = [\"pandas==1\", \"bokeh\"]\n"
      "[tool.poetry.dependencies]\n"
      "Python = \"^3.10\"\n"
      "zz = \"1.2.3\"\n"
      "aa = \"^2\"\n"
      "mm = {version = \"1\"}\n";
  EXPECT_EQ(pyproject_dependency_strings(valid),
            (std::vector<std::string>{"numpy>=1.2", "scipy", "pandas==2", "pandas==1", "bokeh", "zz==1.2.3", "aa", "mm"}));
  // This text is valid TOML with values of the wrong type, so it yields nothing and the lenient
  // scan is not used.
  EXPECT_TRUE(pyproject_dependency_strings("tool = \"text\"\n[project]\ndependencies = \"numpy\"\n").empty());
  EXPECT_TRUE(pyproject_dependency_strings("[project]\noptional-dependencies = 3\n").empty());

  // The unclosed "[project" makes the TOML invalid and brings in the lenient scan. That scan
  // accepts a quoted key, both quote styles and "requires" arrays, but not the array under "name".
  const std::string broken =
      "[project\n"
      "  \"dependencies\" = [\n"
      "    'numpy>=1', \"scipy\",\n"
      "  ]\n"
      "name = [\"not-this\"]\n"
      "[build-system]\n"
      "requires = [\"setuptools\"]\n";
  EXPECT_EQ(pyproject_dependency_strings(broken), (std::vector<std::string>{"numpy>=1", "scipy", "setuptools"}));
}

// Gives the tests below the DepsTree helpers mkdir, write and link, and the root_ and home_
// folders from which they build paths.
class Declarations : public DepsTree {};

TEST_F(Declarations, ResolveTrustsOnlyDeclarationsAndCuration) {
  const fs::path proj = mkdir("proj");
  EXPECT_FALSE(resolve(proj, "my_lab_tools"));
  auto pil = resolve(proj, "PIL");
  ASSERT_TRUE(pil);
  EXPECT_EQ(pil->to_payload().dump(),
            R"({"import_name":"PIL","distribution":"Pillow","specifier":"","requirement":"Pillow",)"
            R"("resolution_source":"curated","confidence":"high","installable":true})");
  // The same calls are repeated after this write without any reset, so the answers hold only if
  // declarations are read again on each call.
  write("proj/requirements.txt", "Pillow>=10\nmy-lab-tools==2.0\nos==1\n");
  pil = resolve(proj, "PIL");
  // PIL reaches the declaration through its curated name: Pillow normalises to "pillow", which the
  // file declares, so the specifier and the source now come from the project.
  EXPECT_EQ((pil->distribution + pil->specifier + "/" + pil->resolution_source), "Pillow>=10/project_declared");
  auto lab = resolve(proj, "my_lab_tools");
  ASSERT_TRUE(lab);
  // The distribution is spelled like the import, my_lab_tools, although the file writes
  // my-lab-tools; the two meet in normalised form.
  EXPECT_EQ((lab->distribution + lab->specifier + "/" + lab->resolution_source), "my_lab_tools==2.0/project_declared");
  // Declaring "os" does not make it resolvable, and a dotted or empty import name is refused as
  // well.
  EXPECT_FALSE(resolve(proj, "os"));
  EXPECT_FALSE(resolve(proj, "PIL.Image"));
  EXPECT_FALSE(resolve(proj, ""));
}

TEST_F(Declarations, FoldersStopAtMarkersAndBroadFolders) {
  const fs::path proj = mkdir("proj");
  write("proj/a/setup.py");
  mkdir("proj/a/b");
  // The folder with setup.py is included and ends the walk, so the project folder above it is left
  // out.
  EXPECT_EQ(decl_dirs(proj, std::string("a/b/s.py")), (std::vector<fs::path>{proj / "a/b", proj / "a"}));
  EXPECT_EQ(decl_dirs(proj, std::string("a/b/s.py"), true), (std::vector<fs::path>{proj / "a/b", proj / "a"}));
  EXPECT_EQ(decl_dirs(proj), (std::vector<fs::path>{proj}));
  // A script outside the project starts at the project folder.
  EXPECT_EQ(decl_dirs(proj, std::string("../x.py")), (std::vector<fs::path>{proj}));

  // The declaration nearest the script wins; the project root is not read.
  write("proj/a/b/requirements.txt", "numpy==2\n");
  write("proj/a/requirements-dev.txt", "numpy==1\nscipy>=1\n");
  write("proj/requirements.txt", "pandas\n");
  // numpy comes from a/b, the nearest folder, and scipy is added from a. pandas is absent because
  // the marker in a stops the walk below the project folder.
  EXPECT_EQ(project_declared(proj, std::string("a/b/s.py")),
            (std::map<std::string, std::string>{{"numpy", "==2"}, {"scipy", ">=1"}}));

  // A project whose root is the home folder: nothing is read at all.
  write("home/requirements.txt", "numpy\n");
  EXPECT_TRUE(decl_dirs(home_, std::string("s.py")).empty());
  EXPECT_TRUE(project_declared(home_, std::string("s.py")).empty());
  mkdir("home/Documents/p");
  // The project itself is the broad Documents folder here, so only the folder below it is left.
  EXPECT_EQ(decl_dirs(home_ / "Documents", std::string("p/s.py")), (std::vector<fs::path>{home_ / "Documents/p"}));
  EXPECT_TRUE(is_broad_folder(home_ / "OneDrive" / "下载"));
  EXPECT_TRUE(is_broad_folder("/"));
  EXPECT_FALSE(is_broad_folder(proj));
  // One home folder, six named subfolders and the same six under OneDrive make 13.
  EXPECT_EQ(broad_folders().size(), 13u);
}

TEST_F(Declarations, NoFollowNeverStartsBelowALink) {
  const fs::path proj = mkdir("proj");
  mkdir("real/b");
  link(root_.string() + "/real", "proj/a");
  write("proj/pyproject.toml", "[project]\ndependencies = [\"numpy\"]\n");
  // The link at proj/a is not crossed, so the start falls back to the project even though a/b
  // exists behind the link.
  EXPECT_EQ(decl_dirs(proj, std::string("a/b/s.py"), true), (std::vector<fs::path>{proj}));
  // Following links, the real folder is outside the project: the start is the project.
  EXPECT_EQ(decl_dirs(proj, std::string("a/b/s.py")), (std::vector<fs::path>{proj}));
  // A marker that is a link counts, its target never examined.
  link(root_.string() + "/nowhere", "proj/c/.git");
  mkdir("proj/c/d");
  EXPECT_EQ(decl_dirs(proj, std::string("c/d/s.py"), true), (std::vector<fs::path>{proj / "c/d", proj / "c"}));
  // When links are followed, the dangling .git does not count as a marker, and the walk goes on
  // past c to the project folder.
  EXPECT_EQ(decl_dirs(proj, std::string("c/d/s.py")), (std::vector<fs::path>{proj / "c/d", proj / "c", proj}));
}

TEST_F(Declarations, BoundedReads) {
  const fs::path proj = mkdir("proj");
  std::string exact = "numpy==1\n";
  // The padding extends a single comment line to exactly MAX_DECL_BYTES, so the file sits on the
  // limit while its parsed content stays one requirement. One more byte has the file refused
  // whole, and numpy is lost with it.
  exact.resize(MAX_DECL_BYTES, '#');
  write("proj/requirements.txt", exact);
  EXPECT_EQ(project_declared(proj), (std::map<std::string, std::string>{{"numpy", "==1"}}));
  write("proj/requirements.txt", exact + "#");
  EXPECT_TRUE(project_declared(proj).empty());
  auto big = read_declaration(proj / "requirements.txt");
  EXPECT_FALSE(big.text);
  EXPECT_FALSE(big.problem.empty());
  EXPECT_LE(big.problem.size(), 200u);

  write("proj/x/r.txt", "numpy\n");
  link(root_.string() + "/proj/x", "proj/lx");
  EXPECT_EQ(read_declaration(proj / "lx/r.txt").text, std::string("numpy\n"));
  // The same path reads without a root and fails with one, because lx is a link below the project.
  EXPECT_FALSE(read_declaration(proj / "lx/r.txt", proj).text);
  EXPECT_EQ(read_declaration(proj / "x/r.txt", proj).text, std::string("numpy\n"));
  EXPECT_EQ(read_declaration(root_ / "other/r.txt", proj).problem, "outside project root");
  // The ".." parts are folded by text before the root check, so this path still counts as lying
  // under the project.
  EXPECT_EQ(read_declaration(proj / "../proj/x/../x/r.txt", proj).text, std::string("numpy\n"));
  // A plain blocking open of a FIFO waits for a writer, so a reader that did not rule out such
  // files would hang here instead of failing.
  mkfifo((proj / "fifo.txt").c_str(), 0600);
  EXPECT_FALSE(read_declaration(proj / "fifo.txt").text);
}

TEST_F(Declarations, PatternsMatchNoHiddenNames) {
  // An editor's lock link and a hidden file beside the real declarations
  // are no candidates: they would count against the twelve files, and the
  // dangling link would read as an unreadable declaration.
  const fs::path proj = mkdir("proj");
  write("proj/requirements/base.txt", "numpy\n");
  write("proj/requirements/.old.txt", "scipy\n");
  link("user@host.1234:1700000000", "proj/requirements/.#base.txt");
  write("proj/requirements-dev.txt", "rich\n");
  write("proj/.requirements-x.txt", "pandas\n");
  EXPECT_EQ(pattern_matches(proj, "requirements/*.txt"), std::vector<fs::path>{proj / "requirements/base.txt"});
  EXPECT_EQ(pattern_matches(proj, "requirements-*.txt"), std::vector<fs::path>{proj / "requirements-dev.txt"});
  EXPECT_EQ(project_declared(proj), (std::map<std::string, std::string>{{"numpy", ""}, {"rich", ""}}));
}

TEST_F(Declarations, AtMostTwelveFilesInFolderAndFileOrder) {
  const fs::path proj = mkdir("proj");
  mkdir("proj/sub");
  // Nearest folder first: requirements.txt, the requirements-*.txt files
  // sorted, requirements/*.txt sorted, then pyproject.toml.
  write("proj/sub/requirements.txt", "p00\n");
  // With requirements.txt before them and a.txt and b.txt after, these nine files fill the limit
  // of twelve. They declare 13 names, since b.txt holds two.
  for (int i = 1; i <= 9; ++i) write("proj/sub/requirements-" + std::to_string(i) + ".txt", "p0" + std::to_string(i) + "\n");
  write("proj/sub/requirements/a.txt", "p10\n");
  write("proj/sub/requirements/b.txt", "p11\nshared==1\n");
  write("proj/requirements.txt", "shared==2\nfar\n");
  write("proj/pyproject.toml", "[project]\ndependencies = [\"farther\"]\n");
  auto got = project_declared(proj, std::string("sub/s.py"));
  EXPECT_EQ(got.size(), 13u);
  // b.txt is the twelfth file and is still read; the project's own requirements.txt would be the
  // thirteenth, so its "shared==2" and "far" are not seen.
  EXPECT_EQ(got["shared"], "==1");
  EXPECT_TRUE(got.count("p11"));
  EXPECT_FALSE(got.count("far"));
  EXPECT_FALSE(got.count("farther"));
}

}  // namespace
