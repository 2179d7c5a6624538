// The supervisor's conversation with its one client: one JSON request per
// line on standard input, one JSON response per line on standard output.
// The request record and its parser, the response record and its writer,
// the error record, and the closed list of error codes.
#pragma once

#include "core/rawjson.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::zudiruz {

using rawjson::Value;

inline constexpr std::uint64_t SUPERVISOR_PROTOCOL_VERSION = 1;
inline constexpr std::uint64_t WORKER_PROTOCOL_VERSION = 1;
inline constexpr const char* ZUDIRUZ_VERSION = "0.21.1";

// Every code the supervisor itself puts into an error.
inline constexpr const char* ERROR_CODES[] = {
    "bad_request",       "unknown_op",  "unknown_session", "session_dead",     "spawn_failed",
    "handshake_timeout", "worker_timeout", "protocol_mismatch", "queue_full", "queue_superseded",
    "cancelled",         "internal",
};

struct ErrorInfo {
  std::string code;
  std::string message;
  std::string traceback;
  Value extra;  // null, or an object whose members join the error object
  bool retryable = false;

  static ErrorInfo make(std::string_view code, bool retryable, std::string_view message);
  static ErrorInfo make_owned(std::string code, bool retryable, std::string message);
};

struct SupervisorRequest {
  std::string request_id;
  std::string op;
  std::optional<std::string> session_id;
  std::optional<std::string> stem;
  Value payload = Value::object();
  std::uint64_t timeout_ms = 0;       // 0: not given
  std::uint64_t idle_timeout_ms = 0;  // 0: not given
};

struct SupervisorResponse {
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> generation;
  bool ok = true;
  Value fields;  // result fields on success (members of an object are merged)
  ErrorInfo error;

  static SupervisorResponse success(std::optional<std::string> request_id, Value fields);
  static SupervisorResponse failure(std::optional<std::string> request_id, ErrorInfo error);
  SupervisorResponse& with_session(std::string session_id, std::uint64_t generation);
};

struct ParseFailure {
  std::optional<std::string> echo_id;
  ErrorInfo error;
};

std::variant<SupervisorRequest, ParseFailure> parse_request(std::string_view line);

// The response line without its "\n"; never fails.
std::string write_response_line(const SupervisorResponse& response);
Value write_error_object(const ErrorInfo& error);

// The line written when a response cannot be serialised.
inline constexpr const char* FALLBACK_RESPONSE_LINE =
    "{\"supervisor_protocol_version\":1,\"request_id\":null,\"ok\":false,\"error\":{\"code\":\"internal\","
    "\"retryable\":true,\"message\":\"响应序列化失败\",\"traceback\":\"\"}}";

// Whether a line is empty after trimming Unicode white space at both ends.
bool is_blank_line(std::string_view line);

// "Some(...)"/"None" texts of the protocol's diagnostics.
std::string quoted_literal(std::string_view text);

}  // namespace quorvel::zudiruz
