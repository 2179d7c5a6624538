/*
 * Limits a scan and collects its issues. The walk calls `charge_entry` for each entry and
 * `charge_source` before it takes in a file; `stop_reason` turns a cancel, the time limit or the
 * entry limit into a lasting stop. Counters are atomics, while the issue rows and the stop reason
 * are guarded by `mu_`. A scan of system folders gets a smaller budget of its own, whose issues
 * are folded back into the parent as notes. `redirected_component` finds the links that would lead
 * a path out of its root.
 */
#include "quorvel/project/scanbudget.h"

#include "core/strutil.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvel::scanbudget {

const std::vector<std::string> ISSUE_CODES = {
    ISSUE_UNREADABLE_DIR, ISSUE_UNREADABLE_FILE, ISSUE_SYMLINK_DIR, ISSUE_PLACEHOLDER, ISSUE_TOO_LARGE,
    ISSUE_PARSE_FAILED,   ISSUE_DEPTH,           ISSUE_ENTRIES,     ISSUE_SCRIPTS,     ISSUE_ASSETS,
    ISSUE_SOURCE_BYTES,   ISSUE_TIME,            ISSUE_CANCELLED};

namespace {
}  // namespace

Budget::Budget(Limits limits, std::function<bool()> cancel, Clock clock)
    : limits_(limits), cancel_(std::move(cancel)), clock_(clock ? std::move(clock) : Clock(core::monotonic_seconds)) {
  start_ = clock_();
}

// Equal code, scope and path share one row, whose count grows and whose severity stays that of the
// first note. The search comes before the limit, so known rows still count up when the list is
// full.
void Budget::note(const std::string& code, const std::string& severity, const std::string& scope,
                  const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& row : rows_) {
    if (row["code"] == code && row["scope"] == scope && core::json_str(row, "path") == path) {
      row["count"] = row["count"].get<long>() + 1;
      return;
    }
  }
  if (static_cast<int>(rows_.size()) >= MAX_ISSUES) {
    // Counts notes, not different issues: the same new issue noted three times adds 3.
    ++overflow_;
    return;
  }
  Json row = Json::object();
  row["code"] = code;
  row["severity"] = severity;
  row["scope"] = scope;
  row["count"] = 1;
  if (!path.empty()) row["path"] = path;
  rows_.push_back(std::move(row));
}

Json Budget::issues() const {
  std::lock_guard<std::mutex> lock(mu_);
  Json out = Json::array();
  for (const auto& row : rows_) out.push_back(row);
  if (overflow_ > 0) {
    out.push_back(Json{{"code", ISSUE_MORE}, {"severity", SEVERITY_PARTIAL}, {"scope", "walk"}, {"count", overflow_}});
  }
  return out;
}

std::optional<std::string> Budget::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

std::optional<std::string> Budget::stop_reason() {
  // The first reason found is kept, so a cancel after a timeout does not change the answer.
  if (auto s = stopped()) return s;
  std::optional<std::string> found;
  if (cancel_ && cancel_()) {
    found = ISSUE_CANCELLED;
  } else if (elapsed() > limits_.max_seconds) {
    found = ISSUE_TIME;
  } else if (entries.load() > limits_.max_entries) {
    found = ISSUE_ENTRIES;
  }
  if (!found) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stop_) stop_ = found;
  }
  // Must come after the block above: `note` locks `mu_` itself, and a `std::mutex` cannot be
  // locked twice by one thread.
  note(*found, SEVERITY_PARTIAL, "walk", "");
  return found;
}

bool Budget::charge_entry() {
  if (stopped()) return false;
  long n = ++entries;
  // The clock and the cancel callback are asked only at every 64th entry. The entry limit works at
  // once: with a limit of 100, entry 64 asks, entry 100 passes and entry 101 stops.
  if (n % 64 == 0 || n > limits_.max_entries) return !stop_reason().has_value();
  return true;
}

// A refused file is not charged, so smaller ones can still fit. With 20 of 25 bytes used, a file
// of 6 is refused and one of 5 accepted. The caller gets the code; no issue is noted and the scan
// is not stopped.
std::optional<std::string> Budget::charge_source(long long size) {
  if (size > limits_.max_file_bytes) return std::string(ISSUE_TOO_LARGE);
  if (source_bytes.load() + size > limits_.max_source_bytes) return std::string(ISSUE_SOURCE_BYTES);
  source_bytes += size;
  return std::nullopt;
}

double Budget::elapsed() const { return clock_() - start_; }

Json Budget::snapshot() const {
  Json j = Json::object();
  j["entries"] = entries.load();
  j["scripts"] = scripts.load();
  j["assets"] = assets.load();
  j["source_bytes"] = source_bytes.load();
  j["elapsed_s"] = std::round(elapsed() * 1000.0) / 1000.0;
  j["limits"] = Json{{"entries", limits_.max_entries},     {"scripts", limits_.max_scripts},
                     {"assets", limits_.max_assets},       {"file_bytes", limits_.max_file_bytes},
                     {"source_bytes", limits_.max_source_bytes}, {"seconds", limits_.max_seconds}};
  return j;
}

Budget system_sub_budget(Budget& parent) {
  Limits lim;
  lim.max_entries = SYSTEM_MAX_ENTRIES;
  double left = parent.limits().max_seconds - parent.elapsed();
  // Never longer than what the parent has left, and zero once the parent is over its time.
  lim.max_seconds = std::max(0.0, std::min(SYSTEM_MAX_SECONDS, left));
  return Budget(lim, parent.cancel(), parent.clock());
}

void fold_system_issues(Budget& parent, const Budget& sub) {
  for (const auto& row : sub.issues()) {
    std::string code = row["code"].get<std::string>();
    // The sub-budget shares the parent's cancel callback, so the parent finds the cancel itself.
    if (code == ISSUE_CANCELLED) continue;
    if (code == ISSUE_MORE) code = ISSUE_ENTRIES;
    // One note per row: the sub-budget's counts and paths are not carried over.
    parent.note(code, SEVERITY_NOTE, SCOPE_SYSTEM, "");
  }
}

bool is_symlink(const struct stat& st) { return S_ISLNK(st.st_mode); }
bool is_redirect(const struct stat& st) { return S_ISLNK(st.st_mode); }
bool is_placeholder(const struct stat&) { return false; }

// Walks from the root down and returns the relative path of the first component that is a link or
// cannot be checked. With `/p/a` a link, `/p/a/b` under `/p` gives "a". Nothing is returned for a
// path outside the root or the root itself, so an empty answer does not prove that a path lies
// inside.
std::optional<std::string> redirected_component(const fs::path& root, const fs::path& path, bool allow_final_link) {
  const fs::path nroot = root.lexically_normal();
  std::vector<std::string> rootparts;
  for (const auto& p : nroot) {
    if (!p.empty()) rootparts.push_back(p.string());
  }
  while (!rootparts.empty() && rootparts.back().empty()) rootparts.pop_back();
  auto remaining = [&](const fs::path& candidate) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> parts;
    for (const auto& p : candidate) {
      if (!p.empty()) parts.push_back(p.string());
    }
    if (parts.size() <= rootparts.size()) return std::nullopt;
    for (size_t k = 0; k < rootparts.size(); ++k)
      if (parts[k] != rootparts[k]) return std::nullopt;
    return std::vector<std::string>(parts.begin() + rootparts.size(), parts.end());
  };
  auto rest = remaining(path);
  // Tried second, so that `..` in a path is still seen below. It helps with a prefix written
  // differently, such as `/p/./r/x` for the root `/p/r`.
  if (!rest) rest = remaining(path.lexically_normal());
  if (!rest) return std::nullopt;
  fs::path cur = nroot;
  std::string rel;
  for (size_t k = 0; k < rest->size(); ++k) {
    const std::string& part = (*rest)[k];
    rel = rel.empty() ? part : rel + "/" + part;
    if (part == ".." || part == "." || part.find('/') != std::string::npos) return rel;
    cur /= part;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      // Nothing exists from here on, so no link can follow. Any other error counts as a redirect.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return rel;
    }
    if (is_redirect(st)) {
      // Only a link at the very end can be allowed; one further up is still reported.
      if (k + 1 == rest->size() && allow_final_link && is_symlink(st)) return std::nullopt;
      return rel;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::scanbudget
