/*
 * Checks the credential functions against real files, passing the time as plain numbers such as
 * 1000 or 1600 so that expiry needs no waiting. Refusals about a record are compared by their code
 * through code_of, while a refused folder is expected as std::system_error. One record is followed
 * through creation, reading, consumption, deletion and a late tombstone; the other tests cover
 * cancelled, altered and unreadable files and folders that must not be written to.
 */
#include "quorvel/native/nativehandoff.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/native/testrunerror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
namespace nh = quorvel::nativehandoff;
using quorvel::core::Json;
using quorvel::runcodes::RunError;

namespace {

std::string code_of(const std::function<void()>& f) { return quorvel::testing::run_error_of(f, false); }

class Credentials : public quorvel::testing::TempFolders {
 protected:
  // Leaves native_id empty, so create picks a fresh id unless a test sets one. With now = 1000 and
  // the default ttl the record expires at 1600.
  nh::CreateArgs args(double now, double ttl = nh::TTL_SECONDS) {
    nh::CreateArgs a;
    a.out_dir = "/out";
    a.project_root = "/proj";
    a.interpreter = "/usr/bin/python3";
    a.cwd = "/proj";
    a.target_kind = "script";
    a.target_display = "fig.py";
    a.arg_count = 2;
    a.command_fingerprint = std::string(32, 'a');
    a.permission_key = std::string(32, 'b');
    a.python_version = "3.11.2";
    a.attach_port = 4242;
    a.attach_token = "T";
    a.ttl = ttl;
    a.now = now;
    return a;
  }
};

TEST_F(Credentials, MalformedIdsReadAndWriteNothing) {
  // The last two ids are exactly 32 characters long (3 + 29 and 16 + 1 + 15), so a length check
  // alone would let their path characters through.
  for (const std::string& id : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
                               "../" + std::string(29, 'a'), std::string(16, 'a') + "/" + std::string(15, 'a')}) {
    nh::CreateArgs a = args(1000);
    a.native_id = id;
    EXPECT_EQ(code_of([&] { nh::create(a); }), "native_handoff_invalid") << id;
    EXPECT_EQ(code_of([&] { nh::peek(id); }), "native_handoff_invalid");
    EXPECT_EQ(code_of([&] { nh::mark_consumed(id); }), "native_handoff_invalid");
    EXPECT_EQ(code_of([&] { nh::discard(id); }), "native_handoff_invalid");
  }
  // Not even the folder may appear, so create has to check the id before it makes anything on
  // disk.
  EXPECT_FALSE(fs::exists(nh::native_dir()));
}

TEST_F(Credentials, LifecycleOfOneRecord) {
  auto [id, path] = nh::create(args(1000));
  EXPECT_TRUE(nh::valid_id(id));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(nh::native_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = quorvel::atomicio::read_file(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // rfind from position 0 is a starts-with test. It pins the written form: sorted keys, a space
  // after each comma and colon, and times kept as floating point (1000.0).
  EXPECT_EQ(text.rfind(R"({"attach_token": "T", "created_at": 1000.0, "expires_at": 1600.0, "metadata": {"arg_count": 2,)", 0), 0u);

  EXPECT_EQ(nh::peek(id, 1600)["attach_token"], "T");  // live exactly at its expiry
  EXPECT_EQ(code_of([&] { nh::peek(id, 1601); }), "native_handoff_expired");
  Json page = nh::sanitized(id, 1100);
  // Nine metadata keys lifted to the top level plus native_id, created_at and expires_at make 12,
  // which is why `metadata` itself is among the hidden names.
  EXPECT_EQ(page.size(), 12u);
  for (const char* hidden : {"attach_token", "relay", "host", "attach_port", "out_dir", "metadata"})
    EXPECT_FALSE(page.contains(hidden)) << hidden;
  EXPECT_EQ(page["permission_key"], std::string(32, 'b'));

  EXPECT_TRUE(nh::mark_consumed(id, 1200));
  EXPECT_EQ(code_of([&] { nh::peek(id, 1200); }), "native_handoff_consumed");
  Json tomb = quorvel::core::parse_json(quorvel::atomicio::read_file(path));
  // The tombstone takes the time of marking as created_at but keeps the record's own expiry of
  // 1600; token and metadata are gone.
  EXPECT_EQ(tomb, (Json{{"created_at", 1200.0}, {"expires_at", 1600.0}, {"native_id", id}, {"schema", 1},
                        {"state", "consumed"}}));
  nh::cancel(id, 1300);  // a no-op on a tombstone
  EXPECT_EQ(code_of([&] { nh::peek(id, 1300); }), "native_handoff_consumed");
  nh::discard(id);
  // Without a file, a well-formed id gets the same code as a malformed one.
  EXPECT_EQ(code_of([&] { nh::peek(id, 1300); }), "native_handoff_invalid");
  // A late mark_consumed writes a tombstone that lives 600 s.
  EXPECT_TRUE(nh::mark_consumed(id, 2000));
  EXPECT_EQ(code_of([&] { nh::peek(id, 2000); }), "native_handoff_consumed");
  // No earlier record is left to supply an expiry, so it is 2000 + 600.
  EXPECT_EQ(quorvel::core::parse_json(quorvel::atomicio::read_file(path))["expires_at"], 2600.0);
}

TEST_F(Credentials, CancelsWrongRecordsAndPruning) {
  auto [id, path] = nh::create(args(1000));
  nh::cancel(id, 1001);
  // Cancelling twice must not throw.
  nh::cancel(id, 1002);
  EXPECT_EQ(code_of([&] { nh::peek(id, 1003); }), "native_attach_cancelled");

  auto [other, other_path] = nh::create(args(1000));
  Json r = quorvel::core::parse_json(quorvel::atomicio::read_file(other_path));
  // Still valid JSON under a valid file name, but the id inside no longer matches the name, and
  // peek must refuse it.
  r["native_id"] = std::string(32, 'f');
  std::ofstream(other_path, std::ios::trunc) << r.dump();
  EXPECT_EQ(code_of([&] { nh::peek(other, 1001); }), "native_handoff_invalid");

  std::ofstream(nh::native_dir() / "junk.json") << "not json";
  std::ofstream(nh::native_dir() / "left.json.1.2.tmp") << "{}";
  // A ttl of 0 puts the expiry at the creation time; the next create reads a later clock and
  // prunes this record.
  auto [zero, zero_path] = nh::create(args(quorvel::core::now_seconds(), 0));
  auto [fresh, fresh_path] = nh::create(args(quorvel::core::now_seconds()));
  EXPECT_FALSE(fs::exists(nh::native_dir() / "junk.json"));
  EXPECT_FALSE(fs::exists(zero_path));
  EXPECT_TRUE(fs::exists(fresh_path));
  // Pruning looks only at names ending in .json, so a leftover temporary file stays.
  EXPECT_TRUE(fs::exists(nh::native_dir() / "left.json.1.2.tmp"));
}

TEST_F(Credentials, FolderOfSomeoneElseOrALinkIsRefused) {
  fs::create_directories(nh::native_dir().parent_path());
  const fs::path target = root_ / "elsewhere";
  fs::create_directories(target);
  fs::create_directory_symlink(target, nh::native_dir());
  EXPECT_THROW(nh::create(args(1000)), std::system_error);
  // An empty target shows that nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(target));
  fs::remove(nh::native_dir());
  // Giving the folder to another owner needs root, so other users skip this half.
  if (::getuid() == 0) {
    fs::create_directories(nh::native_dir());
    ASSERT_EQ(::chown(nh::native_dir().c_str(), 65534, 65534), 0);
    EXPECT_THROW(nh::create(args(1000)), std::system_error);
    EXPECT_TRUE(fs::is_empty(nh::native_dir()));
  }
}

}  // namespace
