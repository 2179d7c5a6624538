/*
 * Keeps one write grant per session in a process-wide map and lets the holder of its token write
 * the grant's single target. A write first passes authorized, then checks the content, stores it
 * and reports the new record. g_lock guards the map and each grant's own lock its counters and
 * file, so a slow write in one session does not hold up another.
 */
#include "quorvel/ai/convert/convertwrite.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

namespace quorvel::convertwrite {

namespace {

using Clock = std::chrono::steady_clock;

struct Grant {
  std::string sid;
  std::string token;
  fs::path target;
  Report report;
  Clock::time_point expires;
  std::mutex lock;  // serialises this grant's writes
  long long calls = 0;
  bool ok = false;
  std::string last_code;
  long long last_bytes = 0;

  // During a write this runs with the grant's lock held, so a report must not call ok or write for
  // the same session: the mutex is not recursive.
  void publish() const {
    if (report) report(Json{{"calls", calls}, {"ok", ok}, {"last_code", last_code}, {"bytes", last_bytes}});
  }
};

std::mutex g_lock;
std::map<std::string, std::shared_ptr<Grant>> g_grants;
Clock::duration g_skew{0};

Clock::time_point now() { return Clock::now() + g_skew; }

// The caller holds g_lock. A grant ends at the very instant of its expiry.
void drop_expired_locked() {
  const auto t = now();
  for (auto it = g_grants.begin(); it != g_grants.end();)
    it = it->second->expires <= t ? g_grants.erase(it) : std::next(it);
}

std::shared_ptr<Grant> authorized(const std::string& sid, const std::string& token) {
  if (token.empty()) throw Forbidden();
  std::lock_guard<std::mutex> g(g_lock);
  // Purging before the lookup makes an expired grant look just like an unknown session.
  drop_expired_locked();
  auto it = g_grants.find(sid);
  if (it == g_grants.end() || !core::constant_time_equal(it->second->token, token)) throw Forbidden();
  // The shared pointer keeps the grant alive for a running write even if close erases it
  // meanwhile.
  return it->second;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::string callback_url(int bound_port) {
  if (bound_port < 1 || bound_port > 65535) throw std::invalid_argument("the engine's port is not bound");
  return "http://127.0.0.1:" + std::to_string(bound_port);
}

std::string open_grant(const std::string& sid, const fs::path& target, Report report) {
  auto grant = std::make_shared<Grant>();
  grant->sid = sid;
  grant->token = core::base64url_nopad(core::random_bytes(32));
  grant->target = target;
  grant->report = std::move(report);
  grant->expires = now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(GRANT_TTL_S));
  grant->publish();
  std::lock_guard<std::mutex> g(g_lock);
  drop_expired_locked();
  g_grants[sid] = grant;
  return grant->token;
}

void close(const std::string& sid) {
  std::lock_guard<std::mutex> g(g_lock);
  g_grants.erase(sid);
}

bool ok(const std::string& sid) {
  std::shared_ptr<Grant> grant;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_grants.find(sid);
    if (it == g_grants.end()) return false;
    grant = it->second;
  }
  // g_lock is already released here, so waiting for a running write does not block other sessions.
  std::lock_guard<std::mutex> g(grant->lock);
  return grant->ok;
}

bool token_valid(const std::string& sid, const std::string& token) {
  try {
    authorized(sid, token);
    return true;
  } catch (const Forbidden&) {
    return false;
  }
}

Json write(const std::string& sid, const std::string& token, const Json& content) {
  auto grant = authorized(sid, token);
  std::lock_guard<std::mutex> g(grant->lock);
  ++grant->calls;
  std::string code;
  size_t size = 0;
  // The type is tested first because get_ref throws on a value that is not a string. Exactly
  // 2097152 bytes still pass; one more is too_large.
  if (!content.is_string() || !core::is_utf8(content.get_ref<const std::string&>())) code = "bad_content";
  else if ((size = content.get_ref<const std::string&>().size()) > MAX_BYTES) code = "too_large";
  else if (blank(content.get_ref<const std::string&>())) code = "empty";
  else {
    struct stat st;
    // lstat sees a link itself where stat would follow it. When nothing exists at the target yet,
    // the call fails and the write goes ahead.
    if (::lstat(grant->target.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
      code = "target_unsafe";
    } else {
      try {
        atomicio::write_bytes(grant->target, content.get_ref<const std::string&>());
      } catch (const std::exception&) {
        code = "write_failed";
      }
    }
  }
  if (code.empty()) {
    grant->ok = true;
    grant->last_code.clear();
    grant->last_bytes = static_cast<long long>(size);
    grant->publish();
    return Json{{"ok", true}, {"bytes", size}};
  }
  // ok and last_bytes are left alone, so a failure after a success does not erase it.
  grant->last_code = code;
  grant->publish();
  return Json{{"ok", false}, {"code", code}};
}

void advance_clock_for_test(std::chrono::seconds by) {
  std::lock_guard<std::mutex> g(g_lock);
  g_skew += by;
}

}  // namespace quorvel::convertwrite
