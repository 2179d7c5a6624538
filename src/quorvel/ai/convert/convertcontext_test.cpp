/*
 * Runs snapshot, unchanged, selected_paths and transient_reference against real files in a
 * temporary folder. Tests write a small project below `proj`, hand over the script's text and
 * compare the returned manifest and the copies below `ws` with what they expect. The services are
 * shared by the whole process, so the fixture swaps in its own pair before each test and puts the
 * saved pair back afterwards. Manifest paths are relative to the project root and use forward
 * slashes, also for a script in a subfolder.
 */
#include "quorvel/ai/convert/convertcontext.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/base/testenv.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/maker/diagnostictext.h"
#include "quorvel/project/registry/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

namespace quorvel::convertcontext {
namespace {

class ContextSnapshot : public testing::TempFolders {
 protected:
  void SetUp() override {
    // Runs before the inherited root_ is used for the two folders.
    TempFolders::SetUp();
    project_ = root_ / "proj";
    ws_ = root_ / "ws";
    fs::create_directories(project_);
    fs::create_directories(ws_);
    // Must be read before set_services below, or TearDown would put the test's own lambdas back.
    saved_ = installed_services();
    // The read scope stands in as a refusal of credential-shaped names; the
    // scrub is the diagnostics redaction the real one starts with.
    Services s;
    // Looks at the last path component alone, so the name is refused in whatever folder it lies.
    s.readable = [](const fs::path&, const fs::path& p) { return p.filename() != "secrets.env"; };
    s.scrub = [](std::string_view t) { return diagnostictext::redact_text(t); };
    set_services(s);
  }
  void TearDown() override {
    set_services(saved_);
    TempFolders::TearDown();
  }
  // Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
  // given, which the digest comparisons need, and the temporary stream closes at the end of the
  // statement, so the next read sees the whole text.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  Json snap(const std::string& source, const std::vector<std::string>& refs = {}) {
    return snapshot(project_, "fig.py", source, ws_, refs);
  }
  // Maps path to reason; if a path were listed twice, the later reason would win.
  static std::map<std::string, std::string> omitted(const Json& m) {
    std::map<std::string, std::string> out;
    for (const auto& o : m["omitted"]) out[o["path"].get<std::string>()] = o["reason"].get<std::string>();
    return out;
  }
  // Keeps the manifest's order, so comparing the result also checks the order of copying.
  static std::vector<std::string> copied(const Json& m) {
    std::vector<std::string> out;
    for (const auto& f : m["files"]) out.push_back(f["path"].get<std::string>());
    return out;
  }
  Services saved_;
  fs::path project_, ws_;
};

// Nomination takes two steps here: the source's literal names helpers/colors.py, and the literal
// inside that copied helper names palette.csv. The latter exists only beside the helper, so it
// must be looked up from the helper's folder and not just from the project root.
TEST_F(ContextSnapshot, a_helper_and_the_data_it_names_are_copied_and_the_manifest_written) {
  write(project_ / "helpers" / "colors.py", "PALETTE = 'palette.csv'\n");
  write(project_ / "helpers" / "palette.csv", "r,g,b\n");
  const std::string src = "from PIL import Image\nexec(open('helpers/colors.py').read())\n";
  write(project_ / "fig.py", src);
  const Json m = snap(src);
  EXPECT_EQ(copied(m), (std::vector<std::string>{"helpers/colors.py", "helpers/palette.csv"}));
  EXPECT_EQ(core::sha256_hex(atomicio::read_file(ws_ / DIRECTORY / "helpers" / "palette.csv")),
            core::sha256_hex(std::string("r,g,b\n")));
  const Json on_disk = core::parse_json(atomicio::read_file(ws_ / MANIFEST));
  EXPECT_EQ(on_disk, m);
  EXPECT_EQ(m["version"], 1);
  EXPECT_EQ(m["source"], "fig.py");
  EXPECT_EQ(m["coverage"], "static_partial");
  EXPECT_EQ(m["limitations"][0], LIMIT_DYNAMIC);
  EXPECT_EQ(m["input_read_policy"]["project_mappings_configured"], false);
  EXPECT_FALSE(fs::exists(ws_ / DIRECTORY / "fig.py"));  // the source itself is never copied
}

TEST_F(ContextSnapshot, refused_nominations_are_listed_with_their_reasons) {
  write(project_ / "outside.csv", "x\n");
  fs::create_directories(root_ / "real");
  write(root_ / "real" / "linked.csv", "1\n");
  fs::create_directory_symlink(root_ / "real", project_ / "link");
  write(project_ / ".cache" / "hidden.csv", "1\n");
  write(project_ / "venv" / "pyvenv.cfg", "home = /usr\n");
  write(project_ / "venv" / "lib" / "data.csv", "1\n");
  write(project_ / "secrets.env", "KEY=1\n");
  // 4194305 bytes, one more than a single file may have.
  write(project_ / "big.bin", std::string(MAX_FILE_BYTES + 1, 'x'));
  const std::string src =
      "A = 'link/linked.csv'\nB = '.cache/hidden.csv'\nC = 'venv/lib/data.csv'\nD = 'secrets.env'\n"
      "E = 'big.bin'\nF = '../outside.csv'\n";
  write(project_ / "fig.py", src);
  const auto o = omitted(snap(src));
  EXPECT_EQ(o.at("link/linked.csv"), REDIRECT_OR_PARENT);
  EXPECT_EQ(o.at(".cache/hidden.csv"), HIDDEN_PATH);
  EXPECT_EQ(o.at("venv/lib/data.csv"), ENVIRONMENT);
  EXPECT_EQ(o.at("secrets.env"), SENSITIVE_PATH);
  EXPECT_EQ(o.at("big.bin"), FILE_BUDGET);
  EXPECT_EQ(o.count("../outside.csv"), 0u);  // not under the root: not even nominated
}

// Two limits are reached in turn. With the script at depth 0, c4.py sits at depth 4 and is still
// copied, while c5.py at depth 5 is only listed as omitted.
TEST_F(ContextSnapshot, a_chain_deeper_than_four_and_a_65th_file_hit_the_budget) {
  // fig -> c1 -> c2 -> c3 -> c4 -> c5: depths 1..5.
  for (int i = 1; i <= 5; ++i)
    write(project_ / ("c" + std::to_string(i) + ".py"), "N = 'c" + std::to_string(i + 1) + ".py'\n");
  write(project_ / "c6.py", "\n");
  std::string src = "N = 'c1.py'\n";
  write(project_ / "fig.py", src);
  Json m = snap(src);
  EXPECT_EQ(copied(m), (std::vector<std::string>{"c1.py", "c2.py", "c3.py", "c4.py"}));
  EXPECT_EQ(omitted(m).at("c5.py"), CONTEXT_BUDGET);

  // Empties the workspace so that copies of the first half cannot affect the second snapshot.
  fs::remove_all(ws_);
  fs::create_directories(ws_);
  src.clear();
  for (int i = 0; i < 65; ++i) {
    // Starting at 100 keeps three digits in each number, so name order and order of appearance
    // agree: f100 is the first file and f164 the 65th, whichever order is used.
    const std::string name = "d/f" + std::to_string(100 + i) + ".csv";
    write(project_ / name, "1\n");
    src += "X" + std::to_string(i) + " = '" + name + "'\n";
  }
  m = snap(src);
  EXPECT_EQ(m["files"].size(), MAX_FILES);
  EXPECT_EQ(omitted(m).at("d/f164.csv"), CONTEXT_BUDGET);
}

TEST_F(ContextSnapshot, a_scrubbed_helper_keeps_both_digests) {
  const std::string helper = "# maintained by someone@example.org\nCOLOR = 'red'\n";
  write(project_ / "style.py", helper);
  const std::string src = "S = 'style.py'\n";
  write(project_ / "fig.py", src);
  const Json m = snap(src);
  ASSERT_EQ(m["files"].size(), 1u);
  const Json& f = m["files"][0];
  EXPECT_EQ(f["redacted"], true);
  // `sha256` covers the project's bytes and `snapshot_sha256` the scrubbed copy. Both are needed
  // by the last check below, which compares the project with one and the workspace with the other.
  EXPECT_EQ(f["sha256"], core::sha256_hex(helper));
  EXPECT_NE(f["snapshot_sha256"], f["sha256"]);
  const std::string copy = atomicio::read_file(ws_ / DIRECTORY / "style.py");
  EXPECT_EQ(copy.find("someone@example.org"), std::string::npos);
  EXPECT_NE(copy.find("COLOR = 'red'"), std::string::npos);
  EXPECT_EQ(f["snapshot_sha256"], core::sha256_hex(copy));
  EXPECT_TRUE(unchanged(project_, m, ws_));
}

// Covers three forms: a double-quoted path, a call with a space before its parenthesis, and a
// single-quoted path where '' stands for one quote, so 'it''s.csv' names it's.csv. All are found
// beside the script in m/.
TEST_F(ContextSnapshot, r_and_matlab_sources_nominate_quoted_paths_and_called_functions) {
  write(project_ / "m" / "helper.m", "function y = helper(x)\ny = x;\n");
  write(project_ / "m" / "it's.csv", "1\n");
  write(project_ / "m" / "data.csv", "1\n");
  const std::string src = "x = load(\"data.csv\");\ny = helper (x);\nz = 'it''s.csv';\n";
  write(project_ / "m" / "fig.m", src);
  const Json m = snapshot(project_, "m/fig.m", src, ws_);
  auto files = copied(m);
  // The order of nomination is not under test here.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"m/data.csv", "m/helper.m", "m/it's.csv"}));
}

TEST_F(ContextSnapshot, the_unchanged_test_hashes_contents_and_watches_the_remap_rules) {
  write(project_ / "data.csv", "1,2\n");
  const std::string src = "D = 'data.csv'\n";
  write(project_ / "fig.py", src);
  const Json m = snap(src);
  ASSERT_EQ(m["files"].size(), 1u);
  EXPECT_TRUE(unchanged(project_, m, ws_));
  struct stat st {};
  ::stat((project_ / "data.csv").c_str(), &st);
  // Moves only the modification time, by 100 seconds, so a comparison by time instead of contents
  // would fail the next check.
  struct utimbuf t {st.st_atime, st.st_mtime + 100};
  ::utime((project_ / "data.csv").c_str(), &t);
  EXPECT_TRUE(unchanged(project_, m));  // same bytes, new time
  write(project_ / "data.csv", "1,3\n");
  EXPECT_FALSE(unchanged(project_, m));
  // Writing the old bytes back makes the answer true again: it depends on the present contents,
  // not on an earlier result.
  write(project_ / "data.csv", "1,2\n");
  EXPECT_TRUE(unchanged(project_, m));
  // A tampered copy in the workspace.
  write(ws_ / DIRECTORY / "data.csv", "9\n");
  EXPECT_FALSE(unchanged(project_, m, ws_));
  // Without a workspace the copies are not looked at, so the altered one makes no difference.
  EXPECT_TRUE(unchanged(project_, m));
  // A remap rule added after the snapshot.
  inputremap::add_rule(project_, Json{{"kind", "file"}, {"from", "gone.csv"}, {"to", (project_ / "data.csv").string()}});
  // The rule is about gone.csv, which the manifest does not list, yet a changed set of rules is
  // enough for false.
  EXPECT_FALSE(unchanged(project_, m));
  // An unknown version and a missing file list both give false and do not throw.
  for (const Json& bad : {Json{{"version", 2}, {"files", Json::array()}}, Json{{"version", 1}}})
    EXPECT_FALSE(unchanged(project_, bad));
}

TEST_F(ContextSnapshot, selections_are_refused_unless_available_in_full) {
  write(project_ / "a.csv", "1\n");
  write(project_ / ".hidden.csv", "1\n");
  EXPECT_EQ(selected_paths(project_, nullptr), std::vector<std::string>{});
  // Both spellings come down to one path, which is returned once.
  EXPECT_EQ(selected_paths(project_, Json::array({"a.csv", "./a.csv"})), std::vector<std::string>{"a.csv"});
  // Seventeen times the same name: the limit of 16 applies to the list as given, before duplicates
  // are merged.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back("a.csv");
  for (const Json& bad : {seventeen, Json::array({(project_ / "a.csv").string()}), Json::array({".hidden.csv"}),
                          Json::array({"missing.csv"}), Json::array({" "}), Json::array({"a\tb.csv"}),
                          Json::array({1}), Json("a.csv"), Json::array({"../proj/a.csv"})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(selected_paths(project_, bad), ReferenceInvalid);
  }
  // A selected file that cannot be copied fails the snapshot too.
  write(project_ / "fig.py", "\n");
  write(project_ / "secrets.env", "1\n");
  // The file exists, but the fixture's `readable` refuses it. A mere literal would end up under
  // `omitted`; a selected file must throw.
  EXPECT_THROW(snapshot(project_, "fig.py", "\n", ws_, {"secrets.env"}), ReferenceInvalid);
  // The source holds no literal, so a.csv can only come from the selection.
  const Json m = snapshot(project_, "fig.py", "\n", ws_, {"a.csv"});
  EXPECT_EQ(m["user_selected"], Json::array({"a.csv"}));
  EXPECT_EQ(copied(m), std::vector<std::string>{"a.csv"});
}

// The literals go on past the folder's name, so finding the workspace inside a longer path must be
// enough. The first one has backslashes and is compared with a path written with slashes.
TEST_F(ContextSnapshot, a_literal_naming_the_workspace_is_transient) {
  const auto with = discover::parse_source("P = r'C:\\cache\\ai_convert\\abc\\x.csv'\n");
  const auto without = discover::parse_source("P = 'x.csv'\n");
  EXPECT_TRUE(transient_reference(with.tree->root, fs::path("C:/cache/ai_convert/abc")));
  EXPECT_FALSE(transient_reference(without.tree->root, fs::path("C:/cache/ai_convert/abc")));
  const auto posix = discover::parse_source("P = '" + ws_.string() + "/project_context/a.csv'\n");
  EXPECT_TRUE(transient_reference(posix.tree->root, ws_));
}

}  // namespace
}  // namespace quorvel::convertcontext
