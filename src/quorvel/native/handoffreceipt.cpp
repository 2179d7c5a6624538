/*
 * Keeps recent render outcomes in one in-memory ledger shared by the process, and lets a command
 * poll engines over loopback HTTP for the outcome of one panel. On the engine side the recording
 * functions all end in record, which stamps, stores and trims under the ledger's mutex, and query
 * reads back the first match. On the command side wait asks the engines from candidates through
 * fetch and clean_result, and summarize forms the verdict. An acknowledgement has to pass
 * parse_ack before record_ack, which relies on its checks.
 */
#include "quorvel/native/handoffreceipt.h"

#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/base/config.h"
#include "quorvel/http/credentials.h"

#include <cmath>
#include <thread>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>

namespace quorvel::handoffreceipt {

namespace {

namespace fs = std::filesystem;

struct Entry {
  long long sequence;
  std::string project;
  std::string stem;
  double time;
  Json result;
};

// The one ledger of the engine process.
struct RenderLedger {
  // Guards entries and sequence; record, query and reset_for_tests hold it for all their work on
  // them.
  std::mutex mu;
  std::deque<Entry> entries;
  long long sequence = 0;

  // The caller must hold mu. Entries stand in recording order, so the loop stops at the first one
  // young enough. The comparison is strict: at exactly 600 s an entry stays, at 600.5 s it goes.
  void prune(double now) {
    while (!entries.empty() && now - entries.front().time > TTL_S) entries.pop_front();
  }
};

RenderLedger& ledger() {
  static RenderLedger l;
  return l;
}

double wall_now(const Clock& clock) {
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The project's real path through the path identity rule, so that two
// spellings of one folder share their outcomes.
std::string identity(const std::string& project) {
  // weakly_canonical also accepts a path whose last parts do not exist. If resolving fails, the
  // lexically normalized text serves as the key.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(fs::path(project), ec), ec);
  std::string text = (ec ? fs::path(project).lexically_normal() : real).string();
  return config::normalize_path_identity(text);
}

// The path is resolved before the lock is taken, so file system work does not hold up other users
// of the ledger. Trimming follows the insert: the 129th entry goes in and the oldest goes out.
void record(const std::string& project, const std::string& stem, Json result, const Clock& clock) {
  std::string who = identity(project);
  double now = wall_now(clock);
  RenderLedger& l = ledger();
  std::lock_guard<std::mutex> g(l.mu);
  l.prune(now);
  l.entries.push_back(Entry{++l.sequence, who, stem, now, std::move(result)});
  while (l.entries.size() > MAX_ENTRIES) l.entries.pop_front();
}

bool valid_code(const std::string& code) {
  static const std::regex shape("^[a-z][a-z0-9_]{0,63}$");
  return std::regex_match(code, shape);
}

bool whole_number(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

void record_ok(const std::string& project, const std::string& stem, bool registry_match, long long manifest_elements,
               const Clock& clock) {
  record(project, stem,
         Json{{"status", "ok"}, {"stem", stem}, {"registry_match", registry_match},
              {"manifest_elements", manifest_elements}},
         clock);
}

void record_failed(const std::string& project, const std::string& stem, const std::string& code,
                   const Clock& clock) {
  record(project, stem, Json{{"status", "failed"}, {"code", valid_code(code) ? code : CODE_RENDER_FAILED}}, clock);
}

// Copies only checked keys into a new object, so anything else in the body is dropped. The code of
// a failed status need only be a string here; record_failed checks its shape later.
std::optional<Json> parse_ack(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) return std::nullopt;
  const std::string ident = id->get<std::string>();
  // The limit counts code points, so a non-ASCII id may take more than 1024 bytes.
  if (ident.empty() || core::utf8_code_points(ident) > MAX_ACK_ID) return std::nullopt;
  auto status = body.find("status");
  if (status == body.end() || !status->is_string()) return std::nullopt;
  const std::string st = status->get<std::string>();
  Json out = Json{{"id", ident}, {"status", st}};
  if (st == "ok") {
    auto n = body.find("manifest_elements");
    if (n == body.end() || !whole_number(*n) || (n->is_number_integer() && n->get<long long>() < 0))
      return std::nullopt;
    out["manifest_elements"] = *n;
  } else if (st == "failed") {
    auto code = body.find("code");
    if (code == body.end() || !code->is_string()) return std::nullopt;
    out["code"] = *code;
  } else if (st != "displayed") {
    return std::nullopt;
  }
  return out;
}

// registry_match comes from the caller, since a parsed acknowledgement has no such key, and
// matters only for ok.
void record_ack(const std::string& project, const std::string& stem, const Json& ack, bool registry_match,
                const Clock& clock) {
  const std::string st = core::json_str(ack, "status");
  if (st == "ok") {
    record_ok(project, stem, registry_match, ack.value("manifest_elements", 0LL), clock);
  } else if (st == "failed") {
    record_failed(project, stem, core::json_str(ack, "code"), clock);
  } else if (st == "displayed") {
    record(project, stem, Json{{"status", "unverified"}, {"reason", "already_displayed"}}, clock);
  }
}

// since is inclusive and must be on the same clock as the recorded times. With outcomes at 1000005
// and 1000010, a since of 1000004 gives the first of them and 1000011 gives pending.
Json query(const std::string& project, const std::string& stem, double since, const Clock& clock) {
  std::string who = identity(project);
  double now = wall_now(clock);
  RenderLedger& l = ledger();
  std::lock_guard<std::mutex> g(l.mu);
  l.prune(now);
  // Entries are in recording order, so the first match has the smallest
  // sequence number: the first outcome after the launch wins.
  for (const auto& e : l.entries)
    if (e.project == who && e.stem == stem && e.time >= since) return e.result;
  return Json{{"status", "pending"}};
}

void reset_for_tests() {
  RenderLedger& l = ledger();
  std::lock_guard<std::mutex> g(l.mu);
  l.entries.clear();
  l.sequence = 0;
}

// ---- The command's side ------------------------------------------------------

double finite_budget(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }

Json unverified(const std::string& reason, long long waited_ms) {
  return Json{{"status", "unverified"}, {"reason", reason}, {"verified", false}, {"waited_ms", waited_ms}};
}

// The secret for port is added only if no status credential already names that port, so the engine
// there is not asked under a second credential.
std::vector<std::pair<int, std::string>> candidates(std::optional<int> port) {
  std::vector<std::pair<int, std::string>> out = credentials::status_credentials();
  if (port) {
    bool listed = false;
    for (const auto& [p, token] : out)
      if (p == *port) listed = true;
    if (!listed)
      if (auto secret = credentials::read_secret(*port)) out.emplace_back(*port, *secret);
  }
  return out;
}

// Rebuilds an engine's answer from known keys and checked values. Each value is read as Json with
// a null default, so a wrongly typed one is replaced and does not throw. nullopt means no usable
// answer, and wait then keeps polling.
std::optional<Json> clean_result(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const Json status = answer.value("status", Json(nullptr));
  if (status == "pending") return Json{{"status", "pending"}};
  if (status == "ok") {
    const Json stem = answer.value("stem", Json(nullptr));
    const Json m = answer.value("manifest_elements", Json(nullptr));
    long long elements = 0;
    if (whole_number(m)) {
      const long long v = m.is_number_unsigned() ? static_cast<long long>(m.get<unsigned long long>()) : m.get<long long>();
      if (v >= 0) elements = v;
    }
    return Json{{"status", "ok"},
                {"stem", stem.is_string() ? stem : Json(nullptr)},
                {"registry_match", answer.value("registry_match", Json(nullptr)) == Json(true)},
                {"manifest_elements", elements}};
  }
  if (status == "failed") {
    const Json code = answer.value("code", Json(nullptr));
    const std::string c = code.is_string() ? code.get<std::string>() : "";
    return Json{{"status", "failed"}, {"code", valid_code(c) ? c : std::string(CODE_RENDER_FAILED)}};
  }
  // The other reasons, timeout and channel_unavailable, are made by wait itself and are not
  // accepted from an engine.
  if (status == "unverified" && answer.value("reason", Json(nullptr)) == "already_displayed")
    return Json{{"status", "unverified"}, {"reason", "already_displayed"}};
  return std::nullopt;
}

std::optional<Json> fetch(int port, const std::string& credential, const std::string& project,
                          const std::string& stem, double since) {
  const std::string query = "project=" + core::percent_encode(project, true) + "&stem=" +
                            core::percent_encode(stem, true) + "&since=" +
                            core::percent_encode(core::python_float_repr(since), true);
  // Every failure in here becomes nullopt, so one unreachable engine does not stop wait from
  // asking the next.
  try {
    auto r = credentials::loopback_request(port, "/api/handoff/render-status?" + query, std::nullopt,
                                           {{credentials::AUTH_HEADER, credential},
                                            {"Host", "127.0.0.1:" + std::to_string(port)}},
                                           REQUEST_TIMEOUT_S, MAX_RESPONSE_BYTES);
    if (r.status != 200) return std::nullopt;
    auto body = core::try_parse_json(r.body);
    if (!body) return std::nullopt;
    return clean_result(*body);
  } catch (...) {
    return std::nullopt;
  }
}

// Expects a result that went through clean_result: r["stem"] is read without a default, and the ok
// form always has that key, null if the engine sent no string.
Json summarize(const std::string& stem, const std::optional<Json>& got, long long waited_ms,
               const std::string& reason) {
  if (!got) return unverified(reason, waited_ms);
  const Json& r = *got;
  const std::string status = r.value("status", "");
  if (status == "unverified") return unverified(r.value("reason", reason), waited_ms);
  if (status == "failed")
    return Json{{"status", "failed"}, {"code", r.value("code", CODE_RENDER_FAILED)}, {"verified", false},
                {"waited_ms", waited_ms}};
  const bool match = r.value("registry_match", false);
  const long long elements = r.value("manifest_elements", 0LL);
  // All three must hold: 3 elements for the right stem with registry_match false still give
  // verified false.
  const bool verified = r["stem"] == Json(stem) && match && elements > 0;
  return Json{{"status", "ok"},          {"verified", verified},           {"stem", r["stem"]},
              {"registry_match", match}, {"manifest_elements", elements}, {"waited_ms", waited_ms}};
}

Json wait(const std::string& project, const std::string& stem, double since, double budget_s,
          std::optional<int> port) {
  // A NaN or infinite budget becomes 0 here; the cast to milliseconds below would be undefined for
  // it.
  const double budget = finite_budget(budget_s);
  const auto t0 = std::chrono::steady_clock::now();
  auto waited = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  };
  bool reached = false;
  // Each pass asks for the candidates anew, and the first answer that is not pending ends the
  // wait. The budget is checked after the pass, so a budget of 0 still asks once. With 0.3 s and
  // quick passes the checks fall at about 0, 0.25 and 0.5 s, and the last one ends the wait.
  for (;;) {
    for (const auto& [p, credential] : candidates(port)) {
      auto got = fetch(p, credential, project, stem, since);
      if (!got) continue;
      // Even a pending answer proves that an engine is there, which separates timeout from
      // channel_unavailable at the end.
      reached = true;
      if ((*got)["status"] != "pending") return summarize(stem, got, waited(), "timeout");
    }
    if (waited() >= static_cast<long long>(budget * 1000))
      return summarize(stem, std::nullopt, waited(), reached ? "timeout" : "channel_unavailable");
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(POLL_INTERVAL_S * 1000)));
  }
}

}  // namespace quorvel::handoffreceipt
