/*
 * Runs the provider functions end to end against temporary folders, a fake secret service and
 * local HTTP servers. Tests put records in place through create, save or store_oauth, or plant
 * them with config::set_ai_settings when they need the shape of an older or newer file. They then
 * compare the resolved record from get, the raw content of config.json and the outward
 * public_view, since a secret belongs in the first and in neither of the others. The fixture
 * replaces the catalog path and the credential store around each test, so its setup and teardown
 * order matters; the slug test at the end needs neither.
 */
#include "quorvel/ai/connections/providers.h"

#include "core/atomicio.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/base/config.h"
#include "quorvel/base/credstore.h"
#include "quorvel/base/testcredstore.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Goes through Record::read, so the named fields are already trimmed when a function under test
// gets them, while the json member still holds the padded original: " sk-abc12345 " arrives as
// "sk-abc12345" in api_key only.
ai_providers::Record record(const Json& j) { return ai_providers::Record::read(j); }

// Gives each test its own folders and its own empty secret service. The store sits behind a
// pointer so that TearDown can end its life at a chosen moment, before the base class cleans up.
class AiProviders : public testing::TempFolders {
 protected:
  // The base class goes first because the later steps and the tests build on its folders. Pinning
  // the catalog to the resource directory makes preset lookups, such as deepseek-codex in the
  // migration test, independent of the temporary folders.
  void SetUp() override {
    TempFolders::SetUp();
    ai_catalog::set_catalog_path_for_tests(fs::path(QUORVEL_RESOURCES_DIR) / "ai_catalog.json");
    store_ = std::make_unique<testing::FakeCredstoreScope>();
  }
  // Undoes SetUp in reverse. Passing nullopt drops the catalog override, which would otherwise
  // carry over to later tests in the same process.
  void TearDown() override {
    store_.reset();
    ai_catalog::set_catalog_path_for_tests(std::nullopt);
    TempFolders::TearDown();
  }
  // config.json as written, never resolved.
  Json raw_ai() { return core::parse_json(atomicio::read_file(config::config_path()))["ai"]; }
  // Searching the whole text finds a leaked secret in whatever section or member it landed, which
  // a look at one JSON member would miss.
  std::string config_text() { return atomicio::read_file(config::config_path()); }
  // Usable only between SetUp and TearDown, since store_ is null outside them.
  testing::FakeSecretService& fake() { return *store_->fake; }
  std::unique_ptr<testing::FakeCredstoreScope> store_;
};

// The first record is untidy on purpose: padded label and key, a trailing slash on the address, an
// empty and a numeric model, and a default model that the list lacks.
TEST_F(AiProviders, KeysLiveInTheStoreAndConfigHoldsOnlyReferences) {
  Json rec = ai_providers::create(
      record({{"label", "  My Relay! (v2)  "}, {"agent", "codex"}, {"base_url", "https://relay.example/v1/"},
       {"api_key", " sk-abc12345 "}, {"models", {" m1 ", "", 7}}, {"default_model", "m0"}})).json;
  // No id was given, so it comes from the label: lower case, "! (" becomes one hyphen and the
  // closing bracket drops off the end.
  EXPECT_EQ(rec["id"], "my-relay-v2");
  EXPECT_EQ(rec["label"], "My Relay! (v2)");
  EXPECT_EQ(rec["base_url"], "https://relay.example/v1");
  // Reading leaves only "m1" of the three entries; the default "m0" is then put in front, so the
  // default is always one of the listed models here.
  EXPECT_EQ(rec["models"], Json({"m0", "m1"}));
  EXPECT_EQ(rec["wire_api"], "responses");
  // This label differs only in punctuation and yields the same slug, so the taken id gets the
  // suffix -2 and the first record is not overwritten.
  EXPECT_EQ(ai_providers::create(record({{"label", "My Relay (v2)"}, {"api_key", "k2"}})).id, "my-relay-v2-2");

  EXPECT_EQ(config_text().find("sk-abc12345"), std::string::npos);
  // Index 0 is the first record created. The member now holds an object that points to the secret,
  // and its secret_ref is the name of the entry in the fake service.
  const Json stored = raw_ai()["providers"][0]["api_key"];
  ASSERT_TRUE(credstore::is_reference(stored)) << stored.dump();
  EXPECT_EQ(fake().items().at(stored["secret_ref"].get<std::string>()), "sk-abc12345");
  EXPECT_EQ(ai_providers::get("my-relay-v2")->api_key, "sk-abc12345");

  Json view = ai_providers::public_view(*ai_providers::get("my-relay-v2"));
  EXPECT_EQ(view["has_key"], true);
  // The hint is an ellipsis and the last four characters of the key, so sk-abc12345 shows as 2345.
  EXPECT_EQ(view["key_hint"], "\u20262345");
  EXPECT_EQ(view["key_store"], "secret_service");
  EXPECT_EQ(view["icon_key"], "custom");
  EXPECT_EQ(view["incompatible"], nullptr);
  EXPECT_EQ(view["migratable"], nullptr);
  EXPECT_FALSE(view.contains("api_key"));
  // The dump covers nested members too, so neither the key nor the reference to it may hide deeper
  // in the view.
  EXPECT_EQ(view.dump().find("sk-abc12345"), std::string::npos);
  EXPECT_EQ(view.dump().find("secret_ref"), std::string::npos);
  // A key of three characters gets an empty hint, because a four-character tail would show all of
  // it.
  EXPECT_EQ(ai_providers::public_view(record({{"id", "x"}, {"api_key", "abc"}}))["key_hint"], "");

  struct stat st {};
  ASSERT_EQ(::stat(config::config_path().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries. The file is for its owner
  // alone, and the folder adds the execute bit that is needed to enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config::config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Saving under an existing id merges: given members replace the old ones, omitted ones stay, and
// an empty api_key means "keep the key". Sign-in members in such a record are dropped; account
// state goes through store_oauth and update_oauth.
TEST_F(AiProviders, SavingMergesKeepsTheKeyAndNeverTouchesAccountState) {
  ai_providers::create(record({{"id", "relay"}, {"agent", "claude"}, {"base_url", "https://r.example"}, {"api_key", "sk-one"}}));
  // Kept to tell an untouched secret entry from one that was written again with the same key.
  const Json first_ref = raw_ai()["providers"][0]["api_key"];
  const auto list = ai_providers::save(record({{"id", "relay"},
                                  {"label", "Renamed"},
                                  {"api_key", ""},
                                  {"auth", "oauth"},
                                  {"oauth", {{"access", "stolen"}}},
                                  {"models", {"a"}}}));
  ASSERT_EQ(list.size(), 1u);
  Json r = ai_providers::get("relay")->json;
  EXPECT_EQ(r["label"], "Renamed");
  EXPECT_EQ(r["api_key"], "sk-one");
  // The save named no agent, so this value survives from create.
  EXPECT_EQ(r["agent"], "claude");
  EXPECT_FALSE(r.contains("auth"));
  EXPECT_FALSE(r.contains("oauth"));
  // An unchanged key keeps its entry; a new key replaces it and the old
  // entry is removed.
  EXPECT_EQ(raw_ai()["providers"][0]["api_key"], first_ref);
  ai_providers::save(record({{"id", "relay"}, {"api_key", "sk-two"}}));
  EXPECT_NE(raw_ai()["providers"][0]["api_key"], first_ref);
  EXPECT_EQ(fake().items().size(), 1u);
  EXPECT_EQ(ai_providers::get("relay")->api_key, "sk-two");
  ai_providers::delete_provider("relay");
  // Deleting the record must also delete its secret, or the store would collect entries that no
  // record points to.
  EXPECT_TRUE(fake().items().empty());
  EXPECT_TRUE(ai_providers::list_providers().empty());
}

TEST_F(AiProviders, ABaseUrlThatWouldCarryTheKeyInClearTextIsRefused) {
  for (const char* url : {"http://8.8.8.8/v1", "http://127.0.0.2:9/v1", "ftp://127.0.0.1/v1"}) {
    SCOPED_TRACE(url);
    // Two reasons are told apart: a scheme other than http or https gives bad_response, and http
    // to a host that is not allowed gives insecure_url.
    const std::string want = std::string(url).rfind("ftp", 0) == 0 ? "bad_response" : "insecure_url";
    try {
      ai_providers::save(record({{"id", "x"}, {"base_url", url}, {"api_key", "k"}}));
      // Reached only when save returns without throwing, which would otherwise let the test pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const ai_providers::UrlRefused& e) {
      EXPECT_EQ(e.reason(), want);
    }
    EXPECT_THROW(ai_providers::create(record({{"id", "x"}, {"base_url", url}, {"api_key", "k"}})), ai_providers::UrlRefused);
  }
  // Six refused calls, a save and a create for each address, leave no record behind, so the check
  // comes before the write.
  EXPECT_TRUE(ai_providers::list_providers().empty());
  EXPECT_NO_THROW(ai_providers::create(record({{"id", "lan"}, {"base_url", "http://192.168.1.5:8000/v1"}, {"api_key", "k"}})));

  // A record an older file holds with such an address injects nothing.
  config::set_ai_settings(Json{{"providers", Json::array({Json{{"id", "old"},
                                                                {"agent", "claude"},
                                                                {"base_url", "http://8.8.8.8"},
                                                                {"api_key", "sk-x"},
                                                                {"default_model", "m"}}})}});
  // The planted record can still be read, so the user can see and correct it; the refusal falls
  // where the key would be used, for the agent's own program and the built-in one alike.
  const auto old = ai_providers::get("old");
  EXPECT_FALSE(ai_providers::spawn_overrides("claude", old).any());
  EXPECT_FALSE(ai_providers::spawn_overrides("builtin", old).any());
  EXPECT_FALSE(ai_providers::builtin_conn(*old));
}

// set_ai_settings plants the key as plain text. Reading alone resolves it without moving it, which
// is why key_store is still null before the next write.
TEST_F(AiProviders, APlainTextKeyOfAnOlderFileMovesIntoTheStoreAtTheNextWrite) {
  config::set_ai_settings(Json{{"providers", Json::array({Json{{"id", "legacy"},
                                                                {"agent", "codex"},
                                                                {"base_url", "https://a.example/v1"},
                                                                {"api_key", "sk-legacy-9876"},
                                                                {"models", {"m"}},
                                                                {"wire_api", "responses"}}})}});
  EXPECT_EQ(ai_providers::get("legacy")->api_key, "sk-legacy-9876");
  EXPECT_EQ(ai_providers::public_view(*ai_providers::get("legacy"))["key_store"], nullptr);
  // Choosing the active provider changes nothing in the record itself, yet it writes the section,
  // and that is enough to move the key.
  ai_providers::set_active("codex", std::string("legacy"));
  EXPECT_EQ(config_text().find("sk-legacy-9876"), std::string::npos);
  EXPECT_TRUE(credstore::is_reference(raw_ai()["providers"][0]["api_key"]));
  EXPECT_EQ(ai_providers::get("legacy")->api_key, "sk-legacy-9876");
  // The untouched record was not cleaned.
  EXPECT_FALSE(raw_ai()["providers"][0].contains("label"));
}

// The comparison is of text, not of JSON values, so the order of members counts as well as their
// content.
TEST_F(AiProviders, ARecordWithAnUnknownMemberIsWrittenBackByteForByte) {
  ai_providers::create(record({{"id", "keep"}, {"label", "Keep"}, {"agent", "claude"}, {"base_url", "https://k.example"},
                               {"api_key", "sk-keep-1234"}, {"models", {"m1", "m2"}}, {"default_model", "m2"}}));
  ai_providers::set_active("claude", std::string("keep"));
  // A newer file's record: a member this version does not know, between
  // the usual ones.
  Json ai = raw_ai();
  // Assigning a new member to the existing object would append it at the end. Rebuilding the
  // object places "future" right after "agent", where a writer that sorts or regroups members
  // would be noticed.
  Json keep = Json::object();
  for (auto it = ai["providers"][0].begin(); it != ai["providers"][0].end(); ++it) {
    keep[it.key()] = it.value();
    if (it.key() == "agent") keep["future"] = Json{{"mode", "x"}, {"n", 2}};
  }
  ai["providers"][0] = keep;
  config::set_ai_settings(ai);
  // Taken after the write above, so both sides of the final comparison have been laid out by the
  // same writer.
  const std::string before = config_text();

  const auto read = ai_providers::get("keep");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->api_key, "sk-keep-1234");
  EXPECT_EQ(read->models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(read->json["future"], (Json{{"mode", "x"}, {"n", 2}}));
  EXPECT_EQ(ai_providers::public_view(*read)["future"], (Json{{"mode", "x"}, {"n", 2}}));
  // Two writes of the list that leave the record alone.
  ai_providers::create(record({{"id", "other"}, {"agent", "codex"}, {"base_url", "https://o.example/v1"}, {"api_key", "k"}}));
  ai_providers::delete_provider("other");
  // Equal text also means that the key's reference was not issued anew and the active choice for
  // claude stayed as it was.
  EXPECT_EQ(config_text(), before);
}

TEST_F(AiProviders, WithoutASecretServiceTheFileHoldsTheKeyAndTheViewSaysSo) {
  // Must come before the first write, so that the key never reaches the fake service and goes to
  // the fallback file instead.
  fake().reachable_ = false;
  ai_providers::create(record({{"id", "f"}, {"base_url", "https://a.example/v1"}, {"api_key", "sk-file-1111"}}));
  EXPECT_EQ(raw_ai()["providers"][0]["api_key"]["store"], "file");
  EXPECT_EQ(ai_providers::public_view(*ai_providers::get("f"))["key_store"], "file");
  // The fallback file lies apart from config.json, which still holds only a reference, now marked
  // with the store "file".
  const fs::path file = data_ / "secrets" / "ai-credentials.json";
  EXPECT_NE(atomicio::read_file(file).find("sk-file-1111"), std::string::npos);
  EXPECT_EQ(config_text().find("sk-file-1111"), std::string::npos);
}

// Follows a choice of provider from set_active through resolve to its removal with the record.
TEST_F(AiProviders, ActiveEndpointsAndResolution) {
  ai_providers::create(record({{"id", "c1"}, {"agent", "codex"}, {"base_url", "https://a.example/v1"}, {"api_key", "k"}}));
  ai_providers::create(record({{"id", "a1"}, {"agent", "claude"}, {"base_url", "https://b.example"}, {"api_key", "k"}}));
  // The id c1 exists, so the misspelt agent is the only possible cause of the error. The next
  // block turns this round with a valid agent and an unknown id.
  try {
    ai_providers::set_active("codexx", std::string("c1"));
    ADD_FAILURE();
  } catch (const ai_providers::ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "未知 agent: codexx");
  }
  try {
    ai_providers::set_active("codex", std::string("nope"));
    ADD_FAILURE();
  } catch (const ai_providers::ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "供应商不存在: nope");
  }
  EXPECT_EQ(ai_providers::set_active("codex", std::string("c1")), (Json{{"codex", "c1"}}));
  EXPECT_EQ(ai_providers::resolve("codex")->id, "c1");
  // An empty id means "no provider" and does not fall back to the active c1; leaving the id out
  // does use the active one.
  EXPECT_EQ(ai_providers::resolve("codex", std::string("")), std::nullopt);
  EXPECT_EQ(ai_providers::resolve("codex", std::string("a1")), std::nullopt);  // another agent's record
  // The built-in agent may borrow a record of another agent when it is named, here a claude one,
  // but without an id it has no active choice to use.
  EXPECT_EQ(ai_providers::resolve("builtin", std::string("a1"))->id, "a1");
  EXPECT_EQ(ai_providers::resolve("builtin"), std::nullopt);
  EXPECT_EQ(ai_providers::models_for("codex"), Json::array());
  ai_providers::delete_provider("c1");
  // Deleting the active record removes the codex entry from the map altogether. Clearing a choice
  // with nullopt, as below for claude, leaves an entry holding null.
  EXPECT_EQ(ai_providers::active_id("codex"), nullptr);
  EXPECT_FALSE(raw_ai()["active_provider"].contains("codex"));
  EXPECT_EQ(ai_providers::set_active("claude", std::nullopt), (Json{{"claude", nullptr}}));
}

// Three codex records use the old chat wire: one can move to a codex preset, one to a claude
// preset, and one has an address without a migration target.
TEST_F(AiProviders, LegacyChatRecordsAreIncompatibleAndMigrateToTheirPresets) {
  Json ds_rec = {{"id", "ds"},          {"label", "DeepSeek"},
                 {"agent", "codex"},     {"base_url", "https://api.deepseek.com/v1"},
                 {"api_key", "sk-ds"},   {"models", {"deepseek-chat", "deepseek-flash"}},
                 {"default_model", "deepseek-chat"}, {"wire_api", "chat"}};
  Json qw_rec = {{"id", "qw"},        {"agent", "codex"},   {"base_url", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
                 {"api_key", "sk-qw"}, {"models", {"qwen-plus"}}, {"wire_api", "chat"}};
  Json other_rec = {{"id", "other"},     {"agent", "codex"},  {"base_url", "https://other.example/v1"},
                    {"api_key", "sk-o"}, {"models", {"m"}},   {"wire_api", "chat"}};
  // qw is the active codex provider, so its migration to another agent also has to deal with that
  // choice.
  config::set_ai_settings(Json{{"providers", Json::array({ds_rec, qw_rec, other_rec})},
                               {"active_provider", Json{{"codex", "qw"}}}});
  const auto ds = *ai_providers::get("ds");
  // The agent and the wire together make the record incompatible. The built-in executor gets no
  // connection from it either, although the address and key are filled in.
  EXPECT_EQ(ai_providers::incompatibility(ds), "codex_chat_removed");
  EXPECT_FALSE(ai_providers::builtin_conn(ds));
  EXPECT_EQ(ai_providers::public_view(ds)["migratable"], "codex_responses");
  EXPECT_EQ(ai_providers::public_view(*ai_providers::get("other"))["migratable"], nullptr);
  EXPECT_EQ(ai_providers::public_view(*ai_providers::get("other"))["incompatible"], "codex_chat_removed");
  // A record without a target is refused with its id in the message, not changed halfway.
  try {
    ai_providers::migrate("other");
    ADD_FAILURE();
  } catch (const ai_providers::ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "该接口无法自动迁移: other");
  }

  // The agent stays codex, so the record is updated in place under its old id, with the wire and
  // address of the preset and the stored key untouched.
  Json migrated = ai_providers::migrate("ds").json;
  EXPECT_EQ(migrated["id"], "ds");
  EXPECT_EQ(migrated["wire_api"], "responses");
  EXPECT_EQ(migrated["base_url"], ai_catalog::preset("deepseek-codex")["base_url"]);
  // deepseek-chat is gone from the list. It was also the default, so the default has to move to a
  // model that is still there, deepseek-flash.
  EXPECT_EQ(migrated["models"], Json({"deepseek-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(migrated["default_model"], "deepseek-flash");
  EXPECT_EQ(ai_providers::get("ds")->api_key, "sk-ds");
  EXPECT_FALSE(ai_providers::incompatibility(*ai_providers::get("ds")));

  // Here the agent changes, so the record gets the new id "dashscope"; its key moves along and the
  // old id no longer resolves.
  Json claude = ai_providers::migrate("qw").json;
  EXPECT_EQ(claude["id"], "dashscope");
  EXPECT_EQ(claude["agent"], "claude");
  EXPECT_EQ(ai_providers::get("dashscope")->api_key, "sk-qw");
  EXPECT_EQ(ai_providers::get("qw"), std::nullopt);
  // The choice pointed to qw, and a claude record cannot serve codex, so codex is left without an
  // active provider.
  EXPECT_EQ(raw_ai()["active_provider"]["codex"], nullptr);
}

TEST_F(AiProviders, SpawnOverridesOfEachFamily) {
  const auto codex = ai_providers::create(record({{"id", "c"},
                                     {"label", "Relay \"Q\" 🧪"},
                                     {"agent", "codex"},
                                     {"base_url", "https://relay.example/v1"},
                                     {"api_key", "sk-c"},
                                     {"default_model", "gpt-x"}}));
  // The values are written as quoted config strings, so the quotes in the label must be escaped
  // while the emoji passes through unchanged.
  auto o = ai_providers::spawn_overrides("codex", ai_providers::get("c"));
  EXPECT_EQ(o.args, (std::vector<std::string>{
                        "-c", "model_provider=\"quorvel\"", "-c", "model_providers.quorvel.name=\"Relay \\\"Q\\\" 🧪\"",
                        "-c", "model_providers.quorvel.base_url=\"https://relay.example/v1\"", "-c",
                        "model_providers.quorvel.wire_api=\"responses\"", "-c",
                        "model_providers.quorvel.env_key=\"QUORVEL_CODEX_API_KEY\""}));
  // The arguments name only the variable; the key itself travels in the environment, because
  // command lines show up in process listings.
  EXPECT_EQ(o.env, (std::map<std::string, std::string>{{"QUORVEL_CODEX_API_KEY", "sk-c"}}));
  for (const auto& a : o.args) EXPECT_EQ(a.find("sk-c"), std::string::npos);

  ai_providers::create(record({{"id", "k"}, {"agent", "claude"}, {"base_url", "https://a.example/anthropic"},
                        {"api_key", "sk-k"}, {"models", {"m1", "m2"}}, {"default_model", "m2"}}));
  // The model named in the call wins over the record's default m2, and all four model variables
  // get it, so no model class falls back to a name this endpoint may not know.
  auto k = ai_providers::spawn_overrides("claude", ai_providers::get("k"), std::string("m1"));
  EXPECT_EQ(k.args, std::vector<std::string>{});
  EXPECT_EQ(k.env.at("ANTHROPIC_BASE_URL"), "https://a.example/anthropic");
  EXPECT_EQ(k.env.at("ANTHROPIC_AUTH_TOKEN"), "sk-k");
  EXPECT_EQ(k.env.at("ANTHROPIC_API_KEY"), "sk-k");
  for (const char* v : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                        "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
    EXPECT_EQ(k.env.at(v), "m1");

  const auto acct = ai_providers::store_oauth(
      {{"id", "minimax-oauth"}, {"label", "MiniMax 账号"}, {"agent", "claude"}, {"base_url", "https://api.example/anthropic"},
       {"models", {"MiniMax-M2"}}},
      {{"access", "at-1"}, {"refresh", "rt-1"}, {"expires_ms", 1}, {"provider", "minimax"}, {"region", "cn"}});
  auto a = ai_providers::spawn_overrides("claude", ai_providers::get("minimax-oauth"));
  EXPECT_EQ(a.env.at("ANTHROPIC_AUTH_TOKEN"), "at-1");
  // An account uses the bearer token alone. The variable is present but empty, as at() would throw
  // if it were missing, and so it overrides a key inherited from the parent's environment.
  EXPECT_EQ(a.env.at("ANTHROPIC_API_KEY"), "");
  // The built-in executor takes the wire, address and model as arguments, but the token again only
  // through the environment.
  auto b = ai_providers::spawn_overrides("builtin", ai_providers::get("minimax-oauth"));
  EXPECT_EQ(b.args, (std::vector<std::string>{"--wire", "anthropic", "--base-url", "https://api.example/anthropic",
                                              "--model", "MiniMax-M2", "--auth", "bearer"}));
  EXPECT_EQ(b.env, (std::map<std::string, std::string>{{"QUORVEL_AGENT_API_KEY", "at-1"}}));
  // Without a refresh token the built-in executor cannot keep the account.
  ai_providers::update_oauth("minimax-oauth", Json{{"access", "at-2"}, {"provider", "minimax"}, {"region", "cn"}});
  EXPECT_FALSE(ai_providers::builtin_conn(*ai_providers::get("minimax-oauth")));
  EXPECT_TRUE(ai_providers::spawn_overrides("claude", std::nullopt).env.empty());
}

TEST_F(AiProviders, AccountRecordsKeepTheirRecordOnSignOut) {
  ai_providers::store_oauth({{"id", "minimax-oauth"}, {"label", "MiniMax（国内） 账号"}, {"agent", "claude"},
                             {"base_url", "https://api.example/anthropic"}, {"models", {"MiniMax-M2"}}},
                            {{"access", "at"}, {"refresh", "rt"}, {"expires_ms", 99}, {"token_endpoint", "https://t"},
                             {"provider", "minimax"}, {"region", "cn"}});
  // The access and the refresh token each get an entry of their own; the other account members are
  // no secrets and add none.
  EXPECT_EQ(fake().items().size(), 2u);
  // The quotes make the search match a whole JSON string; a bare at would also be found inside
  // ordinary words.
  EXPECT_EQ(config_text().find("\"at\""), std::string::npos);
  Json v = ai_providers::public_view(*ai_providers::get("minimax-oauth"));
  EXPECT_EQ(v["signed_in"], true);
  EXPECT_EQ(v["has_key"], true);
  // The view gives the expiry and provider as flat members and leaves out the oauth object that
  // holds the tokens.
  EXPECT_EQ(v["oauth_expires_ms"], 99);
  EXPECT_EQ(v["oauth_provider"], "minimax");
  EXPECT_FALSE(v.contains("oauth"));
  // An empty state signs the account out: tokens, expiry and endpoint go, while provider and
  // region stay, as do the label and models of the record.
  Json out = ai_providers::update_oauth("minimax-oauth", Json::object())->json;
  EXPECT_EQ(out["oauth"], (Json{{"provider", "minimax"}, {"region", "cn"}}));
  EXPECT_TRUE(fake().items().empty());
  Json after = ai_providers::public_view(*ai_providers::get("minimax-oauth"));
  EXPECT_EQ(after["signed_in"], false);
  EXPECT_EQ(after["label"], "MiniMax（国内） 账号");
  EXPECT_EQ(after["models"], Json({"MiniMax-M2"}));
  // An unknown id gives nullopt here, where set_active throws.
  EXPECT_EQ(ai_providers::update_oauth("nope", Json::object()), std::nullopt);
}

// The server returns the key it received as the only model name, so the model list shows which key
// was sent, and the counter shows whether a request was made at all.
TEST_F(AiProviders, AStoredKeyOnlyGoesToItsOwnOrigin) {
  int calls = 0;
  testing::LocalServer server([&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    res.set_content(Json{{"data", {req.get_header_value("x-api-key")}}}.dump(), "application/json");
  });
  ai_providers::create(record({{"id", "s"}, {"agent", "codex"}, {"base_url", server.url("/v1")}, {"api_key", "sk-stored"}}));
  EXPECT_EQ(ai_providers::live_models(std::string("s"), std::nullopt, std::nullopt)["models"], Json({"sk-stored"}));
  // The same origin with another path still gets the stored key.
  EXPECT_EQ(ai_providers::live_models(std::string("s"), server.url("/other"), std::nullopt, true)["source"], "live");
  EXPECT_EQ(calls, 2);
  // The name localhost reaches the same machine and port but is a different origin, so the stored
  // key is withheld. The count staying at 2 shows that the call ends before any request.
  Json mismatch = ai_providers::live_models(std::string("s"), "http://localhost:" + std::to_string(server.port()), std::nullopt);
  EXPECT_EQ(mismatch, (Json{{"models", Json::array()}, {"source", "none"}, {"reason", "key_origin_mismatch"}}));
  EXPECT_EQ(calls, 2);
  // Without a record there is no stored key to fall back on, so the call reports no_key; a key
  // passed in the call itself, as below, is used as given.
  EXPECT_EQ(ai_providers::live_models(std::nullopt, server.url("/v1"), std::nullopt)["reason"], "no_key");
  EXPECT_EQ(ai_providers::live_models(std::nullopt, server.url("/v1"), std::string("sk-given"))["models"],
            Json({"sk-given"}));
}

// Only /relay/models answers with a web page; other paths answer 401 in JSON. The error still
// proves that an API lives there, so a wrong key does not stand in the way of finding the root.
TEST_F(AiProviders, AnApiRootWithoutV1IsCorrectedOnceAndRemembered) {
  int calls = 0;
  testing::LocalServer server([&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    if (req.path == "/relay/models") res.set_content("<html>relay home</html>", "text/html");
    else {
      res.status = 401;
      res.set_content(R"({"error": "bad key"})", "application/json");
    }
  });
  const auto rec = ai_providers::create(record({{"id", "r"}, {"agent", "codex"}, {"base_url", server.url("/relay")}, {"api_key", "k"}}));
  Json fixed = ai_providers::ensure_api_root(*ai_providers::get("r")).json;
  EXPECT_EQ(fixed["base_url"], server.url("/relay/v1"));
  EXPECT_EQ(fixed["api_root_ok"], server.url("/relay/v1"));
  // One request got the HTML page at /relay, the second got the JSON answer at /relay/v1.
  EXPECT_EQ(calls, 2);
  // The record is read again from the store, so skipping the probe relies on the saved api_root_ok
  // matching base_url, not on anything held in memory.
  ai_providers::ensure_api_root(*ai_providers::get("r"));
  EXPECT_EQ(calls, 2);
  // Claude records and account records are never probed.
  const auto c = ai_providers::create(record({{"id", "cl"}, {"agent", "claude"}, {"base_url", server.url("/relay")}, {"api_key", "k"}}));
  EXPECT_EQ(ai_providers::ensure_api_root(*ai_providers::get("cl")).base_url, server.url("/relay"));
  EXPECT_EQ(calls, 2);
}

// Three things decide which efforts are offered: the origin, the model, and what the wire can
// carry.
TEST_F(AiProviders, EffortsAreOfferedOnlyForOfficialOriginsAndWhatTheWireSends) {
  ai_providers::EffortResolver relay("claude", "https://relay.example/anthropic");
  EXPECT_FALSE(relay.official());
  // The same model name has efforts at the official origin below, so it is the relay's address
  // alone that empties the result.
  EXPECT_EQ(relay.support(std::string("claude-opus-4-5")), ai_catalog::EffortSupport{});
  ai_providers::EffortResolver official("claude", "https://api.anthropic.com");
  EXPECT_TRUE(official.official());
  EXPECT_EQ(official.support(std::string("claude-opus-4-5")).efforts,
            (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  // An official origin is not enough; this model has no efforts there.
  EXPECT_TRUE(official.support(std::string("claude-opus-4.1")).efforts.empty());
  const auto rec = record({{"agent", "claude"}, {"base_url", "https://api.anthropic.com"}, {"api_key", "k"}, {"default_model", "claude-opus-4-5"}});
  // On the claude wire an effort goes together with adaptive thinking, while the codex record
  // below gets the effort alone.
  EXPECT_EQ(ai_providers::builtin_effort_args(rec, std::string("max")),
            (std::vector<std::string>{"--effort", "max", "--thinking", "adaptive"}));
  // "minimal" is not among the five efforts of this model, so no argument is sent, not the nearest
  // effort.
  EXPECT_TRUE(ai_providers::builtin_effort_args(rec, std::string("minimal")).empty());
  EXPECT_TRUE(ai_providers::builtin_effort_args(rec, std::nullopt).empty());
  const auto codex = record({{"agent", "codex"}, {"base_url", "https://api.openai.com/v1"}, {"api_key", "k"}, {"default_model", "gpt"}});
  EXPECT_EQ(ai_providers::builtin_effort_args(codex, std::string("high")), (std::vector<std::string>{"--effort", "high"}));
}

// Separators at either end vanish instead of leaving a hyphen there.
TEST(AiProvidersSlug, RunsBecomeOneHyphen) {
  EXPECT_EQ(ai_providers::slug("  Hello,  World!! "), "hello-world");
  // An underscore is kept as part of the name and is not treated as a separator.
  EXPECT_EQ(ai_providers::slug("--a__b--"), "a__b");
  // Nothing usable remains of this label, so a fixed word keeps the id from being empty, as for
  // the empty label.
  EXPECT_EQ(ai_providers::slug("中文"), "provider");
  EXPECT_EQ(ai_providers::slug(""), "provider");
  // Fifty characters are cut to the limit of 40.
  EXPECT_EQ(ai_providers::slug(std::string(50, 'x')).size(), 40u);
}

}  // namespace
}  // namespace quorvel
