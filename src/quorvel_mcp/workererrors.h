// Worker failures as bridge errors an AI agent can act on without a user
// interface: the worker's code, message and structured payloads pass
// through unchanged; the mapping adds a `recovery` text addressed to the
// agent, read-only summaries (the script's argument schema) and
// `requirements`, the index of decisions the user must make and the open
// argument that answers each.
#pragma once

#include "core/json.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel_mcp/bridgeerrors.h"

#include <optional>
#include <string>

namespace quorvel::mcp::workererrors {

using core::Json;
using bridgeerrors::BridgeError;

inline constexpr size_t MAX_LISTED_ARGUMENTS = 32;
inline constexpr size_t MAX_LISTED_CHOICES = 16;
inline constexpr size_t MAX_LISTED_CANDIDATES = 12;

// The facts of a worker failure as the mapping reads them.
struct WorkerFailure {
  std::string message;
  std::string code;
  std::string traceback;
  std::string module;
  Json extra = Json::object();
  Json missing_input = nullptr;
};
WorkerFailure failure_of(const pool::WorkerError& error);

BridgeError from_worker(const WorkerFailure& failure, const std::optional<std::string>& project,
                        const std::optional<std::string>& script, const std::string& default_code = "worker_error");
BridgeError from_worker(const pool::WorkerError& error, const std::optional<std::string>& project,
                        const std::optional<std::string>& script, const std::string& default_code = "worker_error");

// The structural summary of the script's arguments, or null when it cannot
// be read. Runs nothing.
Json arguments_summary(const std::string& project, const std::string& script);

// The environment candidates of the project (the built-in runtime left
// out), or null when the advice cannot give them. Starts no interpreter.
Json environment_summary(const std::string& project, const std::optional<std::string>& script);

// A requirement entry {kind, answer_with, where[, reason]}.
Json requirement(const std::string& kind, const std::optional<std::string>& answer_with, const std::string& where,
                 const std::optional<std::string>& reason = std::nullopt);

}  // namespace quorvel::mcp::workererrors
