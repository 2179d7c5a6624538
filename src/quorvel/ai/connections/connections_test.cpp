/*
 * Checks how the connections interface routes, resolves, lists, adds and deletes AI connections,
 * using a temporary folder and a fake credential store. The fixture sets the catalog path and the
 * built-in switch before a test, and the agents information is handed in as JSON from info(), so
 * no agent program has to be installed. Records are either read from JSON literals and passed
 * straight to route_for, or stored first through ai_providers and then looked up by id. A local
 * HTTP server plays the model list endpoint, and its request count shows whether a refused call
 * reached the network.
 */
#include "quorvel/ai/connections/connections.h"

#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/oauth.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testcredstore.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using core::Json;

class AiConnections : public testing::TempFolders {
 protected:
  // The base fixture comes first and the credential store last. TearDown undoes the steps in
  // reverse, so the store is gone before the base fixture ends.
  void SetUp() override {
    TempFolders::SetUp();
    ::unsetenv("QUORVEL_AI_BUILTIN");
    ai_catalog::set_catalog_path_for_tests(fs::path(QUORVEL_RESOURCES_DIR) / "ai_catalog.json");
    store_ = std::make_unique<testing::FakeCredstoreScope>();
  }
  void TearDown() override {
    store_.reset();
    // The catalog path is process-wide, so leaving it set would carry over into later tests.
    ai_catalog::set_catalog_path_for_tests(std::nullopt);
    TempFolders::TearDown();
  }
  // The agents information of a machine where codex is in the given shape.
  static Json info(bool installed, bool enabled, bool usable) {
    // Only the codex entry varies. The claude entry stays not installed, not enabled and not
    // usable in every test, so a route through claude is never offered by this information.
    return Json{{"codex", {{"installed", installed}, {"enabled", enabled}, {"usable", usable},
                           {"models", Json::array()}, {"efforts", Json::array()}, {"default_effort", nullptr},
                           {"diagnostics", {{"readiness", usable ? "ready" : "needs_auth"}}}}},
                {"claude", {{"installed", false}, {"enabled", false}, {"usable", false}}}};
  }
  // The variables the tests here change: the route switch and the three that locale_region()
  // reads.
  testing::SavedEnv env_{{"QUORVEL_AI_BUILTIN", "LC_ALL", "LC_MESSAGES", "LANG"}};
  std::unique_ptr<testing::FakeCredstoreScope> store_;
};

// Folds both outcomes into one string so a table row can hold either: a route gives "cli:codex", a
// missing route with reason no_model gives "none:no_model".
std::string route_text(const ai_connections::Route& r) {
  return r.route ? *r.route : "none:" + r.reason.value_or("?");
}

// Runs one table through route_for, varying the environment switch, the stored default, the record
// and the state of codex. The records differ in what they can run on: a key with a model, a key
// without any model, an account without key or model, and a key at a plain http address.
TEST_F(AiConnections, RoutesFollowTheSwitchTheDefaultAndWhatIsAvailable) {
  const Json with_builtin = {{"id", "k"}, {"agent", "codex"}, {"base_url", "https://relay.example/v1"},
                             {"api_key", "sk-1"}, {"default_model", "m1"}, {"models", {"m1"}}};
  // Both the default and the list have to go; what remains is a key record with no model to name,
  // which the built-in executor cannot run.
  Json no_model = with_builtin;
  no_model.erase("default_model");
  no_model["models"] = Json::array();
  const Json account = {{"id", "minimax-oauth"}, {"agent", "codex"}, {"base_url", "https://relay.example/v1"},
                        {"auth", "oauth"}, {"models", Json::array()}};
  const Json plain_public = {{"id", "p"}, {"agent", "codex"}, {"base_url", "http://8.8.8.8/v1"},
                             {"api_key", "sk-1"}, {"default_model", "m1"}};
  // An empty `env` means the variable is unset, and an empty `builtin_default` is written as JSON
  // null, which counts as absent and not as false.
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::optional<bool> builtin_default;
    Json record;
    Json agents;
    std::string expected;
  };
  // The rows pair up: the same record with one input changed shows which input decides. The value
  // " 1 " with blanks still forces the built-in route, while "yes" is ignored and the stored
  // default decides.
  const Case cases[] = {
      {"forced, viable", "1", std::nullopt, with_builtin, info(true, true, true), "builtin"},
      {"forced, not viable although codex is ready", " 1 ", std::nullopt, no_model, info(true, true, true),
       "none:builtin_unavailable"},
      {"forbidden, codex usable", "0", std::nullopt, with_builtin, info(true, true, true), "cli:codex"},
      {"forbidden, codex not usable", "0", std::nullopt, with_builtin, info(true, true, false),
       "none:cli_unavailable"},
      {"default off prefers the program", std::nullopt, false, with_builtin, info(true, true, true), "cli:codex"},
      {"default absent prefers the built-in", std::nullopt, std::nullopt, with_builtin, info(true, true, true),
       "builtin"},
      {"another switch value leaves the rules", "yes", false, with_builtin, info(true, true, true), "cli:codex"},
      {"a key record needs a usable program", std::nullopt, std::nullopt, no_model, info(true, true, false),
       "none:no_model"},
      {"an account record needs the program only installed and on", std::nullopt, std::nullopt, account,
       info(true, true, false), "cli:codex"},
      {"an account record of a program switched off", std::nullopt, std::nullopt, account, info(true, false, false),
       "none:no_model"},
      {"plain http to a public host runs nowhere", std::nullopt, false, plain_public, info(true, true, true),
       "none:insecure_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the variable and the setting are written for every row, so no row inherits the state of
    // the one before.
    if (c.env) ::setenv("QUORVEL_AI_BUILTIN", c.env->c_str(), 1);
    else ::unsetenv("QUORVEL_AI_BUILTIN");
    config::set_ai_settings(Json{{"builtin_default", c.builtin_default ? Json(*c.builtin_default) : Json(nullptr)}});
    EXPECT_EQ(route_text(ai_connections::route_for(ai_providers::Record::read(c.record), c.agents)), c.expected);
  }
}

// Resolves one stored key record under different switches and agent states, next to a subscription
// id and an unknown id. The record allows both routes at first, so the agent name returned shows
// which one was taken.
TEST_F(AiConnections, AResolvedConnectionNamesItsAgentAndRecord) {
  ai_providers::create(ai_providers::Record::read({{"id", "k"}, {"agent", "codex"}, {"base_url", "https://relay.example/v1"},
                        {"api_key", "sk-1"}, {"default_model", "m1"}}));
  // A subscription resolves to its agent without a record, even though info() reports claude as
  // not usable.
  auto [agent, rec] = ai_connections::resolve_connection("sub:claude", info(true, true, true));
  EXPECT_EQ(agent, "claude");
  EXPECT_FALSE(rec.has_value());
  std::tie(agent, rec) = ai_connections::resolve_connection("k", info(true, true, true));
  EXPECT_EQ(agent, "builtin");
  EXPECT_EQ(rec->id, "k");
  ::setenv("QUORVEL_AI_BUILTIN", "0", 1);
  // With the switch at "0" the built-in route is closed, so the same id and the same agents
  // information now lead to codex.
  std::tie(agent, rec) = ai_connections::resolve_connection("k", info(true, true, true));
  EXPECT_EQ(agent, "codex");
  try {
    // The switch is still "0" here, and codex is now unavailable too, so neither route is left.
    // The refusal names the program that the record would have needed.
    ai_connections::resolve_connection("k", info(false, false, false));
    ADD_FAILURE() << "no route resolves";
  } catch (const ai_connections::ConnectionRefused& e) {
    EXPECT_EQ(e.code(), "ai_agent_not_usable");
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.params(), Json({{"agent", "codex"}}));
  }
  try {
    ai_connections::resolve_connection("gone", info(true, true, true));
    ADD_FAILURE() << "an unknown id resolves";
  } catch (const ai_connections::ConnectionRefused& e) {
    EXPECT_EQ(e.code(), "connection_not_found");
    EXPECT_EQ(e.status(), 404);
  }
}

// Covers the labels of two keys that belong to the same vendor, and the order of the vendor list
// under a Chinese and an English locale.
TEST_F(AiConnections, TwoKeysOfOneVendorAreToldApartAndCnVendorsLeadForChinese) {
  ai_providers::create(ai_providers::Record::read({{"id", "a"}, {"label", "Work"}, {"agent", "codex"}, {"base_url", "https://relay.example/v1"},
                        {"api_key", "sk-aaaa1111"}, {"default_model", "m1"}}));
  ai_providers::create(ai_providers::Record::read({{"id", "b"}, {"label", "Custom"}, {"agent", "codex"},
                        {"base_url", "https://relay2.example/v1"}, {"api_key", "sk-bbbb2222"},
                        {"default_model", "m1"}}));
  Json list = ai_connections::connections(info(false, false, false));
  std::vector<std::string> labels;
  for (const auto& c : list) labels.push_back(c["label"]);
  // A label of its own is appended to the vendor name. The second record is labelled just like the
  // vendor, which tells nothing apart, so the last four characters of its key stand in:
  // sk-bbbb2222 becomes "…2222".
  EXPECT_EQ(labels, (std::vector<std::string>{"Custom \u00B7 Work", "Custom \u00B7 \u20262222"}));
  // The listing goes to the user interface, so the full key must not appear anywhere in it.
  EXPECT_EQ(list.dump().find("sk-aaaa1111"), std::string::npos);

  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(ai_connections::locale_region(), "cn");
  Json vendors = ai_connections::vendors(info(true, true, true));
  ASSERT_FALSE(vendors.empty());
  EXPECT_EQ(vendors[0]["region"], "cn");
  // The custom entry keeps the last place even when the region moves other vendors to the front.
  EXPECT_EQ(vendors.back()["id"], "custom");
  ::setenv("LANG", "en_GB.UTF-8", 1);
  EXPECT_EQ(ai_connections::locale_region(), "global");
  EXPECT_NE(ai_connections::vendors(info(true, true, true))[0]["region"], "cn");
}

// Follows one custom connection from adding through updating to a refused move, then runs a table
// of bodies that must be refused before any request is sent.
TEST_F(AiConnections, AddingTriesTheListOnceAndUpdatesKeepTheKeyAtItsOrigin) {
  testing::LocalServer models([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"m1"},{"id":"m2"}]})", "application/json");
  });
  // Plain http is accepted here because the host is loopback; the same scheme with a public
  // address is refused as insecure_url in the table below.
  const std::string base = "http://127.0.0.1:" + std::to_string(models.port()) + "/v1";
  // The body carries a trailing slash and blanks around the key on purpose. The stored record has
  // neither, takes agent claude from the anthropic wire, and gets its first listed model, m1, as
  // default.
  auto [id, failed] = ai_connections::add_connection(
      Json{{"method", "custom:key"}, {"wire", "anthropic"}, {"base_url", base + "/"}, {"api_key", " sk-key99999 "}});
  EXPECT_EQ(id, "custom");
  EXPECT_EQ(failed, std::nullopt);
  Json rec = ai_providers::get("custom")->json;
  EXPECT_EQ(rec["agent"], "claude");
  EXPECT_EQ(rec["base_url"], base);
  EXPECT_EQ(rec["api_key"], "sk-key99999");
  EXPECT_EQ(rec["models"], Json({"m1", "m2"}));
  EXPECT_EQ(rec["default_model"], "m1");

  // An update without a key reuses it only for the same origin.
  auto again = ai_connections::add_connection(Json{{"id", "custom"}, {"model", "m2"}});
  EXPECT_EQ(again.first, "custom");
  EXPECT_EQ(ai_providers::get("custom")->default_model, "m2");
  // The count taken before the refused update is compared afterwards, and once more after the
  // whole table, to prove that no refusal contacted the server.
  const size_t seen = models.seen().size();
  try {
    ai_connections::add_connection(Json{{"id", "custom"}, {"base_url", "https://elsewhere.example/v1"}});
    ADD_FAILURE() << "the stored key went to another host";
  } catch (const ai_connections::ConnectionRefused& e) {
    EXPECT_EQ(e.code(), "endpoint_invalid");
    EXPECT_EQ(e.params()["reason"], "key_origin_mismatch");
  }
  EXPECT_EQ(models.seen().size(), seen);

  // A request body and the value expected in params.reason; the error code itself is the same for
  // the whole table.
  struct Refusal {
    Json body;
    std::string reason;
  };
  // Apart from the first three, each body is complete except for one wrong field, so the reason
  // can come from that field alone. The long key has 4097 characters, one more than KEY_MAX, and
  // "k\xC3\xA9" is valid UTF-8 but not ASCII.
  const Refusal refusals[] = {
      {Json("text"), "bad_body"},
      {Json{{"method", "openai:login"}, {"api_key", "k"}}, "unknown_vendor"},
      {Json{{"method", "custom:key"}, {"api_key", "k"}}, "custom_needs_base_url_and_wire"},
      {Json{{"method", "custom:key"}, {"wire", "anthropic"}, {"base_url", 5}, {"api_key", "k"}}, "bad_base_url"},
      {Json{{"method", "custom:key"}, {"wire", "anthropic"}, {"base_url", base}, {"api_key", std::string(4097, 'k')}},
       "api_key_invalid"},
      {Json{{"method", "custom:key"}, {"wire", "anthropic"}, {"base_url", base}, {"api_key", "k\xC3\xA9"}},
       "api_key_invalid"},
      {Json{{"method", "custom:key"}, {"wire", "anthropic"}, {"base_url", base}, {"api_key", "k"}, {"model", 3}},
       "bad_model"},
      {Json{{"method", "custom:key"}, {"wire", "anthropic"}, {"base_url", base}, {"api_key", "k"}, {"label", 3}},
       "bad_label"},
      {Json{{"method", "custom:key"}, {"wire", "anthropic"}, {"base_url", "http://93.184.216.34/v1"}, {"api_key", "k"}},
       "insecure_url"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.dump());
    try {
      ai_connections::add_connection(r.body);
      ADD_FAILURE() << "accepted";
    } catch (const ai_connections::ConnectionRefused& e) {
      EXPECT_EQ(e.code(), "endpoint_invalid");
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.params()["reason"], r.reason);
    }
  }
  EXPECT_EQ(models.seen().size(), seen);
}

// Checks that a connection id and a vendor's method id lead to the same login target, and that a
// subscription cannot be deleted.
TEST_F(AiConnections, LoginTargetsAndDeletion) {
  EXPECT_EQ(ai_connections::login_target("sub:codex"), std::make_pair(std::string("cli"), std::string("codex")));
  EXPECT_EQ(ai_connections::login_target("anthropic:login"),
            std::make_pair(std::string("cli"), std::string("claude")));
  // This variable is not among those the fixture holds, so the test keeps its own guard for it.
  testing::SavedEnv saved({"QUORVEL_OAUTH_CLIENT_ID_MINIMAX"});
  ::unsetenv("QUORVEL_OAUTH_CLIENT_ID_MINIMAX");
  // Without a client id there is no account login to offer, so the id is refused; setting the
  // variable is enough to make the same call succeed.
  EXPECT_THROW(ai_connections::login_target("minimax-oauth"), ai_connections::ConnectionRefused);
  ::setenv("QUORVEL_OAUTH_CLIENT_ID_MINIMAX", "client", 1);
  EXPECT_EQ(ai_connections::login_target("minimax-oauth"),
            std::make_pair(std::string("oauth"), std::string("minimax")));
  // No account record was stored, so both forms of the id are answered from the vendor alone.
  EXPECT_EQ(ai_connections::login_target("minimax:oauth"),
            std::make_pair(std::string("oauth"), std::string("minimax")));
  try {
    ai_connections::delete_connection("sub:codex");
    ADD_FAILURE();
  } catch (const ai_connections::ConnectionRefused& e) {
    EXPECT_EQ(e.code(), "connection_not_deletable");
    EXPECT_EQ(e.status(), 409);
  }
}

}  // namespace
}  // namespace quorvel
