// The execution policy of a project and the guard on further executions of
// one run. A run the user started may lead to a second real execution only
// when the safe worker's own file guard blocked an operation the script
// needs: the same preparation session may then run it once more natively.
// This module is the only place that rules on it. It is pure logic: it
// starts no process and reads no script; it stores only the project's
// `execution_policy` setting.
//
// - the project's policy (`compatible` or `safe_only`) and the operator
//   switch (QUORVEL_EXECUTION_FALLBACK, else `worker.execution_fallback`);
// - the cause class of a failure's stable code (only `blocked` may lead to
//   another execution);
// - the attempt ledger of one session: public facts of every real attempt,
//   grouped by run, and the automatic Python changes beside them;
// - the retry guard (`admit`) and the fallback decision (`decide_fallback`).
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::execpolicy {

using core::Json;
namespace fs = std::filesystem;

inline constexpr const char* MODE_COMPATIBLE = "compatible";
inline constexpr const char* MODE_SAFE_ONLY = "safe_only";
inline constexpr const char* SETTINGS_KEY = "execution_policy";
inline constexpr const char* FALLBACK_ENV = "QUORVEL_EXECUTION_FALLBACK";
inline constexpr const char* ERROR_POLICY_INVALID = "execution_policy_invalid";
inline constexpr size_t MAX_RECORDS = 16;
inline constexpr size_t MAX_ATTEMPTS_PER_RUN = 3;

extern const std::vector<std::string> MODES;           // compatible, safe_only
extern const std::vector<std::string> CAUSE_CLASSES;   // blocked, cancelled, stale, other
extern const std::vector<std::string> DIMENSIONS;      // profile, interpreter, launch_context
extern const std::vector<std::string> OUTCOMES;        // pending, succeeded, failed, blocked, cancelled
extern const std::vector<std::string> DECLINE_REASONS;  // the 16 reasons, in order

// ------------------------------------------------------- policy, switch

// The operator switch, read afresh: the environment variable when it holds
// non-blank text, else the global setting taken as text; "0", "no", "off"
// and "false" switch fallback off.
bool fallback_enabled();
// The project's policy; anything but a mapping with a known mode reads as
// compatible.
std::string mode_for(const fs::path& project);
// Whether the project stores an explicit, known mode.
bool decided(const fs::path& project);
// Stores the mode; throws std::invalid_argument (nothing written) for any
// other mode. Gives state().
Json set_mode(const fs::path& project, const std::string& mode);
void forget(const fs::path& project);
// {mode, decided, default, modes, fallback_enabled}.
Json state(const fs::path& project);

// ------------------------------------------------------- classification

std::string cause_of(const std::optional<std::string>& code);
// True only for the class `blocked` (given as a class name or a code).
bool may_fall_back(const std::optional<std::string>& cause_or_code);
// 12 lowercase hex digits over the parts, each in a text form that keeps
// absent, empty and non-empty apart; compared within one process only.
std::string digest(const std::vector<std::optional<std::string>>& parts);

struct SpecKey {
  std::string profile;      // safe or native
  std::string interpreter;  // 12-hex digest
  std::string launch;       // 12-hex digest; empty in a provisional key
  bool operator==(const SpecKey& o) const {
    return profile == o.profile && interpreter == o.interpreter && launch == o.launch;
  }
  bool native() const { return profile == "native"; }
  Json to_json() const;
};
std::vector<std::string> changed_between(const std::optional<SpecKey>& prev, const SpecKey& next);

// ------------------------------------------------------------- ledger

struct AttemptRecord {
  long run = 0;
  long seq = 0;
  std::string attempt_id;
  SpecKey spec;
  std::string cause;
  std::vector<std::string> changed;
  std::string outcome = "pending";
  std::string code;
  std::string declined;
  long long tick = 0;
  Json to_json() const;  // the public form (no tick)
};

struct PythonChange {
  long run = 0;
  std::string from, to, base;
  long long download_bytes = 0;
  std::string outcome = "pending";
  std::string code;
  long long tick = 0;
  Json to_json() const;
};

class AttemptLedger {
 public:
  long begin_run();
  long run() const;
  AttemptRecord record(const std::string& attempt_id, const SpecKey& key, const std::string& cause = "");
  // Throws std::invalid_argument for an outcome outside the set.
  void note_python_change(const std::string& from, const std::string& to, const std::string& base,
                          long long download_bytes, const std::string& outcome, const std::string& code = "");
  std::vector<Json> python_changes() const;
  // Closes the newest pending Python-change entry of `run` (the run it was
  // noted in, even after a later run began); whether there was one. Throws
  // std::invalid_argument for `pending` or an outcome outside the set.
  bool close_python_change(long run, const std::string& outcome, const std::string& code = "");
  // Throws std::invalid_argument for an outcome outside the set.
  void close(const std::string& attempt_id, const std::string& outcome, const std::string& code = "");
  // Throws std::invalid_argument for a reason outside the 16.
  void decline(const std::string& attempt_id, const std::string& reason);
  void discard(const std::string& attempt_id);
  std::vector<AttemptRecord> current() const;
  Json history() const;
  size_t count() const;

 private:
  std::vector<AttemptRecord> current_locked() const;
  mutable std::mutex mu_;
  std::vector<AttemptRecord> records_;
  std::vector<PythonChange> changes_;
  long run_ = 0;
  long long tick_ = 0;
};

// ----------------------------------------------------------------- gate

struct Decision {
  bool ok = true;
  std::string reason;
  explicit operator bool() const { return ok; }
};

struct RetryGuard {
  static Decision admit(const AttemptLedger& ledger, const SpecKey& next, const std::string& cause_code);
};

struct FallbackArgs {
  std::string mode = MODE_COMPATIBLE;
  bool enabled = true;
  const AttemptLedger* ledger = nullptr;
  std::string cause_code;
  SpecKey nxt;
  bool cancelled = false;
  bool stale = false;
  bool desktop_initiated = false;
  bool user_confirmed = false;
};
Decision decide_fallback(const FallbackArgs& args);

Json public_history(const std::vector<AttemptRecord>& records);

}  // namespace quorvel::execpolicy
