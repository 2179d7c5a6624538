// The runtime figure cache: entries that do not count, the variant table
// across executions, and the staleness ladder.
#include "quorvel/inputs/runtimeasset.h"

#include "core/atomicio.h"
#include "core/patchcanon.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel;
using core::Json;
namespace ra = quorvel::runtimeasset;

namespace {

// Names the same script and stem as descriptor() and the registry in SetUp, so lookups by this id
// meet the entry that materialize stored.
const std::string ID = "runtime:rt.py#rt";

// Gives each test a project with one real script, a figure file beside the project folder, and a
// registry that knows the script. The tests reach the cache through materialize and then look at,
// or alter, the files it left.
class RuntimeCache : public quorvel::testing::TempFolders {
 protected:
  fs::path proj, svg;
  registry::Registry reg;
  void SetUp() override {
    TempFolders::SetUp();
    proj = root_ / "figs";
    fs::create_directories(proj);
    std::ofstream(proj / "rt.py") << "print(1)\n";
    svg = root_ / "w.svg";
    std::ofstream(svg) << "<svg/>";
    // The registered entry function is `main`, as in descriptor(); StalenessLadder stores another
    // name to make the two disagree.
    reg.load_data(Json::parse(R"({"scripts": {"rt.py": {"entry": "main", "stems": ["rt"]}}})"));
  }
  Json descriptor() const {
    return Json{{"asset_id", ID}, {"script", "rt.py"}, {"stem", "rt"}, {"entry", "main"}, {"capture_source", "pyplot"}};
  }
  // A different i gives a different one-patch list, so each number stands for its own figure
  // state.
  std::string hash_of(int i) const {
    return patchspec::patch_hash(Json::array({Json{{"gid", "t"}, {"prop", "text"}, {"value", std::to_string(i)}}}));
  }
  Json meta() const { return Json::parse(atomicio::read_file(ra::cache_dir(proj, ID) / "metadata.json")); }
  // Goes round materialize, so a test can store metadata that materialize itself did not produce.
  // Truncating matters because the new text may be shorter than the old.
  void write_meta(const Json& m) const {
    std::ofstream(ra::cache_dir(proj, ID) / "metadata.json", std::ios::trunc) << m.dump();
  }
  // Plays an interpreter that was found; the path is just returned, with no check that it exists
  // here.
  std::optional<std::string> python() const { return std::string("/usr/bin/python3"); }
};

TEST_F(RuntimeCache, EntriesThatDoNotCount) {
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg));
  ASSERT_TRUE(ra::load_metadata(proj, ID));
  EXPECT_TRUE(ra::slug_usable(ra::cache_dir(proj, ID).filename().string()));
  // Kept as the starting point for every case below, so that each one differs from a valid entry
  // in a single field.
  const Json good = meta();
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  };
  const std::vector<Case> cases = {
      {"schema 2", [](Json& m) { m["schema"] = 2; }},
      {"schema as text", [](Json& m) { m["schema"] = "1"; }},
      {"another asset", [](Json& m) { m["asset_id"] = "runtime:rt.py#other"; }},
      {"preview gone", [](Json& m) { m["preview"] = "nothing.svg"; }},
      {"preview outside", [](Json& m) { m["preview"] = "../w.svg"; }},
  };
  for (const auto& c : cases) {
    Json m = good;
    c.spoil(m);
    write_meta(m);
    EXPECT_FALSE(ra::load_metadata(proj, ID)) << c.what;
    EXPECT_FALSE(ra::preview_path(proj, ID)) << c.what;
  }
  // The preview file itself stays in the folder; it must not count without its metadata.
  fs::remove(ra::cache_dir(proj, ID) / "metadata.json");
  EXPECT_FALSE(ra::load_metadata(proj, ID)) << "a preview without metadata";
  EXPECT_EQ(ra::stale_status(proj, ID, reg, nullptr, [this] { return python(); })["status"], "needs_rerun");
}

TEST_F(RuntimeCache, VariantsBelongToOneExecution) {
  // Hashes 0 to 16 are seventeen states for sixteen places, so hash 0 has dropped out and 1 to 16
  // remain.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(ra::materialize(proj, descriptor(), svg, hash_of(i)));
  EXPECT_EQ(meta()["variants"].size(), 16u);
  EXPECT_FALSE(ra::variant_path(proj, ID, hash_of(0)));
  EXPECT_TRUE(ra::variant_path(proj, ID, hash_of(1)));
  // Drawn again, a state becomes the newest and the oldest goes next.
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg, hash_of(1)));
  // After the redraw the order is 2 to 16, then 1. Adding 17 therefore pushes out 2, while 1
  // survives although it was first drawn earlier.
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg, hash_of(17)));
  EXPECT_TRUE(ra::variant_path(proj, ID, hash_of(1)));
  EXPECT_FALSE(ra::variant_path(proj, ID, hash_of(2)));
  // A row is an array with the hash first, and the newest row is at the back.
  EXPECT_EQ(meta()["variants"].back()[0], hash_of(17));
  // Without a hash the table stays; a fresh execution empties it.
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg));
  EXPECT_EQ(meta()["variants"].size(), 16u);
  // The last argument marks a fresh execution: the sixteen rows go, and hash 3 is the one row
  // left.
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg, hash_of(3), true));
  EXPECT_EQ(meta()["variants"].size(), 1u);
  size_t files = 0;
  // Counts the variant files on disk, since dropping a row has to remove its file as well.
  for (const auto& e : fs::directory_iterator(ra::cache_dir(proj, ID)))
    if (e.path().filename().string().rfind("preview-", 0) == 0) ++files;
  EXPECT_EQ(files, 1u);
  // A changed script is another execution too.
  std::ofstream(proj / "rt.py", std::ios::app) << "# edited\n";
  // No fresh flag is passed here; the edited script alone must empty the table before hash 4 goes
  // in.
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg, hash_of(4)));
  // The second element is copied from the stored row, so the check fixes the hash and the number
  // of rows but not that value.
  EXPECT_EQ(meta()["variants"], Json::array({Json::array({hash_of(4), meta()["variants"][0][1]})}));
  // A malformed hash throws, while a descriptor without a script or a missing figure file is
  // reported as false.
  EXPECT_THROW(ra::materialize(proj, descriptor(), svg, std::string("sha256:XYZ")), std::invalid_argument);
  EXPECT_FALSE(ra::materialize(proj, Json{{"asset_id", ID}}, svg)) << "no script";
  EXPECT_FALSE(ra::materialize(proj, descriptor(), root_ / "missing.svg"));
}

TEST_F(RuntimeCache, AnEntryBeforeVariantTables) {
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg));
  Json m = meta();
  // An entry without the table must still load, with its one preview standing for the unpatched
  // figure.
  m.erase("variants");
  write_meta(m);
  // The hash of an empty patch list asks for the unpatched state, which the stored preview shows
  // exactly; hence true.
  EXPECT_EQ(ra::preview_for_state(proj, ID, patchspec::patch_hash(Json::array())).second, true);
  EXPECT_EQ(ra::preview_for_state(proj, ID, hash_of(1)).second, false);
  // Another state still gets a preview to show, with the flag telling that it is not an exact
  // match.
  ASSERT_TRUE(ra::preview_for_state(proj, ID, hash_of(1)).first);
}

TEST_F(RuntimeCache, StalenessLadder) {
  // Asks again on each call, so changes to the metadata or the script made between two checks are
  // seen.
  auto status = [&](const ra::InterpreterFinder& f) { return ra::stale_status(proj, ID, reg, nullptr, f)["status"]; };
  auto have = [this] { return python(); };
  // This finder fails by throwing, and stale_status has to turn that into a status.
  auto none = []() -> std::optional<std::string> { throw std::runtime_error("no interpreter"); };
  ASSERT_TRUE(ra::materialize(proj, descriptor(), svg));
  EXPECT_EQ(status(have), "fresh");
  EXPECT_EQ(status(none), "missing_environment");
  // A stored entry that names another entry function is possibly stale.
  Json m = meta();
  m["descriptor"]["entry"] = "other";
  write_meta(m);
  EXPECT_EQ(status(have), "possibly_stale");
  // Puts the entry function back first, so that the differing input_remap is the one cause left
  // for the status.
  m["descriptor"]["entry"] = "main";
  m["input_remap"] = "rules-of-before";
  write_meta(m);
  EXPECT_EQ(status(have), "possibly_stale");
  // With the script gone the answer is the same whether or not an interpreter is found: the
  // missing source outranks the missing environment.
  fs::remove(proj / "rt.py");
  EXPECT_EQ(status(have), "missing_source") << "even with a cache";
  EXPECT_EQ(status(none), "missing_source");
}

}  // namespace
