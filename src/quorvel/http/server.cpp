/*
 * Holds the process-wide session state and desktop flag, and times, records and logs requests
 * through the hooks of install_request_log. A before hook stamps the start time; after the answer,
 * one hook adds a record to the ring and another writes an access line whose target has gone
 * through masked_target. The values to mask come from the current SessionState, so a changed state
 * also changes what the log hides. The state pointer and the ring each have their own lock, and
 * neither is held while a line is masked or written.
 */
#include "quorvel/http/server.h"

#include "core/log.h"
#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/http/app.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/http/session.h"

#include <chrono>

namespace quorvel::http {

namespace {

// Held only while the pointer is swapped or copied; calls on the SessionState itself run outside
// it.
std::mutex g_state_lock;
std::shared_ptr<SessionState> g_state;
std::atomic<bool> g_desktop{false};

void record_request(const Request& req, const Response& res) {
  // A prefix test on the route rule, made before anything of the request is read into a record.
  if (core::starts_with(req.rule, "/api/diagnostics/send")) return;
  std::optional<long long> ms;
  // A start time of zero leaves ms empty, which the ring stores as null. The cast cuts the
  // fraction off: 0.0129 s is recorded as 12 ms.
  if (req.start_time > 0) ms = static_cast<long long>((core::monotonic_seconds() - req.start_time) * 1000);
  core::Json code = nullptr;
  // Only a failed, unstreamed JSON answer of at most 65536 bytes is parsed; in other cases the
  // code stays null.
  if (res.status >= 400 && !res.stream && core::starts_with(res.content_type, "application/json") &&
      res.body.size() <= 65536) {
    auto j = core::try_parse_json(res.body);
    // Taken whatever its type; RequestRing::record puts it through recordable_code before storing
    // it.
    if (j && j->is_object() && j->contains("code")) code = (*j)["code"];
  }
  // A request that matched no route has an empty rule, so a fixed name stands in and the concrete
  // path stays out of the ring.
  request_ring().record(req.method, req.rule.empty() ? UNMATCHED_RULE : req.rule, res.status, ms, code);
}

}  // namespace

bool recordable_code(const core::Json& code) {
  if (!code.is_string()) return false;
  const std::string& s = code.get_ref<const std::string&>();
  // The first character is tested apart because digits and underscores may only follow a letter:
  // "e404" passes, "404" and "_x" fail.
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void RequestRing::record(const std::string& method, const std::string& rule, int status, std::optional<long long> ms,
                         const core::Json& code) {
  core::Json r = core::Json::object();
  r["t"] = core::now_ms();
  // The client chooses the method text, so it is cut to keep each record small.
  r["method"] = core::utf8_prefix(method, 8);
  r["rule"] = core::utf8_prefix(rule, 200);
  r["status"] = status;
  r["ms"] = ms ? core::Json(*ms) : core::Json(nullptr);
  r["code"] = recordable_code(code) ? code : core::Json(nullptr);
  // Taken only after the record is built, so other threads wait just for the append and the
  // trimming.
  std::lock_guard<std::mutex> g(lock_);
  // Append first, then trim: at capacity 400 the 401st record pushes out the first, and a capacity
  // of 0 leaves the ring empty.
  records_.push_back(std::move(r));
  while (records_.size() > capacity_) records_.pop_front();
}

std::vector<core::Json> RequestRing::snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return {records_.begin(), records_.end()};
}

RequestRing& request_ring() {
  static RequestRing ring;
  return ring;
}

void install_request_log(App& a) {
  a.before([](Request& req, Response&) {
    req.start_time = core::monotonic_seconds();
    // False passes the request on; a before hook that returns true has answered it, as the session
    // guard does when it refuses.
    return false;
  });
  a.after(record_request);
  a.after([](const Request& req, const Response& res) {
    // The path with its query as sent, credentials masked; the log handlers
    // mask AI request ids.
    std::vector<std::string> secrets;
    // Without a session state the list stays empty and masking rests on the credential names
    // alone.
    if (auto state = session_state()) secrets = state->live_secrets();
    log::info("quorvel.access", "%s %s %s", logsafe::known(req.method, logsafe::HTTP_METHODS),
              masked_target(req.target.empty() ? req.path : req.target, secrets), res.status);
  });
}

// Entries must be lowercase: the lookups lower the request's name before comparing, so an entry
// with a capital would never match.
const std::vector<std::string> SECRET_PARAMETERS = {"secret",     "api_secret", "token",     "auth",
                                                    "api_key",    "apikey",     "key",       "password",
                                                    "passwd",     "nonce",      "dnonce",    "access_token",
                                                    "credential", "signature",  "sig",       "status_token"};

namespace {

// A substring test, so a secret inside a longer text counts too. Empty secrets are skipped because
// they would be found in every text.
bool holds_secret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets)
    if (!s.empty() && text.find(s) != std::string::npos) return true;
  return false;
}

// Whether a decoded piece of a path holds `name=value` for a credential name,
// the pair standing at the start or after a separator an address may carry.
bool holds_secret_pair(const std::string& decoded) {
  // Tries each "=" in turn, walking back to the nearest separator for the name. In "a=1&Token=x"
  // the first gives "a", the second "token", which matches.
  size_t eq = decoded.find('=');
  while (eq != std::string::npos) {
    size_t start = eq;
    while (start > 0 && std::string_view("#?&;/").find(decoded[start - 1]) == std::string_view::npos) --start;
    const std::string name = core::to_lower_ascii(decoded.substr(start, eq - start));
    // An "=" that ends the text has no value to hide, so it does not count.
    if (eq + 1 < decoded.size() && core::contains(SECRET_PARAMETERS, name)) return true;
    eq = decoded.find('=', eq + 1);
  }
  return false;
}

std::string masked_path(const std::string& path, const std::vector<std::string>& secrets) {
  std::string out;
  size_t start = 0;
  // The "<=" gives the empty segment after a final slash its own round, so "/a//b/" comes out with
  // every slash kept.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    const std::string decoded = core::percent_decode(segment, false);
    // Tested as sent and decoded, since a secret may stand in the path in either form.
    const bool secret = holds_secret(segment, secrets) || holds_secret(decoded, secrets) || holds_secret_pair(decoded);
    out += secret ? "***" : segment;
    if (end < path.size()) out += '/';
    start = end + 1;
  }
  return out;
}

}  // namespace

// Rebuilds the target piece by piece: "/p?Token=abc&x=1#f" becomes "/p?Token=***&x=1#f".
std::string masked_target(const std::string& target, const std::vector<std::string>& secrets) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return masked_path(target, secrets);
  // Searched from the "?" on, so a "#" before it stays part of the path.
  const size_t hash = target.find('#', q);
  const std::string query = target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string out = masked_path(target.substr(0, q), secrets) + "?";
  size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Only the comparison uses the decoded name: "%74oken=abc" is recognised as "token" but
    // written as "%74oken=***".
    const std::string lname = core::to_lower_ascii(core::percent_decode(name, true));
    bool secret = eq != std::string::npos && !value.empty() && core::contains(SECRET_PARAMETERS, lname);
    const std::string decoded_value = core::percent_decode(value, true);
    // A harmless name may carry an address with a credential in it: "next=%2F%23nonce%3Dabc"
    // decodes to "/#nonce=abc" and is masked.
    if (eq != std::string::npos &&
        (holds_secret(value, secrets) || holds_secret(decoded_value, secrets) || holds_secret_pair(decoded_value)))
      secret = true;
    // A piece without "=" has no name worth keeping, so all of it is replaced.
    if (eq == std::string::npos && (holds_secret(pair, secrets) || holds_secret(core::percent_decode(pair, true), secrets)))
      secret = true;
    if (!first) out += '&';
    first = false;
    out += secret ? (eq == std::string::npos ? std::string("***") : name + "=***") : pair;
    start = end + 1;
  }
  // The fragment still starts with "#", which holds_secret_pair takes as a separator, so
  // "#nonce=abc" becomes "#***".
  if (hash != std::string::npos) out += holds_secret_pair(target.substr(hash)) ? "#***" : target.substr(hash);
  return out;
}

void set_session_state(std::shared_ptr<SessionState> state) {
  std::lock_guard<std::mutex> g(g_state_lock);
  g_state = std::move(state);
}

// Gives a shared copy, so a request that holds the state can finish with it after
// set_session_state has replaced it.
std::shared_ptr<SessionState> session_state() {
  std::lock_guard<std::mutex> g(g_state_lock);
  return g_state;
}

void set_desktop_mode(bool on) { g_desktop = on; }
bool desktop_mode() { return g_desktop; }

}  // namespace quorvel::http
