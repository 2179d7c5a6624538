/*
 * Exercises the telemetry module from whitelist checks to the bytes a local HTTP server receives.
 * The fixture points the endpoint at that server, writes consent straight into a temporary
 * configuration and compares what arrives. Closing the server's gate holds a delivery in progress,
 * which makes queue limits and dropping predictable. Telemetry state is process-wide, so each
 * fixture test starts and ends with a reset, and flush must run before received events or log
 * records are read.
 */
#include "quorvel/maker/telemetry.h"
#include "quorvel/base/sysprobe.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/maker/telemetryid.h"
#include "quorvel/base/testservers.h"
#include "quorvel/maker/updater.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvel::telemetry {
namespace {

using core::Json;
using quorvel::testing::LocalServer;

const char* SOME_ID = "0b5d6c1e-7f2a-4e3b-9c8d-1a2b3c4d5e6f";

// Copies each record into a vector owned by the test; the handler itself holds only a pointer to
// it.
class CaptureLog : public log::Handler {
 public:
  explicit CaptureLog(std::vector<log::Record>* into) : into_(into) {}
  void emit(const log::Record& r) override { into_->push_back(r); }

 private:
  std::vector<log::Record>* into_;
};

class TelemetryTest : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // A switch set in the developer's shell would otherwise make every capture return false.
    unsetenv("QUORVEL_NO_TELEMETRY");
    proxy_ = std::make_unique<LocalServer>();
    setenv("QUORVEL_TELEMETRY_ENDPOINT", proxy_->url("/v1/events").c_str(), 1);
    // Pins the install kind, so that the `distribution` property is "source" wherever the tests
    // run.
    updater::set_installation_for_testing("source");
    reset_for_testing();
  }
  void TearDown() override {
    // Opened first, because a delivery held at the gate would keep the flush below waiting.
    proxy_->open_gate();
    // Must come before the server is destroyed and the endpoint variable removed: the sender looks
    // the endpoint up at delivery, so a leftover event would otherwise go to the built-in address.
    EXPECT_TRUE(flush(60));
    reset_for_testing();
    proxy_.reset();
    unsetenv("QUORVEL_TELEMETRY_ENDPOINT");
    unsetenv("QUORVEL_NO_TELEMETRY");
    updater::set_installation_for_testing(std::nullopt);
    log::clear_handlers();
    TempFolders::TearDown();
  }
  // Replaces the whole section, so keys not given disappear. Writing past set_consent allows
  // malformed values and older scope versions to be stored.
  void store(const Json& section) {
    config::transaction([&](Json& cfg) { cfg["telemetry"] = section; });
  }
  // With `ever_enabled` already true and no app mode noted, this state sends nothing by itself, so
  // tests see only the events they capture.
  void store_enabled() {
    store(Json{{"consent", "enabled"}, {"consent_version", CONSENT_VERSION}, {"install_id", SOME_ID},
               {"ever_enabled", true}});
  }
  // The events the proxy received, in order, after every queued one was handled.
  std::vector<Json> delivered() {
    // An event counts as handled only after its request has ended, so the server's list is
    // complete once this returns. The list is never cleared here: a second call gives the earlier
    // events again.
    EXPECT_TRUE(flush(60));
    std::vector<Json> out;
    for (const auto& r : proxy_->seen()) out.push_back(Json::parse(r.body));
    return out;
  }
  std::unique_ptr<LocalServer> proxy_;
};

TEST(TelemetryWhitelist, ValidateAcceptsOnlyListedPropertiesOfTheirKind) {
  struct Case {
    const char* event;
    Json props;
    bool ok;
  };
  // The pairs sit on both sides of each limit: 1000 and 1001, 8 and 9, 32 and 33 characters.
  // Others show that kinds are not converted into each other: true is no integer, 1 is no boolean
  // and 3.0 is no 3.
  const Case cases[] = {
      {"figure_edit_completed", {{"edit_kind", "axes"}, {"patch_count", 1000}}, true},
      {"figure_edit_completed", {{"patch_count", 0}}, true},
      {"figure_edit_completed", Json::object(), true},
      {"figure_edit_completed", nullptr, true},
      {"figure_edit_completed", {{"patch_count", 1001}}, false},
      {"figure_edit_completed", {{"patch_count", -1}}, false},
      {"figure_edit_completed", {{"patch_count", true}}, false},
      {"figure_edit_completed", {{"patch_count", 3.0}}, false},
      {"figure_edit_completed", {{"patch_count", "3"}}, false},
      {"figure_edit_completed", {{"edit_kind", "axes"}, {"path", "/home/u/a.py"}}, false},
      {"figure_edit_completed", {{"edit_kind", "AXES"}}, false},
      {"figure_opened", {{"editable", 1}}, false},
      {"figure_opened", {{"editable", false}, {"asset_kind", "raster"}}, true},
      {"export_result", {{"delivered", 8}, {"stage", "publish"}, {"svg", true}}, true},
      {"export_result", {{"delivered", 9}}, false},
      {"update_completed", {{"update_kind", "pipx"}, {"target_version", "1.2.3+local.7"}}, true},
      {"update_completed", {{"target_version", ""}}, false},
      {"update_completed", {{"target_version", std::string(33, '1')}}, false},
      {"update_completed", {{"target_version", std::string(32, '1')}}, true},
      {"update_completed", {{"target_version", "1.2 beta"}}, false},
      {"update_completed", {{"target_version", "1.2/3"}}, false},
      {"update_completed", {{"target_version", Json::array({1})}}, false},
      {"context_bar_multi_used", {{"selection_size_bucket", "3_5"}}, true},
      {"no_such_event", Json::object(), false},
      {"app_started", Json::array(), false},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      validate(c.event, c.props);
    } catch (const InvalidEvent&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.event << " " << c.props.dump();
  }
  // Adding or removing an event must be a deliberate change here too.
  EXPECT_EQ(EVENTS.size(), 20u);
  // A version is sent as its text.
  EXPECT_EQ(validate("update_completed", {{"target_version", 3}}), (Json{{"target_version", "3"}}));
}

TEST(TelemetryFacts, ArchitectureNamesAreClassified) {
  const std::pair<const char*, const char*> cases[] = {
      {"AMD64", "x86_64"}, {"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"ARM64", "arm64"},
      {"armv7l", "other"}, {"", "other"},       {"i686", "other"}};
  for (const auto& [machine, arch] : cases) EXPECT_EQ(arch_of(machine), arch) << machine;
  // Ties this test to Linux, as does the wire form expected further down.
  EXPECT_EQ(sysprobe::host_os(), "linux");
}

TEST_F(TelemetryTest, StoredValuesReadSafely) {
  struct Case {
    Json stored;
    long long version;
  };
  // Only whole numbers from 0 up and strings of at most six digits survive. Seven digits, a
  // fraction, a negative number and a boolean all read as 0.
  const Case cases[] = {{4, 4},       {"4", 4},      {" 12 ", 12}, {"4a", 0},  {true, 0},
                        {4.5, 0},     {-3, 0},       {"1234567", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    store(Json{{"consent", "enabled"}, {"consent_version", c.stored}});
    EXPECT_EQ(public_settings()["saved_consent_version"], c.version) << c.stored.dump();
  }
  // The version is current in each case, so the unset result comes from the consent value alone.
  for (const Json& odd : {Json("ENABLED"), Json(true), Json(nullptr), Json("maybe")}) {
    store(Json{{"consent", odd}, {"consent_version", 4}});
    EXPECT_EQ(settings()["consent"], "unset") << odd.dump();
  }
  for (const Json& id : {Json(""), Json(42), Json(nullptr)}) {
    store(Json{{"install_id", id}});
    EXPECT_FALSE(telemetryid::current().has_value()) << id.dump();
    EXPECT_TRUE(settings()["install_id"].is_null());
  }
}

TEST_F(TelemetryTest, UnsetConsentSendsNothingAndCreatesNoId) {
  Json pub = public_settings();
  EXPECT_EQ(pub, (Json{{"consent", "unset"},
                       {"enabled", false},
                       {"hard_disabled", false},
                       {"consent_version", 4},
                       {"saved_consent_version", 0},
                       {"needs_reconsent", false}}));
  EXPECT_FALSE(capture("canvas_created", {{"creation_kind", "blank"}}));
  // The mode is remembered, but with consent unset no event may follow from it.
  note_app_started("browser");
  EXPECT_FALSE(install_id().has_value());
  EXPECT_TRUE(delivered().empty());
  // Indexing a missing section gives null, and contains() is false on null, so this holds whether
  // or not the section exists.
  EXPECT_FALSE(config::load()["telemetry"].contains("install_id"));
}

TEST_F(TelemetryTest, OlderScopeAsksAgainAndReenablingKeepsTheId) {
  // Version 3 is one below the current scope, so the stored consent is stale although it says
  // enabled.
  store(Json{{"consent", "enabled"}, {"consent_version", 3}, {"install_id", SOME_ID}, {"ever_enabled", true}});
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(needs_reconsent());
  EXPECT_TRUE(public_settings()["needs_reconsent"].get<bool>());
  EXPECT_FALSE(capture("canvas_created", {{"creation_kind", "blank"}}));
  Json s = set_consent("enabled");
  EXPECT_EQ(s["install_id"], SOME_ID);
  EXPECT_EQ(s["consent_version"], 4);
  EXPECT_TRUE(enabled());
  EXPECT_FALSE(needs_reconsent());
  EXPECT_TRUE(delivered().empty());  // no second telemetry_enabled

  // Asking again requires both an older version and enabled consent; a user who refused or never
  // answered is not asked through this path.
  store(Json{{"consent", "disabled"}, {"consent_version", 3}});
  EXPECT_FALSE(needs_reconsent());
  store(Json{{"consent", "unset"}, {"consent_version", 3}});
  EXPECT_FALSE(needs_reconsent());
}

TEST_F(TelemetryTest, HardSwitchOverridesStoredConsent) {
  store_enabled();
  // Covers trimming and case as well: " TRUE " disables, " False " does not. "off" disables too,
  // since only the empty string, 0, false and no leave telemetry available.
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"yes", true}, {"true", true}, {" TRUE ", true},
                                                {"off", true}, {"", false},   {"0", false},   {" False ", false},
                                                {"no", false}};
  for (const auto& [value, hard] : cases) {
    setenv("QUORVEL_NO_TELEMETRY", value, 1);
    EXPECT_EQ(hard_disabled(), hard) << value;
    EXPECT_EQ(enabled(), !hard) << value;
    EXPECT_EQ(public_settings()["hard_disabled"], hard) << value;
    EXPECT_EQ(public_settings()["enabled"], !hard) << value;
    if (hard) {
      EXPECT_FALSE(capture("recovery_action", {{"action", "restore"}})) << value;
    }
  }
  setenv("QUORVEL_NO_TELEMETRY", "1", 1);
  // This section alone would ask for consent again; the switch set above must suppress the
  // question.
  store(Json{{"consent", "enabled"}, {"consent_version", 3}, {"install_id", SOME_ID}});
  EXPECT_FALSE(needs_reconsent());
  EXPECT_TRUE(delivered().empty());
}

TEST_F(TelemetryTest, FirstEnablingSendsTheEnablingThenTheSessionStart) {
  // Noted while consent is still unset, so the session start has to wait for set_consent and must
  // arrive after the enabling event.
  note_app_started("browser");
  Json s = set_consent("enabled", "first_run");
  std::string id = s["install_id"].get<std::string>();
  // The 4 at the start of the third group and the 8, 9, a or b at the start of the fourth are the
  // bits that new_install_id forces.
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << id;
  EXPECT_TRUE(s["ever_enabled"].get<bool>());
  ASSERT_TRUE(proxy_->wait_for_requests(2));
  auto events = delivered();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "telemetry_enabled");
  EXPECT_EQ(events[0]["properties"]["source"], "first_run");
  EXPECT_EQ(events[1]["event"], "app_started");
  EXPECT_EQ(events[1]["properties"]["app_mode"], "browser");

  // The wire form: Python's separators, keys in their order, the
  // automatic properties first.
  auto req = proxy_->seen()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/events");
  EXPECT_EQ(req.headers["Content-Type"], "application/json");
  EXPECT_EQ(req.headers["User-Agent"], std::string("Quorvel/") + brand::VERSION);
  std::string expected = std::string(R"({"schema_version": 1, "distinct_id": ")") + id +
                         R"(", "event": "telemetry_enabled", "properties": {"app_version": ")" + brand::VERSION +
                         R"(", "platform": "linux", "arch": ")" + arch() +
                         R"(", "distribution": "source", "source": "first_run"}})";
  // Compared byte for byte, so a change in spacing, key order or the set of automatic properties
  // fails here.
  EXPECT_EQ(req.body, expected);

  // The session start goes out once per process.
  note_app_started("browser");
  // Disabling keeps the id and `ever_enabled`, and the session mark stays set, so enabling twice
  // more sends neither event again and the total stays at 2.
  set_consent("disabled");
  set_consent("enabled", "first_run");
  EXPECT_EQ(set_consent("enabled")["install_id"], id);
  EXPECT_EQ(delivered().size(), 2u);
  Json pub = public_settings();
  EXPECT_FALSE(pub.contains("install_id"));
  // Searches the whole serialized view, so the id would also be found under another key or inside
  // a longer value.
  EXPECT_EQ(pub.dump().find(id), std::string::npos);
}

TEST_F(TelemetryTest, SessionStartWaitsForServingAndIgnoresOtherModes) {
  store_enabled();
  // An unknown mode returns before anything is stored, so it cannot be sent later either.
  note_app_started("cli");
  EXPECT_TRUE(delivered().empty());
  note_app_started("desktop");
  // The second call finds the mark already set, which is why exactly one event is expected.
  note_app_started("desktop");
  auto events = delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "app_started");
  EXPECT_EQ(events[0]["properties"]["app_mode"], "desktop");
  EXPECT_EQ(events[0]["distinct_id"], SOME_ID);
}

TEST_F(TelemetryTest, EnablingFromSettingsSaysSoAndUnknownConsentFails) {
  // No app mode was noted in this test, so only the enabling event arrives, with the unknown
  // source reported as "settings".
  set_consent("enabled", "somewhere");
  auto events = delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["properties"]["source"], "settings");
  try {
    set_consent("on");
    FAIL() << "an unknown consent was stored";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "invalid_consent");
  }
  // The bad value is refused before the configuration is touched, so the earlier choice stands.
  EXPECT_EQ(settings()["consent"], "enabled");
}

TEST_F(TelemetryTest, FullQueueRefusesFurtherEvents) {
  store_enabled();
  proxy_->close_gate();
  ASSERT_TRUE(capture("recovery_action", {{"action", "restore"}}));
  // Without this wait the first event might still occupy a slot, and the last capture of the loop
  // would then be refused.
  ASSERT_TRUE(proxy_->wait_for_requests(1));  // the sender holds the first one
  for (size_t i = 0; i < QUEUE_MAX; ++i)
    ASSERT_TRUE(capture("recovery_action", {{"action", "keep_main"}})) << i;
  // One event is in delivery and 128 are waiting, so this one finds the queue full. After the gate
  // opens, 129 arrive.
  EXPECT_FALSE(capture("recovery_action", {{"action", "keep_main"}}));
  EXPECT_FALSE(flush(0));
  proxy_->open_gate();
  EXPECT_EQ(delivered().size(), QUEUE_MAX + 1);
}

TEST_F(TelemetryTest, DisablingDropsWaitingEvents) {
  store_enabled();
  proxy_->close_gate();
  ASSERT_TRUE(capture("recovery_action", {{"action", "restore"}}));
  ASSERT_TRUE(proxy_->wait_for_requests(1));
  // `outcome` is left out on purpose or not, the event is accepted either way, since listed
  // properties are optional.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(capture("document_saved", {{"trigger", "manual"}}));
  set_consent("disabled");
  proxy_->open_gate();
  auto events = delivered();
  // The five waiting events are gone, but the one the server already held still counts as
  // received.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "recovery_action");
  EXPECT_EQ(config::load()["telemetry"]["install_id"], SOME_ID);
  EXPECT_FALSE(capture("document_saved", {{"trigger", "manual"}}));
}

TEST_F(TelemetryTest, RefusedEventsAreNotQueued) {
  store_enabled();
  EXPECT_FALSE(capture("figure_edit_completed", {{"patch_count", 1001}}));
  EXPECT_FALSE(capture("figure_opened", {{"file", "a.pdf"}}));
  EXPECT_FALSE(capture("unknown_event"));
  // Consent is complete and current here; the missing id alone must make capture refuse.
  store(Json{{"consent", "enabled"}, {"consent_version", 4}});  // no install id
  EXPECT_FALSE(capture("tutorial_completed", {{"tutorial_version", 1}}));
  EXPECT_TRUE(delivered().empty());
}

TEST_F(TelemetryTest, FailedDeliveriesAreDroppedAndACertificateFailureIsLoggedOnce) {
  std::vector<log::Record> records;
  log::add_handler(std::make_unique<CaptureLog>(&records));
  store_enabled();
  proxy_->set_reply([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  EXPECT_TRUE(capture("recovery_action", {{"action", "restore"}}));
  // The 500 reply ends the event like a success, and an HTTP error status is not logged.
  EXPECT_EQ(delivered().size(), 1u);  // one attempt, no retry
  EXPECT_TRUE(records.empty());

  quorvel::testing::UntrustedTlsServer tls(root_ / "tls");
  // Takes effect for the next deliveries without a reset, because the endpoint is read each time.
  setenv("QUORVEL_TELEMETRY_ENDPOINT", tls.url("/v1/events").c_str(), 1);
  EXPECT_TRUE(capture("recovery_action", {{"action", "restore"}}));
  EXPECT_TRUE(capture("recovery_action", {{"action", "keep_main"}}));
  // The records are written on the sender thread, so both deliveries must be finished before they
  // are read. Two certificate failures then leave one record.
  EXPECT_TRUE(flush(60));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warning);
  EXPECT_EQ(records[0].logger, "quorvel.telemetry");
  EXPECT_EQ(records[0].tmpl,
            "遥测投递失败：证书校验失败（%s，信任来源 %s，verify_code=%s；本进程只记这一次）: %s");
  EXPECT_EQ(records[0].args[0].text, "SSLCertVerificationError");
  EXPECT_TRUE(records[0].args[0].plain());
  EXPECT_EQ(records[0].args[1].text, "platform");
  EXPECT_TRUE(records[0].args[1].plain());
  // The exception's own text is free-form, so unlike the two names checked against fixed lists it
  // must not be marked plain.
  EXPECT_FALSE(records[0].args[3].plain());
}

TEST_F(TelemetryTest, FlushWithNothingWaitingIsDoneAtOnceAndEndpointFallsBack) {
  // Holds whether no queue exists yet or an earlier test in this process left an empty one.
  EXPECT_TRUE(flush(0));
  setenv("QUORVEL_TELEMETRY_ENDPOINT", "", 1);
  // An empty variable counts as not set. Only the ends are compared, because the build may define
  // a different built-in address.
  EXPECT_TRUE(core::ends_with(endpoint(), "/v1/events"));
  EXPECT_TRUE(core::starts_with(endpoint(), "https://"));
}

}  // namespace
}  // namespace quorvel::telemetry
