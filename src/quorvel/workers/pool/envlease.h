// The environment lease table: per Python environment, who holds it now —
// dependency installs (which change it), native sessions (the user's own
// command running on it), adoptions in progress (which probe it) and retain
// leases (which only keep an old managed generation from being deleted).
// It answers whether an environment may change now and whether a native
// session may start on it now. Pool workers are counted by the pool and
// passed in. One lock, not re-entrant; nothing calls back into the table
// while it is held. Everything lives in memory only.
#pragma once

#include "core/error.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::envlease {

inline constexpr const char* CODE_MUTATING = "environment_mutating";
inline constexpr const char* CODE_NATIVE = "environment_in_use_by_native_session";

// Every refusal of the table; `params` carries `native_sessions` on the
// native refusal. Answered as 409 by the routes.
class EnvironmentBusy : public Error {
 public:
  EnvironmentBusy(const std::string& message, const std::string& code = CODE_MUTATING,
                  core::Json extra = core::Json::object())
      : Error(code, message, 409, extra.empty() ? core::Json(nullptr) : extra) {}
  std::vector<std::string> native_sessions() const;
};

// Absolute, normalised, links not resolved (case-folded on Windows only).
std::string env_key_of(const std::string& interpreter);

void acquire_native(const std::string& interpreter, const std::string& session_id);
void release_native(const std::string& interpreter, const std::string& session_id);

// An install scope: registers the key (and the interpreter's key) with the
// key as owner; the destructor removes every entry of that owner.
class Mutating {
 public:
  explicit Mutating(const std::string& key, const std::optional<std::string>& interpreter = std::nullopt);
  ~Mutating();
  Mutating(const Mutating&) = delete;
  Mutating& operator=(const Mutating&) = delete;

 private:
  std::string owner_;
};
void note_mutating_python(const std::string& key, const std::string& interpreter);

// An adoption in progress on the environment.
class Inspecting {
 public:
  explicit Inspecting(const std::string& interpreter);
  ~Inspecting();
  Inspecting(const Inspecting&) = delete;
  Inspecting& operator=(const Inspecting&) = delete;

 private:
  std::string key_;
};

// Runs the action under the table's lock when no install is in progress
// anywhere. The action must be short and must not call into the table.
void unless_mutating(const std::function<void()>& action);

void acquire_retain(const std::string& interpreter, const std::string& owner);
void release_retain(const std::string& interpreter, const std::string& owner);
std::vector<std::string> retained_on(const std::string& interpreter);
std::vector<std::string> native_sessions_on(const std::string& interpreter);
bool is_mutating(const std::string& interpreter);
bool is_mutating_key(const std::string& key);
// "mutating", "native_sessions", "safe_workers" or "idle".
std::string state_of(const std::string& interpreter, int safe_worker_count = 0);

// Forgets every entry (tests only).
void reset_for_tests();

}  // namespace quorvel::envlease
