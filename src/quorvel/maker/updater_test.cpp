/*
 * Exercises version ordering, install method detection, command building, settings, checks and
 * upgrades against local servers and small shell scripts. Most cases share a fixture that gives
 * them temporary folders, pins the installation to a source checkout and clears the overrides
 * afterwards. A test typically stores an `updates` section, points the feed at a local server,
 * calls the updater and then compares the answer, the request count and what was stored. The
 * request count is what tells a cached answer from a fetched one.
 */
#include "quorvel/maker/installation.h"
#include "quorvel/maker/updater.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/base/testservers.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using core::Json;
using quorvel::testing::LocalServer;

// The same base that `wheel_url` demands, so an address built on it passes the prefix test.
const std::string WHEEL_BASE = std::string(brand::REPO_URL) + "/releases/download/";

// A feed answer with the fields the updater reads. Without assets there is no wheel, and commands
// go by the package name.
Json release_of(const std::string& tag, Json assets = Json::array()) {
  return Json{{"tag_name", tag},
              {"body", "notes"},
              {"published_at", "2026-12-01T10:00:00Z"},
              {"html_url", std::string(brand::REPO_URL) + "/releases/tag/" + tag},
              {"assets", assets}};
}

// Copies each log record into a vector it doesn't own; the vector must still exist whenever
// something is logged.
class CaptureLog : public log::Handler {
 public:
  explicit CaptureLog(std::vector<log::Record>* into) : into_(into) {}
  void emit(const log::Record& r) override { into_->push_back(r); }

 private:
  std::vector<log::Record>* into_;
};

class UpdaterTest : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // A switch inherited from the developer's shell would otherwise turn off the unforced checks
    // under test.
    unsetenv("QUORVEL_NO_UPDATE_CHECK");
    // Pins the method, so results don't depend on where the test binary lies. Tests of pip and
    // pipx override it.
    set_installation_for_testing("source");
  }
  void TearDown() override {
    // The overrides are process-wide and nothing else resets them, so a value left here would
    // reach the next test.
    set_feed_url_for_testing(std::nullopt);
    set_installation_for_testing(std::nullopt);
    log::clear_handlers();
    TempFolders::TearDown();
  }
  // A feed that answers the given release.
  std::unique_ptr<LocalServer> feed(const Json& release) {
    // Serialised up front and copied into the handler, which goes on answering after this function
    // has returned.
    std::string text = release.dump();
    auto server = std::make_unique<LocalServer>([text](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "application/json");
    });
    // The override holds just the address: the caller has to keep the returned server alive for as
    // long as the feed is to answer.
    set_feed_url_for_testing(server->url("/repos/o/r/releases/latest"));
    return server;
  }
  // Replaces the whole section and bypasses `set_settings`, so nothing is merged and leftovers of
  // an earlier round disappear.
  void store_updates(const Json& section) {
    config::transaction([&](Json& cfg) { cfg["updates"] = section; });
  }
  // A program in a folder of its own that prints its arguments and exits
  // with `status`; gives its path.
  std::string fake_program(const std::string& name, int status, const std::string& extra = "") {
    fs::path dir = root_ / "bin";
    fs::create_directories(dir);
    fs::path p = dir / name;
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable and run. `extra` runs between the echo and the exit.
    std::ofstream(p) << "#!/bin/sh\necho \"args: $*\"\n" << extra << "exit " << status << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

TEST(UpdaterVersion, OrderFollowsTheVersionRules) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // Beyond plain order, the table fixes the odd cases: rc2 ranks above rc10 because rests compare
  // as text, a fourth number ranks below the plain release, and unreadable text is not newer than
  // 0.0.0. The last pair has 21 and 20 digits, more than 64 bits can hold.
  const Case cases[] = {
      {"v1.10.0", "1.9.9", true},      {"1.9.9", "v1.10.0", false},   {"1.2.3", "1.2.3rc1", true},
      {"1.2.3rc1", "1.2.3", false},    {"1.2.3rc2", "1.2.3rc10", true}, {"1.2.3rc10", "1.2.3rc2", false},
      {"latest", "0.0.1", false},      {"latest", "0.0.0", false},    {"", "0.1.0", false},
      {"1.2", "1.2.0", false},         {"1.2.0", "1.2", false},       {"1.2.3", "1.2.3.4", true},
      {" v2.0.0 ", "1.99.99", true},   {"1.2.3-", "1.2.3", false},    {"0010.0.0", "9.0.0", true},
      {"123456789012345678901.0", "99999999999999999999.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  // Equality is member by member, so it holds here because the absent patch number is filled in as
  // "0".
  EXPECT_EQ(parse_version("1.2"), parse_version("1.2.0"));
  EXPECT_EQ(parse_version("nope"), (Version{"0", "0", "0", 0, ""}));
  Version v = parse_version("v1.2.3+local");
  EXPECT_EQ(v.rest, "local");
  EXPECT_EQ(v.release, 0);
}

TEST_F(UpdaterTest, InstallMethodFollowsWhereTheEngineLies) {
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  };
  // One `CMakeLists.txt` serves executables one and two folders below it; both have to be
  // recognised as a source checkout.
  fs::path checkout = root_ / "checkout";
  touch(checkout / "CMakeLists.txt");
  touch(checkout / "build" / "quorvel-cli");
  touch(checkout / "out" / "bin" / "quorvel-cli");
  fs::path pipx_venv = root_ / "home" / "pipx" / "venvs" / "quorvel";
  touch(pipx_venv / "bin" / "quorvel-cli");
  // A checkout that merely lies under a folder called pipx has to stay a source checkout.
  fs::path in_pipx_checkout = root_ / "pipx" / "src";
  touch(in_pipx_checkout / "CMakeLists.txt");
  touch(in_pipx_checkout / "a" / "b" / "quorvel-cli");
  // Looks like a pipx home except for its name. The table expects pipx when this folder is handed
  // in as the pipx home, and pip when it isn't.
  fs::path custom_home = root_ / "tools";
  touch(custom_home / "venvs" / "quorvel" / "bin" / "quorvel-cli");
  fs::path venv = root_ / "venv";
  touch(venv / "bin" / "quorvel-cli");

  struct Case {
    fs::path exe;
    std::optional<std::string> pipx_home;
    const char* method;
  };
  const Case cases[] = {
      {checkout / "build" / "quorvel-cli", std::nullopt, "source"},
      {checkout / "out" / "bin" / "quorvel-cli", std::nullopt, "source"},
      {in_pipx_checkout / "a" / "b" / "quorvel-cli", std::nullopt, "source"},
      {pipx_venv / "bin" / "quorvel-cli", std::nullopt, "pipx"},
      {custom_home / "venvs" / "quorvel" / "bin" / "quorvel-cli", custom_home.string(), "pipx"},
      {custom_home / "venvs" / "quorvel" / "bin" / "quorvel-cli", std::nullopt, "pip"},
      {venv / "bin" / "quorvel-cli", std::nullopt, "pip"},
  };
  // The pipx home is passed as an argument, so the cases need no environment variable.
  for (const auto& c : cases) EXPECT_EQ(installation::install_method_at(c.exe.string(), c.pipx_home), c.method) << c.exe;

  // The install kind is the method, or desktop for the packaged build; the
  // telemetry distribution reads it.
  EXPECT_EQ(installation::install_kind_of(true, "pipx"), "desktop");
  EXPECT_EQ(installation::install_kind_of(false, "pipx"), "pipx");
  // From here on the process-wide override is used, because `install_kind` and `distribution` take
  // no path.
  installation::set_method_for_testing("pipx");
  EXPECT_EQ(installation::install_kind(), "pipx");
  EXPECT_EQ(telemetry::distribution(), "pipx");
  // A method outside the known set must not reach the telemetry distribution as it stands.
  installation::set_method_for_testing("weird");
  EXPECT_EQ(telemetry::distribution(), "unknown");
  installation::set_method_for_testing(std::nullopt);
  EXPECT_EQ(installation::install_kind(), installation::install_method());
}

TEST_F(UpdaterTest, UpgradeCommandFollowsTheInstallMethodAndKeepsForeignAddressesOff) {
  const std::string good = WHEEL_BASE + "v0.22.0/quorvel-0.22.0-py3-none-any.whl";
  // A null address leaves the field out altogether, which stands for an asset without a download
  // address.
  auto wheel = [](const std::string& name, const Json& url) {
    Json a{{"name", name}};
    if (!url.is_null()) a["browser_download_url"] = url;
    return a;
  };
  struct Case {
    const char* method;
    std::optional<Json> release;
    std::optional<std::vector<std::string>> command;
  };
  // Need not exist: the commands are built and compared here, not run.
  const std::string py = "/opt/env/bin/python3";
  // The refused addresses each fail a different test in `wheel_url`: a foreign host and an
  // option-like text fail the prefix, the dotted path has five parts instead of two, "v 1"
  // contains a space, and the last one names another file than its asset. All of them fall back to
  // the package name.
  const Case cases[] = {
      {"source", release_of("v0.22.0", Json::array({wheel("quorvel-0.22.0-py3-none-any.whl", good)})), std::nullopt},
      {"pipx", release_of("v0.22.0", Json::array({wheel("quorvel-0.22.0-py3-none-any.whl", good)})),
       std::vector<std::string>{"pipx", "install", "--force", good}},
      {"pipx", release_of("v0.22.0"), std::vector<std::string>{"pipx", "upgrade", "quorvel"}},
      {"pipx", std::nullopt, std::vector<std::string>{"pipx", "upgrade", "quorvel"}},
      {"pip", release_of("v0.22.0", Json::array({wheel("other-0.22.0.whl", WHEEL_BASE + "v0.22.0/other-0.22.0.whl"),
                                                  wheel("quorvel-0.22.0-py3-none-any.whl", good)})),
       std::vector<std::string>{py, "-m", "pip", "install", "--upgrade", good}},
      {"pip", std::nullopt, std::vector<std::string>{py, "-m", "pip", "install", "--upgrade", "quorvel"}},
      // The first matching wheel without an address: the package name.
      {"pip", release_of("v1", Json::array({wheel("quorvel-1.whl", nullptr), wheel("quorvel-1-b.whl", good)})),
       std::vector<std::string>{py, "-m", "pip", "install", "--upgrade", "quorvel"}},
      // Addresses outside this repository's release downloads never reach
      // the command line.
      {"pip", release_of("v1", Json::array({wheel("quorvel-1.whl", "https://elsewhere.example/quorvel-1.whl")})),
       std::vector<std::string>{py, "-m", "pip", "install", "--upgrade", "quorvel"}},
      {"pip", release_of("v1", Json::array({wheel("quorvel-1.whl", "--index-url=http://x/quorvel-1.whl")})),
       std::vector<std::string>{py, "-m", "pip", "install", "--upgrade", "quorvel"}},
      {"pipx", release_of("v1", Json::array({wheel("quorvel-1.whl", WHEEL_BASE + "v1/../../x/quorvel-1.whl")})),
       std::vector<std::string>{"pipx", "upgrade", "quorvel"}},
      {"pipx", release_of("v1", Json::array({wheel("quorvel-1.whl", WHEEL_BASE + "v 1/quorvel-1.whl")})),
       std::vector<std::string>{"pipx", "upgrade", "quorvel"}},
      {"pipx", release_of("v1", Json::array({wheel("quorvel-1.whl", WHEEL_BASE + "v1/quorvel-2.whl")})),
       std::vector<std::string>{"pipx", "upgrade", "quorvel"}},
  };
  for (const auto& c : cases) {
    // Set anew for each case, since the method comes from the override and not from an argument.
    set_installation_for_testing(c.method, py);
    EXPECT_EQ(upgrade_command(c.release), c.command) << c.method << " " << (c.release ? c.release->dump() : "none");
  }
}

TEST_F(UpdaterTest, SettingsHaveDefaultsAndWritesMergeAndDropNulls) {
  // Nothing has been stored yet, so this is the complete set of defaults.
  Json s = settings();
  EXPECT_EQ(s, (Json{{"auto_check", true}, {"auto_download", true}, {"last_check_ms", 0}, {"last_result", nullptr}}));
  // "channel" is a key the updater doesn't know and must survive the merge; "stale" is there to be
  // dropped by the null in the patch.
  store_updates(Json{{"channel", "stable"}, {"auto_download", false}, {"stale", 1}});
  s = set_settings(Json{{"auto_check", false}, {"stale", nullptr}});
  EXPECT_FALSE(s["auto_check"].get<bool>());
  EXPECT_FALSE(s["auto_download"].get<bool>());
  // Read from the configuration itself, because `settings()` returns four fixed keys and would
  // hide both "channel" and "stale".
  Json section = config::load()["updates"];
  EXPECT_EQ(section, (Json{{"channel", "stable"}, {"auto_download", false}, {"auto_check", false}}));
}

TEST_F(UpdaterTest, ForcedCheckAsksTheFeedAndStoresTheResult) {
  std::string body;
  // 4,100 characters of two bytes each, 100 over the limit. A cut that counted bytes would leave
  // 2,000 characters instead of 4,000.
  for (int i = 0; i < 4100; ++i) body += "é";
  // The doubled "v" shows that the whole run is stripped from the tag before versions are
  // compared.
  Json release = release_of("vv9.0.0");
  release["body"] = body;
  // Without this field the answer has to fall back to the general releases page.
  release.erase("html_url");
  auto server = feed(release);
  // Lower bound for the check time, which `check` takes before it sends the request.
  long long before = core::now_ms();
  Json a = check(true);
  ASSERT_EQ(server->count(), 1u);
  auto seen = server->seen()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/repos/o/r/releases/latest");
  EXPECT_EQ(seen.headers["Accept"], "application/vnd.github+json");
  EXPECT_EQ(seen.headers["User-Agent"], std::string("Quorvel/") + brand::VERSION);

  EXPECT_EQ(a["current"], brand::VERSION);
  EXPECT_EQ(a["method"], "source");
  EXPECT_EQ(a["repo_url"], brand::REPO_URL);
  EXPECT_EQ(a["releases_url"], brand::RELEASES_URL());
  EXPECT_EQ(a["latest"], "9.0.0");
  EXPECT_TRUE(a["update_available"].get<bool>());
  std::string notes = a["notes"].get<std::string>();
  EXPECT_EQ(notes.size(), 4000u * 2);  // 4,000 two-byte characters
  EXPECT_EQ(a["published_at"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(a["html_url"], brand::RELEASES_URL());
  EXPECT_FALSE(a["can_self_update"].get<bool>());
  EXPECT_EQ(a["upgrade_command"], "git pull");
  EXPECT_FALSE(a["cached"].get<bool>());
  EXPECT_GE(a["checked_at_ms"].get<long long>(), before);
  EXPECT_FALSE(a.contains("code"));

  Json s = settings();
  // The stored time and the answered time are the same value, so equality is exact.
  EXPECT_EQ(s["last_check_ms"], a["checked_at_ms"]);
  EXPECT_EQ(s["last_result"]["latest"], "9.0.0");
  // `cached` belongs to one answer and must not be written into the stored result.
  EXPECT_FALSE(s["last_result"].contains("cached"));
}

TEST_F(UpdaterTest, FreshCacheIsAnsweredWithoutARequestAndFollowsTheRunningVersion) {
  // The feed offers a version that is not in the cache, so a request made by mistake would show in
  // `latest` as well as in the count.
  auto server = feed(release_of("v99.0.0"));
  // One hour short of the 24-hour interval, so the cache still counts as fresh.
  long long stamp = core::now_ms() - 23LL * 3600 * 1000;
  // The stored result announced an update that the user has installed since.
  store_updates(Json{{"last_check_ms", stamp},
                     {"last_result", {{"latest", brand::VERSION}, {"update_available", true}, {"notes", "n"}}}});
  Json a = check(false);
  EXPECT_EQ(server->count(), 0u);
  EXPECT_TRUE(a["cached"].get<bool>());
  EXPECT_EQ(a["checked_at_ms"], stamp);
  EXPECT_EQ(a["latest"], brand::VERSION);
  // The stored flag says true; the answer compares the stored version with the running one, finds
  // them equal and says false.
  EXPECT_FALSE(a["update_available"].get<bool>());
  EXPECT_EQ(a["notes"], "n");
  EXPECT_EQ(a["current"], brand::VERSION);
}

TEST_F(UpdaterTest, AutomaticChecksOffAnswerAnOldCacheUntilForced) {
  auto server = feed(release_of("v99.0.0"));
  // Far past the interval, so it is the setting and not freshness that holds the request back.
  long long week_ago = core::now_ms() - 7LL * 24 * 3600 * 1000;
  store_updates(Json{{"auto_check", false}, {"last_check_ms", week_ago}, {"last_result", {{"latest", "99.0.0"}}}});
  Json a = check(false);
  EXPECT_EQ(server->count(), 0u);
  EXPECT_TRUE(a["cached"].get<bool>());
  // The stored result carries no such flag, so the true value can come just from comparing 99.0.0
  // with the running version.
  EXPECT_TRUE(a["update_available"].get<bool>());
  EXPECT_FALSE(a["auto_check"].get<bool>());
  a = check(true);
  EXPECT_EQ(server->count(), 1u);
  EXPECT_FALSE(a["cached"].get<bool>());
  // With no stored result at all, the cached answer is the base fields.
  store_updates(Json{{"auto_check", false}});
  a = check(false);
  // An absent result leaves no `latest`, which counts as no update, and an absent time is answered
  // as 0.
  EXPECT_EQ(a["update_available"], false);
  EXPECT_EQ(a["checked_at_ms"], 0);
  EXPECT_FALSE(a.contains("latest"));
}

TEST_F(UpdaterTest, TheSwitchKeepsEveryAutomaticCheckOffTheFeed) {
  auto server = feed(release_of("v99.0.0"));
  const long long week_ago = core::now_ms() - 7LL * 24 * 3600 * 1000;
  // A single space is enough to switch checks off: the variable counts by being non-empty, not by
  // its meaning.
  for (const char* value : {"1", " "}) {
    setenv("QUORVEL_NO_UPDATE_CHECK", value, 1);
    // Stale cache and automatic checks on, so the variable is the one thing left that can stop the
    // request.
    store_updates(Json{{"auto_check", true}, {"last_check_ms", week_ago}, {"last_result", {{"latest", "98.0.0"}}}});
    // The page's check when it opens, with an old cache and checks on.
    const Json a = check(false);
    EXPECT_EQ(server->count(), 0u) << value;
    EXPECT_EQ(a["cached"], true);
    EXPECT_EQ(a["latest"], "98.0.0");
    EXPECT_EQ(a["checked_at_ms"], week_ago);
    EXPECT_FALSE(check_in_background());
  }
  // The user's "check now" still asks.
  const Json a = check(true);
  // The variable still holds the space from the last round, and the count was 0 until now, so this
  // one request is the forced one.
  EXPECT_EQ(server->count(), 1u);
  EXPECT_EQ(a["latest"], "99.0.0");
  unsetenv("QUORVEL_NO_UPDATE_CHECK");
}

TEST_F(UpdaterTest, FailedChecksKeepTheCacheSoTheNextCheckAsksAgain) {
  // Two days old, so an unforced check goes to the feed.
  long long old = core::now_ms() - 2LL * 24 * 3600 * 1000;
  struct Case {
    const char* what;
    std::function<void(const httplib::Request&, httplib::Response&)> reply;
  };
  // The last three bodies fail at different steps of the fetch: "<html>" doesn't parse, "[1]"
  // parses but is no object, and the byte FF is stopped by the UTF-8 test before parsing.
  const Case cases[] = {
      {"status", [](const httplib::Request&, httplib::Response& res) { res.status = 503; }},
      {"not json", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); }},
      {"not an object", [](const httplib::Request&, httplib::Response& res) { res.set_content("[1]", "application/json"); }},
      {"not utf-8", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"a\": \"\xff\"}", "application/json"); }},
  };
  for (const auto& c : cases) {
    store_updates(Json{{"last_check_ms", old}, {"last_result", {{"latest", "1.0.0"}}}});
    // A new server per case, so the request count starts from 0.
    LocalServer server(c.reply);
    set_feed_url_for_testing(server.url("/feed"));
    Json a = check(false);
    EXPECT_EQ(server.count(), 1u) << c.what;
    EXPECT_EQ(a["code"], "update_check_failed") << c.what;
    ASSERT_TRUE(a["params"]["error"].is_string()) << c.what;
    EXPECT_EQ(a["error"], "检查失败: " + a["params"]["error"].get<std::string>()) << c.what;
    EXPECT_FALSE(a["update_available"].get<bool>());
    EXPECT_FALSE(a["cached"].get<bool>());
    // The cached "1.0.0" must not be mixed into a failure answer.
    EXPECT_FALSE(a.contains("latest"));
    EXPECT_EQ(settings()["last_check_ms"], old) << c.what;
    // With the old time kept, the cache is still stale and the second check sends a second
    // request.
    check(false);
    EXPECT_EQ(server.count(), 2u) << c.what;
  }
}

TEST_F(UpdaterTest, UnreachableFeedIsLoggedAsATransportFailure) {
  std::vector<log::Record> records;
  log::add_handler(std::make_unique<CaptureLog>(&records));
  int port;
  {
    // Lives just long enough to obtain a port; once it is gone nothing listens there, and the
    // connection is refused.
    LocalServer gone;
    port = gone.port();
  }
  set_feed_url_for_testing("http://127.0.0.1:" + std::to_string(port) + "/feed");
  Json a = check(true);
  EXPECT_EQ(a["code"], "update_check_failed");
  // The failure is logged where the request is made and not a second time by `check`.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].logger, "quorvel.updater");
  EXPECT_EQ(records[0].tmpl, "检查更新失败：%s（信任来源 %s）: %s");
  EXPECT_EQ(records[0].args[0].text, "ConnectionError");
  // The error name and the source come from fixed lists and are expected to be plain; the free
  // exception text in the third argument is not.
  EXPECT_TRUE(records[0].args[0].plain());
  EXPECT_EQ(records[0].args[1].text, "platform");
  EXPECT_TRUE(records[0].args[1].plain());
  EXPECT_FALSE(records[0].args[2].plain());
}

TEST_F(UpdaterTest, UntrustedCertificateFailsTheCheckWithOneWarning) {
  std::vector<log::Record> records;
  log::add_handler(std::make_unique<CaptureLog>(&records));
  quorvel::testing::UntrustedTlsServer tls(root_ / "tls");
  set_feed_url_for_testing(tls.url("/feed"));
  Json a = check(true);
  EXPECT_EQ(a["code"], "update_check_failed");
  // No earlier check was stored, so 0 shows that the failure left no time behind.
  EXPECT_EQ(settings()["last_check_ms"], 0);
  ASSERT_EQ(records.size(), 1u);
  // A certificate failure is raised to a warning; the unreachable feed above is logged as
  // information.
  EXPECT_EQ(records[0].level, log::Level::Warning);
  EXPECT_EQ(records[0].tmpl, "检查更新失败：证书校验失败（%s，信任来源 %s，verify_code=%s）: %s");
  EXPECT_EQ(records[0].args[0].text, "SSLCertVerificationError");
  EXPECT_TRUE(records[0].args[0].plain());
  EXPECT_EQ(records[0].args[2].text, "18");  // self-signed certificate
}

TEST_F(UpdaterTest, StartUpCheckHonoursTheSwitches) {
  auto server = feed(release_of("v99.0.0"));
  struct Case {
    const char* env;  // nullptr: unset
    bool auto_check;
    bool starts;
  };
  // The one case that starts a check comes last, so no background write can meet the
  // `store_updates` of a later round, and a single request is expected overall. "0" still switches
  // checks off, while an empty value counts as unset.
  const Case cases[] = {{"0", true, false}, {"1", true, false}, {" ", true, false},
                        {nullptr, false, false}, {"", true, true}};
  for (const auto& c : cases) {
    if (c.env) setenv("QUORVEL_NO_UPDATE_CHECK", c.env, 1);
    else unsetenv("QUORVEL_NO_UPDATE_CHECK");
    store_updates(Json{{"auto_check", c.auto_check}});
    EXPECT_EQ(check_in_background(), c.starts) << (c.env ? c.env : "unset");
  }
  unsetenv("QUORVEL_NO_UPDATE_CHECK");
  // The request arrives before its result is stored, hence the polling afterwards: up to 6,000
  // waits of 10 ms, about a minute.
  ASSERT_TRUE(server->wait_for_requests(1));
  // The stored result appears once the background check has written it.
  for (int i = 0; i < 6000 && settings()["last_check_ms"] == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(settings()["last_result"]["latest"], "99.0.0");
  EXPECT_EQ(server->count(), 1u);
}

TEST_F(UpdaterTest, SourceCheckoutIsNeverUpgraded) {
  auto server = feed(release_of("v99.0.0"));
  Json a = apply_upgrade();
  EXPECT_EQ(a, (Json{{"ok", false},
                     {"command", "git pull"},
                     {"restart_required", false},
                     {"log", "这是源码检出的运行方式，请在仓库目录执行 git pull 后重启。"}}));
  // The method is tested before the fetch, so even the feed stays unasked.
  EXPECT_EQ(server->count(), 0u);
}

TEST_F(UpdaterTest, UpgradeRunsTheInstallerAndReportsItsOutcome) {
  const std::string good = WHEEL_BASE + "v0.30.0/quorvel-0.30.0-py3-none-any.whl";
  auto server = feed(release_of("v0.30.0", Json::array({{{"name", "quorvel-0.30.0-py3-none-any.whl"},
                                                          {"browser_download_url", good}}})));
  // Writes to both streams, so that the expected log below can show standard output placed before
  // standard error.
  std::string py_ok = fake_program("python-ok", 0, "echo to-stderr >&2\n");
  set_installation_for_testing("pip", py_ok);
  Json a = apply_upgrade();
  EXPECT_TRUE(a["ok"].get<bool>());
  EXPECT_TRUE(a["restart_required"].get<bool>());
  // The reported command is the argument vector joined with spaces; the program itself receives
  // the arguments separately.
  EXPECT_EQ(a["command"], py_ok + " -m pip install --upgrade " + good);
  EXPECT_EQ(a["log"], "args: -m pip install --upgrade " + good + "\nto-stderr\n");

  // A failing installer; its long output keeps its last 8,000 characters,
  // standard error last.
  std::string py_bad = fake_program("python-bad", 3,
                                    "i=0; while [ $i -lt 900 ]; do printf 'ééééééééé\\n'; i=$((i+1)); done\n"
                                    "echo tail-of-stderr >&2\n");
  // The feed is unchanged, so this run differs from the first one in the installer alone.
  set_installation_for_testing("pip", py_bad);
  a = apply_upgrade();
  EXPECT_FALSE(a["ok"].get<bool>());
  EXPECT_FALSE(a["restart_required"].get<bool>());
  std::string log_text = a["log"].get<std::string>();
  // The newline in front shows that the line from standard error survived whole behind the
  // shortened output.
  EXPECT_TRUE(core::ends_with(log_text, "\ntail-of-stderr\n"));
  size_t chars = 0;
  // Counts the bytes that are not continuation bytes, which gives characters; the two-byte letters
  // make the byte length larger than 8,000.
  for (unsigned char c : log_text) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 8000u);

  // An installer that cannot be started.
  set_installation_for_testing("pip", (root_ / "missing" / "python3").string());
  // The interpreter's folder doesn't exist, so the start fails and the answer takes its log from
  // the start error instead of program output.
  a = apply_upgrade();
  EXPECT_FALSE(a["ok"].get<bool>());
  EXPECT_FALSE(a["restart_required"].get<bool>());
  EXPECT_TRUE(core::starts_with(a["log"].get<std::string>(), "升级命令执行失败: ")) << a["log"];
  EXPECT_EQ(settings()["last_check_ms"], 0);  // the upgrade stores no check result
}

TEST_F(UpdaterTest, PipxUpgradeRunsPipxFromThePath) {
  auto server = feed(release_of("v0.30.0"));
  std::string pipx = fake_program("pipx", 0);
  std::string old_path = core::env_get("PATH").value_or("");
  // pipx is started by bare name, so the script's folder goes in front of the old path to win over
  // an installed pipx, while the script's shell tools stay reachable.
  setenv("PATH", (fs::path(pipx).parent_path().string() + ":" + old_path).c_str(), 1);
  set_installation_for_testing("pipx");
  Json a = apply_upgrade();
  // Put back right after the run, since the environment belongs to the whole test process.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(a["ok"].get<bool>());
  // The release has no assets, so pipx upgrades by name instead of installing a wheel.
  EXPECT_EQ(a["command"], "pipx upgrade quorvel");
  EXPECT_EQ(a["log"], "args: upgrade quorvel\n");
}

TEST_F(UpdaterTest, SuccessfulUpgradeSendsTheUpdateEventWhenTelemetryIsOn) {
  auto server = feed(release_of("v0.30.0"));
  // Stands in for the telemetry endpoint and records what is sent to it.
  LocalServer proxy;
  setenv("QUORVEL_TELEMETRY_ENDPOINT", proxy.url("/v1/events").c_str(), 1);
  unsetenv("QUORVEL_NO_TELEMETRY");
  telemetry::reset_for_testing();
  // Consent and an install id are stored directly, so telemetry counts as enabled without going
  // through the user's choice.
  config::transaction([](Json& cfg) {
    cfg["telemetry"] = Json{{"consent", "enabled"},
                            {"consent_version", telemetry::CONSENT_VERSION},
                            {"install_id", "6f1c2a8e-0d3b-4c55-9a77-0e2f4b6d8c10"},
                            {"ever_enabled", true}};
  });
  // The script exits with 0, which is the condition for the event.
  set_installation_for_testing("pip", fake_program("python-ok", 0));
  EXPECT_TRUE(apply_upgrade()["ok"].get<bool>());
  // The payload is read after the flush has succeeded, because the upgrade call itself doesn't
  // show that the event was delivered.
  EXPECT_TRUE(telemetry::flush(60));
  unsetenv("QUORVEL_TELEMETRY_ENDPOINT");
  ASSERT_EQ(proxy.count(), 1u);
  Json payload = Json::parse(proxy.seen()[0].body);
  EXPECT_EQ(payload["event"], "update_completed");
  EXPECT_EQ(payload["properties"]["update_kind"], "pip");
  // Taken from the tag "v0.30.0" with its leading "v" removed.
  EXPECT_EQ(payload["properties"]["target_version"], "0.30.0");
}

}  // namespace
}  // namespace quorvel::updater
