// The repair audit log: one JSON line per fix tool call and per event that
// ends or troubles a fix session, in `ai/fix_audit.jsonl` of the data
// folder (one older generation, ".1"). It records what was done, never
// what was seen: tool output is never written and text arguments only
// where they name a path, a closed value or an identifier. Writing never
// fails a tool call.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::fixtools {

using core::Json;

inline constexpr uint64_t AUDIT_MAX_BYTES = 1048576;

// The argument summary of one call.
Json summarize_args(const Json& args);

struct AuditRecord {
  std::string session;
  long long step = 0;
  std::string tool;
  std::string tier;
  Json args = Json::object();
  std::string approved_by;
  Json result = Json::object();  // ok, code, summary
  std::string snapshot;
  std::optional<long long> approved_step;
  std::string sandbox;
  std::optional<int> command_tier;
  // A command's two lines: "start" just before the program starts, "end"
  // when the call ends; "recovered" when the user settled a command that
  // an engine ended by dying left without its end line.
  std::string phase;
  std::string project;  // the project's real path, on start lines
  std::string script;   // the script under repair, relative to the project, on start lines
};

class AuditLog {
 public:
  // No path: the default path, looked up afresh at every use.
  explicit AuditLog(std::optional<std::filesystem::path> path = std::nullopt, uint64_t max_bytes = AUDIT_MAX_BYTES);
  // Appends one line; never throws.
  void record(const AuditRecord& r) const noexcept;
  std::filesystem::path path() const;

 private:
  std::optional<std::filesystem::path> path_;
  uint64_t max_bytes_;
};

// `ai/fix_audit.jsonl` of the current data folder.
std::filesystem::path default_audit_path();

// The line a record writes (without its line break).
std::string audit_line(const AuditRecord& r, double ts);

// Every line of one audit file that is a JSON object, in file order;
// nothing when the file cannot be read.
std::vector<Json> audit_records(const std::filesystem::path& file);

// The last `limit` lines of the current file that belong to the sessions,
// in file order; nothing for an empty set.
std::vector<Json> audit_tail(const std::set<std::string>& sessions, size_t limit = 200,
                             std::optional<std::filesystem::path> path = std::nullopt);

}  // namespace quorvel::fixtools
