// One request/response exchange with a session's worker: the worker
// protocol v1 envelope the supervisor writes, and the wait for the matching
// reply under a hard deadline and an optional silence watchdog that counts
// growth of the worker's log file as a sign of life.
#pragma once

#include "session.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::zudiruz {

// "r-" + wall-clock nanoseconds in hex + "-" + a process-wide counter in hex.
std::string make_worker_request_id();

struct Envelope {
  std::string line;  // without the final "\n"
  std::optional<std::string> canonical_patch_hash;
};

Envelope encode_worker_envelope(const std::string& cmd, std::uint64_t generation, std::uint64_t render_revision,
                                const std::string& request_id, const std::optional<std::string>& stem,
                                const Value& payload);

// The patch hash of a `patches` value (a non-list hashes like an empty list).
std::string canonical_patch_hash(const Value& patches);

using RoundTripResult = std::variant<Value, ErrorInfo>;

RoundTripResult worker_round_trip(SessionShared& session, EventReceiver& events, const std::string& cmd,
                                  const std::optional<std::string>& stem, const Value& payload,
                                  std::chrono::milliseconds hard_limit,
                                  std::optional<std::chrono::milliseconds> silence_limit);

}  // namespace quorvel::zudiruz
