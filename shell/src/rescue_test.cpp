/*
 * Runs the rescue commands through a registry as the page would, with the shell around them
 * replaced by recorders. Stopping the engine, marking clean, restarting and opening the dialog
 * each append an entry to `steps`, so a test can check what ran and in what order.
 * `record_failure` sets what the commands answer from, and `call` sends a command from the rescue
 * page in `main` unless told otherwise. The clock, the dialog's answer and the upload address are
 * fixture members that a test may change between calls.
 */
#include "rescue.h"

#include "launchstate.h"

#include "core/strutil.h"
#include "core/testservers.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvel::shell::rescue {
namespace {

using commands::Answer;
using core::Json;

// Fields other than these two keep their defaults; a test that needs an exit code sets it on the
// result.
sidecar::StartupFailure failure(const char* stage, const char* code) {
  sidecar::StartupFailure f;
  f.stage = stage;
  f.code = code;
  return f;
}

// The webview gets the window's name as well, so a case that names another window changes both.
commands::Call call_from(const std::string& window, const std::string& url, const std::string& key = "rescue_status") {
  commands::Call c;
  c.key = key;
  c.window = window;
  c.webview = window;
  c.url = url;
  return c;
}

// Carries a query like the one the rescue page is loaded with, so calls through it also show that
// the caller check looks past the query.
constexpr const char* PAGE = "quorvel://localhost/error.html?msg=x&log=y&lang=en-US";

class Rescue : public ::testing::Test {
 protected:
  // The lambdas capture `this` and read the members when they run, so a change to `now`,
  // `next_choice` or `base` after registration still takes effect. `register_commands` takes its
  // services by value; the copy kept in `services` lets a test register a second state or build an
  // archive itself.
  void SetUp() override {
    dir = core::test_temp_dir("shell-rescue");
    Services s;
    s.update = &update;
    s.config_dir = [this] { return std::optional<fs::path>(dir / "config"); };
    s.unix_now = [this] { return now; };
    s.stop_engine = [this] { steps.push_back("stop"); };
    s.mark_clean = [this] { steps.push_back("clean"); };
    s.restart = [this] { steps.push_back("restart"); };
    // Answers at once with whatever the test put in `next_choice`, after noting the default name
    // it was offered.
    s.save_dialog = [this](const std::string& name) {
      steps.push_back("dialog " + name);
      return next_choice;
    };
    // Waits requested while sending return immediately, which keeps the failing sends quick.
    s.send_io.sleep_ms = [](int64_t) {};
    s.target = [this] { return shell_report::Target{base, "localhost"}; };
    register_commands(rescue, registry, s);
    services = s;
  }
  void TearDown() override { fs::remove_all(dir); }

  Answer call(const std::string& key, Json args = Json::object(), const std::string& url = PAGE,
              const std::string& window = "main") {
    commands::Call c = call_from(window, url, key);
    c.args = std::move(args);
    const commands::Command* command = registry.find(key);
    EXPECT_NE(command, nullptr) << key;
    commands::take_params(*command, c);
    return command->body(c);
  }

  fs::path dir;
  appstate::RescueState rescue;
  app_update::UpdateState update;
  commands::Registry registry;
  Services services;
  int64_t now = 1767323045;
  std::vector<std::string> steps;
  SaveChoice next_choice;
  // No service is expected on this loopback port, so a send made before a test replaces the
  // address ends in the network error.
  std::string base = "http://127.0.0.1:9";
};

// The state is fresh, with the engine's page not loaded, so the only refusal these calls can meet
// is the one about the caller.
TEST_F(Rescue, OnlyTheRescuePageInMainIsTrusted) {
  // The scheme and host are judged as a pair: quorvel goes with localhost, http and https with
  // quorvel.localhost, and swapping the hosts is refused. A port or fragment does not matter, but
  // the path must be exactly /error.html, so /sub/error.html and /Error.html fail.
  const std::vector<std::pair<commands::Call, bool>> cases = {
      {call_from("main", "quorvel://localhost/error.html"), true},
      {call_from("main", PAGE), true},
      {call_from("main", "https://quorvel.localhost/error.html?msg=a#x"), true},
      {call_from("main", "http://quorvel.localhost/error.html"), true},
      {call_from("main", "https://localhost/error.html"), false},
      {call_from("main", "quorvel://quorvel.localhost/error.html"), false},
      {call_from("main", "quorvel://localhost/error.htm"), false},
      {call_from("main", "quorvel://localhost/splash.html"), false},
      {call_from("main", "http://127.0.0.1:24567/error.html"), false},
      {call_from("remote", "quorvel://localhost/error.html"), false},
      {call_from("main", ""), false},
      {call_from("main", "quorvel://localhost:1234/error.html"), true},
      {call_from("main", "https://quorvel.localhost/error.html#frag"), true},
      {call_from("main", "quorvel://localhost/sub/error.html"), false},
      {call_from("main", "quorvel://localhost/Error.html"), false},
  };
  for (const auto& [c, trusted] : cases) {
    EXPECT_EQ(is_rescue_page(c), trusted) << c.window << " " << c.url;
    EXPECT_EQ(check_rescue_caller(rescue, c), trusted ? std::nullopt : std::optional<std::string>("not_trusted_caller"));
  }
  // Every command refuses an untrusted caller, rescue_status too.
  for (const char* key : {"rescue_status", "rescue_retry", "rescue_diag_preview", "rescue_diag_save"})
    EXPECT_EQ(call(key, Json::object(), "quorvel://localhost/splash.html").value, "not_trusted_caller") << key;
  // The same refusal comes in the shape the command's own errors have: an upload error for the
  // send, a code with a list of attempts for reinstall and update, a bare string for the others.
  EXPECT_EQ(call("rescue_diag_send", Json::object(), "quorvel://localhost/splash.html").value,
            (Json{{"code", "not_trusted_caller"}, {"retryable", false}, {"retry_after", nullptr}}));
  for (const char* key : {"rescue_reinstall", "rescue_update_check"})
    EXPECT_EQ(call(key, Json::object(), "", "remote").value,
              (Json{{"code", "not_trusted_caller"}, {"attempts", Json::array()}}));
  // The refusals came before any service was used.
  EXPECT_TRUE(steps.empty());
}

TEST_F(Rescue, StatusAndRefusalsFollowTheFailureAndTheEnginePage) {
  // No failure yet.
  Json status = call("rescue_status").value;
  EXPECT_EQ(status["stage"], "unknown");
  EXPECT_EQ(status["code"], "unknown");
  EXPECT_EQ(status["exit_code"], nullptr);
  EXPECT_EQ(status["reinstall"], false);
  // With no failure recorded, the engine is not known to be missing or blocked, so there is
  // nothing to reinstall for.
  EXPECT_EQ(call("rescue_reinstall").value, (Json{{"code", "reinstall_not_applicable"}, {"attempts", Json::array()}}));
  // Nothing checked yet: nothing to install, and nothing fetched.
  EXPECT_EQ(call("rescue_update_install", Json{{"expectedVersion", "9.9.9"}}).value,
            (Json{{"code", "no_pending_update"}, {"attempts", Json::array()}}));

  auto exited = failure("handshake", "sidecar_exited");
  exited.exit_code = 3;
  record_failure(rescue, exited);
  status = call("rescue_status").value;
  // Compares the serialized text, which also fixes the order of the fields. It stops before the
  // value of `update`, which this test leaves open.
  EXPECT_TRUE(core::starts_with(
      core::dump_compact(status),
      R"({"eligible":true,"reason":null,"stage":"handshake","code":"sidecar_exited","exit_code":3,"update":)"))
      << status;
  // The engine was found and ran before it exited with 3, so a reinstall does not apply.
  EXPECT_EQ(call("rescue_reinstall").value["code"], "reinstall_not_applicable");

  // A second failure replaces the first whole.
  record_failure(rescue, failure("handshake", "sidecar_timeout"));
  // A leftover 3 here would describe the earlier exit as part of the timeout.
  EXPECT_EQ(call("rescue_status").value["exit_code"], nullptr);

  // Once the engine's page was loaded: nothing but the status, not eligible.
  rescue.app_page_loaded.store(true);
  // This failure would allow a reinstall on its own, so the false flag below comes from the loaded
  // page. It also shows that failures are still recorded after that point.
  record_failure(rescue, failure("locate", "sidecar_not_found"));
  status = call("rescue_status").value;
  EXPECT_EQ(status["eligible"], false);
  EXPECT_EQ(status["reason"], "editing_state_unknown");
  EXPECT_EQ(status["code"], "sidecar_not_found");
  for (const char* flag : {"update", "upload", "reinstall"}) EXPECT_EQ(status[flag], false) << flag;
  for (const char* key : {"rescue_retry", "rescue_diag_preview", "rescue_diag_save"})
    EXPECT_EQ(call(key).value, "editing_state_unknown") << key;
  EXPECT_EQ(call("rescue_diag_send").value["code"], "editing_state_unknown");
  for (const char* key : {"rescue_reinstall", "rescue_update_check"})
    EXPECT_EQ(call(key).value["code"], "editing_state_unknown") << key;
  EXPECT_EQ(call("rescue_update_install", Json{{"expectedVersion", "9.9.9"}}).value["code"], "editing_state_unknown");
  EXPECT_TRUE(steps.empty());
}

// The flag is written for the timeout but not for the missing engine, so the two failures are
// tried in turn.
TEST_F(Rescue, RetryWritesTheSafeStartFlagAfterATimeoutAndRestartsOnce) {
  const fs::path flag = dir / "config" / "safe-start-once";
  record_failure(rescue, failure("locate", "sidecar_not_found"));
  EXPECT_EQ(call("rescue_retry").value, nullptr);
  EXPECT_FALSE(fs::exists(flag));
  // The order matters: the engine has ended before the run is marked clean, and the restart comes
  // last because outside tests it does not return.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "clean", "restart"}));
  // A second click begins nothing.
  EXPECT_EQ(call("rescue_retry").value, nullptr);
  EXPECT_EQ(steps.size(), 3u);

  // The first state has already spent its one retry, so the timeout needs a new one. The services
  // are shared, so the flag lands in the same folder.
  appstate::RescueState fresh;
  commands::Registry registry2;
  register_commands(fresh, registry2, services);
  record_failure(fresh, failure("handshake", "sidecar_timeout"));
  commands::Call c = call_from("main", PAGE, "rescue_retry");
  // Looked up by hand because `call` uses the fixture's registry.
  EXPECT_EQ(registry2.find("rescue_retry")->body(c).value, nullptr);
  std::ifstream in(flag);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::to_string(now) + "\n");
  // The reader accepts the file as the command wrote it, given the same time.
  EXPECT_TRUE(launchstate::consume_safe_start_once(flag, static_cast<uint64_t>(now)));
}

// The client request id identifies the archive here: it stays the same as long as the cache is
// kept and changes once the archive is rebuilt.
TEST_F(Rescue, PreviewSaveAndSendShareOneArchiveUntilANewFailure) {
  auto exited = failure("handshake", "sidecar_exited");
  exited.exit_code = 3;
  record_failure(rescue, exited);
  Json first = call("rescue_diag_preview").value;
  // Moves the clock so that a report built again could differ; equal answers mean the cached one
  // was used.
  now += 100;
  EXPECT_EQ(call("rescue_diag_preview").value, first);
  EXPECT_NE(first["report"].get<std::string>().find("\"exit_code\": 3"), std::string::npos);
  const std::string id = collect_startup_report(rescue, services.unix_now).client_request_id;

  // Save: the same bytes twice, the name answered; a cancel writes nothing.
  next_choice = SaveChoice{SaveChoice::What::Chosen, (dir / "a.zip").string()};
  // The answer is the bare file name, without its folder.
  EXPECT_EQ(call("rescue_diag_save").value, "a.zip");
  // A file address is decoded before writing: b%20c.zip becomes the file "b c.zip".
  next_choice = SaveChoice{SaveChoice::What::Chosen, "file://" + (dir / "b%20c.zip").string()};
  EXPECT_EQ(call("rescue_diag_save").value, "b c.zip");
  const auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(bytes(dir / "a.zip"), bytes(dir / "b c.zip"));
  EXPECT_EQ(bytes(dir / "a.zip"), collect_startup_report(rescue, services.unix_now).zip);
  next_choice = SaveChoice{SaveChoice::What::Cancelled, ""};
  EXPECT_EQ(call("rescue_diag_save").value, nullptr);
  // An address that is not a file has no local path, so the save fails without writing.
  next_choice = SaveChoice{SaveChoice::What::Chosen, "https://example.com/x.zip"};
  EXPECT_EQ(call("rescue_diag_save").value, "save_failed");
  // The folder `no` does not exist, and the command answers with a failure instead of creating it.
  next_choice = SaveChoice{SaveChoice::What::Chosen, (dir / "no" / "x.zip").string()};
  EXPECT_EQ(call("rescue_diag_save").value, "save_failed");

  // A send that fails on the network keeps the archive; one that meets an
  // expired report drops it.
  Answer net = call("rescue_diag_send");
  EXPECT_FALSE(net.ok);
  EXPECT_EQ(net.value, (Json{{"code", "network"}, {"retryable", true}, {"retry_after", nullptr}}));
  // Keeping the id means that a second try sends the same request again.
  EXPECT_EQ(collect_startup_report(rescue, services.unix_now).client_request_id, id);
  std::vector<std::string> ids;
  // Notes the id of each request and answers 410, which the sender reports as expired.
  testing::LocalServer service([&](const httplib::Request& q, httplib::Response& r) {
    ids.push_back(Json::parse(q.body)["client_request_id"].get<std::string>());
    r.status = 410;
  });
  base = service.url("");
  // The first send uses the cached archive and drops it on the 410; the second has to build
  // another, so the server sees `id` and then a different one.
  EXPECT_EQ(call("rescue_diag_send").value["code"], "expired");
  EXPECT_EQ(call("rescue_diag_send").value["code"], "expired");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], id);
  EXPECT_NE(ids[1], id);

  // A new failure: a new archive with a new time.
  record_failure(rescue, failure("handshake", "sidecar_timeout"));
  // Recording the failure dropped the cached archive, so this preview builds one that names the
  // timeout.
  Json again = call("rescue_diag_preview").value;
  EXPECT_NE(again["report"], first["report"]);
  EXPECT_NE(again["report"].get<std::string>().find("sidecar_timeout"), std::string::npos);
}

TEST_F(Rescue, SendIsSwitchedOffOrBusy) {
  ::setenv("QUORVEL_NO_DIAG_UPLOAD", " 1 ", 1);
  // The value set above has spaces around the 1 and still switches uploads off. It applies to the
  // whole process, so it is removed before the busy case.
  EXPECT_EQ(call("rescue_diag_send").value, (Json{{"code", "uploads_disabled"}, {"retryable", false}, {"retry_after", nullptr}}));
  EXPECT_EQ(call("rescue_status").value["upload"], false);
  ::unsetenv("QUORVEL_NO_DIAG_UPLOAD");
  // Holding the gate stands in for a send already under way; the second is turned away as
  // retryable instead of waiting.
  ASSERT_TRUE(rescue.send_gate.try_acquire());
  EXPECT_EQ(call("rescue_diag_send").value, (Json{{"code", "busy"}, {"retryable", true}, {"retry_after", nullptr}}));
  rescue.send_gate.release();
}

// Empty members are caught at registration, not when a user first presses a button.
TEST(RescueServices, AnUnsetMemberFailsTheRegistration) {
  appstate::RescueState rescue;
  commands::Registry registry;
  EXPECT_THROW(register_commands(rescue, registry, Services{}), std::logic_error);
}

TEST(RescueLocations, DialogAnswersBecomePaths) {
  using O = std::optional<fs::path>;
  const std::vector<std::pair<std::string, O>> cases = {
      {"/home/u/a.zip", O("/home/u/a.zip")},
      {"file:///home/u/a%20b.zip", O("/home/u/a b.zip")},
      {"file://localhost/home/u/a.zip", O("/home/u/a.zip")},
      {"file://server/share/a.zip", O("//server/share/a.zip")},
      {"https://example.com/a.zip", O()},
      {"relative.zip", O()},
  };
  for (const auto& [location, path] : cases) EXPECT_EQ(location_path(location), path) << location;
}

}  // namespace
}  // namespace quorvel::shell::rescue
