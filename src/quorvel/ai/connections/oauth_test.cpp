/*
 * Runs the account sign-in, token refresh and sign-out code against a local HTTPS server that
 * plays the vendor, with a fake credential store and a temporary folder. The fixture points a
 * one-vendor table at that server, and tests set the device answer or queue token answers before
 * they start a flow. The flow then polls on its own thread while the test follows it through
 * `status`, so the server's handler and the answer queue share a mutex. Assertions read the public
 * view, the stored record and the form bodies the server saw. The last test needs no server and
 * checks the plain rules for PKCE, expiries and poll intervals.
 */
#include "quorvel/ai/connections/oauth.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/providers.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testcredstore.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Decodes a form body into names and values: `a=b+c%2F` gives a as `b c/`. A pair without `=` is
// skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& pair : core::split(body, '&')) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    out[httplib::detail::decode_url(pair.substr(0, eq), true)] = httplib::detail::decode_url(pair.substr(eq + 1), true);
  }
  return out;
}

// A vendor's account service over HTTPS: the device answer is fixed per
// test, token answers are taken from a queue (the last one repeats).
class AiOAuth : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    ai_catalog::set_catalog_path_for_tests(fs::path(QUORVEL_RESOURCES_DIR) / "ai_catalog.json");
    store_ = std::make_unique<testing::FakeCredstoreScope>();
    authority_ = std::make_unique<testing::TestAuthority>(root_ / "ca");
    ASSERT_TRUE(authority_->ok());
    ::setenv("SSL_CERT_FILE", authority_->ca_file().c_str(), 1);
    ::setenv("QUORVEL_OAUTH_CLIENT_ID_ACME", " acme-client ", 1);
    // The server's certificate comes from the test authority, whose CA file was put in
    // SSL_CERT_FILE above; without that the client's system trust would refuse the connection.
    server_ = std::make_unique<testing::TlsServer>(*authority_, [this](const httplib::Request& req,
                                                                        httplib::Response& res) {
      // The handler runs on a server thread while the test may be swapping the token queue, so
      // both take `m_`.
      std::lock_guard<std::mutex> g(m_);
      if (req.path == "/device") {
        res.status = device_status;
        res.set_content(device.dump(), "application/json");
        return;
      }
      // Any path but /device draws from the token queue. The last entry is kept: with answers A,
      // B, C the third request and all later ones get C. The queue must hold at least one entry,
      // since front() is read without a check.
      std::pair<int, Json> answer = tokens.front();
      if (tokens.size() > 1) tokens.pop_front();
      res.status = answer.first;
      res.set_content(answer.second.dump(), "application/json");
    });
    ai_oauth::Vendor v;
    v.id = "acme";
    v.flavour = "rfc8628";
    v.label = "Acme";
    v.default_region = "global";
    v.device_path = "/device";
    v.token_path = "/token";
    // The port is known only once the server exists, so the vendor table is built after it. Both
    // regions share this one server and differ in their API base, which is enough to tell their
    // flows apart.
    const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
    v.regions = {{"global", base, "https://api.acme.example/v1"}, {"cn", base, "https://api.acme.example.cn/v1"}};
    ai_oauth::set_vendors_for_tests(std::vector<ai_oauth::Vendor>{v});
    vendor_ = v;
    // At this scale an interval of 5 seconds is waited as 50 ms, while the public view still
    // reports 5.
    ai_oauth::set_wait_scale_for_tests(0.01);
    // A complete, acceptable device answer; tests change single fields of it to provoke a refusal
    // or an early expiry.
    device = {{"device_code", "dev-secret-1"},
              {"user_code", "ABCD-EFGH"},
              {"verification_uri_complete", "https://acme.example/device?c=ABCD"},
              {"expires_in", 600},
              {"interval", 5}};
  }
  void TearDown() override {
    // Flow threads are ended first, while the server, the vendor table and the credential store
    // they may be using still exist. The scale, table and catalogue path are process-wide, so they
    // are put back for the next test.
    ai_oauth::reset_for_tests();
    ai_oauth::set_wait_scale_for_tests(1.0);
    ai_oauth::set_vendors_for_tests(std::nullopt);
    server_.reset();
    store_.reset();
    ai_catalog::set_catalog_path_for_tests(std::nullopt);
    TempFolders::TearDown();
  }
  // Replaces the whole queue, including what an earlier part of the test left in it.
  void answer_tokens(std::deque<std::pair<int, Json>> q) {
    std::lock_guard<std::mutex> g(m_);
    tokens = std::move(q);
  }
  // Follows the flow until it leaves `waiting`; bounded by the flow's own
  // expiry, which the test's server sets.
  Json finished(const std::string& id) {
    // Asks again every 5 ms. An unknown flow gives null and ends the loop as well, so a wrong id
    // fails the caller's assertion instead of hanging the test.
    for (;;) {
      Json v = ai_oauth::status(id);
      if (!v.is_object() || v["state"] != "waiting") return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The decoded bodies of the token requests in the order they arrived. Device requests are left
  // out, so the size of the result is the number of polls or refresh attempts.
  std::vector<std::map<std::string, std::string>> token_forms() {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : server_->seen())
      if (r.path == "/token") out.push_back(form_of(r.body));
    return out;
  }

  // Names the variables that SetUp sets or a test removes. Being declared first, it is destroyed
  // after the other members of this class.
  testing::SavedEnv env_{{"SSL_CERT_FILE", "SSL_CERT_DIR", "QUORVEL_OAUTH_CLIENT_ID_ACME"}};
  std::unique_ptr<testing::FakeCredstoreScope> store_;
  std::unique_ptr<testing::TestAuthority> authority_;
  std::unique_ptr<testing::TlsServer> server_;
  std::mutex m_;
  int device_status = 200;
  Json device;
  ai_oauth::Vendor vendor_;
  // By default the user has not decided yet: the single entry repeats, so a flow stays waiting
  // until it is cancelled or its lifetime runs out.
  std::deque<std::pair<int, Json>> tokens = {{400, Json{{"error", "authorization_pending"}}}};
};

TEST_F(AiOAuth, ADeviceFlowSignsInAndItsSecretsGoOnlyToTheStore) {
  answer_tokens({{400, Json{{"error", "authorization_pending"}}},
                 {400, Json{{"error", "slow_down"}}},
                 {200, Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}}}});
  Json view = ai_oauth::start("acme");
  EXPECT_EQ(view["state"], "waiting");
  EXPECT_EQ(view["user_code"], "ABCD-EFGH");
  EXPECT_EQ(view["verification_uri_complete"], "https://acme.example/device?c=ABCD");
  EXPECT_EQ(view["interval"], 5.0);
  // The device code is what the token request is made with, so it must not reach the user
  // interface through any field of the view.
  EXPECT_EQ(view.dump().find("dev-secret-1"), std::string::npos);
  // A second start of the same provider and region gives the same flow.
  EXPECT_EQ(ai_oauth::start("acme")["flow_id"], view["flow_id"]);

  Json done = finished(view["flow_id"]);
  EXPECT_EQ(done["state"], "signed_in");
  EXPECT_EQ(done["endpoint_id"], "acme-oauth");
  // The interval began at 5, and the one slow_down answer raised it to 10.
  EXPECT_EQ(done["interval"], 10.0) << "slow_down adds five seconds";
  const auto forms = token_forms();
  // One request for each queued answer: pending, slow_down, then the tokens. Polling stops at the
  // success.
  ASSERT_EQ(forms.size(), 3u);
  for (const auto& f : forms) {
    EXPECT_EQ(f.at("grant_type"), ai_oauth::GRANT_DEVICE_CODE);
    EXPECT_EQ(f.at("device_code"), "dev-secret-1");
    // The variable was set to ` acme-client ` with spaces around it, so this also shows that the
    // id is trimmed.
    EXPECT_EQ(f.at("client_id"), "acme-client");
  }
  const auto rec = *ai_providers::get("acme-oauth");
  EXPECT_EQ(rec.auth, "oauth");
  EXPECT_EQ(rec.oauth->access, "at-1");
  EXPECT_EQ(rec.oauth->refresh, "rt-1");
  // Reads the raw configuration file, because a record from `get` has its references already
  // replaced by the secret values.
  const std::string text = atomicio::read_file(config::config_path());
  EXPECT_EQ(text.find("at-1"), std::string::npos);
  EXPECT_EQ(text.find("rt-1"), std::string::npos);
  Json pub = ai_providers::public_view(rec);
  EXPECT_FALSE(pub.contains("oauth"));
  EXPECT_EQ(pub.dump().find("at-1"), std::string::npos);
}

TEST_F(AiOAuth, EveryEndOfAFlowIsItsOwnState) {
  struct Case {
    const char* what;
    std::deque<std::pair<int, Json>> answers;
    std::string state;
  };
  // The last case has one 503 that repeats; the flow gives up once MAX_TRANSIENT_POLLS, which is
  // 5, is reached. A success without a refresh token counts as a failure.
  const Case cases[] = {
      {"denied", {{400, Json{{"error", "access_denied"}}}}, "denied"},
      {"expired", {{400, Json{{"error", "expired_token"}}}}, "expired"},
      {"another error", {{400, Json{{"error", "invalid_grant"}}}}, "failed"},
      {"tokens without a refresh token", {{200, Json{{"access_token", "at"}, {"expires_in", 60}}}}, "failed"},
      {"five server failures in a row", {{503, Json::object()}}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer_tokens(c.answers);
    // The flow of the previous case has left `waiting`, so this starts a new one instead of
    // returning the old.
    Json view = ai_oauth::start("acme");
    EXPECT_EQ(finished(view["flow_id"])["state"], c.state);
  }
  // None of the endings above may leave a record behind, not even the one that did receive an
  // access token.
  EXPECT_FALSE(ai_providers::get("acme-oauth").has_value());

  answer_tokens({{400, Json{{"error", "authorization_pending"}}}});
  Json view = ai_oauth::start("acme");
  Json cancelled = ai_oauth::cancel(view["flow_id"].get<std::string>());
  EXPECT_EQ(cancelled["state"], "cancelled");
  // Cancelling a second time changes nothing and still gives the view.
  EXPECT_EQ(ai_oauth::cancel(view["flow_id"].get<std::string>())["state"], "cancelled");
  EXPECT_TRUE(ai_oauth::status("nothing").is_null());
  EXPECT_TRUE(ai_oauth::cancel("nothing").is_null());

  // A lifetime that is over by the next poll.
  device["expires_in"] = 0.001;
  // The server keeps answering authorization_pending here, so the lifetime is the one thing that
  // can end this flow.
  EXPECT_EQ(finished(ai_oauth::start("acme")["flow_id"])["state"], "expired");
}

TEST_F(AiOAuth, AStartIsRefusedUnlessTheVendorAnswersAnOpenableAddress) {
  struct Case {
    const char* what;
    int status;
    Json body;
  };
  // Each body is laid over the good device answer, so a case differs from an accepted start in one
  // point. For the server error the body stays complete and the status alone must cause the
  // refusal.
  const Case cases[] = {
      {"plain http", 200, Json{{"verification_uri_complete", "http://acme.example/device"}}},
      {"user information", 200, Json{{"verification_uri_complete", "https://u:p@acme.example/device"}}},
      {"no user code", 200, Json{{"user_code", ""}}},
      {"no device code", 200, Json{{"device_code", nullptr}}},
      {"a server error", 500, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json saved = device;
    device.update(c.body);
    device_status = c.status;
    // Caught by hand, not with EXPECT_THROW, because the code, the HTTP status and the fixed text
    // all matter to the caller.
    try {
      ai_oauth::start("acme");
      ADD_FAILURE() << "started";
    } catch (const ai_oauth::OAuthError& e) {
      EXPECT_EQ(e.code(), "oauth_start_failed");
      EXPECT_EQ(e.status(), 502);
      EXPECT_STREQ(e.what(), "无法发起账号登录");
    }
    device = saved;
    device_status = 200;
  }
  ::unsetenv("QUORVEL_OAUTH_CLIENT_ID_ACME");
  // The vendor is still in the table; taking away the client id is enough to make its login
  // disappear.
  EXPECT_FALSE(ai_oauth::login_available("acme"));
  // A known vendor without a client id and an unknown vendor are refused with the same code.
  for (const char* provider : {"acme", "nobody"}) {
    try {
      ai_oauth::start(provider);
      ADD_FAILURE() << provider;
    } catch (const ai_oauth::OAuthError& e) {
      EXPECT_EQ(e.code(), "oauth_unavailable");
      EXPECT_EQ(e.status(), 400);
    }
  }
  EXPECT_THROW(ai_oauth::start("acme", std::string("mars")), ai_oauth::OAuthError);
}

TEST_F(AiOAuth, TokensAreRefreshedOnlyWhenLessThanTenMinutesRemain) {
  const std::string token_url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/token";
  // Stores an account record with the given expiry and token address. The id stays the same, so
  // each call replaces the tokens of the one before.
  auto account = [&](long long expires_ms, const std::string& endpoint) {
    return ai_providers::store_oauth(
        Json{{"id", "acme-oauth"}, {"label", "Acme"}, {"agent", "claude"}, {"base_url", "https://api.acme.example"}},
        Json{{"access", "at-old"}, {"refresh", "rt-old"}, {"expires_ms", expires_ms}, {"token_endpoint", endpoint},
             {"provider", "acme"}, {"region", "global"}});
  };
  // One hour is above the 600000 ms margin, so the token is used as it is and no request is made.
  auto rec = account(core::now_ms() + 3600000, token_url);
  EXPECT_EQ(ai_oauth::ensure_fresh(rec).oauth->access, "at-old");
  EXPECT_TRUE(token_forms().empty());

  answer_tokens({{200, Json{{"access_token", "at-new"}, {"expires_in", 3600}}}});
  // Five minutes, 300000 ms, is below the margin and causes one refresh.
  rec = account(core::now_ms() + 300000, token_url);
  const auto fresh = ai_oauth::ensure_fresh(rec);
  EXPECT_EQ(fresh.oauth->access, "at-new");
  EXPECT_EQ(fresh.oauth->refresh, "rt-old") << "a missing refresh token keeps the old one";
  ASSERT_EQ(token_forms().size(), 1u);
  EXPECT_EQ(token_forms()[0].at("grant_type"), "refresh_token");
  EXPECT_EQ(token_forms()[0].at("refresh_token"), "rt-old");
  // The new token must also be in the store, or the next child would start with the old one.
  EXPECT_EQ(ai_providers::get("acme-oauth")->oauth->access, "at-new");

  answer_tokens({{400, Json{{"error", "invalid_grant"}}}});
  rec = account(core::now_ms() + 1000, token_url);
  // A refused grant is final, unlike a server failure: the token had a second left, yet the user
  // has to sign in again.
  EXPECT_THROW(ai_oauth::ensure_fresh(rec), ai_oauth::NeedsLogin);

  // A token address that is not the vendor's is never sent the token.
  const size_t seen = token_forms().size();
  rec = account(core::now_ms() + 1000, "https://elsewhere.example/token");
  EXPECT_THROW(ai_oauth::ensure_fresh(rec), ai_oauth::NeedsLogin);
  // The count is unchanged, so the refresh token was not posted to the test server either.
  EXPECT_EQ(token_forms().size(), seen);

  // Sign-out keeps the record and drops its tokens.
  const auto out = ai_oauth::logout("acme-oauth");
  EXPECT_EQ(out.id, "acme-oauth");
  // Holds for both kinds of secret: store_oauth cleared the API key and the sign-out removed the
  // access token.
  EXPECT_FALSE(ai_providers::has_secret(out));
  EXPECT_THROW(ai_oauth::ensure_fresh(out), ai_oauth::NeedsLogin);
  EXPECT_THROW(ai_oauth::logout("nothing"), ai_providers::ProviderError);
}

TEST_F(AiOAuth, TheOtherRegionReplacesAWaitingFlowAndMiniMaxChecksItsState) {
  // One provider has one waiting flow: asking for another region cancels the first, where the same
  // region would have returned it.
  Json first = ai_oauth::start("acme", std::string("global"));
  Json second = ai_oauth::start("acme", std::string("cn"));
  EXPECT_NE(first["flow_id"], second["flow_id"]);
  EXPECT_EQ(ai_oauth::status(first["flow_id"].get<std::string>())["state"], "cancelled");
  EXPECT_EQ(ai_oauth::status(second["flow_id"].get<std::string>())["state"], "waiting");
  ai_oauth::cancel(second["flow_id"].get<std::string>());

  // Same server and paths, with just the flavour changed, so the next start takes the user-code
  // grant.
  ai_oauth::Vendor mm = vendor_;
  mm.flavour = "minimax";
  ai_oauth::set_vendors_for_tests(std::vector<ai_oauth::Vendor>{mm});
  // The server answers a state of its own: refused.
  device = {{"user_code", "U-1"}, {"verification_uri", "https://acme.example/d"}, {"expired_in", 600},
            {"interval", 3000}, {"state", "not-the-one-sent"}};
  try {
    ai_oauth::start("acme");
    ADD_FAILURE() << "started";
  } catch (const ai_oauth::OAuthError& e) {
    EXPECT_EQ(e.code(), "oauth_start_failed");
  }
  // The refused start made the device request that is looked at here, so its form can be checked
  // although no flow came of it.
  const auto sent = form_of(server_->seen().back().body);
  EXPECT_EQ(sent.at("code_challenge_method"), "S256");
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs
  // 43.
  EXPECT_EQ(sent.at("code_challenge").size(), 43u);
  EXPECT_FALSE(sent.at("state").empty());
  EXPECT_EQ(sent.count("code_verifier"), 0u) << "the verifier never leaves before the token request";
}

TEST_F(AiOAuth, ARefreshThatMeetsServerFailuresKeepsAStillValidToken) {
  const std::string token_url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/token";
  auto account = [&](long long expires_ms) {
    return ai_providers::store_oauth(
        Json{{"id", "acme-oauth"}, {"label", "Acme"}, {"agent", "claude"}, {"base_url", "https://api.acme.example"}},
        Json{{"access", "at-old"}, {"refresh", "rt-old"}, {"expires_ms", expires_ms}, {"token_endpoint", token_url},
             {"provider", "acme"}, {"region", "global"}});
  };
  answer_tokens({{503, Json::object()}});
  // Nine minutes are left: under the ten-minute margin, so a refresh is tried, but the old token
  // is still valid and is handed out when the attempts fail.
  EXPECT_EQ(ai_oauth::ensure_fresh(account(core::now_ms() + 540000)).oauth->access, "at-old");
  EXPECT_EQ(token_forms().size(), 3u) << "three attempts";
  // The same failures with a token that ran out a second ago leave nothing usable.
  EXPECT_THROW(ai_oauth::ensure_fresh(account(core::now_ms() - 1000)), ai_oauth::NeedsLogin);
}

TEST(AiOAuthRules, PkceExpiriesAndIntervals) {
  const std::string v = ai_oauth::pkce_verifier();
  EXPECT_EQ(v.size(), 86u);
  EXPECT_NE(v, ai_oauth::pkce_verifier());
  // RFC 7636's own example.
  EXPECT_EQ(ai_oauth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  const long long now = 1'700'000'000'000;
  struct E {
    Json value;
    std::optional<long long> ms;
  };
  // 60 counts from now, 1.8e9 lies between 1e9 and 1e12 and is read as seconds, and the value
  // above 1e12 is taken as milliseconds unchanged. The remaining four give no expiry.
  const E expiries[] = {{Json(60), now + 60000},
                        {Json(1'800'000'000), 1'800'000'000'000},
                        {Json(1'800'000'000'123LL), 1'800'000'000'123LL},
                        {Json(0), std::nullopt},
                        {Json(-5), std::nullopt},
                        {Json(true), std::nullopt},
                        {Json("60"), std::nullopt}};
  for (const auto& e : expiries) EXPECT_EQ(ai_oauth::resolve_expiry_ms(e.value, now), e.ms) << e.value.dump();

  EXPECT_EQ(ai_oauth::poll_interval_s(Json(5000), "minimax"), 5.0) << "MiniMax counts milliseconds";
  // 500 ms is half a second, which is raised to MIN_INTERVAL_S.
  EXPECT_EQ(ai_oauth::poll_interval_s(Json(500), "minimax"), 2.0);
  EXPECT_EQ(ai_oauth::poll_interval_s(Json(7), "rfc8628"), 7.0);
  // A missing value takes the default of 5 seconds, while a value that is too small, as in the
  // next line, becomes 2.
  EXPECT_EQ(ai_oauth::poll_interval_s(Json(nullptr), "rfc8628"), 5.0);
  EXPECT_EQ(ai_oauth::poll_interval_s(Json(1), "rfc8628"), 2.0);
}

}  // namespace
}  // namespace quorvel
