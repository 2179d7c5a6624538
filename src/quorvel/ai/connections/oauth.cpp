/*
 * Signs a user in to an AI vendor account with the device flow and keeps the resulting tokens
 * fresh. start() asks the vendor for a code, puts a Flow into the shared table and starts a
 * detached thread, which polls the token address until the flow ends; status() and cancel() look
 * at the same table from outside. A successful poll writes the tokens to the provider records,
 * where ensure_fresh() later renews them and logout() clears them. The table and the changing
 * fields of a flow are guarded by one recursive lock, which is released during polling requests.
 * Separate locks keep starts, and refreshes with logouts, from overlapping.
 */
#include "quorvel/ai/connections/oauth.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/providers.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/netpolicy.h"
#include "quorvel/base/testseams.h"
#include "quorvel/base/tlstrust.h"
#include "quorvel/maker/installation.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::ai_oauth {

namespace {

constexpr const char* LOGGER = "quorvel.ai_oauth";

// ------------------------------------------------------------ vendor table

std::vector<Vendor> builtin_vendors() {
  // Built anew on each call of vendors() while no override is set, so the test seam values are
  // asked for again each time.
  Vendor m;
  m.id = "minimax";
  m.flavour = "minimax";
  m.label = "MiniMax";
  m.default_region = "cn";
  m.device_path = "/oauth2/device/code";
  m.token_path = "/oauth2/token";
  m.scope = "group_id profile model.completion";
  m.regions = {
      {"cn", testseams::value("QUORVEL_OAUTH_MINIMAX_CN_BASE", "https://api.minimaxi.com"),
       testseams::value("QUORVEL_OAUTH_MINIMAX_CN_API", "https://api.minimaxi.com/anthropic")},
      {"global", testseams::value("QUORVEL_OAUTH_MINIMAX_GLOBAL_BASE", "https://api.minimax.io"),
       testseams::value("QUORVEL_OAUTH_MINIMAX_GLOBAL_API", "https://api.minimax.io/anthropic")},
  };
  return {m};
}

std::mutex g_table_lock;
std::optional<std::vector<Vendor>> g_table_override;
// Scales the polling wait and the pauses between refresh attempts. Expiry checks still use the
// real clock. Atomic because polling threads read it while a test may set it.
std::atomic<double> g_wait_scale{1.0};

// Returns a copy, since vendors() itself hands out a temporary table.
std::optional<Vendor> vendor_of(std::string_view id) {
  for (auto& v : vendors())
    if (v.id == id) return v;
  return std::nullopt;
}

// The pointer leads into `v`, so the vendor must outlive it; null means an unknown region.
const Region* region_of(const Vendor& v, std::string_view id) {
  for (const auto& r : v.regions)
    if (r.id == id) return &r;
  return nullptr;
}

std::string region_label(std::string_view id) {
  if (id == "cn") return "国内";
  if (id == "global") return "海外";
  return std::string(id);
}

// Makes an id fit for an environment variable name: "my-vendor" becomes "MY_VENDOR". It works on
// ASCII bytes, so the locale has no influence.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  return out;
}

// Turns seconds into a wait, with a negative result cut to zero. A scale of 0.01 turns 5 seconds
// into 50 ms.
std::chrono::milliseconds scaled(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds * g_wait_scale.load() * 1000.0)));
}

// ------------------------------------------------------------ requests

struct Answer {
  // Stays 0 when the request throws, and transient_status() then treats it like a 5xx, so a
  // network failure is retried and not taken as a refusal.
  long status = 0;  // 0: transport failure
  bool oversize = false;
  Json body = Json::object();
};

std::string user_agent() { return "Quorvel/" + installation::current_version(); }

// Sends one form request and reports every outcome in the Answer instead of throwing for transport
// errors. A body that is not valid UTF-8, not JSON or not an object leaves `body` as the empty
// object, so callers can look up keys without checking its shape.
Answer post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += "&";
    body += core::percent_encode(k, true) + "=" + core::percent_encode(v, true);
  }
  httpsclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeout_s = HTTP_TIMEOUT_S;
  // A redirect is not followed, since the form can carry a refresh token or a verifier meant for
  // this address. It comes back as a 3xx status, which callers treat as not successful.
  req.follow_redirects = false;
  req.any_status = true;
  req.https_only = true;
  // One byte above the accepted size, so that a body over the limit can still be told from one
  // that just fits by the size check below.
  req.max_body = MAX_SUCCESS_BODY + 1;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"Accept", "application/json"},
                 {"User-Agent", user_agent()}};
  for (const auto& h : extra_headers) req.headers.push_back(h);
  Answer a;
  httpsclient::Response resp;
  try {
    resp = tlstrust::https_handler(tlstrust::client_context()).perform(std::move(req));
  } catch (const std::exception& e) {
    log::info(LOGGER, "账号登录请求传输失败（%s）", logsafe::known(tlstrust::root_cause(e), tlstrust::TRANSPORT_ERROR_NAMES));
    return a;
  }
  a.status = resp.status;
  const bool ok = resp.status >= 200 && resp.status < 300;
  // Error bodies have their own limit. An oversized answer keeps its status but its body is not
  // parsed.
  if (resp.body.size() > (ok ? MAX_SUCCESS_BODY : MAX_ERROR_BODY)) {
    a.oversize = true;
    return a;
  }
  if (core::is_valid_utf8(resp.body))
    if (auto parsed = core::try_parse_json(resp.body); parsed && parsed->is_object()) a.body = std::move(*parsed);
  return a;
}

bool transient_status(long status) { return status == 0 || status == 429 || status >= 500; }
bool ok_status(long status) { return status >= 200 && status < 300; }

// A value that is not a string reads as empty, so a number or null in a token field counts as
// missing.
std::string text(const Json& body, const char* key) {
  const Json& v = core::json_at(body, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The address the user opens: https only, without user information.
bool openable(const std::string& url) {
  auto p = netpolicy::split_url(url);
  return p && core::to_lower_ascii(p->scheme) == "https" && !p->host.empty() && !p->has_user && !p->has_password;
}

struct Tokens {
  std::string access, refresh;
  long long expires_ms = 0;
};

// Reads a token answer or gives nothing when a needed part is missing. The first login passes an
// empty `previous_refresh` and so demands a refresh token; a renewal passes the stored one, which
// is kept if the vendor sends no new one.
std::optional<Tokens> tokens_of(const Json& body, const std::string& previous_refresh, long long now) {
  Tokens t;
  t.access = text(body, "access_token");
  if (t.access.empty()) return std::nullopt;
  t.refresh = text(body, "refresh_token");
  if (t.refresh.empty()) t.refresh = previous_refresh;
  if (t.refresh.empty()) return std::nullopt;
  // Both spellings of the lifetime field are accepted, with expires_in taking precedence.
  Json exp = body.contains("expires_in") ? body["expires_in"] : core::json_at(body, "expired_in");
  auto ms = resolve_expiry_ms(exp, now);
  if (!ms) return std::nullopt;
  t.expires_ms = *ms;
  return t;
}

// ------------------------------------------------------------ flows

struct Flow {
  // These fields are set before the polling thread starts and do not change afterwards, so the
  // thread reads them without the lock.
  std::string id, provider, region, token_url, client_id, flavour;
  // Moves once from "waiting" to an end state (signed_in, failed, expired, denied or cancelled)
  // and never back.
  std::string state = "waiting";
  std::string user_code, verification_uri_complete;
  long long expires_at_ms = 0;
  double interval_s = MIN_INTERVAL_S;
  std::optional<std::string> endpoint_id;
  // The code sent when polling. In the minimax flavour it holds the user code, as that vendor
  // polls with it. Both secrets are cleared when the flow ends.
  std::string device_code, verifier;
  // Set by every ending, not just by cancel(): it is the signal that the polling thread waits for.
  bool cancelled = false;
  long long order = 0;
  Json defaults;  // the account record's defaults
};

struct Flows {
  // Held by start() across its network request, and taken before `lock`. A second start therefore
  // waits and then finds the flow the first one created.
  std::mutex start_lock;
  // Recursive because end_flow() takes it again when called from store_tokens(), start(), cancel()
  // and reset_for_tests(), which already hold it.
  std::recursive_mutex lock;  // the flow lock
  std::condition_variable_any changed;
  std::vector<std::shared_ptr<Flow>> table;  // in the order they were added
  long long next_order = 0;
  int running_threads = 0;
  // Serialises ensure_fresh() and logout(); it is held across network requests and pauses, apart
  // from the flow lock, so polling goes on meanwhile.
  std::mutex refresh_lock;
};

Flows& flows() {
  static Flows* f = new Flows;  // reached by detached threads until the process ends
  return *f;
}

// The form of a flow shown to callers. The verifier, client id and token address are left out. The
// flow lock must be held, since the polling thread can change state and interval.
Json view(const Flow& f) {
  Json v = {{"flow_id", f.id},
            {"provider", f.provider},
            {"region", f.region},
            {"state", f.state},
            {"user_code", f.user_code},
            {"verification_uri_complete", f.verification_uri_complete},
            {"expires_at", f.expires_at_ms},
            {"interval", f.interval_s}};
  if (f.endpoint_id) v["endpoint_id"] = *f.endpoint_id;
  return v;
}

// The caller must hold the flow lock. The shared pointer returned keeps the flow alive even if
// pruning drops it from the table.
std::shared_ptr<Flow> find_flow(std::string_view id) {
  for (auto& f : flows().table)
    if (f->id == id) return f;
  return nullptr;
}

// Ends a waiting flow once: clears its secrets and wakes its thread.
void end_flow(Flow& f, const std::string& state, const std::optional<std::string>& endpoint = std::nullopt) {
  Flows& fs = flows();
  std::lock_guard<std::recursive_mutex> g(fs.lock);
  // The first ending wins. A cancel that arrives after the sign-in leaves "signed_in" in place,
  // and a late poll result cannot revive a cancelled flow.
  if (f.state != "waiting") return;
  f.state = state;
  if (endpoint) f.endpoint_id = endpoint;
  f.device_code.clear();
  f.verifier.clear();
  f.cancelled = true;
  fs.changed.notify_all();
  log::info(LOGGER, "账号登录流程结束: %s %s %s", logsafe::known(f.provider, {"minimax"}),
            logsafe::known(f.region, REGION_IDS), logsafe::known(state, STATES));
}

// Drops the oldest finished flows until KEPT_FINISHED_FLOWS remain; waiting flows are kept
// whatever their number. With two finished flows too many, the first two finished ones in the
// table go, as the table is in order of adding. The flow lock must be held.
void prune_locked(Flows& fs) {
  size_t finished = 0;
  for (auto& f : fs.table)
    if (f->state != "waiting") ++finished;
  std::vector<std::shared_ptr<Flow>> kept;
  for (auto& f : fs.table) {
    if (f->state != "waiting" && finished > KEPT_FINISHED_FLOWS) {
      --finished;
      continue;
    }
    kept.push_back(f);
  }
  fs.table = std::move(kept);
}

enum class Poll { Tokens, Pending, SlowDown, Expired, Denied, Error, Transient };

// Sorts a poll answer into the next step. Throttling, server errors and transport failures are
// tested first, so a 503 with an oversized body still counts as transient.
Poll classify_poll(const Flow& f, const Answer& a) {
  if (transient_status(a.status)) return Poll::Transient;
  if (a.oversize) return Poll::Error;
  if (f.flavour == "minimax") {
    if (!ok_status(a.status)) return Poll::Error;
    const std::string status = text(a.body, "status");
    if (status == "error") return Poll::Error;
    // Any status other than "error" and "success", a missing one included, means the user has not
    // finished yet; the expiry time bounds the waiting.
    if (status != "success") return Poll::Pending;
    return Poll::Tokens;
  }
  if (a.status == 200 && a.body.contains("access_token")) return Poll::Tokens;
  // The error name is read whatever the HTTP status is, since in the standard device flow a
  // pending login is itself reported as an error answer.
  const std::string error = text(a.body, "error");
  if (error == "authorization_pending") return Poll::Pending;
  if (error == "slow_down") return Poll::SlowDown;
  if (error == "expired_token") return Poll::Expired;
  if (error == "access_denied") return Poll::Denied;
  return Poll::Error;
}

// Writes the account record and ends the flow under one hold of the flow lock. A cancel thus comes
// either before, and nothing is stored, or after, and finds the flow already signed in.
void store_tokens(Flow& f, const Tokens& t) {
  Flows& fs = flows();
  std::lock_guard<std::recursive_mutex> g(fs.lock);
  if (f.state != "waiting" || f.cancelled) return;
  Json oauth = {{"access", t.access},         {"refresh", t.refresh}, {"expires_ms", t.expires_ms},
                {"token_endpoint", f.token_url}, {"provider", f.provider}, {"region", f.region}};
  std::string id;
  try {
    id = ai_providers::store_oauth(f.defaults, oauth).id;
  } catch (const std::exception&) {
    log::warning(LOGGER, "账号登录成功但令牌写入失败");
    end_flow(f, "failed");
    return;
  }
  end_flow(f, "signed_in", id);
}

// Body of the polling thread. Each round waits first, checks the expiry, copies the secrets under
// the lock, sends the request without it and then acts on the answer. Any exception ends the flow
// as failed, so a flow is not left waiting with no thread behind it.
void poll_loop(std::shared_ptr<Flow> f) {
  Flows& fs = flows();
  int transient = 0;
  try {
    while (true) {
      double interval;
      {
        std::unique_lock<std::recursive_mutex> lk(fs.lock);
        interval = f->interval_s;
        // Sleeps for the interval but wakes at once when the flow ends elsewhere; true means it
        // ended, so the thread leaves without a further request.
        if (fs.changed.wait_for(lk, scaled(interval), [&] { return f->cancelled; })) return;
      }
      if (core::now_ms() >= f->expires_at_ms) {
        end_flow(*f, "expired");
        return;
      }
      std::vector<std::pair<std::string, std::string>> fields;
      std::string device_code, verifier;
      {
        std::lock_guard<std::recursive_mutex> g(fs.lock);
        // Must be checked in the same hold as the copies, because end_flow() empties both strings.
        if (f->cancelled) return;
        device_code = f->device_code;
        verifier = f->verifier;
      }
      if (f->flavour == "minimax")
        fields = {{"grant_type", GRANT_USER_CODE},
                  {"client_id", f->client_id},
                  {"user_code", device_code},
                  {"code_verifier", verifier}};
      else
        fields = {{"client_id", f->client_id}, {"device_code", device_code}, {"grant_type", GRANT_DEVICE_CODE}};
      Answer a = post_form(f->token_url, fields);
      {
        std::lock_guard<std::recursive_mutex> g(fs.lock);
        // The flow may have been ended during the request; its answer is then thrown away.
        if (f->cancelled) return;
      }
      Poll p = classify_poll(*f, a);
      // Counts failures in a row: one readable answer, even a pending one, starts the count again.
      if (p != Poll::Transient) transient = 0;
      switch (p) {
        case Poll::Tokens: {
          auto t = tokens_of(a.body, "", core::now_ms());
          if (!t) {
            end_flow(*f, "failed");
            return;
          }
          store_tokens(*f, *t);
          return;
        }
        case Poll::Transient:
          if (++transient >= MAX_TRANSIENT_POLLS) {
            end_flow(*f, "failed");
            return;
          }
          break;
        case Poll::SlowDown: {
          std::lock_guard<std::recursive_mutex> g(fs.lock);
          // The longer interval stays for the rest of the flow and also shows in view().
          f->interval_s += SLOW_DOWN_STEP_S;
          break;
        }
        case Poll::Expired:
          end_flow(*f, "expired");
          return;
        case Poll::Denied:
          end_flow(*f, "denied");
          return;
        case Poll::Error:
          end_flow(*f, "failed");
          return;
        case Poll::Pending:
          break;
      }
    }
  } catch (const std::exception&) {
    log::warning(LOGGER, "账号登录轮询线程异常");
    end_flow(*f, "failed");
  }
}

std::mutex g_hook_lock;
std::function<void()>& flow_end_hook() {
  static std::function<void()> hook;
  return hook;
}

void start_thread(std::shared_ptr<Flow> f) {
  Flows& fs = flows();
  {
    std::lock_guard<std::recursive_mutex> g(fs.lock);
    // Counted before the thread exists, so reset_for_tests() cannot see zero while a thread is
    // about to start.
    ++fs.running_threads;
  }
  std::thread([f] {
    // Linux allows 15 characters for a thread name, so "ai-oauth-minimax" is cut to
    // "ai-oauth-minima".
    pthread_setname_np(pthread_self(), ("ai-oauth-" + f->provider).substr(0, 15).c_str());
    poll_loop(f);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(g_hook_lock);
      // Copied under the lock and called without it, so a slow hook does not block
      // set_on_flow_end(). It runs however the flow ended, cancellation included.
      hook = flow_end_hook();
    }
    if (hook) {
      try {
        hook();
      } catch (const std::exception&) {
        log::warning(LOGGER, "账号登录结束后的刷新失败");
      }
    }
    Flows& fs = flows();
    std::lock_guard<std::recursive_mutex> g(fs.lock);
    // Comes after the hook, so whoever waits for zero threads also waits for the hooks to finish.
    --fs.running_threads;
    fs.changed.notify_all();
  }).detach();
}

// The parts of the account record known before the login: the id "minimax-oauth", the claude agent
// and the region's API address. The region is added to the label only if the vendor has more than
// one, as in "MiniMax（国内） 账号".
Json account_defaults(const Vendor& v, const Region& r) {
  std::string label = v.label;
  if (v.regions.size() > 1) label += "\uFF08" + region_label(r.id) + "\uFF09";
  label += " 账号";
  Json models = Json::array();
  try {
    Json p = ai_catalog::preset(v.id);
    // A preset that is missing or has no model array leaves the list empty; the login goes on
    // without it.
    if (p.is_object() && p["models"].is_array()) models = p["models"];
  } catch (const ai_catalog::CatalogError&) {
  }
  return Json{{"id", v.id + "-oauth"}, {"label", label}, {"agent", "claude"}, {"base_url", r.api_base},
              {"models", models}};
}

}  // namespace

// ------------------------------------------------------------ interface

OAuthError::OAuthError(const std::string& code)
    : Error(code, code == "oauth_unavailable" ? "该厂商暂不支持账号登录" : "无法发起账号登录",
            code == "oauth_unavailable" ? 400 : 502) {}

std::vector<Vendor> vendors() {
  std::lock_guard<std::mutex> g(g_table_lock);
  if (g_table_override) return *g_table_override;
  return builtin_vendors();
}

void set_vendors_for_tests(const std::optional<std::vector<Vendor>>& table) {
  std::lock_guard<std::mutex> g(g_table_lock);
  g_table_override = table;
}

void set_wait_scale_for_tests(double scale) { g_wait_scale = scale; }

void set_on_flow_end(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(g_hook_lock);
  flow_end_hook() = std::move(hook);
}

// Ends every flow and waits until the threads have left. The lock must be held exactly once at the
// wait, because the wait releases one level and the threads need the lock to finish.
void reset_for_tests() {
  Flows& fs = flows();
  std::unique_lock<std::recursive_mutex> lk(fs.lock);
  for (auto& f : fs.table) end_flow(*f, "cancelled");
  fs.changed.wait(lk, [&] { return fs.running_threads == 0; });
  fs.table.clear();
}

// For "minimax" the variable is QUORVEL_OAUTH_CLIENT_ID_MINIMAX. A blank value counts as unset,
// which makes login unavailable for that vendor.
std::optional<std::string> client_id(std::string_view provider) {
  const std::string name = "QUORVEL_OAUTH_CLIENT_ID_" + upper(provider);
  if (auto v = core::env_get(name.c_str())) {
    std::string t = core::trim(*v);
    if (!t.empty()) return t;
  }
  return std::nullopt;  // no client id is built in
}

bool login_available(std::string_view provider) { return vendor_of(provider) && client_id(provider); }

Json available() {
  Json out = Json::object();
  for (const auto& v : vendors()) {
    Json regions = Json::array();
    for (const auto& r : v.regions) regions.push_back(r.id);
    out[v.id] = Json{{"label", v.label},
                     {"oauth_available", client_id(v.id).has_value()},
                     {"regions", regions},
                     {"default_region", v.default_region}};
  }
  return out;
}

// Accepts a lifetime in seconds, a time in seconds or a time in milliseconds and tells them apart
// by size. 3600 gives now plus 3,600,000 ms, 1,700,000,000 is multiplied by 1000, and
// 1,700,000,000,000 is taken as it is. Zero, negative, non-finite and non-numeric values give
// nothing.
std::optional<long long> resolve_expiry_ms(const Json& value, long long now_ms) {
  if (value.is_boolean() || !value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  if (v < 1e9) return now_ms + static_cast<long long>(std::llround(v * 1000.0));
  if (v < 1e12) return static_cast<long long>(std::llround(v * 1000.0));
  return static_cast<long long>(std::llround(v));
}

double poll_interval_s(const Json& value, std::string_view flavour) {
  const bool minimax = flavour == "minimax";
  if (value.is_boolean() || !value.is_number()) return minimax ? MIN_INTERVAL_S : RFC_DEFAULT_INTERVAL_S;
  double v = value.get<double>();
  if (!std::isfinite(v)) return minimax ? MIN_INTERVAL_S : RFC_DEFAULT_INTERVAL_S;
  // The minimax flavour states its interval in milliseconds, so 5000 means 5 seconds; the lower
  // bound is applied after the division.
  if (minimax) v /= 1000.0;
  if (v <= 0) return MIN_INTERVAL_S;
  return std::max(v, MIN_INTERVAL_S);
}

// 64 random bytes become 86 characters, within the 43 to 128 that PKCE permits.
std::string pkce_verifier() { return core::base64url_nopad(core::random_bytes(64)); }
std::string pkce_challenge(std::string_view verifier) { return core::base64url_nopad(core::sha256_raw(verifier)); }

// Starts a login, or returns the waiting one for the same vendor and region. Every refusal is an
// OAuthError: oauth_unavailable before anything is sent, oauth_start_failed once the vendor's
// answer turns out unusable.
Json start(std::string_view provider, const std::optional<std::string>& region_in) {
  auto vendor = vendor_of(provider);
  if (!vendor) throw OAuthError("oauth_unavailable");
  const std::string region_id = region_in ? *region_in : vendor->default_region;
  const Region* region = region_of(*vendor, region_id);
  if (!region) throw OAuthError("oauth_unavailable");
  auto cid = client_id(vendor->id);
  if (!cid) throw OAuthError("oauth_unavailable");

  Flows& fs = flows();
  std::lock_guard<std::mutex> start_guard(fs.start_lock);
  {
    std::lock_guard<std::recursive_mutex> g(fs.lock);
    for (auto& f : fs.table) {
      if (f->provider != vendor->id || f->state != "waiting") continue;
      // Asking twice gives the same code, so a repeated click does not invalidate what the user is
      // typing in.
      if (f->region == region_id) return view(*f);
    }
    // A vendor has at most one waiting flow. One for another region is ended before the new
    // request goes out.
    for (auto& f : fs.table)
      if (f->provider == vendor->id && f->state == "waiting") end_flow(*f, "cancelled");
  }

  auto flow = std::make_shared<Flow>();
  flow->id = core::base64url_nopad(core::random_bytes(12));
  flow->provider = vendor->id;
  flow->region = region_id;
  flow->flavour = vendor->flavour;
  flow->token_url = region->account_base + vendor->token_path;
  flow->client_id = *cid;
  flow->defaults = account_defaults(*vendor, *region);
  const std::string device_url = region->account_base + vendor->device_path;
  const long long now = core::now_ms();
  Answer a;
  std::string sent_state;
  if (vendor->flavour == "minimax") {
    // The verifier stays here and only its hash is sent now; the poll later sends the verifier
    // itself to prove that both requests come from the same client.
    flow->verifier = pkce_verifier();
    sent_state = core::base64url_nopad(core::random_bytes(16));
    std::string request_id = core::random_hex(16);
    // Gives the random digits the shape of a version 4 UUID: index 12 becomes the first digit of
    // the third group, where the version stands.
    request_id[12] = '4';
    request_id = request_id.substr(0, 8) + "-" + request_id.substr(8, 4) + "-" + request_id.substr(12, 4) + "-" +
                 request_id.substr(16, 4) + "-" + request_id.substr(20);
    a = post_form(device_url,
                  {{"response_type", "code"},
                   {"client_id", *cid},
                   {"scope", vendor->scope},
                   {"code_challenge", pkce_challenge(flow->verifier)},
                   {"code_challenge_method", "S256"},
                   {"state", sent_state}},
                  {{"x-request-id", request_id}});
  } else {
    a = post_form(device_url, {{"client_id", *cid}});
  }
  if (!ok_status(a.status) || a.oversize || a.body.empty()) throw OAuthError("oauth_start_failed");
  std::optional<long long> expiry;
  if (vendor->flavour == "minimax") {
    // The vendor must echo the random state; an answer with another value does not belong to this
    // request.
    if (text(a.body, "state") != sent_state) throw OAuthError("oauth_start_failed");
    flow->verification_uri_complete = text(a.body, "verification_uri");
    expiry = resolve_expiry_ms(core::json_at(a.body, "expired_in"), now);
    flow->device_code = text(a.body, "user_code");
  } else {
    flow->verification_uri_complete = text(a.body, "verification_uri_complete");
    flow->device_code = text(a.body, "device_code");
    const Json& life = core::json_at(a.body, "expires_in");
    double seconds = RFC_DEFAULT_LIFETIME_S;
    // A missing, non-numeric or zero lifetime falls back to the default, and RFC_MAX_LIFETIME_S
    // caps a long one.
    if (life.is_number() && !life.is_boolean() && std::isfinite(life.get<double>()) && life.get<double>() != 0)
      seconds = life.get<double>();
    seconds = std::min<double>(seconds, RFC_MAX_LIFETIME_S);
    expiry = now + static_cast<long long>(seconds * 1000.0);
  }
  flow->interval_s = poll_interval_s(core::json_at(a.body, "interval"), vendor->flavour);
  flow->user_code = text(a.body, "user_code");
  // All parts are checked before the flow enters the table, so a bad answer leaves neither a flow
  // nor a thread behind.
  if (flow->user_code.empty() || flow->verification_uri_complete.empty() || flow->device_code.empty() || !expiry ||
      !openable(flow->verification_uri_complete))
    throw OAuthError("oauth_start_failed");
  flow->expires_at_ms = *expiry;
  {
    std::lock_guard<std::recursive_mutex> g(fs.lock);
    flow->order = fs.next_order++;
    fs.table.push_back(flow);
    prune_locked(fs);
  }
  // Started last, when the fields the thread reads without the lock are complete.
  start_thread(flow);
  log::info(LOGGER, "账号登录流程开始: %s %s", logsafe::known(flow->provider, {"minimax"}),
            logsafe::known(flow->region, REGION_IDS));
  // The thread is already running, so the view is taken under the lock.
  std::lock_guard<std::recursive_mutex> g(fs.lock);
  return view(*flow);
}

Json status(std::string_view flow_id) {
  Flows& fs = flows();
  std::lock_guard<std::recursive_mutex> g(fs.lock);
  auto f = find_flow(flow_id);
  return f ? view(*f) : Json(nullptr);
}

// Gives null for an unknown id. For a flow that has already ended, the view shows the state it
// ended in.
Json cancel(std::string_view flow_id) {
  Flows& fs = flows();
  std::lock_guard<std::recursive_mutex> g(fs.lock);
  auto f = find_flow(flow_id);
  if (!f) return nullptr;
  end_flow(*f, "cancelled");
  return view(*f);
}

// ------------------------------------------------------------ refresh

ai_providers::Record ensure_fresh(const ai_providers::Record& record) {
  if (record.auth != "oauth") return record;
  Flows& fs = flows();
  std::lock_guard<std::mutex> g(fs.refresh_lock);
  // Read again under the lock: another caller may have renewed the tokens while this one waited,
  // and the record passed in would then carry an old refresh token.
  const ai_providers::Record stored = ai_providers::get(record.id).value_or(record);
  if (!stored.oauth) throw NeedsLogin();
  const ai_providers::OAuthState& oauth = *stored.oauth;
  const std::string &access = oauth.access, &refresh = oauth.refresh;
  if (access.empty() || refresh.empty()) throw NeedsLogin();
  const long long now = core::now_ms();
  const Json& exp = oauth.expires_ms;
  const bool has_expiry = exp.is_number();
  // Without a numeric expiry the age of the token is unknown, so it is renewed on each call.
  if (has_expiry && exp.get<double>() > static_cast<double>(now + REFRESH_MARGIN_MS)) return stored;

  const std::string provider = oauth.provider.value_or("");
  const std::string& endpoint = oauth.token_endpoint;
  auto vendor = vendor_of(provider);
  if (!vendor) throw NeedsLogin();
  bool known = false;
  for (const auto& r : vendor->regions)
    if (r.account_base + vendor->token_path == endpoint) known = true;
  if (!known) throw NeedsLogin();
  auto cid = client_id(provider);
  if (!cid) throw NeedsLogin();

  Answer a;
  const double pauses[] = {1.0, 2.0};
  // Up to three attempts, with pauses of 1 and 2 seconds between them and none after the last. A
  // definite answer, good or bad, ends the loop at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    a = post_form(endpoint, {{"grant_type", "refresh_token"}, {"client_id", *cid}, {"refresh_token", refresh}});
    if (!transient_status(a.status)) break;
    if (attempt < 2) std::this_thread::sleep_for(scaled(pauses[attempt]));
  }
  if (transient_status(a.status)) {
    // Renewal begins REFRESH_MARGIN_MS before expiry, so after an outage the old token may still
    // have time left. The clock is read again because the attempts took time.
    if (has_expiry && exp.get<double>() > static_cast<double>(core::now_ms())) {
      log::info(LOGGER, "令牌刷新遇到暂时性故障，沿用尚未过期的令牌");
      return stored;
    }
    throw NeedsLogin();
  }
  const Json& base_resp = core::json_at(a.body, "base_resp");
  const Json& code = core::json_at(base_resp, "status_code");
  // A 2xx answer can still be a refusal, told by an error field, a status of "error" or a
  // base_resp code. A status_code of 0 or none at all passes; any other value, a string included,
  // counts as refused.
  const bool rejected = !ok_status(a.status) || a.oversize || a.body.contains("error") ||
                        text(a.body, "status") == "error" ||
                        (base_resp.is_object() && !code.is_null() && !(code.is_number() && code.get<double>() == 0));
  if (rejected) throw NeedsLogin();
  auto t = tokens_of(a.body, refresh, core::now_ms());
  if (!t) throw NeedsLogin();
  // Starts from the stored object so that its token address, provider and region survive the
  // update.
  Json next = core::json_at(stored.json, "oauth");
  next["access"] = t->access;
  next["refresh"] = t->refresh;
  next["expires_ms"] = t->expires_ms;
  const auto updated = ai_providers::update_oauth(stored.id, next);
  // Nothing updated means there is no record left to hold the new tokens, so the caller has to log
  // in again.
  if (!updated) throw NeedsLogin();
  return ai_providers::get(updated->id).value_or(*updated);
}

ai_providers::Record logout(std::string_view id) {
  Flows& fs = flows();
  // Waits for a running refresh, which could otherwise write new tokens after they were cleared.
  std::lock_guard<std::mutex> g(fs.refresh_lock);
  const auto rec = ai_providers::get(id);
  if (!rec || rec->auth != "oauth") throw ai_providers::ProviderError("该接口不是账号登录: " + std::string(id));
  // Clears the tokens but keeps the record, so the connection remains and can be logged in again.
  ai_providers::update_oauth(id, Json::object());
  return ai_providers::get(id).value_or(ai_providers::Record{});
}

}  // namespace quorvel::ai_oauth
