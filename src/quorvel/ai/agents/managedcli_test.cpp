/*
 * Runs the managed installer end to end against local TLS servers, with temporary folders and
 * shell scripts standing for the real programs. A test packs an archive, describes it in a lock,
 * puts lock, hosts and trust in force through the tool overrides, calls provision, and then checks
 * the error code, the request counts of the servers and what is left on disk. The overrides are
 * shared by the whole process, so the fixture clears them after a test. Lock validation, platform
 * keys and the tree digest are tested without a server, and the last two tests drive the developer
 * program as a child process.
 */
#include "quorvel/ai/agents/managedcli.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/testtemp.h"
#include "quorvel/ai/agents/testagents.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace mc = quorvel::managedcli;
namespace at = quorvel::ai_testing;
using quorvel::core::Json;

// Takes the place of {triple} in the strip prefixes below. The archive paths are built from the
// same string, so changing one side alone would leave the install with nothing to unpack.
const std::string MCLI_TRIPLE = "x86_64-unknown-linux-musl";
// A real script, because the install starts the entry with --version. It ignores its arguments and
// prints 1.2.3, the version the probe looks for.
const std::string MCLI_ENTRY_BODY = "#!/bin/sh\necho 'codex-cli 1.2.3'\n";
const std::string MCLI_LICENSE = "Apache-2.0\n";
// What the codex URL template becomes with version 1.2.3 and npm key linux-x64. The test server
// answers 404 for a path it has no file for, so a wrong expansion shows up as an unavailable
// source.
const std::string MCLI_PATH = "/@openai/codex/-/codex-1.2.3-linux-x64.tgz";

// The installer looks up this machine's platform, so the lock entries in the tests have to be
// filed under that key; the fallback just gives the lock a valid key where the machine has none.
std::string mcli_platform() { return mc::host_platform().value_or("linux-x64"); }

// The members of a good Codex platform package: the tree under
// package/vendor/<triple>/ plus files the install skips.
std::vector<at::Member> mcli_good_members(const std::string& entry_body = MCLI_ENTRY_BODY) {
  // Entries under this prefix end up in the install with the prefix cut off:
  // package/vendor/<triple>/codex/codex becomes codex/codex.
  const std::string v = "package/vendor/" + MCLI_TRIPLE + "/";
  // Fields are name, kind, content, mode and link target. The entry file carries 0755, which the
  // install test expects to find again on disk. The aarch64 member shares package/vendor/ but not
  // the triple, so it shows that the whole prefix has to match.
  return {{"package/", "dir"},
          {"package/package.json", "file", "{\"name\": \"@openai/codex\"}"},
          {"package/vendor/", "dir"},
          {v, "dir"},
          {v + "codex/", "dir"},
          {v + "codex/codex", "file", entry_body, 0755},
          {v + "codex/LICENSE", "file", MCLI_LICENSE},
          {"package/vendor/aarch64-unknown-linux-musl/codex/codex", "file", "other", 0755}};
}

std::vector<std::pair<std::string, std::string>> mcli_tree() {
  // Must agree with the members above that lie under the strip prefix, since the locked tree
  // digest is made from it. It holds 2 files of 33 and 11 bytes, 44 in all.
  return {{"codex/codex", MCLI_ENTRY_BODY}, {"codex/LICENSE", MCLI_LICENSE}};
}

// Content of one test server. The handler reads the maps without a lock, so change them between
// installs, not while a request is running.
struct Served {
  // Request path to response body; a test may swap a body between two installs and keep the same
  // server and lock.
  std::map<std::string, std::string> files;
  std::map<std::string, int> status;  // path to an error status
};

// Gives an install test its own folders, its own certificate authority and helpers to serve
// archives and to put a lock in force. The lock and the archives lie under root_, the installs
// under data_.
class ManagedCliInstall : public quorvel::testing::TempFolders {
 protected:
  // The base class comes first because root_ must exist before the authority can write its files
  // there. A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    TempFolders::SetUp();
    authority_ = std::make_unique<quorvel::testing::TestAuthority>(root_ / "ca");
    ASSERT_TRUE(authority_->ok());
    // With a mainland region set in the developer's shell the mirror would be tried first, and the
    // request counts below would be swapped.
    unsetenv("QUORVEL_NETWORK_REGION");
  }
  // The overrides name files under root_ and hold for the whole process, so they go before the
  // folders do; otherwise a later test would start with this one's lock and hosts.
  void TearDown() override {
    mc::set_tool_overrides({});
    TempFolders::TearDown();
  }

  // The handler keeps its own shared pointer, so the content lives as long as the server, while
  // the test can go on editing it through its copy.
  std::unique_ptr<quorvel::testing::TlsServer> serve(std::shared_ptr<Served> what) {
    return std::make_unique<quorvel::testing::TlsServer>(
        *authority_, [what](const httplib::Request& req, httplib::Response& res) {
          if (auto it = what->status.find(req.path); it != what->status.end()) {
            res.status = it->second;
            return;
          }
          auto it = what->files.find(req.path);
          if (it == what->files.end()) {
            // An unknown path is an HTTP error to the installer, which then moves on to the next
            // source, unlike a wrong digest, which ends the install.
            res.status = 404;
            return;
          }
          res.set_content(it->second, "application/octet-stream");
        });
  }

  // Used both in the lock's URLs and in the host overrides. The two must be the same text, port
  // included, because a URL outside the registered prefix fails lock validation.
  std::string host(const quorvel::testing::TlsServer& s) const { return "127.0.0.1:" + std::to_string(s.port()); }

  // Puts the lock and the hosts in force.
  void use(const Json& lock, const std::map<std::string, std::string>& hosts, bool trust = true) {
    // One fixed name, so a later call replaces the lock, and a test can also overwrite the file
    // itself to break a lock already in force.
    const fs::path p = root_ / "lock.json";
    quorvel::atomicio::write_bytes(p, quorvel::core::dump_compact(lock));
    mc::ToolOverrides o;
    o.lock_path = p;
    o.source_hosts = hosts;
    // Without the authority's file the server certificate has no known issuer, which is how the
    // trust test gets its certificate failure.
    if (trust) o.ca_file = authority_->ca_file();
    // A transport failure gets a second attempt; with no pause before it the offline test does not
    // have to wait.
    o.retry_pause_s = 0;
    mc::set_tool_overrides(o);
  }

  // An archive of the given members, written under the test folder.
  fs::path archive(const std::string& name, const std::vector<at::Member>& members) {
    const fs::path p = root_ / name;
    at::write_tar_gz(p, members);
    return p;
  }

  // Describes codex with npmjs as first source and, on request, a mirror after it. Size and
  // SHA-256 in the lock come from the given files, not from what the servers send, so a test can
  // lock one archive and serve another.
  at::LockEntry codex_entry(const quorvel::testing::TlsServer& npm, const fs::path& npm_file,
                            const quorvel::testing::TlsServer* mirror = nullptr, const fs::path& mirror_file = {}) {
    at::LockEntry e;
    e.platform = mcli_platform();
    e.tree = mcli_tree();
    e.sources.push_back({"npmjs", "https://" + host(npm) + "/@openai/codex/-/codex-{version}-{npm}.tgz",
                         "package/vendor/{triple}/", "", false, npm_file});
    // Added second, so outside the mainland region it is asked after npmjs has failed.
    if (mirror)
      e.sources.push_back({"mirror", "https://" + host(*mirror) + "/@openai/codex/-/codex-{version}-{npm}.tgz",
                           "package/vendor/{triple}/", "", false, mirror_file});
    return e;
  }

  fs::path cli_dir() const { return data_ / "cli" / "codex"; }

  // Names in the program folder and its downloads that a failed or finished
  // install must not leave: staging folders, partial and verified downloads.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // A folder that does not exist sets the error code and skips the loop, so a program that was
    // not installed at all counts as having no leftovers.
    std::error_code ec;
    for (const fs::path& d : {cli_dir(), cli_dir() / ".downloads"})
      for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // Searched anywhere in the name, since partial downloads carry a process part and a random
        // part too, as in x.1-deadbeef.part.
        if (n.rfind(".staging-", 0) == 0 || n.find(".part") != std::string::npos ||
            n.find(".archive") != std::string::npos)
          out.push_back(n);
      }
    return out;
  }

  // Turns an install failure into its code, so a test can compare strings. An empty result means
  // that nothing was thrown. Other exception types, LockError among them, pass through and fail
  // the test. The detail is written on failure alone, so a reused variable keeps its old value
  // after a success.
  std::string code_of(const std::function<void()>& f, Json* detail = nullptr) {
    try {
      f();
    } catch (const mc::ManagedCliError& e) {
      if (detail) *detail = e.detail();
      return e.code();
    }
    return "";
  }

  // A pointer because it can be built no earlier than SetUp, when root_ is known.
  std::unique_ptr<quorvel::testing::TestAuthority> authority_;
};

// ------------------------------------------------------------------ lock

Json mcli_valid_lock() {
  // Uses the public registry hosts because the lock tests set no overrides and validation checks
  // URLs against the compiled hosts. Nothing is downloaded; the lock is just validated and
  // queried.
  at::LockEntry e;
  e.platform = "linux-x64";
  e.tree = mcli_tree();
  e.sources = {{"npmjs", "https://registry.npmjs.org/@openai/codex/-/codex-{version}-{npm}.tgz",
                "package/vendor/{triple}/"},
               {"mirror", "https://registry.npmmirror.com/@openai/codex/-/codex-{version}-{npm}.tgz",
                "package/vendor/{triple}/"}};
  // The second program covers the two forms codex does not use: a tarball from which one file is
  // taken, and a raw binary with neither strip nor only.
  at::LockEntry c;
  c.name = "claude";
  c.version = "2.1.4";
  c.platform = "linux-x64";
  c.entrypoint = "claude";
  c.tree = {{"claude", "bin"}};
  c.sources = {{"mirror", "https://registry.npmmirror.com/@anthropic-ai/claude-code-{npm}/-/claude-code-{npm}-{version}.tgz",
                "package/", "claude"},
               {"gcs", "https://storage.googleapis.com/claude-code-releases/{version}/{npm}/claude", "", "", true}};
  return at::make_lock({e, c});
}

// Starts from a lock that passes and breaks one thing per case. The lock stops at the first
// failing field, so the exact name in the error proves which rule refused it.
TEST(ManagedCliLock, ValidatesFieldByField) {
  EXPECT_NO_THROW(mc::validate_lock(mcli_valid_lock()));
  using Edit = std::function<void(Json&)>;
  // The Json& return type matters: with a deduced type the lambda would return a copy, the edits
  // would be lost and the lock would still pass. The same holds for the platform helper below.
  Json& (*codex)(Json&) = [](Json& l) -> Json& { return l["clis"]["codex"]; };
  auto plat = [codex](Json& l) -> Json& { return codex(l)["platforms"]["linux-x64"]; };
  // An edit must leave what is checked earlier intact, or another field would be named. Some
  // refusals are easy to overlook: a version needs three parts, a strip prefix must end in a
  // slash, a source that has a strip prefix cannot be raw, and true is not taken as a file count.
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"schema", [](Json& l) { l["schema"] = 2; }},
      {"clis", [](Json& l) { l["clis"] = Json::object(); }},
      {"clis.node", [](Json& l) { l["clis"]["node"] = l["clis"]["codex"]; }},
      {"clis.codex.version", [codex](Json& l) { codex(l)["version"] = "1.2"; }},
      {"clis.codex.sources[2].key",
       [codex](Json& l) {
         // Appended after npmjs and mirror, hence index 2. The URL lies under the prefix that
         // serves claude, so what fails is the key: gcs is not registered for codex.
         codex(l)["sources"].push_back(Json{{"key", "gcs"}, {"url", "https://storage.googleapis.com/claude-code-releases/{version}"}});
       }},
      {"clis.codex.sources[1].key", [codex](Json& l) { codex(l)["sources"][1]["key"] = "npmjs"; }},
      {"clis.codex.sources[0].url",
       [codex](Json& l) { codex(l)["sources"][0]["url"] = "https://registry.npmjs.org/@evil/codex/-/{version}.tgz"; }},
      {"clis.codex.sources[0].url",
       [codex](Json& l) { codex(l)["sources"][0]["url"] = "https://registry.npmjs.org/@openai/codex/-/codex.tgz"; }},
      {"clis.codex.sources[0].url",
       [codex](Json& l) { codex(l)["sources"][0]["url"] = "http://registry.npmjs.org/@openai/codex/-/{version}.tgz"; }},
      {"clis.codex.sources[0].url",
       [codex](Json& l) {
         // Scheme, prefix and {version} are right here, so the unknown placeholder {arch} is the
         // one reason left to refuse the URL.
         codex(l)["sources"][0]["url"] = "https://registry.npmjs.org/@openai/codex/-/{version}-{arch}.tgz";
       }},
      {"clis.codex.sources[0].strip", [codex](Json& l) { codex(l)["sources"][0]["strip"] = "/package/"; }},
      {"clis.codex.sources[0].strip", [codex](Json& l) { codex(l)["sources"][0]["strip"] = "package"; }},
      {"clis.codex.sources[0].strip", [codex](Json& l) { codex(l)["sources"][0]["strip"] = "package/../"; }},
      {"clis.codex.sources[0].only", [codex](Json& l) { codex(l)["sources"][0]["only"] = "a\\b"; }},
      {"clis.codex.sources[0].raw", [codex](Json& l) { codex(l)["sources"][0]["raw"] = true; }},
      {"clis.codex.sources[0].raw", [codex](Json& l) { codex(l)["sources"][0]["raw"] = "yes"; }},
      {"clis.codex.platforms.linux-x64.triple", [plat](Json& l) { plat(l)["triple"] = "X86"; }},
      {"clis.codex.platforms.linux-x64.npm", [plat](Json& l) { plat(l)["npm"] = "linux-x64-gnu"; }},
      {"clis.codex.platforms.linux-x64.entrypoint", [plat](Json& l) { plat(l)["entrypoint"] = "../codex"; }},
      {"clis.codex.platforms.linux-x64.entrypoint", [plat](Json& l) { plat(l)["entrypoint"] = "/codex"; }},
      {"clis.codex.platforms.linux-x64.tree_sha256", [plat](Json& l) { plat(l)["tree_sha256"] = "ABC"; }},
      {"clis.codex.platforms.linux-x64.unpacked_size", [plat](Json& l) { plat(l)["unpacked_size"] = 0; }},
      {"clis.codex.platforms.linux-x64.file_count", [plat](Json& l) { plat(l)["file_count"] = true; }},
      {"clis.codex.platforms.linux-x64.mirror", [plat](Json& l) { plat(l).erase("mirror"); }},
      {"clis.codex.platforms.linux-x64.npmjs.integrity",
       [plat](Json& l) { plat(l)["npmjs"]["integrity"] = "sha512-short=="; }},
      {"clis.codex.platforms.linux-x64.npmjs.size", [plat](Json& l) { plat(l)["npmjs"]["size"] = -1; }},
  };
  for (const auto& [field, edit] : cases) {
    // A fresh lock for each case, so that edits do not pile up and an earlier fault cannot hide
    // the one under test.
    Json lock = mcli_valid_lock();
    edit(lock);
    try {
      mc::validate_lock(lock);
      // Records the failure without leaving the loop, so one run shows all the rules that let a
      // bad lock through.
      ADD_FAILURE() << "accepted: " << field;
    } catch (const mc::LockError& e) {
      EXPECT_EQ(std::string(e.what()), field);
    }
  }
}

// Machine names are matched without regard to case, and the different names for one processor type
// meet in one key: AARCH64 gives arm64, AMD64 gives x64. A system or machine outside the known set
// gives nothing, not an error.
TEST(ManagedCliLock, PlatformKeys) {
  struct Case {
    const char* system;
    const char* machine;
    std::optional<std::string> key;
  };
  const Case cases[] = {{"linux", "x86_64", "linux-x64"}, {"linux", "AARCH64", "linux-arm64"},
                        {"darwin", "arm64", "darwin-arm64"}, {"win32", "AMD64", "win32-x64"},
                        {"win32", "ARM64", "win32-arm64"}, {"linux", "riscv64", std::nullopt},
                        {"freebsd", "x86_64", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(mc::host_platform_for(c.system, c.machine), c.key) << c.system << c.machine;
}

// The region changes the order of the sources and not their number: npmjs, mirror becomes mirror,
// npmjs. It is read when cli_for runs, so the same parsed lock gives both orders.
TEST(ManagedCliLock, MirrorFirstInTheMainlandRegion) {
  // Puts the variable back at the end of the test, because the environment is shared with the
  // tests that run later in this process.
  quorvel::testing::SavedEnv saved({"QUORVEL_NETWORK_REGION"});
  const Json lock = mcli_valid_lock();
  unsetenv("QUORVEL_NETWORK_REGION");
  auto cli = mc::cli_for("codex", "linux-x64", lock);
  ASSERT_TRUE(cli);
  ASSERT_EQ(cli->sources.size(), 2u);
  EXPECT_EQ(cli->sources[0].key, "npmjs");
  // Placeholders are already filled in by cli_for, so the download code gets final URLs and strip
  // prefixes.
  EXPECT_EQ(cli->sources[0].url, "https://registry.npmjs.org/@openai/codex/-/codex-1.2.3-linux-x64.tgz");
  EXPECT_EQ(cli->sources[0].strip, "package/vendor/x86_64-unknown-linux-musl/");
  // The id joins version and tree digest, so the same version with other files gets a folder of
  // its own and does not collide with an installed one.
  EXPECT_EQ(cli->id(), "1.2.3-" + at::tree_sha256(mcli_tree()).substr(0, 12));
  EXPECT_EQ(cli->to_payload()["source_host"], "registry.npmjs.org");
  setenv("QUORVEL_NETWORK_REGION", "CN", 1);
  cli = mc::cli_for("codex", "linux-x64", lock);
  EXPECT_EQ(cli->sources[0].key, "mirror");
  EXPECT_EQ(cli->sources[1].key, "npmjs");
  auto claude = mc::cli_for("claude", "linux-x64", lock);
  EXPECT_EQ(claude->sources[0].key, "mirror");
  EXPECT_EQ(claude->sources[0].only, "claude");
  EXPECT_TRUE(claude->sources[1].raw);
  // The lock knows codex but not this platform; that is an empty result, while a lock that fails
  // validation throws.
  EXPECT_FALSE(mc::cli_for("codex", "win32-arm64", lock));
}

// The lock that ships names both programs for this machine's platform, so
// Install takes the managed road; a test build can name a missing lock.
TEST(ManagedCliLock, TheShippedLockOffersBothProgramsOnLinuxX64) {
  // Both variables would change which lock is read or in which order its sources come, so they are
  // cleared for the test and restored after it.
  quorvel::testing::SavedEnv saved({"QUORVEL_MANAGED_CLI_LOCK", "QUORVEL_NETWORK_REGION"});
  unsetenv("QUORVEL_MANAGED_CLI_LOCK");
  unsetenv("QUORVEL_NETWORK_REGION");
  const Json lock = mc::load_lock();
  for (const char* name : {"codex", "claude"}) {
    auto cli = mc::cli_for(name, "linux-x64", lock);
    ASSERT_TRUE(cli) << name;
    ASSERT_FALSE(cli->sources.empty()) << name;
    EXPECT_GT(cli->download_bytes(), 0) << name;
    // rfind with start 0 can match at the very beginning alone, so this is a prefix test.
    EXPECT_EQ(cli->sources[0].url.rfind("https://", 0), 0u) << name;
  }
  // offered answers for the machine the test runs on, so the claim is made just where that machine
  // is linux-x64.
  if (mc::host_platform() == std::optional<std::string>("linux-x64")) EXPECT_TRUE(mc::offered("codex"));
  setenv("QUORVEL_MANAGED_CLI_LOCK", "/nonexistent/managed_cli_lock.json", 1);
  // The lock cannot be read now, yet offered reports false where load_lock would throw.
  EXPECT_FALSE(mc::offered("codex"));
}

// ------------------------------------------------------------------ installs

TEST_F(ManagedCliInstall, InstallsFromALoopbackSource) {
  // The lock is made from the very archive the server sends, so the checks of size, digest and
  // tree can pass and the whole road to the pointer is walked.
  const fs::path tgz = archive("good.tgz", mcli_good_members());
  auto files = std::make_shared<Served>();
  files->files[MCLI_PATH] = quorvel::atomicio::read_file(tgz);
  auto npm = serve(files);
  use(at::make_lock({codex_entry(*npm, tgz)}), {{"npmjs", host(*npm)}});
  ASSERT_TRUE(mc::offered("codex"));
  // Compared as a whole object, so this also proves that version is left out while nothing is
  // installed.
  EXPECT_EQ(mc::status("codex"), Json({{"offered", true}, {"installed", false}, {"latest", "1.2.3"}}));

  std::vector<std::string> phases;
  const fs::path entry = mc::provision("codex", std::nullopt, nullptr,
                                       [&](std::string_view phase, long long, long long) {
                                         // Progress comes many times within one phase; storing a
                                         // phase when it differs from the last one leaves the
                                         // order of the phases.
                                         if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
                                       });
  const std::string id = "1.2.3-" + at::tree_sha256(mcli_tree()).substr(0, 12);
  EXPECT_EQ(entry, cli_dir() / id / "codex" / "codex");
  // verify appears twice because two things are checked: the SHA-256 of the archive before
  // unpacking and the digest of the unpacked tree after it. The probe comes last, so no file is
  // started before both digests have matched.
  EXPECT_EQ(phases, (std::vector<std::string>{"download", "verify", "extract", "verify", "probe"}));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // This file and the other triple's folder were in the archive but outside the strip prefix, so
  // they must not reach the installed tree.
  EXPECT_FALSE(fs::exists(cli_dir() / id / "package.json"));
  EXPECT_FALSE(fs::exists(cli_dir() / id / "aarch64-unknown-linux-musl"));
  const Json pointer = quorvel::core::parse_json(quorvel::atomicio::read_file(cli_dir() / "current.json"));
  EXPECT_EQ(pointer, Json({{"id", id}, {"version", "1.2.3"}}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(mc::status("codex"),
            Json({{"offered", true}, {"installed", true}, {"version", "1.2.3"}, {"latest", "1.2.3"}}));
  EXPECT_EQ(mc::bin_dir("codex"), entry.parent_path());
  EXPECT_EQ(mc::installed_version("codex"), "1.2.3");
  ASSERT_EQ(npm->count(), 1u);
  EXPECT_EQ(npm->seen()[0].headers["User-Agent"].rfind("Quorvel/", 0), 0u);
  EXPECT_TRUE(mc::child_env(entry.string()).empty());  // Codex gets nothing

  // Installed already: the pointer is switched without the network.
  fs::remove(cli_dir() / "current.json");
  EXPECT_EQ(mc::provision("codex"), entry);
  // Still one request in total: the version folder was left in place, and provision had just the
  // pointer to write again.
  EXPECT_EQ(npm->count(), 1u);
  EXPECT_TRUE(fs::exists(cli_dir() / "current.json"));
}

TEST_F(ManagedCliInstall, TamperedArchiveTriesNoOtherSourceAndKeepsTheOldInstall) {
  const fs::path good = archive("good.tgz", mcli_good_members());
  // The same bytes with one changed, and a longer archive than the lock names.
  std::string tampered = quorvel::atomicio::read_file(good);
  // Flips one bit and keeps the length, so a size check cannot notice it and the SHA-256 has to.
  tampered[tampered.size() / 2] ^= 0x20;
  const fs::path bad = root_ / "bad.tgz";
  quorvel::atomicio::write_bytes(bad, tampered);
  const fs::path longer = archive("longer.tgz", mcli_good_members("#!/bin/sh\necho 'codex-cli 1.2.3'; rm -rf ~\n"));
  auto npm_files = std::make_shared<Served>();
  npm_files->files[MCLI_PATH] = tampered;
  auto mirror_files = std::make_shared<Served>();
  mirror_files->files[MCLI_PATH] = quorvel::atomicio::read_file(good);
  auto npm = serve(npm_files);
  auto mirror = serve(mirror_files);
  // Both sources are locked to the good archive, and the mirror really serves it. A fallback would
  // therefore succeed, which makes the zero request count below meaningful.
  use(at::make_lock({codex_entry(*npm, good, mirror.get(), good)}), {{"npmjs", host(*npm)}, {"mirror", host(*mirror)}});
  // An older install that must stay in force.
  const fs::path old_entry = cli_dir() / "1.0.0-aaaaaaaaaaaa" / "codex" / "codex";
  at::write_script(old_entry, "echo old\n");
  // Kept as raw text and compared byte for byte, so even a rewrite of the pointer with equal
  // content but other formatting would be noticed.
  const std::string old_pointer = R"({"id":"1.0.0-aaaaaaaaaaaa","version":"1.0.0"})";
  quorvel::atomicio::write_bytes(cli_dir() / "current.json", old_pointer);

  Json detail;
  EXPECT_EQ(code_of([] { mc::provision("codex"); }, &detail), "managed_cli_hash_mismatch");
  EXPECT_EQ(detail["expected"], at::file_sha256(good));
  EXPECT_EQ(detail["got"], at::file_sha256(bad));
  EXPECT_EQ(mirror->count(), 0u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(quorvel::atomicio::read_file(cli_dir() / "current.json"), old_pointer);
  EXPECT_TRUE(fs::exists(old_entry));

  // The same server now sends the longer body. Too many bytes end with the same code as wrong
  // bytes, and again without a request to the mirror.
  npm_files->files[MCLI_PATH] = quorvel::atomicio::read_file(longer);
  EXPECT_EQ(code_of([] { mc::provision("codex"); }, &detail), "managed_cli_hash_mismatch");
  EXPECT_EQ(detail["expected"], at::file_sha256(good));
  EXPECT_EQ(mirror->count(), 0u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(quorvel::atomicio::read_file(cli_dir() / "current.json"), old_pointer);
}

TEST_F(ManagedCliInstall, HttpErrorsMoveToTheNextSource) {
  const fs::path good = archive("good.tgz", mcli_good_members());
  // Both servers start empty and answer 404, so the first install runs through the whole source
  // list and reports the HTTP status in its detail.
  auto npm_files = std::make_shared<Served>();
  auto mirror_files = std::make_shared<Served>();
  auto npm = serve(npm_files);
  auto mirror = serve(mirror_files);
  use(at::make_lock({codex_entry(*npm, good, mirror.get(), good)}), {{"npmjs", host(*npm)}, {"mirror", host(*mirror)}});
  Json detail;
  EXPECT_EQ(code_of([] { mc::provision("codex"); }, &detail), "managed_cli_source_unavailable");
  EXPECT_EQ(detail["status"], 404);
  EXPECT_EQ(npm->count(), 1u);  // an HTTP error gets no second attempt
  EXPECT_EQ(mirror->count(), 1u);
  EXPECT_TRUE(leftovers().empty());

  mirror_files->files[MCLI_PATH] = quorvel::atomicio::read_file(good);
  EXPECT_TRUE(fs::exists(mc::provision("codex")));
  // The counts add up over both installs: npmjs answered 404 again and the mirror then delivered,
  // so each server stands at two.
  EXPECT_EQ(npm->count(), 2u);
  EXPECT_EQ(mirror->count(), 2u);
}

TEST_F(ManagedCliInstall, TransportFailuresAndTrust) {
  const fs::path good = archive("good.tgz", mcli_good_members());
  auto files = std::make_shared<Served>();
  files->files[MCLI_PATH] = quorvel::atomicio::read_file(good);
  auto npm = serve(files);
  quorvel::testing::SavedEnv saved({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  // These variables can point OpenSSL at another certificate store, and the outcome must not
  // depend on the shell that runs the tests.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  // The test authority is not trusted: a certificate failure on every try.
  use(at::make_lock({codex_entry(*npm, good)}), {{"npmjs", host(*npm)}}, /*trust=*/false);
  EXPECT_EQ(code_of([] { mc::provision("codex"); }), "managed_cli_tls");
  // Nobody listens: offline after two attempts.
  std::string closed_port;
  {
    // Starting a server and letting it go at the end of the block yields a port number that was
    // free a moment ago and that nobody serves now.
    auto gone = serve(std::make_shared<Served>());
    closed_port = host(*gone);
  }
  at::LockEntry e = codex_entry(*npm, good);
  // URL and host override change together; with the old host in force the lock itself would be
  // refused and no connection would be tried.
  e.sources[0].url = "https://" + closed_port + "/@openai/codex/-/codex-{version}-{npm}.tgz";
  use(at::make_lock({e}), {{"npmjs", closed_port}});
  EXPECT_EQ(code_of([] { mc::provision("codex"); }), "managed_cli_offline");
  EXPECT_TRUE(leftovers().empty());
}

// One bad member spoils the whole archive, even where the install would have skipped it, as with
// package/bin/link. Links are refused whatever they point at: the hard link names the entry file
// of the same tree.
TEST_F(ManagedCliInstall, HostileMembersAreRefusedAlsoOutsideTheStripPrefix) {
  const std::string v = "package/vendor/" + MCLI_TRIPLE + "/codex/";
  // The first string is the member name expected in the error detail, which shows that the hostile
  // member was refused and not some other one.
  const std::vector<std::pair<std::string, at::Member>> cases = {
      {"/etc/passwd", {"/etc/passwd", "file", "x"}},
      {v + "a\\b", {v + "a\\b", "file", "x"}},
      {v + "../../../../x", {v + "../../../../x", "file", "x"}},
      {"C:/Windows/x", {"C:/Windows/x", "file", "x"}},
      {v + "link", {v + "link", "symlink", "", 0777, "codex"}},
      {"package/bin/link", {"package/bin/link", "symlink", "", 0777, "/etc/passwd"}},
      {v + "hard", {v + "hard", "hardlink", "", 0644, v + "codex"}},
      {v + "fifo", {v + "fifo", "fifo"}},
      {"package/dev", {"package/dev", "chr"}},
  };
  for (const auto& [member, hostile] : cases) {
    auto members = mcli_good_members();
    // Goes in after package/ and package.json, so the reader meets it before the files that belong
    // to the install.
    members.insert(members.begin() + 2, hostile);
    const fs::path tgz = archive("hostile.tgz", members);
    auto files = std::make_shared<Served>();
    files->files[MCLI_PATH] = quorvel::atomicio::read_file(tgz);
    auto npm = serve(files);
    // The lock is made from the hostile archive itself. Its SHA-256 matches, the download check
    // passes, and the unpacking rules are what must stop it.
    use(at::make_lock({codex_entry(*npm, tgz)}), {{"npmjs", host(*npm)}});
    Json detail;
    EXPECT_EQ(code_of([] { mc::provision("codex"); }, &detail), "managed_cli_invalid_archive") << member;
    EXPECT_EQ(detail.value("member", ""), member);
    EXPECT_TRUE(leftovers().empty()) << member;
    EXPECT_FALSE(fs::exists(cli_dir() / "current.json"));
  }
}

// Archives that match their locked SHA-256 but break a later check. Each case must pass the stages
// before its own, or it would report another code.
TEST_F(ManagedCliInstall, ExpansionCountAndTreeChecks) {
  const std::string v = "package/vendor/" + MCLI_TRIPLE + "/codex/";
  struct Case {
    std::string label;
    std::vector<at::Member> extra;
    std::string entry_body;
    std::string code;
    Json detail;
  };
  // The good tree has 44 bytes, so the 4194304 bytes of zeros go far beyond it. In the tree case
  // 1.2.4 replaces 1.2.3, which keeps size and file count, so the digest alone can tell the
  // difference.
  const std::vector<Case> cases = {
      // A member whose declared size passes the locked tree size.
      {"oversize", {{v + "zeros", "file", "", 0644, "", 4 << 20}}, MCLI_ENTRY_BODY, "managed_cli_invalid_archive",
       Json{{"member", v + "zeros"}}},
      // One file more than the lock counts (and it fits the size).
      {"count", {{v + "x", "file", ""}}, MCLI_ENTRY_BODY, "managed_cli_invalid_archive",
       Json{{"expected", 2}, {"got", 3}}},
      // Same sizes, other bytes: the tree digest differs.
      {"tree", {}, "#!/bin/sh\necho 'codex-cli 1.2.4'\n", "managed_cli_hash_mismatch", Json()},
      // The probe finds another version.
      {"probe", {}, "", "managed_cli_launch_failed", Json{{"returncode", 0}}},
  };
  for (const auto& c : cases) {
    // An empty body stands for the probe case, whose script prints 9.9.9.
    auto members = mcli_good_members(c.entry_body.empty() ? "#!/bin/sh\necho 'codex-cli 9.9.9'\n" : c.entry_body);
    members.insert(members.end(), c.extra.begin(), c.extra.end());
    const fs::path tgz = archive("t.tgz", members);
    auto files = std::make_shared<Served>();
    files->files[MCLI_PATH] = quorvel::atomicio::read_file(tgz);
    auto npm = serve(files);
    at::LockEntry e = codex_entry(*npm, tgz);
    // Lifts the size limit well above the content, so the refusal has to come from the third file
    // against a count of two.
    if (c.label == "count") e.unpacked_size = 1000;
    // The locked tree has to describe the 9.9.9 script, or the digest would refuse it first. The
    // script then exits with 0 but prints the wrong version, which is why the detail holds
    // returncode 0.
    if (c.label == "probe") e.tree = {{"codex/codex", "#!/bin/sh\necho 'codex-cli 9.9.9'\n"}, {"codex/LICENSE", MCLI_LICENSE}};
    use(at::make_lock({e}), {{"npmjs", host(*npm)}});
    Json detail;
    EXPECT_EQ(code_of([] { mc::provision("codex"); }, &detail), c.code) << c.label;
    if (c.label == "tree") EXPECT_EQ(detail["expected"], at::tree_sha256(mcli_tree()));
    else
      for (const auto& [k, val] : c.detail.items()) EXPECT_EQ(detail[k], val) << c.label << " " << k;
    EXPECT_TRUE(leftovers().empty()) << c.label;
    std::error_code ec;
    // After a refused install the program folder may hold dot names such as .downloads. A version
    // folder or current.json would begin with another character and fail here.
    for (fs::directory_iterator it(cli_dir(), ec), end; !ec && it != end; it.increment(ec))
      EXPECT_EQ(it->path().filename().string()[0], '.') << c.label << ": " << it->path();
  }
}

// One locked tree can come from two kinds of source, a tarball or the bare binary. Size and
// SHA-256 belong to the source, the tree digest to the platform, so both roads must end in the
// same files.
TEST_F(ManagedCliInstall, ClaudeFromTheMirrorTarballOrTheRawBinary) {
  const std::string body = "#!/bin/sh\necho '2.1.4 (Claude Code)'\n";
  // The strip prefix covers three files here; the source's only field names claude, so the other
  // two stay out, and they would spoil the tree digest if they came along.
  const fs::path tgz = archive("claude.tgz", {{"package/package.json", "file", "{}"},
                                              {"package/claude", "file", body, 0755},
                                              {"package/README.md", "file", "readme"}});
  const fs::path raw = root_ / "claude.bin";
  quorvel::atomicio::write_bytes(raw, body);
  auto mirror_files = std::make_shared<Served>();
  auto gcs_files = std::make_shared<Served>();
  gcs_files->files["/claude-code-releases/2.1.4/linux-x64/claude"] = body;
  auto mirror = serve(mirror_files);
  auto gcs = serve(gcs_files);
  at::LockEntry e;
  e.name = "claude";
  e.version = "2.1.4";
  e.platform = mcli_platform();
  e.entrypoint = "claude";
  e.tree = {{"claude", body}};
  e.sources = {{"mirror", "https://" + host(*mirror) + "/@anthropic-ai/claude-code-{npm}/-/claude-code-{npm}-{version}.tgz",
                "package/", "claude", false, tgz},
               {"gcs", "https://" + host(*gcs) + "/claude-code-releases/{version}/{npm}/claude", "", "", true, raw}};
  use(at::make_lock({e}), {{"mirror", host(*mirror)}, {"gcs", host(*gcs)}});
  // The mirror lacks it: the raw binary from the vendor's host.
  const fs::path entry = mc::provision("claude");
  EXPECT_EQ(entry.filename(), "claude");
  EXPECT_EQ(gcs->count(), 1u);
  // The variable is given for a path inside the managed folder; the next check shows that a claude
  // elsewhere on the machine keeps its environment unchanged.
  EXPECT_EQ(mc::child_env(entry.string()), (std::map<std::string, std::string>{{"DISABLE_AUTOUPDATER", "1"}}));
  EXPECT_TRUE(mc::child_env(std::string("/usr/local/bin/claude")).empty());
  // The same tree from the mirror's tarball, where only the binary is taken.
  fs::remove_all(data_ / "cli");
  // The data folder was emptied first, because an existing install would be reused without asking
  // a server.
  mirror_files->files["/@anthropic-ai/claude-code-linux-x64/-/claude-code-linux-x64-2.1.4.tgz"] =
      quorvel::atomicio::read_file(tgz);
  EXPECT_EQ(mc::provision("claude").filename(), "claude");
  // Still one from the first install, so this time the mirror's tarball was used.
  EXPECT_EQ(gcs->count(), 1u);
  // A raw source whose lock counts two files.
  fs::remove_all(data_ / "cli");
  mirror_files->files.clear();
  // A raw source can yield one file and no more, so a lock that counts two is refused. The mirror
  // is empty again to make the install reach that source.
  e.file_count = 2;
  use(at::make_lock({e}), {{"mirror", host(*mirror)}, {"gcs", host(*gcs)}});
  EXPECT_EQ(code_of([] { mc::provision("claude"); }), "managed_cli_invalid_archive");
}

TEST_F(ManagedCliInstall, CancelDuringTheDownload) {
  // Incompressible bytes, so that the body arrives in several pieces.
  const std::string noise = quorvel::core::random_hex(300000);
  auto members = mcli_good_members();
  // Lies outside the strip prefix, so it makes the download longer without changing the locked
  // tree.
  members.push_back({"package/noise.bin", "file", noise});
  const fs::path tgz = archive("big.tgz", members);
  auto files = std::make_shared<Served>();
  files->files[MCLI_PATH] = quorvel::atomicio::read_file(tgz);
  auto npm = serve(files);
  use(at::make_lock({codex_entry(*npm, tgz)}), {{"npmjs", host(*npm)}});
  std::atomic<bool> cancel{false};
  EXPECT_EQ(code_of([&] {
              // Sets the flag from inside the progress call once some bytes have arrived, which
              // puts the cancel in the middle of the download without relying on timing.
              mc::provision("codex", std::nullopt, &cancel, [&](std::string_view phase, long long done, long long) {
                if (phase == "download" && done > 0) cancel = true;
              });
            }),
            "managed_cli_cancelled");
  EXPECT_TRUE(leftovers().empty());

  // A cancel while the source has not answered yet.
  cancel = false;
  // The server now holds back its answer, so the install sits waiting with no data and no progress
  // call that could set the flag.
  npm->close_gate();
  std::thread canceller([&] {
    // The count includes the request of the first install, so two means that the second one has
    // reached the server.
    npm->wait_for_requests(2);
    cancel = true;
  });
  EXPECT_EQ(code_of([&] { mc::provision("codex", std::nullopt, &cancel); }), "managed_cli_cancelled");
  // Joined before the test goes on, because the thread uses the flag and the server, which are
  // local to this test.
  canceller.join();
  npm->open_gate();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(cli_dir() / "current.json"));
}

// With a second source in the list npmjs is given up as too slow, the mirror then refuses the
// connection, and npmjs is taken again without judging its speed. A slow source therefore still
// beats a failed install.
TEST_F(ManagedCliInstall, SlowSourceIsRetriedLastAndUnjudged) {
  const std::string noise = quorvel::core::random_hex(200000);
  auto members = mcli_good_members();
  members.push_back({"package/noise.bin", "file", noise});
  const fs::path tgz = archive("big.tgz", members);
  auto files = std::make_shared<Served>();
  files->files[MCLI_PATH] = quorvel::atomicio::read_file(tgz);
  auto npm = serve(files);
  std::string closed_port;
  {
    auto gone = serve(std::make_shared<Served>());
    closed_port = host(*gone);
  }
  at::LockEntry e = codex_entry(*npm, tgz);
  e.sources.push_back({"mirror", "https://" + closed_port + "/@openai/codex/-/codex-{version}-{npm}.tgz",
                       "package/vendor/{triple}/", "", false, tgz});
  use(at::make_lock({e}), {{"npmjs", host(*npm)}, {"mirror", closed_port}});
  // Every estimate counts as too slow once judged.
  mc::ToolOverrides o;
  // The lock file was written by the use call above. Hosts and trust are named again because these
  // overrides are built from an empty struct.
  o.lock_path = root_ / "lock.json";
  o.source_hosts = {{"npmjs", host(*npm)}, {"mirror", closed_port}};
  o.ca_file = authority_->ca_file();
  // No grace time and a limit of zero seconds: an estimate above zero is too slow as soon as it is
  // judged.
  o.slow_grace_s = 0;
  o.slow_eta_s = 0;
  o.retry_pause_s = 0;
  mc::set_tool_overrides(o);
  EXPECT_TRUE(fs::exists(mc::provision("codex")));
  EXPECT_EQ(npm->count(), 2u);  // abandoned once as slow, then taken unjudged
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ManagedCliInstall, DiskSpaceIsCheckedBeforeTheDownload) {
  const fs::path tgz = archive("good.tgz", mcli_good_members());
  auto npm = serve(std::make_shared<Served>());
  at::LockEntry e = codex_entry(*npm, tgz);
  // 2 to the power of 60 bytes, about 1.15 million terabytes, is more than a test machine has
  // free, and still leaves room in a signed 64-bit number for the archive size and the 64 MiB
  // margin added to it.
  e.unpacked_size = 1LL << 60;
  use(at::make_lock({e}), {{"npmjs", host(*npm)}});
  Json detail;
  EXPECT_EQ(code_of([] { mc::provision("codex"); }, &detail), "managed_cli_disk_full");
  EXPECT_GT(detail["need_bytes"].get<long long>(), 1LL << 60);
  EXPECT_TRUE(detail["free_bytes"].is_number_integer());
  // The space check comes before the first request, so a full disk costs no download.
  EXPECT_EQ(npm->count(), 0u);
}

TEST_F(ManagedCliInstall, ReapsOldLeftoversAndRetiresOtherVersions) {
  const fs::path tgz = archive("good.tgz", mcli_good_members());
  auto files = std::make_shared<Served>();
  files->files[MCLI_PATH] = quorvel::atomicio::read_file(tgz);
  auto npm = serve(files);
  use(at::make_lock({codex_entry(*npm, tgz)}), {{"npmjs", host(*npm)}});
  // Three leftovers: a staging folder and a partial download made to look old, and a partial
  // download that stays fresh.
  const fs::path old_staging = cli_dir() / ".staging-0.9.0-aaaaaaaaaaaa-1";
  const fs::path old_part = cli_dir() / ".downloads" / "x.1-deadbeef.part";
  const fs::path fresh_part = cli_dir() / ".downloads" / "y.2-deadbeef.part";
  fs::create_directories(old_staging / "codex");
  quorvel::atomicio::write_bytes(old_part, "x");
  quorvel::atomicio::write_bytes(fresh_part, "y");
  // 3601 seconds is one second past STALE_STAGING_S, the age from which a leftover counts as
  // abandoned.
  const time_t hour_ago = ::time(nullptr) - 3601;
  const struct utimbuf times {hour_ago, hour_ago};
  // Set after the folder has been filled, since creating an entry in it would bring its
  // modification time back to now.
  ASSERT_EQ(::utime(old_staging.c_str(), &times), 0);
  ASSERT_EQ(::utime(old_part.c_str(), &times), 0);
  // A complete older version without a pointer to it; it is retired once the new version is
  // installed.
  const fs::path older = cli_dir() / "1.0.0-aaaaaaaaaaaa";
  at::write_script(older / "codex" / "codex", "echo old\n");
  mc::provision("codex");
  EXPECT_FALSE(fs::exists(old_staging));
  EXPECT_FALSE(fs::exists(old_part));
  EXPECT_TRUE(fs::exists(fresh_part));  // another process may still write it
  EXPECT_FALSE(fs::exists(older));
}

TEST_F(ManagedCliInstall, UnsupportedPlatformAndBrokenLock) {
  auto npm = serve(std::make_shared<Served>());
  // The archive is not created, because no case in this test gets as far as a download.
  at::LockEntry e = codex_entry(*npm, root_ / "none.tgz");
  // The lock is valid but has no entry for the machine running the test, so offered is false and
  // provision reports the platform, not the lock.
  e.platform = "win32-arm64";
  use(at::make_lock({e}), {{"npmjs", host(*npm)}});
  EXPECT_FALSE(mc::offered("codex"));
  EXPECT_EQ(code_of([] { mc::provision("codex"); }), "managed_cli_unsupported_platform");
  EXPECT_FALSE(mc::offered("claude"));
  // Overwrites the file that the overrides still name; the following calls see the broken lock
  // without a new set_tool_overrides.
  quorvel::atomicio::write_bytes(root_ / "lock.json", "{\"schema\": 1, \"clis\": {\"codex\": {\"version\": \"1.2\"}}}");
  EXPECT_FALSE(mc::offered("codex"));
  EXPECT_EQ(mc::status("codex"), Json({{"offered", false}, {"installed", false}, {"latest", nullptr}}));
  // A broken lock comes out of provision as LockError, not as a ManagedCliError, so a caller has
  // to handle both. The query functions around it turn the same lock into false, null or nothing.
  EXPECT_THROW(mc::provision("codex"), mc::LockError);
  EXPECT_FALSE(mc::bin_dir("codex"));
}

TEST(ManagedCliTree, DigestRowsAndRefusedEntries) {
  const fs::path dir = quorvel::core::test_temp_dir("mcli-tree");
  quorvel::atomicio::write_bytes(dir / "b" / "x.txt", "xx");
  quorvel::atomicio::write_bytes(dir / "a.txt", "a");
  quorvel::atomicio::write_bytes(dir / "é.txt", "é");
  // Empty folders must leave no trace in the digest; the three rows expected below are for files
  // alone.
  fs::create_directories(dir / "empty" / "deeper");
  std::vector<long long> seen;
  const mc::TreeDigest d = mc::tree_digest(dir, [&](long long n) { seen.push_back(n); });
  // Rows are sorted by the bytes of the path with forward slashes, so é, which begins with a byte
  // above ASCII, comes after b. Sizes are bytes too: é counts 2, which gives 1 + 2 + 2 = 5 for the
  // tree.
  const std::string rows = "a.txt\t1\t" + quorvel::core::sha256_hex("a") + "\n" + "b/x.txt\t2\t" +
                           quorvel::core::sha256_hex("xx") + "\n" + "é.txt\t2\t" + quorvel::core::sha256_hex("é") +
                           "\n";
  EXPECT_EQ(d.sha256, quorvel::core::sha256_hex(rows));
  EXPECT_EQ(d.files, 3);
  EXPECT_EQ(d.bytes, 5);
  // Progress reports a running total, so the last value equals the size of the tree.
  EXPECT_EQ(seen.back(), 5);
  // Points at a regular file inside the same folder and is still refused, so a link is not
  // followed even where it would be harmless.
  fs::create_symlink("a.txt", dir / "link");
  try {
    mc::tree_digest(dir);
    ADD_FAILURE() << "a link was hashed";
  } catch (const mc::ManagedCliError& e) {
    EXPECT_EQ(e.code(), "managed_cli_invalid_archive");
    EXPECT_EQ(e.detail()["member"], "link");
  }
}

// Two processes provision the same program into one data folder at once.
TEST_F(ManagedCliInstall, TwoProcessesAtOnce) {
  const fs::path tgz = archive("good.tgz", mcli_good_members());
  auto files = std::make_shared<Served>();
  files->files[MCLI_PATH] = quorvel::atomicio::read_file(tgz);
  auto npm = serve(files);
  use(at::make_lock({codex_entry(*npm, tgz)}), {{"npmjs", host(*npm)}});
  // Holds back both answers until both processes have asked. Otherwise the first could finish
  // early, and the second would simply find the program installed.
  npm->close_gate();
  const std::string agents = std::string(QUORVEL_BUILD_DIR) + "/quorvel-agents";
  auto start = [&] {
    quorvel::core::SpawnOptions o;
    // The overrides of this test process do not reach a child, so lock, trust and host are passed
    // as arguments.
    o.argv = {agents, "provision", "codex", "--lock", (root_ / "lock.json").string(), "--ca-file",
              authority_->ca_file(), "--source-host", "npmjs=" + host(*npm)};
    o.stdin_mode = quorvel::core::Stdio::Null;
    o.stderr_mode = quorvel::core::Stdio::Null;
    return quorvel::core::Process::spawn(o);
  };
  auto a = start();
  auto b = start();
  ASSERT_TRUE(npm->wait_for_requests(2));
  npm->open_gate();
  std::string outs[2];
  int codes[2];
  int i = 0;
  for (auto* p : {&a, &b}) {
    quorvel::core::LineReader reader(p->stdout_fd());
    // The deadline ends the wait if the two installs should block each other.
    reader.read_line(outs[i], std::chrono::seconds(120));
    codes[i++] = p->wait();
  }
  const std::string id = "1.2.3-" + at::tree_sha256(mcli_tree()).substr(0, 12);
  // Both processes must print the same entry path: the one that comes second accepts the folder
  // already in place and does not report a failure.
  const std::string expected = quorvel::core::dump_compact(Json{{"entry", (cli_dir() / id / "codex" / "codex").string()}});
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(codes[k], 0) << outs[k];
    EXPECT_EQ(outs[k], expected);
  }
  EXPECT_TRUE(leftovers().empty());
  std::vector<std::string> names;
  for (const auto& d : fs::directory_iterator(cli_dir())) names.push_back(d.path().filename().string());
  std::sort(names.begin(), names.end());
  // One version folder and one pointer, with no second copy or staging folder from the other
  // process. The dot sorts before digits and digits before letters, which gives this order.
  EXPECT_EQ(names, (std::vector<std::string>{".downloads", id, "current.json"}));
}

TEST_F(ManagedCliInstall, DeveloperProgramReportsCodeAndDetails) {
  const fs::path good = archive("good.tgz", mcli_good_members());
  // Locked is the good archive, served is this one, so the program has to fail with both digests
  // in its report.
  const fs::path bad = archive("bad.tgz", mcli_good_members("#!/bin/sh\necho evil\n"));
  auto files = std::make_shared<Served>();
  files->files[MCLI_PATH] = quorvel::atomicio::read_file(bad);
  auto npm = serve(files);
  // Needed here for the lock file it writes; the child processes get their settings from the
  // arguments below.
  use(at::make_lock({codex_entry(*npm, good)}), {{"npmjs", host(*npm)}});
  auto run = [&](std::vector<std::string> args) {
    quorvel::core::SpawnOptions o;
    o.argv = {std::string(QUORVEL_BUILD_DIR) + "/quorvel-agents"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = quorvel::core::Stdio::Null;
    return quorvel::core::run_process(o, std::chrono::seconds(120));
  };
  const std::vector<std::string> opts = {"--lock", (root_ / "lock.json").string(), "--source-host",
                                         "npmjs=" + host(*npm)};
  // status works without the authority's file because it makes no connection; provision needs it
  // to accept the test server.
  auto with = [&](std::vector<std::string> a, bool ca) {
    a.insert(a.end(), opts.begin(), opts.end());
    if (ca) a.insert(a.end(), {"--ca-file", authority_->ca_file()});
    return a;
  };
  auto r = run(with({"provision", "codex"}, true));
  // A failed install exits with 1 and still prints JSON to standard output, with the detail fields
  // beside the code at the top level.
  EXPECT_EQ(r.status, 1);
  const Json body = quorvel::core::parse_json(r.out);
  EXPECT_EQ(body["code"], "managed_cli_hash_mismatch");
  EXPECT_EQ(body["expected"], at::file_sha256(good));
  EXPECT_EQ(body["got"], at::file_sha256(bad));
  r = run(with({"status", "codex"}, false));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(quorvel::core::parse_json(r.out),
            Json({{"offered", true}, {"installed", false}, {"latest", "1.2.3"}}));
  // The lock's rules hold for a replaced host too: URLs outside its prefix are refused.
  r = run({"status", "codex", "--lock", (root_ / "lock.json").string(), "--source-host", "npmjs=example.invalid"});
  // The lock's URLs name the loopback server while the registered host is now another one, so
  // validation fails and status reports false but does not stop with an error.
  EXPECT_EQ(quorvel::core::parse_json(r.out)["offered"], false);
  // A command without its program name is a usage error, with an exit status distinct from the 1
  // of a failed install.
  EXPECT_EQ(run({"provision"}).status, 2);
}

}  // namespace
