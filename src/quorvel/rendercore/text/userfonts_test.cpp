/*
 * Checks the font locator and admission against real DejaVu files copied into a scratch folder,
 * where each test can rename, alter or delete them. Most cases use a locator of their own whose
 * only system folder is the scratch one, and some replace its clock so that expiry needs no
 * waiting. Variants of a font are made by patching or padding its bytes, which gives each a hash
 * of its own. The provider tests go through the process-wide locator instead, so they point the
 * data folder at the scratch folder and put the environment back at the end.
 */
#include "quorvel/rendercore/text/userfonts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/hashing.h"
#include "core/json.h"
#include "quorvel/rendercore/text/hbshaper.h"
#include "quorvel/rendercore/text/text_testsupport.h"

namespace uf = quorvel::rendercore::userfonts;
namespace sf = quorvel::rendercore::sourcefont;
namespace fs = std::filesystem;

namespace {

const fs::path DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path DEJAVU_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::string userfonts_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // test searches for them.
  std::ofstream(p, std::ios::binary) << bytes;
}

// The font's bytes with its OS/2 fsType set.
std::string with_fs_type(std::string font, uint16_t fs_type) {
  // Font files are big-endian. The casts to uint8_t keep bytes of 0x80 and above from being
  // sign-extended where char is signed.
  auto u16 = [&](size_t at) { return (uint8_t(font[at]) << 8) | uint8_t(font[at + 1]); };
  size_t tables = u16(4);
  for (size_t i = 0; i < tables; ++i) {
    // The table directory follows a 12-byte header in records of 16 bytes, so record 2 starts at
    // 12 + 32 = 44. Its table offset is at byte 8 of the record.
    size_t rec = 12 + 16 * i;
    if (font.compare(rec, 4, "OS/2") != 0) continue;
    size_t off = (size_t(uint8_t(font[rec + 8])) << 24) | (size_t(uint8_t(font[rec + 9])) << 16) |
                 (size_t(uint8_t(font[rec + 10])) << 8) | size_t(uint8_t(font[rec + 11]));
    // fsType is the 16-bit field at byte 8 of the OS/2 table. For 0x0100 the two bytes written are
    // 01 and 00. The table checksum is left as it was.
    font[off + 8] = char(fs_type >> 8);
    font[off + 9] = char(fs_type & 0xFF);
    return font;
  }
  ADD_FAILURE() << "no OS/2 table";
  return font;
}

// Gives each test an empty scratch tree with a `system` folder and removes it afterwards.
class UserFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(DEJAVU)) << "fonts-dejavu-core is needed";
    // Process id and test name together keep test processes running side by side out of each
    // other's files.
    root_ = fs::temp_directory_path() / ("quorvel-userfonts-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "system");
  }
  void TearDown() override { fs::remove_all(root_); }

  uf::FontLocator locator(std::optional<fs::path> cache = std::nullopt) {
    // Copied into the lambda, so the locator does not refer back to the fixture. The locator holds
    // a mutex and cannot be moved; returning it like this works because C++17 builds it in place
    // at the caller.
    fs::path sys = root_ / "system";
    return uf::FontLocator(cache, [sys] { return std::vector<fs::path>{sys}; });
  }
  // The family name is the same for all references, even to bold or broken bytes, since matching
  // goes by hash and face index.
  sf::FaceRef ref_of(const std::string& bytes, int64_t face = 0) {
    return sf::FaceRef{"DejaVu Sans", quorvel::core::sha256_hex(bytes), face, std::nullopt};
  }

  fs::path root_;
};

}  // namespace

TEST(UserFontRules, EmbeddingRefusal) {
  struct Case {
    // 0x0004 and 0x0008 are permissions that still allow embedding; 0x0302 sets the three refusing
    // bits at once.
    int fs_type;
    bool refused;
  } cases[] = {{0, false}, {0x0004, false}, {0x0008, false}, {0x0002, true},
               {0x0100, true}, {0x0200, true}, {0x0302, true}};
  for (const auto& c : cases) EXPECT_EQ(uf::embedding_refusal(c.fs_type).has_value(), c.refused) << c.fs_type;
  EXPECT_EQ(*uf::embedding_refusal(0x0002), "Restricted License（fsType bit 1）");
}

TEST_F(UserFonts, WalksAndLocatesByHashOnly) {
  std::string bytes = userfonts_slurp(DEJAVU);
  std::string hash = quorvel::core::sha256_hex(bytes);
  // With `deep` as depth 0, folder 6 is at depth 6, the last one whose files count; folder 7 below
  // it is out of reach.
  fs::path six = root_ / "deep" / "1" / "2" / "3" / "4" / "5" / "6";
  // The upper-case suffix also checks that suffixes are compared without regard to case.
  spit(six / "a-renamed.TTF", bytes);
  spit(six / "7" / "too-deep.ttf", bytes + "x");
  spit(root_ / "deep" / ".hidden" / "hidden.ttf", bytes + "y");
  spit(root_ / "deep" / "notes.txt", "not a font");
  auto files = uf::FontLocator::walk(root_ / "deep");
  // One file remains of four: the others are too deep, in a dot-folder, or without a font suffix.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "a-renamed.TTF");

  auto loc = locator();
  EXPECT_FALSE(loc.locate(hash)) << "not in any searched folder";
  // The right length for a hash, but not hex digits.
  EXPECT_FALSE(loc.locate(std::string(64, 'Z')));
  // A hint folder widens the search; recognition stays by hash.
  auto hinted = locator();
  hinted.add_hint_dirs({root_ / "deep"});
  auto found = hinted.locate(hash);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, six / "a-renamed.TTF");
  EXPECT_EQ(hinted.hint_dirs(), (std::vector<fs::path>{root_ / "deep"}));
}

TEST_F(UserFonts, LaterHintsAreFoundOnceByTheFirstSearch) {
  std::string bytes = userfonts_slurp(DEJAVU);
  std::string hash = quorvel::core::sha256_hex(bytes);
  spit(root_ / "late" / "face.ttf", bytes);
  auto loc = locator();
  double now = 1000;
  loc.clock = [&now] { return now; };
  // The clock stands still at 1000, so this miss would hold for the rest of the test if nothing
  // ended it.
  EXPECT_FALSE(loc.locate(hash)) << "a miss, remembered";
  int runs = 0;
  loc.add_hint_dirs_later([&] {
    ++runs;
    return std::vector<fs::path>{root_ / "late"};
  });
  EXPECT_EQ(runs, 0) << "registering runs nothing";
  // The pending finder keeps `locate` from answering at once with the remembered miss; settling it
  // adds a new folder, which clears the miss before the folders are searched.
  EXPECT_EQ(loc.locate(hash), root_ / "late" / "face.ttf") << "new folders end the remembered miss";
  // Answered from the index, as size and mtime still match.
  EXPECT_EQ(loc.locate(hash), root_ / "late" / "face.ttf");
  // This settles hints as well, but nothing is pending any more, so the count below stays at 1.
  EXPECT_EQ(loc.hint_dirs(), (std::vector<fs::path>{root_ / "late"}));
  EXPECT_EQ(runs, 1);
}

TEST_F(UserFonts, NegativeCacheAndExtraFolders) {
  std::string bytes = userfonts_slurp(DEJAVU);
  std::string hash = quorvel::core::sha256_hex(bytes);
  auto loc = locator();
  double now = 1000;
  loc.clock = [&now] { return now; };
  EXPECT_FALSE(loc.locate(hash));
  // The font arrives in a searched folder after the miss, so the next result shows whether the
  // folder was walked again.
  spit(root_ / "system" / "late.ttf", bytes);
  EXPECT_FALSE(loc.locate(hash)) << "a hash searched in vain is not searched again at once";
  spit(root_ / "extra" / "x.ttf", bytes);
  // Extra folders bypass the remembered miss and are searched first, so the copy in `extra` is
  // found and not the one in `system`.
  EXPECT_EQ(loc.locate(hash, {root_ / "extra"}), root_ / "extra" / "x.ttf");
  fs::remove_all(root_ / "extra");
  auto again = locator();
  again.clock = [&now] { return now; };
  // A vain search, but it hashes late.ttf on the way and puts it in this locator's index.
  EXPECT_FALSE(again.locate(std::string(64, 'e')));
  // 1021 - 1000 = 21 s is past the 20 s limit, so the second call searches again and finds nothing
  // again.
  now += 21;
  EXPECT_FALSE(again.locate(std::string(64, 'e')));
  // The miss was remembered for the other hash alone; this one is found from the index filled
  // above.
  EXPECT_EQ(again.locate(hash), root_ / "system" / "late.ttf");
}

TEST_F(UserFonts, AdmitsAndRefuses) {
  std::string regular = userfonts_slurp(DEJAVU), bold = userfonts_slurp(DEJAVU_BOLD);
  spit(root_ / "system" / "r.ttf", regular);
  spit(root_ / "system" / "b.ttf", bold);
  // Each variant is written to the searched folder, so its hash is found and a refusal comes from
  // the checks after the lookup.
  std::string editable = with_fs_type(regular, 0x0008), restricted = with_fs_type(regular, 0x0002);
  std::string nosubset = with_fs_type(regular, 0x0100), bitmap = with_fs_type(regular, 0x0200);
  spit(root_ / "system" / "e.ttf", editable);
  spit(root_ / "system" / "r1.ttf", restricted);
  spit(root_ / "system" / "r8.ttf", nosubset);
  spit(root_ / "system" / "r9.ttf", bitmap);
  // Enough bytes to be found by hash, too few to hold the tables its directory promises.
  spit(root_ / "system" / "broken.ttf", regular.substr(0, 100));
  auto loc = locator();

  auto rec = uf::admit(ref_of(regular), &loc);
  EXPECT_EQ(rec.approved.family, "user");
  EXPECT_EQ(rec.approved.face_id, "user:" + quorvel::core::sha256_hex(regular).substr(0, 12) + ":0");
  EXPECT_EQ(rec.approved.license, "user-installed");
  EXPECT_EQ(rec.approved.format, "truetype");
  EXPECT_FALSE(rec.approved.bold);
  ASSERT_TRUE(rec.data);
  // The record holds the whole file as read, without the spare byte the reader allocates.
  EXPECT_EQ(*rec.data, regular);
  EXPECT_TRUE(uf::admit(ref_of(bold), &loc).approved.bold);
  EXPECT_NO_THROW(uf::admit(ref_of(editable), &loc));

  struct Case {
    std::string name;
    sf::FaceRef ref;
    std::string reason;
  } cases[] = {
      {"restricted", ref_of(restricted), "embedding_restricted"},
      {"no subsetting", ref_of(nosubset), "embedding_restricted"},
      {"bitmap only", ref_of(bitmap), "embedding_restricted"},
      {"face index of a single font", ref_of(regular, 1), "unreadable"},
      {"truncated", ref_of(regular.substr(0, 100)), "unreadable"},
      {"absent", ref_of("nothing like it"), "not_found"},
  };
  for (const auto& c : cases) {
    try {
      uf::admit(c.ref, &loc);
      ADD_FAILURE() << c.name << " was admitted";
    } catch (const sf::UserFontUnavailable& e) {
      // Checks the reason code, not the detail, which contains paths and parser messages.
      EXPECT_EQ(e.reason(), c.reason) << c.name;
    }
  }
}

TEST_F(UserFonts, StaleIndexAndCacheFile) {
  std::string regular = userfonts_slurp(DEJAVU);
  fs::path file = root_ / "system" / "r.ttf";
  spit(file, regular);
  fs::path cache = root_ / "data" / uf::CACHE_FILE;
  {
    // The locator goes out of scope without an explicit flush, which shows that `locate` itself
    // writes the cache.
    auto loc = locator(cache);
    ASSERT_TRUE(loc.locate(quorvel::core::sha256_hex(regular)));
  }
  auto doc = quorvel::core::parse_json(userfonts_slurp(cache));
  EXPECT_EQ(doc["schema"], 1);
  ASSERT_TRUE(doc["files"].contains(file.string()));
  EXPECT_EQ(doc["files"][file.string()][2], quorvel::core::sha256_hex(regular));
  // Each entry is an array of size, mtime and hash, in that order.
  EXPECT_EQ(doc["files"][file.string()][0], int64_t(regular.size()));

  // Other bytes of the same size and modification time: located from the
  // index, refused at admission as not_found, and dropped from the index.
  struct stat st {};
  // Taken before the file is overwritten, to put the old times back afterwards.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  std::string other = regular;
  // XOR with a non-zero value is certain to change the byte, and the length stays the same.
  other[other.size() / 2] ^= 0x5A;
  spit(file, other);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Restores the mtime to the nanosecond. Were it off by one, the index entry would count as stale
  // and `locate` itself would reject it, so the check in `admit` would not be reached.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // A new locator, so the stale entry comes from the cache file and not from memory.
  auto loc = locator(cache);
  try {
    uf::admit(ref_of(regular), &loc);
    ADD_FAILURE() << "changed bytes admitted";
  } catch (const sf::UserFontUnavailable& e) {
    EXPECT_EQ(e.reason(), "not_found");
  }
  loc.flush();
  auto after = quorvel::core::parse_json(userfonts_slurp(cache));
  // Allows the path to be missing or to be listed with its present hash; what must be gone is the
  // old hash.
  EXPECT_FALSE(after["files"].contains(file.string()) &&
               after["files"][file.string()][2] == quorvel::core::sha256_hex(regular));

  // A malformed cache file leaves the index empty; nothing fails.
  spit(cache, R"({"schema": 1, "files": {"/x": [1, "two", "abc"]}})");
  // The text "two" stands where an integer mtime belongs, so the whole file is ignored and the
  // next search has to walk and hash.
  auto fresh = locator(cache);
  EXPECT_EQ(fresh.locate(quorvel::core::sha256_hex(other)), file);

  // A file past the size limit is refused unread.
  fs::path huge = root_ / "system" / "huge.ttf";
  { std::ofstream(huge, std::ios::binary); }
  // Sets the length to 201326593 bytes, one past the limit, without writing that much data.
  fs::resize_file(huge, uf::MAX_FONT_BYTES + 1);
  ASSERT_EQ(::stat(huge.c_str(), &st), 0);
  std::string fake(64, '7');
  // A walk skips a file of this size, so the invented hash is planted in the index with the file's
  // true stamp. `locate` then returns the path, and the size check in `admit` is what answers.
  fresh.note_hash(huge, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec, fake);
  try {
    uf::admit(sf::FaceRef{"Huge", fake, 0, std::nullopt}, &fresh);
    ADD_FAILURE() << "huge file admitted";
  } catch (const sf::UserFontUnavailable& e) {
    EXPECT_EQ(e.reason(), "too_large");
  }
}

// Runs the whole path from a reference to a shaped face, using the process-wide provider and
// locator.
TEST_F(UserFonts, ProviderShapesAndEmbedsUserFaces) {
  std::string regular = userfonts_slurp(DEJAVU);
  fs::path file = root_ / "system" / "r.ttf";
  spit(file, regular);
  auto& provider = rctext::provider();
  const char* old = std::getenv("QUORVEL_DATA_DIR");
  // Copied to a string, because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QUORVEL_DATA_DIR", (root_ / "data").c_str(), 1);
  // The locator fixes its cache path when it is built, so it has to be dropped after the variable
  // is set.
  uf::reset_default_locator();
  // The process-wide locator searches the real system folders; the scratch folder has to be added
  // as a hint, and hints come first.
  uf::default_locator().add_hint_dirs({root_ / "system"});
  auto face = provider.user_face(ref_of(regular));
  ASSERT_TRUE(face);
  EXPECT_EQ(face->resource().family, "user");
  EXPECT_FALSE(face->shape("Ab").empty());
  // Compares pointers: looking a face up by its resource gives the same object, not an equal copy.
  EXPECT_EQ(provider.face_by_resource(face->resource()), face);
  EXPECT_EQ(provider.user_face(ref_of(regular)), face) << "kept while the file is unchanged";
  try {
    provider.user_face(ref_of("no such bytes"));
    ADD_FAILURE();
  } catch (const sf::UserFontUnavailable& e) {
    EXPECT_EQ(e.reason(), "not_found");
  }
  EXPECT_TRUE(fs::exists(root_ / "data" / uf::CACHE_FILE));
  // Keeps later tests from using a locator whose cache path lies in the folder about to be
  // deleted.
  uf::reset_default_locator();
  if (saved) ::setenv("QUORVEL_DATA_DIR", saved->c_str(), 1);
  else ::unsetenv("QUORVEL_DATA_DIR");
}

TEST_F(UserFonts, MatplotlibFontDirsByPathAlone) {
  // A virtual environment: bin/python beside lib/python3.X/site-packages.
  fs::path venv = root_ / "venv";
  fs::path ttf = venv / "lib" / "python3.11" / "site-packages" / "matplotlib" / "mpl-data" / "fonts" / "ttf";
  // The Windows layout has an upper-case Lib and no versioned folder below it.
  fs::path win = root_ / "win" / "Lib" / "site-packages" / "matplotlib" / "mpl-data" / "fonts" / "ttf";
  fs::create_directories(ttf);
  fs::create_directories(win);
  fs::create_directories(venv / "bin");
  spit(venv / "bin" / "python3.11", "#!/bin/sh\n");
  // The link target is relative, so the link and the resolved interpreter share the same bin
  // folder and lead to the same roots. That is what the check for repeats relies on.
  fs::create_symlink("python3.11", venv / "bin" / "python");
  auto dirs = uf::matplotlib_font_dirs(venv / "bin" / "python");
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs[0], ttf);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), ttf), 1) << "no repeats";
  // python.exe is never created, so its links cannot be resolved; the folder is found from the
  // path as written.
  auto windows = uf::matplotlib_font_dirs(root_ / "win" / "python.exe");
  EXPECT_EQ(windows[0], win);
  EXPECT_TRUE(uf::matplotlib_font_dirs(root_ / "nowhere" / "python").empty());
  EXPECT_TRUE(uf::matplotlib_font_dirs().empty()) << "folders are found near an interpreter only";
}

TEST_F(UserFonts, ProviderKeepsAtMostItsLimitAndAdmitsAgain) {
  std::string regular = userfonts_slurp(DEJAVU);
  const char* old = std::getenv("QUORVEL_DATA_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QUORVEL_DATA_DIR", (root_ / "data").c_str(), 1);
  uf::reset_default_locator();
  uf::default_locator().add_hint_dirs({root_ / "system"});
  // A provider of its own, so the faces kept start from none and the process-wide provider is not
  // filled with these.
  quorvel::rendercore::hbshaper::HbFaceProvider provider(rctext::provider().registry());
  std::vector<quorvel::rendercore::ir::FontResource> resources;
  // The bound is inclusive: one face more than the limit is admitted, which pushes out the first.
  for (size_t k = 0; k <= quorvel::rendercore::hbshaper::USER_FACE_LIMIT; ++k) {
    // Bytes added at the end move no table, so the font still parses, while k + 1 zeros give each
    // copy another length and hash.
    std::string bytes = regular + std::string(k + 1, '\0');  // trailing bytes: another identity
    spit(root_ / "system" / ("f" + std::to_string(k) + ".ttf"), bytes);
    resources.push_back(provider.user_face(ref_of(bytes))->resource());
  }
  // The first face was dropped from the kept set; the writer still finds it
  // by its resource, admitted again from the same bytes.
  auto again = provider.face_by_resource(resources[0]);
  EXPECT_EQ(again->resource(), resources[0]);
  // Admitting it again dropped the next oldest, f1; with its file gone it
  // cannot come back.
  fs::remove(root_ / "system" / "f1.ttf");
  // The other copies hold the same glyphs, yet none may stand in for f1, because its hash matches
  // no remaining file.
  EXPECT_THROW(provider.face_by_resource(resources[1]), quorvel::rendercore::fonts::FontsUnavailable)
      << "a dropped face whose file is gone is missing, never replaced";
  uf::reset_default_locator();
  if (saved) ::setenv("QUORVEL_DATA_DIR", saved->c_str(), 1);
  else ::unsetenv("QUORVEL_DATA_DIR");
}
