/*
 * Exercises the credential store through its public put, get and remove, with a fake Secret
 * Service standing in for the real one and the fallback file in a temporary data folder. The tests
 * check which store takes a secret, what the reference holds and what is left after removal.
 * Swapping the backends or calling reset_for_tests drops the per-process cache, so a later get has
 * to ask the store again. The last two tests work as a pair: the first starts this same binary on
 * a private session bus, and the second runs inside that process against a real keyring.
 */
#include "quorvel/base/credstore.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/process.h"
#include "core/testlog.h"
#include "core/testtemp.h"
#include "quorvel/base/testcredstore.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives 0 when stat fails, so a missing file fails a comparison with 0600 or 0700 instead of
// passing unnoticed. The mask drops the file type bits and keeps the permission bits.
unsigned credstore_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class Credstore : public testing::TempFolders {
 protected:
  // Has to match FILE_PARTS, since the tests look at the file behind the store's back.
  fs::path secrets_file() const { return data_ / "secrets" / "ai-credentials.json"; }
};

TEST_F(Credstore, ASecretGoesToTheSecretServiceAndOnlyItsReferenceComesBack) {
  testing::FakeCredstoreScope scope;
  Json ref = credstore::put("sk-abc12345", "ai.openai.api_key");
  ASSERT_TRUE(credstore::is_reference(ref));
  EXPECT_EQ(credstore::store_of(ref), credstore::SECRET_SERVICE);
  EXPECT_EQ(ref.dump().find("sk-abc12345"), std::string::npos);
  const std::string entry = ref["secret_ref"].get<std::string>();
  // A match at position 0 means the entry starts with the purpose and a dot; the part after the
  // dot differs from put to put.
  EXPECT_EQ(entry.rfind("ai.openai.api_key.", 0), 0u) << entry;
  EXPECT_EQ(scope.fake->items().at(entry), "sk-abc12345");
  EXPECT_FALSE(fs::exists(secrets_file()));

  // A second put of the same secret makes a new entry: entries never change.
  Json again = credstore::put("sk-abc12345", "ai.openai.api_key");
  EXPECT_NE(again["secret_ref"], ref["secret_ref"]);

  // Read back from the store itself, not from this process's cache.
  credstore::set_backends_for_tests(scope.fake, nullptr);
  EXPECT_EQ(credstore::get(ref), "sk-abc12345");
  credstore::remove(ref);
  EXPECT_EQ(credstore::get(ref), std::nullopt);
  // Looks into the fake itself, because an empty answer from get alone would not show that the
  // store dropped the entry.
  EXPECT_EQ(scope.fake->items().count(entry), 0u);
  EXPECT_EQ(credstore::get(again), "sk-abc12345");
}

TEST_F(Credstore, WithoutASecretServiceSecretsGoToAPrivateFileWithOneWarning) {
  std::vector<log::Record> records;
  std::mutex m;
  log::clear_handlers();
  log::add_handler(std::make_unique<testing::LogRecorder>(&records, &m));
  // Two ways to fall back: with false the service cannot be asked at all, with true it can be
  // asked but refuses the put. Both must end in the same file with the same single warning.
  for (bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "the keyring refuses" : "no session bus");
    testing::FakeCredstoreScope scope;
    scope.fake->reachable_ = reachable;
    scope.fake->refuse_ = reachable;
    records.clear();
    Json a = credstore::put("tok-one", "ai.minimax-oauth.access");
    // Once the Secret Service failed, the process keeps to the file.
    scope.fake->reachable_ = true;
    scope.fake->refuse_ = false;
    Json b = credstore::put("tok-two", "ai.minimax-oauth.refresh");
    EXPECT_EQ(credstore::store_of(a), credstore::FILE_STORE);
    EXPECT_EQ(credstore::store_of(b), credstore::FILE_STORE);
    EXPECT_TRUE(scope.fake->items().empty());
    ASSERT_TRUE(fs::exists(secrets_file()));
    EXPECT_EQ(credstore_mode(secrets_file()), 0600u);
    EXPECT_EQ(credstore_mode(secrets_file().parent_path()), 0700u);
    Json stored = core::parse_json(atomicio::read_file(secrets_file()));
    EXPECT_EQ(stored[a["secret_ref"].get<std::string>()], "tok-one");
    size_t warnings = 0;
    {
      // The recorder was given this mutex along with the vector, so the records are read under it.
      std::lock_guard<std::mutex> g(m);
      for (const auto& r : records) {
        EXPECT_EQ(r.message.find("tok-"), std::string::npos);
        if (r.level == log::Level::Warning) ++warnings;
      }
    }
    // Two puts went to the file, yet only the first one may warn.
    EXPECT_EQ(warnings, 1u);
    // A fresh process state reads the file again.
    credstore::set_backends_for_tests(scope.fake, nullptr);
    EXPECT_EQ(credstore::get(b), "tok-two");
    credstore::remove(a);
    EXPECT_EQ(credstore::get(a), std::nullopt);
    EXPECT_FALSE(core::parse_json(atomicio::read_file(secrets_file())).contains(a["secret_ref"].get<std::string>()));
    credstore::remove(b);
  }
  log::clear_handlers();
}

TEST_F(Credstore, AMalformedSecretsFileIsNeverOverwritten) {
  testing::FakeCredstoreScope scope;
  scope.fake->reachable_ = false;
  fs::create_directories(secrets_file().parent_path());
  atomicio::write_bytes(secrets_file(), "{not json");
  // The fake is unreachable and the file cannot be parsed, so neither store can take the secret.
  // The next check shows that the broken content stays byte for byte as it was.
  EXPECT_THROW(credstore::put("sk-x", "ai.x.api_key"), credstore::StoreUnavailable);
  EXPECT_EQ(atomicio::read_file(secrets_file()), "{not json");
}

TEST(CredstoreReference, OnlyTheTwoStoresAndANonEmptyEntryMakeAReference) {
  struct Case {
    Json value;
    bool ok;
  };
  // The case with the extra key "x" shows that a reference has exactly its two keys, and the
  // "config" case that the store must be a known one.
  const std::vector<Case> cases = {
      {Json{{"secret_ref", "a.1"}, {"store", "secret_service"}}, true},
      {Json{{"secret_ref", "a.1"}, {"store", "file"}}, true},
      {Json{{"secret_ref", "a.1"}, {"store", "config"}}, false},
      {Json{{"secret_ref", ""}, {"store", "file"}}, false},
      {Json{{"secret_ref", "a.1"}, {"store", "file"}, {"x", 1}}, false},
      {Json("sk-plain"), false},
      {Json(nullptr), false},
  };
  for (const auto& c : cases) EXPECT_EQ(credstore::is_reference(c.value), c.ok) << c.value.dump();
  EXPECT_EQ(credstore::get(Json("sk-plain")), std::nullopt);
}

// The real Secret Service: gnome-keyring on a private session bus. The
// test runs its child half under dbus-run-session with a fresh home, so the
// user's own keyring is never touched.
constexpr const char* CREDSTORE_CHILD_ENV = "QUORVEL_CREDSTORE_CHILD";

TEST(CredstoreSecretService, SecretsLiveInARealKeyringAndOnlyThere) {
  const fs::path root = core::test_temp_dir("credstore-ss");
  const fs::path home = root / "home";
  fs::create_directories(home);
  auto env = core::current_environment();
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  env["XDG_CONFIG_HOME"] = (home / ".config").string();
  env["XDG_CACHE_HOME"] = (home / ".cache").string();
  env["QUORVEL_CONFIG_DIR"] = (root / "config").string();
  env["QUORVEL_DATA_DIR"] = (root / "data").string();
  // Without these two variables the child cannot find the user's session bus and sees the one that
  // dbus-run-session starts.
  env.erase("XDG_RUNTIME_DIR");
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  env[CREDSTORE_CHILD_ENV] = root.string();
  core::SpawnOptions opt;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The argument after the sh -c script becomes its $0, so the path of this binary reaches the
  // exec without being quoted into the script. The keyring daemon is unlocked first, with a
  // password from standard input.
  opt.argv = {"dbus-run-session", "--", "sh", "-c",
              "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
              "exec \"$0\" --gtest_filter=CredstoreSecretServiceChild.*",
              self};
  opt.env = env;
  opt.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(opt, std::chrono::seconds(300));
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Exit status 0 is not enough: a skipped test or a filter that matches nothing also ends with 0.
  // The summary line proves that the child test really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(CredstoreSecretServiceChild, RoundTrip) {
  const char* root = std::getenv(CREDSTORE_CHILD_ENV);
  // In a normal run of the whole binary the variable is unset and this half skips itself.
  if (!root) GTEST_SKIP() << "runs as the child of CredstoreSecretService";
  credstore::reset_for_tests();
  Json ref = credstore::put("sk-real-keyring-42", "ai.custom.api_key");
  ASSERT_EQ(credstore::store_of(ref), credstore::SECRET_SERVICE);
  const std::string entry = ref["secret_ref"].get<std::string>();
  // Another client of the same service finds it.
  core::SpawnOptions look;
  look.argv = {"secret-tool", "lookup", "entry", entry};
  look.stdin_mode = core::Stdio::Null;
  auto found = core::run_process(look, std::chrono::seconds(60));
  EXPECT_EQ(found.out, "sk-real-keyring-42");
  // Empties the cache, so the next get has to fetch the secret from the keyring.
  credstore::reset_for_tests();
  EXPECT_EQ(credstore::get(ref), "sk-real-keyring-42");
  // The fallback folder must not even have been created.
  EXPECT_FALSE(fs::exists(fs::path(root) / "data" / "secrets"));
  credstore::remove(ref);
  credstore::reset_for_tests();
  EXPECT_EQ(credstore::get(ref), std::nullopt);
  auto gone = core::run_process(look, std::chrono::seconds(60));
  EXPECT_EQ(gone.out, "");
}

}  // namespace
}  // namespace quorvel
