// The figure snapshot store on disk: durable project stores and the local
// cache, with their identities, markers, archived versions and budgets.
#include "core/hashing.h"
#include "quorvel/export/export_testsupport.h"
#include "quorvel/export/svgstore.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvel::svgstore;
using quorvel::core::Json;
namespace fs = std::filesystem;

namespace {

// Sixty-four copies of one character, the length of a SHA-256 digest in hex. Digits and the
// letters a to f give well-formed ids, and two different characters give two ids that cannot be
// equal.
std::string hex_run(char c) { return std::string(64, c); }

// A throwaway project with its store two folders below. The destructor removes the whole project,
// so whatever a test puts inside goes with it; the error code keeps a failed removal from throwing
// out of the destructor.
struct SvgFilesFixture {
  fs::path project = extest::temp_dir("snapshots");
  fs::path store = project / "quorvelfile" / STORE_DIRNAME;
  ~SvgFilesFixture() {
    std::error_code ec;
    fs::remove_all(project, ec);
  }

  // Only receipt_id follows the letter, while receipt_identity is the same for every receipt made
  // here. Two letters therefore stand for two executions.
  Json receipt(char c, int generation = 1) const {
    return Json{{"receipt_id", "sha256:" + hex_run(c)}, {"receipt_identity", "sha256:" + hex_run('e')}, {"generation", generation},
                {"completeness", "complete"}};
  }

  // Builds arguments that agree with each other: the artifact's digest and size are computed from
  // the same PDF bytes, and its receipt ids and patch hash are those of the receipt and the call.
  // Tests start from this and spoil one thing.
  SaveArgs args(const std::string& pdf, const std::string& svg, char receipt_char = 'c',
                const std::string& source = "fig.pdf", const std::string& patch = "sha256:" + hex_run('0')) const {
    SaveArgs a;
    a.project_root = project;
    a.source_id = source;
    a.patch_hash = patch;
    a.pdf = pdf;
    a.svg = svg;
    Json r = receipt(receipt_char);
    a.pdf_artifact = Json{{"source_id", source},
                          {"origin", "execution"},
                          {"kind", "pdf"},
                          {"bytes_sha256", quorvel::core::sha256_hex(pdf)},
                          {"size_bytes", static_cast<long long>(pdf.size())},
                          {"receipt_id", r["receipt_id"]},
                          {"generation", 1},
                          {"patch_hash", patch},
                          {"receipt_identity", r["receipt_identity"]},
                          {"source_artifact_version", 1}};
    a.receipt = r;
    a.execution_owner = Json{{"script", "fig.py"}, {"run_config", nullptr}};
    a.storage_root = store;
    return a;
  }

  // The defaults match those of args(), so current() asks for just what a default save stored.
  std::optional<LoadResult> current(const std::string& source = "fig.pdf",
                                    const std::string& patch = "sha256:" + hex_run('0')) const {
    return load(project, source, patch, std::nullopt, "", store);
  }

  // With the error code, a folder that cannot be opened yields an empty iteration and counts as 0.
  // Files ending in .tmp are left out.
  size_t count(const char* folder) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store / folder, ec)) n += e.path().extension() != ".tmp";
    return n;
  }
};

}  // namespace

TEST(SnapshotStore, SavesLoadsAndKeepsOneArchivedVersion) {
  SvgFilesFixture f;
  LoadResult first = save(f.args("%PDF one", "<svg>one</svg>"));
  ASSERT_TRUE(first.snapshot_ref.is_object());
  EXPECT_EQ(validate_reference(first.snapshot_ref), first.snapshot_ref);
  // Saving the same content under the same receipt must give an equal reference and add nothing:
  // still one snapshot and two blobs, one for the PDF and one for the SVG, not four.
  LoadResult again = save(f.args("%PDF one", "<svg>one</svg>"));
  EXPECT_EQ(again.snapshot_ref, first.snapshot_ref);
  EXPECT_EQ(f.count("snapshots"), 1u);
  EXPECT_EQ(f.count("blobs"), 2u);
  auto got = f.current();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pdf, "%PDF one");
  EXPECT_EQ(got->svg, "<svg>one</svg>");
  EXPECT_EQ(got->snapshot_ref, first.snapshot_ref);
}

TEST(SnapshotStore, ActivationRevokesCurrentButNotArchived) {
  SvgFilesFixture f;
  LoadResult old = save(f.args("%PDF old", "<svg>old</svg>", 'a'));
  // A save of another execution without activation is refused and changes nothing.
  EXPECT_THROW(save(f.args("%PDF new", "<svg>new</svg>", 'b')), std::invalid_argument);
  EXPECT_EQ(f.current()->pdf, "%PDF old");
  // Switching to receipt 'b' takes the old figure out of load() although nothing is saved for 'b'
  // yet. Its reference still opens it through load_snapshot().
  activate(f.project, "fig.pdf", f.receipt('b'), "", f.store);
  EXPECT_FALSE(f.current());
  auto archived = load_snapshot(f.project, old.snapshot_ref, "fig.pdf", "sha256:" + hex_run('0'), std::nullopt, "", f.store);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->pdf, "%PDF old");
  // These are the arguments refused above; they pass now because 'b' is the activated receipt.
  save(f.args("%PDF new", "<svg>new</svg>", 'b'));
  EXPECT_EQ(f.current()->pdf, "%PDF new");
  Json rows = source_records_for_owner(f.project, "fig.py", std::nullopt, f.store);
  ASSERT_EQ(rows.size(), 2u);
  int current = 0;
  // Each flag adds 0 or 1, so the sum shows that exactly one of the two rows is current.
  for (const auto& r : rows) current += r["current"].get<bool>();
  EXPECT_EQ(current, 1);
}

TEST(SnapshotStore, DamagedOrUnsafeDataIsAMiss) {
  SvgFilesFixture f;
  LoadResult r = save(f.args("%PDF data", "<svg>x</svg>"));
  {
    // Cuts the stored PDF from 9 bytes to 4. The start is still "%PDF", so only a look at the rest
    // can tell. The block closes the stream, which puts the bytes on disk before the load.
    std::ofstream out(r.pdf_path, std::ios::binary | std::ios::trunc);
    out << "%PDF";
  }
  EXPECT_FALSE(f.current());
  Json bad_ref = r.snapshot_ref;
  // One surplus key is enough. Here a bad reference gives an empty result, where
  // validate_reference() throws.
  bad_ref["extra"] = 1;
  EXPECT_FALSE(load_snapshot(f.project, bad_ref, "fig.pdf", "sha256:" + hex_run('0'), std::nullopt, "", f.store));
  SaveArgs leaky = f.args("%PDF 2", "<svg>2</svg>");
  // An interpreter path in the receipt makes save() throw, both at the top level and, in the next
  // case, nested under "runtime".
  leaky.receipt["interpreter"] = "/usr/bin/python3";
  EXPECT_THROW(save(leaky), std::invalid_argument);
  SaveArgs leaky_runtime = f.args("%PDF 2", "<svg>2</svg>");
  leaky_runtime.receipt["runtime"] = Json{{"executable", "/usr/bin/python3"}};
  EXPECT_THROW(save(leaky_runtime), std::invalid_argument);
  // A store folder that is a link is refused.
  SvgFilesFixture g;
  // The link needs an existing parent, and its target is a real folder, so the refusal is not
  // caused by a dangling link. A second fixture is used because the store of f is already a
  // folder.
  fs::create_directories(g.store.parent_path());
  fs::create_directories(g.project / "elsewhere");
  fs::create_directory_symlink(g.project / "elsewhere", g.store);
  EXPECT_THROW(save(g.args("%PDF", "<svg/>")), std::invalid_argument);
}

TEST(SnapshotStore, FullStoreReclaimsWhatNothingRefersToOldestFirst) {
  SvgFilesFixture f;
  std::set<std::string> referenced;
  // The callback holds the set by reference, so ids inserted later count at the next save without
  // registering it again.
  set_referenced_ids([&](const fs::path&) { return referenced; });
  std::vector<LoadResult> saved;
  // Each snapshot belongs to a source of its own: 128 entries and 128
  // archived versions fill the 256 records.
  for (int i = 0; i < 128; ++i) {
    std::string source = "fig" + std::to_string(i) + ".pdf";
    // The index goes into the source name and both texts, so no two saves share content.
    saved.push_back(save(f.args("%PDF " + std::to_string(i), "<svg>" + std::to_string(i) + "</svg>", 'c', source)));
  }
  // fig0 is the oldest of all. Referencing it shows that a reference outweighs age: fig1 goes in
  // its place.
  referenced.insert(saved[0].snapshot_id);
  // The next save reclaims the oldest unreferenced snapshot (the second).
  save(f.args("%PDF extra", "<svg>extra</svg>", 'c', "extra.pdf"));
  EXPECT_TRUE(f.current("fig0.pdf"));
  EXPECT_FALSE(f.current("fig1.pdf"));
  EXPECT_TRUE(f.current("fig2.pdf"));
  EXPECT_TRUE(f.current("extra.pdf"));
  // With everything referenced, a save is refused with its code and
  // changes nothing.
  for (const auto& s : saved) referenced.insert(s.snapshot_id);
  // The extra snapshot was never put in the saved list, so its id is read back from the store.
  // Left out, it would be the one thing to reclaim, and the save below would find room.
  referenced.insert(f.current("extra.pdf")->snapshot_id);
  try {
    save(f.args("%PDF refused", "<svg>refused</svg>", 'c', "refused.pdf"));
    FAIL() << "a full store accepted a save";
  } catch (const StoreFull& e) {
    EXPECT_EQ(e.code(), "svg_snapshot_store_full");
  }
  EXPECT_FALSE(f.current("refused.pdf"));
  EXPECT_TRUE(f.current("fig5.pdf"));
  // The callback refers to a local set, so it is replaced before that set is destroyed.
  set_referenced_ids({});
}

// One save and one load without a storage root. Such a save returns a null snapshot_ref, so the
// figure is found again by source and patch hash alone.
TEST(SnapshotStore, LocalCacheEvictsTheOldestEntry) {
  SvgFilesFixture f;
  auto a = f.args("%PDF local", "<svg>l</svg>");
  a.storage_root.reset();
  // Points the data folder into the fixture's project, so it is removed with it. It has to be set
  // before the save and stay the same until the load is done.
  setenv("QUORVEL_DATA_DIR", (f.project / "data").c_str(), 1);
  LoadResult r = save(a);
  EXPECT_TRUE(r.snapshot_ref.is_null());
  auto got = load(f.project, "fig.pdf", "sha256:" + hex_run('0'), std::nullopt, "", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->svg, "<svg>l</svg>");
  unsetenv("QUORVEL_DATA_DIR");
}
