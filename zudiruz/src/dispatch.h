// The supervisor's state and request dispatch: supervisor-level operations
// are answered at once, work operations are queued on their session and
// answered later by its thread. Also keeps the session table within its
// limit by evicting idle sessions, and closes every session at the end.
#pragma once

#include "session.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorvel::zudiruz {

inline constexpr std::uint64_t DEFAULT_MAX_SESSIONS = 3;
inline constexpr std::uint64_t DEFAULT_MAX_QUEUE = 32;
inline constexpr std::chrono::milliseconds DEFAULT_LEASE{30000};
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{300000};
inline constexpr std::chrono::milliseconds DEFAULT_CLOSE_WAIT{5000};

inline constexpr const char* CAPABILITIES[] = {"queue_merge_latest", "cancel_kill", "generation_fencing",
                                               "patch_hash", "lru_evict"};

struct Supervisor {
  ResponseSender response_sender;
  std::chrono::milliseconds lease = DEFAULT_LEASE;
  std::map<std::string, SessionHandle> sessions;
  std::map<std::string, std::string> spec_index;
  std::uint64_t next_session_number = 0;
  std::uint64_t max_sessions = DEFAULT_MAX_SESSIONS;
  std::uint64_t max_queue = DEFAULT_MAX_QUEUE;
  bool shutting_down = false;
};

// The answer to send now, or nothing when a session thread answers later.
std::optional<SupervisorResponse> handle_request(Supervisor& sup, const SupervisorRequest& request);
std::optional<SupervisorResponse> route_to_session(Supervisor& sup, const SupervisorRequest& request,
                                                   const std::string& op, bool merge);
void evict_idle_sessions(Supervisor& sup, const std::optional<std::string>& protected_id);
void close_all_sessions(Supervisor& sup);

}  // namespace quorvel::zudiruz
