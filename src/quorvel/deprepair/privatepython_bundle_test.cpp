/*
 * Lays out an app folder in a temporary directory and runs the acceptance code against it, with a
 * shell script in the role of the code-signing program. SetUp leaves a state that is accepted, and
 * the tests then vary the archive path, the size, the manifest or the team line. The script
 * appends one line per call to a log file, which is how the tests learn what was verified and how
 * often.
 */
#include "quorvel/deprepair/privatepython_bundle.h"

#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/privatepython.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace bundle = quorvel::privatepython_bundle;

namespace {

// The temporary stream is closed at the end of its statement, so the chmod and any later reader
// see the complete file. Existing content is replaced, which lets a test rewrite the manifest or
// the script in place.
void write_file(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (exec) ::chmod(p.c_str(), 0755);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A signed app as laid out on disk, with a stand-in for the system's
// code-signing verifier that logs its calls.
class ShippedArchive : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    app_ = root_ / "Quorvel.app";
    exe_ = app_ / "Contents" / "MacOS" / "quorvel-engine";
    internal_ = app_ / "Contents" / "Resources";
    write_file(exe_, "engine", true);
    // The source comes before the archive because the archive's file name is derived from it, and
    // before the manifest because that starts from its identity.
    source_ = *quorvel::privatepython::source_for("macos-arm64", lock());
    archive_ = internal_ / "private-python" / source_.archive_name();
    write_file(archive_, "signed archive bytes");
    manifest_ = internal_ / "quorvel" / "resources" / bundle::MANIFEST_NAME;
    Json m = source_.identity();
    // The manifest is the source's identity with the derived digest and size put over the lock's
    // values. "signed archive bytes" is 20 bytes long, so the size is the real one, while the
    // digest is a fixed value the caller passes too.
    m["sha256"] = digest();
    m["size"] = 20;
    write_file(manifest_, m.dump());
    calls_ = root_ / "calls.log";
    verifier("TeamIdentifier=ABCDE12345");
  }
  static Json lock() {
    return quorvel::core::parse_json(R"({"schema": 1,
      "python": {"version": "3.12.4", "implementation": "cpython", "release": "20240726", "flavor": "install_only",
                 "archive_root": "python"},
      "targets": {"macos-arm64": {"os": "macos", "arch": "arm64", "triple": "aarch64-apple-darwin",
        "url": "https://example.invalid/cpython-3.12.4-aarch64-apple-darwin-install_only.tar.gz",
        "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "size": 10,
        "python_rel": "bin/python3", "enabled": true}}})");
  }
  static std::string digest() { return std::string(64, 'd'); }
  // `team` is the description line; `on_deep` runs during the whole-app check.
  void verifier(const std::string& team, const std::string& on_deep = "") {
    codesign_ = root_ / "codesign";
    // The call with --verbose=4 gets the description with the team line, the one with --deep runs
    // `on_deep`, and others print nothing. The script exits with 0 throughout, so a refusal in
    // these tests comes from what it printed or changed and not from its status.
    write_file(codesign_,
               "#!/bin/sh\necho \"$*\" >> '" + calls_.string() + "'\n"
               "case \"$*\" in *--verbose=4*) echo 'Executable=x'; echo '" + team + "';; *--deep*) " +
                   (on_deep.empty() ? ":" : on_deep) + ";; esac\nexit 0\n",
               true);
  }
  bool accepts(const fs::path& archive, int64_t size = 20) {
    return bundle::accepts_in_app(source_.identity(), archive, digest(), size, exe_, internal_, codesign_);
  }
  // Counts one call per log line. A log that does not exist yields 0, because the first getline on
  // the unopened stream fails.
  int verifier_calls() {
    int n = 0;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  fs::path app_, exe_, internal_, archive_, manifest_, calls_, codesign_;
  quorvel::privatepython::Source source_;
};

}  // namespace

TEST_F(ShippedArchive, SealedAndVerifiedArchiveIsAccepted) {
  EXPECT_TRUE(accepts(archive_));
  EXPECT_EQ(verifier_calls(), 4);
  const std::string log = read_file(calls_);
  // The team read from the description output must come back in the requirement of a later call,
  // so the calls depend on each other's results.
  EXPECT_NE(log.find("certificate leaf[subject.OU] = \"ABCDE12345\""), std::string::npos) << log;
  EXPECT_NE(log.find("--deep --strict"), std::string::npos);
  EXPECT_EQ(bundle::containing_app(archive_), fs::canonical(app_));
  // A link that resolves to the canonical place is the same file.
  fs::create_symlink(archive_, root_ / "link.tar.gz");
  EXPECT_TRUE(accepts(root_ / "link.tar.gz"));
}

TEST_F(ShippedArchive, AnythingElseIsRefused) {
  fs::copy_file(archive_, root_ / "copy.tar.gz");
  EXPECT_FALSE(accepts(root_ / "copy.tar.gz")) << "a byte-identical copy elsewhere";
  EXPECT_FALSE(accepts(archive_, 21)) << "a size one byte off";
  Json m = quorvel::core::parse_json(read_file(manifest_));
  m["source_id"] = "cpython-3.12.4-ffffffffffff";
  write_file(manifest_, m.dump());
  // Digest and size in the manifest still match here, so the changed source id alone must cause
  // the refusal.
  EXPECT_FALSE(accepts(archive_)) << "another source id";
  // Rebuilds the accepted manifest, so that the next refusal can only come from the change made
  // during verification.
  m = source_.identity();
  m["sha256"] = digest();
  m["size"] = 20;
  write_file(manifest_, m.dump());
  // The manifest changes while the app is verified.
  verifier("TeamIdentifier=ABCDE12345", "echo ' ' >> '" + manifest_.string() + "'");
  // The script appended a blank and a newline, which leaves the JSON value the same. Comparing
  // parsed values before and after would miss it.
  EXPECT_FALSE(accepts(archive_));
  // This engine is not the packaged macOS build: nothing is verified.
  std::remove(calls_.c_str());
  EXPECT_FALSE(bundle::accepts(source_.identity(), archive_, digest(), 20));
  EXPECT_EQ(verifier_calls(), 0);
}

TEST_F(ShippedArchive, TeamIdentifierMustHaveTenCharacters) {
  // The three cases are no team at all, nine characters, and ten characters in lower case. The
  // last one shows that the length alone is not enough.
  for (const char* line : {"Signature=adhoc", "TeamIdentifier=ABCDE1234", "TeamIdentifier=abcde12345"}) {
    verifier(line);
    try {
      bundle::verify_app(app_, exe_, codesign_);
      ADD_FAILURE() << line;
    } catch (const bundle::VerifyFailed& e) {
      EXPECT_STREQ(e.what(), "signed sidecar has no valid TeamIdentifier");
    }
  }
}
