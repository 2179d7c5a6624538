#include "quorvel/native/handoffreceipt.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"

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
  std::mutex mu;
  std::deque<Entry> entries;
  long long sequence = 0;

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
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(fs::path(project), ec), ec);
  std::string text = (ec ? fs::path(project).lexically_normal() : real).string();
  return config::normalize_path_identity(text);
}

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

std::optional<Json> parse_ack(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) return std::nullopt;
  const std::string ident = id->get<std::string>();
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

}  // namespace quorvel::handoffreceipt
