/*
 * Exercises the catalogue, the address checks and the live model lists through their public
 * functions. The catalogue tests write a small JSON file into a temporary folder and point the
 * engine at it, except for the one that loads the shipped file by its path. The live tests script
 * the replies of local servers on loopback, then compare the returned names or reason with what
 * was expected and, where it matters, with the requests the server saw. The chosen catalogue path
 * and the certificate variables outlive a single call, so the tests that touch them depend on the
 * order of set-up, use and clean-up.
 */
#include "quorvel/ai/connections/catalog.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "core/testtemp.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives a row with all of REQUIRED_FIELDS filled, so a test states only what it is about. Several
// values derive from the id and are asserted later: id "a" yields icon "a-icon" and models_hint
// ["a-m"].
Json catalog_row(const std::string& id, const std::string& agent, const std::string& base, Json extra = Json::object()) {
  Json r = {{"id", id},         {"label_key", "vendor." + id}, {"icon_key", id + "-icon"}, {"brand", id},
            {"region", "cn"},   {"agent", agent},              {"base_url", base},           {"key_url", ""},
            {"models_hint", Json::array({id + "-m"})},       {"oauth", nullptr},           {"source", "test"}};
  // Merged last, so an extra entry replaces a default of the same name and any other name is added
  // to the row.
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// The path override set by `use` and `use_text` is not a member of the fixture, so it would carry
// over into the next test if TearDown did not clear it.
class AiCatalog : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    path_ = root_ / "ai_catalog.json";
  }
  // The override goes first, so the engine no longer points into this test's folder when the base
  // cleans up.
  void TearDown() override {
    ai_catalog::set_catalog_path_for_tests(std::nullopt);
    TempFolders::TearDown();
  }
  // May be called repeatedly in one test: the file is overwritten in place, and the next lookup
  // sees the new content because the catalogue is read on every call.
  void use(const Json& doc) {
    atomicio::write_bytes(path_, doc.dump());
    ai_catalog::set_catalog_path_for_tests(path_);
  }
  // Takes raw text because a Json value cannot hold malformed input such as a lone "{".
  void use_text(const std::string& text) {
    atomicio::write_bytes(path_, text);
    ai_catalog::set_catalog_path_for_tests(path_);
  }
  fs::path path_;
};

// Every kind of damage has to surface as CatalogError with a message that tells the kinds apart.
// An empty `vendors` list counts as damage too and shares its message with a wrong type or a
// top-level array.
TEST_F(AiCatalog, ABrokenCatalogueFailsLoudlyWithItsMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Two fields are removed to show that one message lists all the missing ones, in the order of
  // REQUIRED_FIELDS.
  Json no_source = catalog_row("x", "claude", "https://a.example");
  no_source.erase("source");
  no_source.erase("oauth");
  const std::vector<Case> cases = {
      {"{", "厂商目录读不出来: ai_catalog.json: "},
      {R"({"vendors": []})", "厂商目录没有 vendors 列表"},
      {R"({"vendors": {}})", "厂商目录没有 vendors 列表"},
      {R"([1])", "厂商目录没有 vendors 列表"},
      {R"({"vendors": [1]})", "厂商目录里有非对象的行"},
      {Json{{"vendors", Json::array({no_source})}}.dump(), "厂商 'x' 缺字段: ['oauth', 'source']"},
  };
  for (const auto& c : cases) {
    use_text(c.text);
    try {
      ai_catalog::load_vendors();
      ADD_FAILURE() << c.text;
    } catch (const ai_catalog::CatalogError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The first
      // case needs it, since further detail follows its message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    // The derived lookups must pass the error on; an empty preset list or the generic icon would
    // hide a broken file.
    EXPECT_THROW(ai_catalog::presets(), ai_catalog::CatalogError);
    EXPECT_THROW(ai_catalog::icon_for("claude", "https://a.example"), ai_catalog::CatalogError);
  }
  ai_catalog::set_catalog_path_for_tests(root_ / "missing.json");
  EXPECT_THROW(ai_catalog::load_vendors(), ai_catalog::CatalogError);
  // The override still names the missing file here. This lookup is the exception that answers
  // false instead of throwing, even for an address that might well be listed.
  EXPECT_FALSE(ai_catalog::is_effort_origin("claude", "https://api.anthropic.com"));
}

// `preset: false` hides row "b" from presets() and preset(), but not from icon_for, which still
// returns "b-icon" for its address.
TEST_F(AiCatalog, PresetsKeepFileOrderAndLeaveOutRowsMarkedPresetFalse) {
  use({{"vendors",
        {catalog_row("a", "claude", "https://a.example/anthropic", {{"unknown_field", 1}, {"key_hint_key", "k.a"}}),
         catalog_row("b", "codex", "https://b.example/v1", {{"preset", false}}),
         catalog_row("c", "codex", "https://c.example/v1", {{"wire_api", "responses"}, {"key_hint_key", ""}})}}});
  Json p = ai_catalog::presets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["id"], "a");
  EXPECT_EQ(p[0]["label"], "a");
  // The row stores these names as models_hint; the preset exposes them as `models`.
  EXPECT_EQ(p[0]["models"], Json::array({"a-m"}));
  // Optional fields are copied only when they hold something: "k.a" appears, while the empty hint
  // of row "c" and the absent wire_api of row "a" leave no key at all. Names the catalogue does
  // not know are dropped.
  EXPECT_EQ(p[0]["key_hint_key"], "k.a");
  EXPECT_FALSE(p[0].contains("wire_api"));
  EXPECT_FALSE(p[0].contains("unknown_field"));
  EXPECT_EQ(p[1]["id"], "c");
  EXPECT_EQ(p[1]["wire_api"], "responses");
  EXPECT_FALSE(p[1].contains("key_hint_key"));
  EXPECT_EQ(ai_catalog::preset("b"), nullptr);

  EXPECT_EQ(ai_catalog::icon_for("claude", " HTTPS://A.example/Anthropic// "), "a-icon");
  EXPECT_EQ(ai_catalog::icon_for("codex", "https://a.example/anthropic"), "custom");
  EXPECT_EQ(ai_catalog::icon_for("codex", "https://b.example/v1/"), "b-icon");
  EXPECT_EQ(ai_catalog::icon_for("codex", "https://elsewhere.example"), "custom");
}

TEST_F(AiCatalog, EffortSupportComesFromTheRowThenTheFirstMatchingOriginRule) {
  // The document deliberately holds one bad row and one bad origin rule. The lookups of other
  // addresses still succeed, because efforts are validated only when the entry concerned is the
  // one consulted.
  use({{"vendors",
        {catalog_row("r", "claude", "https://relay.example/anthropic",
                     {{"efforts", {"low", "high"}}, {"default_effort", "high"}}),
         catalog_row("bad", "codex", "https://bad.example/v1", {{"efforts", {"low", "xhigh"}}})}},
       {"effort_origins",
        {{{"agent", "claude"},
          {"origin", "https://api.anthropic.com"},
          {"models",
           {{{"prefix", "claude-opus-4-1"}, {"efforts", Json::array()}},
            {{"prefix", "claude-opus"}, {"efforts", {"low", "max"}}, {"default", "max"}}}},
          {"source", "t"}},
         {{"agent", "codex"}, {"origin", "https://api.openai.com:443"}, {"efforts", {"low", "medium"}},
          {"default", "medium"}, {"source", "t"}},
         {{"agent", "codex"}, {"origin", "https://wrong-default.example"}, {"efforts", {"low"}},
          {"default", "high"}, {"source", "t"}}}}});
  using S = ai_catalog::EffortSupport;
  EXPECT_EQ(ai_catalog::effort_support("claude", "https://relay.example/anthropic/"), (S{{"low", "high"}, "high"}));
  // "4.1" matches the prefix "claude-opus-4-1", so dots and hyphens compare equal. That entry
  // comes first and its empty list ends the search; placed after the broader "claude-opus", it
  // would never be reached and the result would be low and max.
  EXPECT_EQ(ai_catalog::effort_support("claude", "https://api.anthropic.com", "claude-opus-4.1"), S{});
  // Misses the first prefix and takes the second. The /v1 path plays no part, since a rule is
  // matched by origin.
  EXPECT_EQ(ai_catalog::effort_support("claude", "https://api.anthropic.com/v1", "claude-opus-4-5"),
            (S{{"low", "max"}, "max"}));
  // A rule with a `models` list offers nothing when no model is given or when no prefix fits.
  EXPECT_EQ(ai_catalog::effort_support("claude", "https://api.anthropic.com", std::nullopt), S{});
  EXPECT_EQ(ai_catalog::effort_support("claude", "https://api.anthropic.com", "claude-haiku"), S{});
  // A rule without `models` covers any model name. Its origin is written with ":443" and still
  // matches, because the default port is filled in on both sides.
  EXPECT_EQ(ai_catalog::effort_support("codex", "https://api.openai.com/v1", "anything"),
            (S{{"low", "medium"}, "medium"}));
  EXPECT_EQ(ai_catalog::effort_support("claude", "https://api.openai.com/v1"), S{});
  EXPECT_EQ(ai_catalog::effort_support("codex", ""), S{});
  EXPECT_TRUE(ai_catalog::is_effort_origin("codex", "https://API.openai.com/v1"));
  // Scheme and port belong to the origin: plain http means port 80, not the listed https on 443.
  EXPECT_FALSE(ai_catalog::is_effort_origin("codex", "http://api.openai.com"));
  try {
    // "xhigh" is in CLAUDE_EFFORTS but not in CODEX_EFFORTS, so the same list could be valid for
    // the other agent. The message names the row by its id.
    ai_catalog::effort_support("codex", "https://bad.example/v1");
    ADD_FAILURE();
  } catch (const ai_catalog::CatalogError& e) {
    EXPECT_EQ(std::string(e.what()), "bad 的 efforts 不合法: ['low', 'xhigh']");
  }
  try {
    // "high" is a valid codex effort, yet a default must also be in the entry's own list, here
    // only "low". A rule has no id, so the message names its origin.
    ai_catalog::effort_support("codex", "https://wrong-default.example");
    ADD_FAILURE();
  } catch (const ai_catalog::CatalogError& e) {
    EXPECT_EQ(std::string(e.what()), "https://wrong-default.example 的默认档位不在 efforts 里: 'high'");
  }
}

TEST(AiCatalogAddresses, RefusalsOriginsAndModelPaths) {
  using O = ai_catalog::Origin;
  EXPECT_EQ(ai_catalog::url_refusal("https://api.example.com/v1"), std::nullopt);
  EXPECT_EQ(ai_catalog::url_refusal(" http://127.0.0.1:8080/v1 "), std::nullopt);
  EXPECT_EQ(ai_catalog::url_refusal("http://10.1.2.3/v1"), std::nullopt);
  EXPECT_EQ(ai_catalog::url_refusal("http://127.0.0.2:9/v1"), "insecure_url");
  EXPECT_EQ(ai_catalog::url_refusal("http://8.8.8.8/v1"), "insecure_url");
  // An unsupported scheme is reported as such even when the host is loopback.
  EXPECT_EQ(ai_catalog::url_refusal("ftp://127.0.0.1/x"), "bad_response");
  EXPECT_EQ(ai_catalog::url_refusal("https://"), "bad_response");
  EXPECT_EQ(ai_catalog::url_refusal("not a url"), "bad_response");
  EXPECT_EQ(ai_catalog::origin_of("HTTPS://Api.Example.com/v1"), (O{"https", "api.example.com", 443}));
  EXPECT_EQ(ai_catalog::origin_of("http://h:8080"), (O{"http", "h", 8080}));
  EXPECT_EQ(ai_catalog::origin_of("http://h"), (O{"http", "h", 80}));
  EXPECT_EQ(ai_catalog::origin_of("ftp://h"), std::nullopt);
  // Ports end at 65535; a larger one makes the whole address unreadable rather than falling back
  // to 80.
  EXPECT_EQ(ai_catalog::origin_of("http://h:99999"), std::nullopt);
  EXPECT_EQ(ai_catalog::models_url("https://a.example/v1/"), "https://a.example/v1/models");
  // The test for a trailing "/v1" is case-sensitive here, so "/V1" counts as an ordinary path part
  // and gets "/v1/models" appended.
  EXPECT_EQ(ai_catalog::models_url("https://a.example/V1"), "https://a.example/V1/v1/models");
  EXPECT_EQ(ai_catalog::models_url(" https://a.example/anthropic "), "https://a.example/anthropic/v1/models");
}

// Guards the real data file: removing or renaming one of these rows, or adding a second custom row
// for an agent, fails here.
TEST(AiCatalogShipped, TheShippedCatalogueHoldsTheRowsOthersLookUp) {
  Json rows = ai_catalog::load_vendors(fs::path(QUORVEL_RESOURCES_DIR) / "ai_catalog.json");
  std::map<std::string, Json> by_id;
  int custom_claude = 0, custom_codex = 0;
  for (const auto& r : rows) {
    by_id[r["id"].get<std::string>()] = r;
    // Any agent other than "claude" is counted as codex.
    if (r["region"] == "custom") (r["agent"] == "claude" ? custom_claude : custom_codex)++;
    EXPECT_TRUE(std::find(ai_catalog::REGIONS.begin(), ai_catalog::REGIONS.end(), r["region"].get<std::string>()) !=
                ai_catalog::REGIONS.end());
  }
  EXPECT_EQ(custom_claude, 1);
  EXPECT_EQ(custom_codex, 1);
  for (const char* id : {"deepseek-codex", "dashscope", "minimax"}) EXPECT_TRUE(by_id.count(id)) << id;
  EXPECT_EQ(by_id["deepseek-codex"]["agent"], "codex");
  EXPECT_EQ(by_id["dashscope"]["agent"], "claude");
  EXPECT_FALSE(by_id["minimax"]["models_hint"].empty());
}

// ------------------------------------------------------------ live lists

class AiCatalogLive : public testing::TempFolders {};

// Entries may be plain strings or objects with an `id`. " a " is trimmed to "a", the second "a" is
// a duplicate, and the empty id, the number and the object without an id are skipped, which leaves
// a and b. The key is trimmed too before it goes into the headers.
TEST_F(AiCatalogLive, AModelListKeepsTextNamesInOrderOnceAndSendsBothKeyHeaders) {
  testing::LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": [{"id": " a "}, "a", {"id": ""}, "b", 7, {"name": "c"}]})", "application/json");
  });
  auto got = ai_catalog::fetch_models(server.url("/v1"), " sk-live-1 ");
  EXPECT_EQ(got.reason, std::nullopt);
  EXPECT_EQ(got.models, (std::vector<std::string>{"a", "b"}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].headers["x-api-key"], "sk-live-1");
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer sk-live-1");
  EXPECT_EQ(seen[0].headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(seen[0].headers["Accept"], "application/json");
  EXPECT_EQ(seen[0].headers["Host"], "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(AiCatalogLive, StatusesAndBodiesGiveTheirReasons) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> reason;
    std::vector<std::string> models;
  };
  // `data` wins when it is present, so an object there is an error, while null falls through to
  // `models`. A bare top-level array is refused although its entries would be usable names.
  const std::vector<Case> cases = {
      {401, "{}", "unauthorized", {}},
      {403, "{}", "unauthorized", {}},
      {302, "", "bad_response", {}},
      {500, "{}", "bad_response", {}},
      {200, "<html></html>", "bad_response", {}},
      {200, R"({"data": {"id": "a"}})", "bad_response", {}},
      {200, R"({"data": null, "models": ["m1", "m2"]})", std::nullopt, {"m1", "m2"}},
      {200, R"(["x"])", "bad_response", {}},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps count() limited to that case's single request.
    testing::LocalServer server([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
      res.set_content(c.body, "application/json");
    });
    auto got = ai_catalog::fetch_models(server.url(""), "k");
    EXPECT_EQ(got.reason, c.reason) << c.status << " " << c.body;
    EXPECT_EQ(got.models, c.models);
    EXPECT_EQ(server.count(), 1u) << "a redirect is never followed";
  }
  std::string big(ai_catalog::MAX_BODY_BYTES + 10, ' ');
  big[0] = '[';
  testing::LocalServer huge([&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/json"); });
  EXPECT_EQ(ai_catalog::fetch_models(huge.url(""), "k").reason, "bad_response");
  // A blank address and a blank key both give "no_key", the key being trimmed first.
  EXPECT_EQ(ai_catalog::fetch_models("", "k").reason, "no_key");
  EXPECT_EQ(ai_catalog::fetch_models(huge.url(""), "  ").reason, "no_key");
  EXPECT_EQ(ai_catalog::fetch_models("http://8.8.8.8/v1", "k").reason, "insecure_url");
  int closed;
  {
    // Borrows a port and releases it at the end of the scope, so that the fetch below meets a port
    // with no listener.
    testing::LocalServer gone;
    closed = gone.port();
  }
  EXPECT_EQ(ai_catalog::fetch_models("http://127.0.0.1:" + std::to_string(closed), "k").reason, "network");
}

TEST_F(AiCatalogLive, ASilentServerTimesOut) {
  testing::LocalServer server;
  // With the gate closed no answer arrives, so this test lasts about as long as TIMEOUT_S.
  server.close_gate();
  auto got = ai_catalog::fetch_models(server.url("/v1"), "k");
  EXPECT_EQ(got.reason, "timeout");
  server.open_gate();
}

TEST_F(AiCatalogLive, ASuccessIsCachedForADayUnderAFingerprintNeverTheKey) {
  // Numbers the replies m1, m2 and so on, so a model name tells which request produced it and a
  // cached answer can be told from a new one.
  int calls = 0;
  testing::LocalServer server([&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.set_content(Json{{"data", {"m" + std::to_string(calls)}}}.dump(), "application/json");
  });
  const std::string key = "sk-secret-cache-key";
  Json first = ai_catalog::live_models("ep1", server.url("/v1/"), key);
  EXPECT_EQ(first, (Json{{"models", {"m1"}}, {"source", "live"}, {"reason", nullptr}}));
  // Same entry as the call with "/v1/", because the trailing slash is dropped before the cache key
  // is built.
  Json second = ai_catalog::live_models("ep1", server.url("/v1"), key);
  EXPECT_EQ(second, (Json{{"models", {"m1"}}, {"source", "cache"}, {"reason", nullptr}}));
  EXPECT_EQ(calls, 1);
  // Another endpoint id or key is another entry.
  EXPECT_EQ(ai_catalog::live_models("", server.url("/v1"), key)["source"], "live");
  EXPECT_EQ(calls, 2);

  const std::string text = atomicio::read_file(ai_catalog::cache_path());
  EXPECT_EQ(text.find(key), std::string::npos);
  // The fingerprint also has 12 hex digits, so this rules out a plain SHA-256 prefix, which is far
  // quicker to compute for guessed keys than PBKDF2.
  EXPECT_EQ(text.find(core::sha256_hex(key).substr(0, 12)), std::string::npos);
  Json cache = core::parse_json(text);
  // Entry layout: endpoint id, address without trailing slash and fingerprint, joined by "|".
  // Changing any part of it orphans the lists already cached.
  const std::string entry = "ep1|" + server.url("/v1") + "|" + ai_catalog::key_fingerprint(key);
  ASSERT_TRUE(cache.contains(entry)) << text;
  EXPECT_EQ(ai_catalog::key_fingerprint(key).size(), 12u);
  EXPECT_EQ(ai_catalog::key_fingerprint(" " + key + " "), ai_catalog::key_fingerprint(key));

  // A day old: fetched again; a refresh skips the cache and still writes it.
  cache[entry]["ts"] = core::now_seconds() - ai_catalog::CACHE_TTL_S;
  // A timestamp that is not a number makes the entry unusable; the next successful write removes
  // it.
  cache["stale|x|y"] = Json{{"ts", "nan"}, {"models", Json::array()}};
  atomicio::write_bytes(ai_catalog::cache_path(), cache.dump());
  // m3, not m2: the call with the empty endpoint id already used up the second reply.
  EXPECT_EQ(ai_catalog::live_models("ep1", server.url("/v1"), key)["models"], Json::array({"m3"}));
  Json after = core::parse_json(atomicio::read_file(ai_catalog::cache_path()));
  EXPECT_FALSE(after.contains("stale|x|y"));
  // m3 is still fresh at this point, so m4 proves the cache was bypassed; the call after it reads
  // m4 back without a fifth request.
  EXPECT_EQ(ai_catalog::live_models("ep1", server.url("/v1"), key, true)["models"], Json::array({"m4"}));
  EXPECT_EQ(ai_catalog::live_models("ep1", server.url("/v1"), key)["models"], Json::array({"m4"}));
  EXPECT_EQ(calls, 4);
  // Looks for leftover temporary files of the cache write. The leading dot in the pattern keeps
  // ai_models_cache.json itself from matching.
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_EQ(e.path().filename().string().find(".ai_models_cache."), std::string::npos);

  // Failures are never cached.
  server.set_reply([](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  // "ep2" has no cached entry, so the failure shows as source "none" with an empty list.
  EXPECT_EQ(ai_catalog::live_models("ep2", server.url("/v1"), key),
            (Json{{"models", Json::array()}, {"source", "none"}, {"reason", "unauthorized"}}));
  EXPECT_EQ(ai_catalog::live_models("ep2", "http://8.8.8.8", key)["reason"], "insecure_url");
  EXPECT_EQ(ai_catalog::live_models("ep2", server.url(""), "")["reason"], "no_key");
}

TEST_F(AiCatalogLive, AnApiRootWithoutV1IsCorrectedOnlyWhenV1AnswersJson) {
  struct Case {
    std::string models;     // what /models answers
    std::string v1_models;  // what /v1/models answers
    std::string verdict;    // with "{base}" for the address
  };
  // The first case is corrected although /v1/models answers 401: a JSON body is what counts, not
  // the status. In the second both paths return HTML, so nothing shows that "/v1" would be better
  // and the address stands. In the third the JSON at /models settles it.
  const std::vector<Case> cases = {
      {"<!doctype html><html>relay</html>", R"({"error": {"message": "bad key"}})", "{base}/v1"},
      {"  <html>", "<html>", "ok"},
      {R"({"data": []})", "unused", "ok"},
  };
  for (const auto& c : cases) {
    testing::LocalServer server([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/relay/models") res.set_content(c.models, "text/html");
      else {
        res.status = 401;
        res.set_content(c.v1_models, "application/json");
      }
    });
    const std::string base = server.url("/relay");
    // "{base}" is never substituted; any verdict other than "ok" stands for the address with "/v1"
    // appended.
    std::string want = c.verdict == "ok" ? "ok" : base + "/v1";
    // The extra slash must not end up in the result, which is "/relay/v1" and not "/relay//v1".
    EXPECT_EQ(ai_catalog::api_root_fix(base + "/", "k"), want);
    // at() rather than operator[], since the latter cannot be used on a const map.
    for (const auto& s : server.seen()) EXPECT_EQ(s.headers.at("x-api-key"), "k");
  }
  // Here "/V1" does count as a version part, unlike in models_url. Hosts under .example are
  // reserved and not expected to resolve, so "ok" instead of "unknown" indicates that no request
  // was made.
  EXPECT_EQ(ai_catalog::api_root_fix("https://a.example/V1", "k"), "ok");
  EXPECT_EQ(ai_catalog::api_root_fix("https://a.example", ""), "ok");
  int closed;
  {
    testing::LocalServer gone;
    closed = gone.port();
  }
  // A failed connection says nothing about the address, so it must stay distinct from "ok".
  EXPECT_EQ(ai_catalog::api_root_fix("http://127.0.0.1:" + std::to_string(closed), "k"), "unknown");
}

TEST_F(AiCatalogLive, AnHttpsListIsTrustedThroughTheTestAuthority) {
  // Declared first and so destroyed last, after the server and the authority; both variables are
  // changed for the whole process below.
  testing::SavedEnv env({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  testing::TestAuthority ca(root_ / "ca");
  ASSERT_TRUE(ca.ok());
  testing::TlsServer server(ca, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": [{"id": "tls-model"}]})", "application/json");
  });
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("SSL_CERT_FILE");
  // With neither variable set, the test authority is unknown and the handshake fails. Certificate
  // trouble has no reason code of its own and is reported as "network".
  EXPECT_EQ(ai_catalog::fetch_models(server.url("/v1"), "k").reason, "network");
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  // Only the variable has changed since the failed fetch, so SSL_CERT_FILE has to take effect on
  // each fetch and not just once per process.
  auto got = ai_catalog::fetch_models(server.url("/v1"), "k");
  EXPECT_EQ(got.reason, std::nullopt);
  EXPECT_EQ(got.models, std::vector<std::string>{"tls-model"});
}

}  // namespace
}  // namespace quorvel
