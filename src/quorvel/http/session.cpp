/*
 * Decides which requests may reach the routes, by the credentials held in a SessionState. The
 * guard asks that state before a request goes on; the bootstrap routes trade a nonce for a session
 * cookie, and the relaunch route trades the API secret for a new nonce that bootstrap can redeem.
 * lock_ covers the nonces and cookies, which change while requests run; the API secret and the
 * status token are set in the constructor and read without it.
 */
#include "quorvel/http/session.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/http/credentials.h"
#include "quorvel/http/app.h"

#include <chrono>

namespace quorvel::http {

namespace {


// The first cookie of that name wins, and only the first "=" divides name from value: "a=1;
// quorvel_session=x=y" gives "x=y". No match gives an empty text, which valid_cookie refuses.
std::string cookie_value(const std::string& header, const std::string& name) {
  for (const auto& part : core::split(header, ';')) {
    std::string p = core::trim(part);
    auto eq = p.find('=');
    if (eq == std::string::npos) continue;
    if (p.substr(0, eq) == name) return p.substr(eq + 1);
  }
  return {};
}

void refuse(Response& res, int status, const char* code, const char* message) {
  res.set_json(Json{{"error", message}, {"code", code}}, status);
}

// One path segment between a prefix and a suffix.
bool segment_between(const std::string& path, const std::string& prefix, const std::string& suffix, std::string& id) {
  if (!core::starts_with(path, prefix) || !core::ends_with(path, suffix)) return false;
  // Keeps prefix and suffix from sharing characters: "/api/ai/fix/tools" passes both tests above
  // with one common slash but has 17 characters against 12 + 6. Without this the length below
  // would wrap around.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // The id is written before this test, so it means something only when the answer is true.
  return !id.empty() && id.find('/') == std::string::npos;
}

}  // namespace

std::string new_token() { return core::base64url_nopad(core::random_bytes(32)); }

SessionState::SessionState(std::string launch_nonce, std::optional<std::string> api_secret, bool persistent_cookie,
                           Clock clock)
    : status_token_(new_token()),
      api_secret_(std::move(api_secret)),
      persistent_cookie_(persistent_cookie),
      clock_(clock ? std::move(clock) : Clock(core::monotonic_seconds)) {
  // The launch nonce has no end time: it stays until it is redeemed or newer nonces push it out.
  pending_.emplace_back(std::move(launch_nonce), std::nullopt);
}

// Call with lock_ held. Entries without an end time are kept, and so is one whose end equals now.
void SessionState::drop_expired_locked(double now) {
  pending_.remove_if([now](const auto& e) { return e.second && *e.second < now; });
}

std::optional<std::string> SessionState::redeem(const std::string& submitted) {
  std::lock_guard<std::mutex> g(lock_);
  drop_expired_locked(clock_());
  if (submitted.empty()) return std::nullopt;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (core::constant_time_equal(it->first, submitted)) {
      // Erased under the same lock that found it, so two requests with one nonce cannot both get a
      // cookie.
      pending_.erase(it);
      std::string token = new_token();
      // Cookies stand oldest first; a ninth ends the session of the first.
      cookies_.push_back(token);
      while (cookies_.size() > MAX_COOKIE_TOKENS) cookies_.erase(cookies_.begin());
      return token;
    }
  }
  return std::nullopt;
}

std::string SessionState::issue_nonce(double lifetime_s) {
  std::string nonce = new_token();
  std::lock_guard<std::mutex> g(lock_);
  double now = clock_();
  // Expired nonces go first so that they cost no live one its place. If 8 still wait, the oldest
  // is dropped, which may be the launch nonce.
  drop_expired_locked(now);
  while (pending_.size() >= MAX_PENDING_NONCES) pending_.pop_front();
  pending_.emplace_back(nonce, now + lifetime_s);
  return nonce;
}

bool SessionState::valid_cookie(const std::string& value) const {
  if (value.empty()) return false;
  std::lock_guard<std::mutex> g(lock_);
  bool found = false;
  // The comparison stands before "|| found" so that it runs for every cookie; the other way round
  // the loop would stop comparing at the first hit and its time would depend on the position.
  for (const auto& c : cookies_) found = core::constant_time_equal(c, value) || found;
  return found;
}

bool SessionState::valid_api_secret(const std::string& value) const {
  // A state without an API secret accepts no value, and an absent header, read as an empty text,
  // never matches.
  return api_secret_ && !value.empty() && core::constant_time_equal(*api_secret_, value);
}

bool SessionState::valid_status_token(const std::string& value) const {
  return !value.empty() && core::constant_time_equal(status_token_, value);
}

std::vector<std::string> SessionState::live_secrets() const {
  // One lock for the whole copy, so a nonce being redeemed appears here either as the nonce or as
  // its cookie, not as neither.
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  if (api_secret_) out.push_back(*api_secret_);
  out.push_back(status_token_);
  for (const auto& p : pending_) out.push_back(p.first);
  out.insert(out.end(), cookies_.begin(), cookies_.end());
  return out;
}

size_t SessionState::pending_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return pending_.size();
}

bool page_authenticated(const Request& req, const std::shared_ptr<SessionState>& state) {
  // The credential header rules a request out even when its cookie is valid.
  if (!state || req.has_header(AUTH_HEADER)) return false;
  return state->valid_cookie(cookie_value(req.header("Cookie"), COOKIE_NAME));
}

std::string session_cookie(const Request& req) { return cookie_value(req.header("Cookie"), COOKIE_NAME); }

bool is_public_path(const std::string& path) {
  // The bootstrap and relaunch paths must be open because their callers have no cookie yet; those
  // routes check a nonce or the API secret themselves.
  return path == "/" || path == "/favicon.ico" || path == "/api/version" || path == BOOTSTRAP_PATH ||
         path == LEGACY_BOOTSTRAP_PATH || path == RELAUNCH_PATH || core::starts_with(path, "/assets/");
}

void install_session_security(App& app, std::function<std::shared_ptr<SessionState>()> state_of,
                              CallbackTokens tokens) {
  app.before([state_of, tokens](Request& req, Response& res) {
    auto state = state_of();
    // The state may be installed after the routes; until then requests go on without these checks.
    if (!state) return false;
    if (state->port) {
      // Host must match exactly: with port 8080, "localhost:8080" is refused. This comes before
      // the public-path test, so public paths are held to it too.
      std::string want = "127.0.0.1:" + std::to_string(*state->port);
      if (req.header("Host") != want) {
        refuse(res, 403, "bad_host", "拒绝的 Host");
        return true;
      }
      std::string origin = req.header("Origin");
      // An absent Origin is accepted, since browsers leave it out of ordinary page loads.
      if (!origin.empty() && origin != "http://" + want) {
        refuse(res, 403, "bad_origin", "拒绝的来源");
        return true;
      }
    }
    if (is_public_path(req.path)) return false;
    if (state->valid_cookie(cookie_value(req.header("Cookie"), COOKIE_NAME))) return false;
    std::string auth = req.header(AUTH_HEADER);
    if (state->valid_api_secret(auth)) return false;
    // The status token opens this one method and path and nothing else.
    if (req.method == "GET" && req.path == HANDOFF_STATUS_PATH && state->valid_status_token(auth)) return false;
    std::string id;
    // The id from the path is checked together with the token. A check that was not registered is
    // an empty function and admits nobody; testing it first also avoids the exception that calling
    // it would throw.
    if (((req.method == "GET" && segment_between(req.path, "/api/ai/fix/", "/tools", id)) ||
         (req.method == "POST" && segment_between(req.path, "/api/ai/fix/", "/tool", id))) &&
        tokens.fix_valid && tokens.fix_valid(id, req.header(FIX_TOKEN_HEADER)))
      return false;
    if (req.method == "POST" && segment_between(req.path, "/api/ai/convert/", "/target", id) &&
        tokens.convert_valid && tokens.convert_valid(id, req.header(CONVERT_TOKEN_HEADER)))
      return false;
    refuse(res, 401, "session_auth_required", "会话未建立或已失效");
    return true;
  });

  auto bootstrap = [state_of](Request& req, Response& res) {
    auto state = state_of();
    if (!state) return refuse(res, 404, "no_session_mode", "会话认证未启用");
    auto body = req.json();
    std::string nonce;
    // A body of the wrong form leaves the nonce empty, which redeem refuses, so it gets the same
    // 403 as a wrong nonce.
    if (body && body->is_object() && body->contains("nonce") && (*body)["nonce"].is_string())
      nonce = (*body)["nonce"].get<std::string>();
    auto token = state->redeem(nonce);
    if (!token) return refuse(res, 403, "bad_nonce", "启动凭据无效或已使用");
    std::string cookie = std::string(COOKIE_NAME) + "=" + *token + "; HttpOnly; Path=/; SameSite=Strict";
    // 2592000 seconds are 30 days. Without Max-Age the browser keeps the cookie only for its own
    // session.
    if (state->persistent_cookie()) cookie += "; Max-Age=" + std::to_string(BROWSER_COOKIE_MAX_AGE);
    res.set_json(Json{{"ok", true}});
    res.set_header("Set-Cookie", cookie);
  };
  app.post(BOOTSTRAP_PATH, bootstrap);
  app.post(LEGACY_BOOTSTRAP_PATH, bootstrap);
  app.post(RELAUNCH_PATH, [state_of](Request& req, Response& res) {
    auto state = state_of();
    // A state without an API secret answers just as if there were no state, since no secret could
    // be accepted.
    if (!state || !state->api_secret()) return refuse(res, 404, "no_session_mode", "会话认证未启用");
    auto body = req.json();
    std::string secret;
    if (body && body->is_object() && body->contains("secret") && (*body)["secret"].is_string())
      secret = (*body)["secret"].get<std::string>();
    if (!state->valid_api_secret(secret)) return refuse(res, 403, "bad_secret", "本机凭据无效");
    res.set_json(Json{{"nonce", state->issue_nonce(RELAUNCH_NONCE_LIFETIME_S)}});
  });
  // Not a public path, so once a state is installed an ok also tells the caller that its
  // credential was accepted.
  app.get(PING_PATH, [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
}

std::pair<std::shared_ptr<SessionState>, std::string> new_browser_state(int port) {
  std::string nonce = new_token();
  std::string secret = new_token();
  auto state = std::make_shared<SessionState>(nonce, secret, true);
  // Set before the state is shared: port has no lock, and the guard checks Host and Origin only
  // when it is set.
  state->port = port;
  credentials::publish_secret(port, secret);
  return {state, nonce};
}

}  // namespace quorvel::http
