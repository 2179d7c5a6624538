// Turns every exception that escapes a route into an error record with a
// fitting status (an engine `Error` with its own code and status), and logs
// it with the method and route rule only. Also
// holds the error kinds of the run family that routes raise through the
// HTTP layer: script inputs (remap changed), run configurations, layout
// session state and native runs.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel::http {

class App;
struct Response;

// The input remap table changed between the start of a piece of work and
// its landing: 409 input_remap_changed, retryable.
class RemapChanged : public Error {
 public:
  explicit RemapChanged(const std::string& message)
      : Error("input_remap_changed", message, 409, core::Json::object(), true) {}
  // "改指表已变（old → current）：这份结果按旧表产出，丢弃"
  static RemapChanged between(const std::string& old_generation, const std::string& current_generation);
};

// A run configuration that cannot be used: 400 for invalid_argv, else 409.
class RunConfigError : public Error {
 public:
  // invalid_argv, run_config_missing, run_config_secret_missing,
  // run_config_unsupported, run_config_unreadable
  static const char* const CODES[5];
  RunConfigError(const std::string& code, const std::string& message, std::string reason = "");
  const std::string& reason() const { return reason_; }
  // {error, code, params: {}, reason when non-empty}
  core::Json to_payload() const;

 private:
  std::string reason_;
};

// Layout session state cannot be read or written safely now (untrusted,
// newer format, or its cross-process lock unavailable): 503
// session_unavailable.
// An operating-system error, so that callers that treat a failed metadata
// write as one handle it the same way.
class SessionStateUnavailable : public std::system_error {
 public:
  explicit SessionStateUnavailable(const std::string& message)
      : std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), message) {}
};

// A structured failure of the native run family; `fields` hold only public
// values.
class RunError : public Error {
 public:
  RunError(const std::string& code, const std::string& message, core::Json fields = core::Json::object());
  const core::Json& fields() const { return fields_; }
  // {ok: false, code, error, params: copy of the fields, the fields themselves}
  core::Json to_payload() const;
  // The status of a native run code; 400 for a code outside the table.
  static int status_for(const std::string& code);

 private:
  core::Json fields_;
};

// The method of a request as log lines name it: one of the usual methods,
// else "OTHER" (a client's made-up method never reaches a log verbatim).
const char* known_method(const std::string& method);

// A part of the product that this build does not carry yet: what a hook
// whose subsystem is missing answers when it is asked to do something
// (501, the subsystem's code, `piece` naming what is missing). Callers
// that only record or offer something may treat it as "not done" and go
// on; it is never reported as success.
class MissingPiece : public Error {
 public:
  // The codes, one per subsystem that a hook waits on; a code joins when a
  // waiting hook first answers with it.
  static constexpr const char* DEPENDENCY_REPAIR = "dependency_repair_unavailable";
  static constexpr const char* AI_TASKS = "ai_unavailable";

  MissingPiece(const std::string& code, const std::string& piece);
};

// Writes the answer to one escaped exception into `res`; always answers.
// Kinds owned by other subsystems (worker failures, refresh failures, the
// render back end) are answered by the handlers those subsystems add to
// the application before `install_error_handlers`.
// `method` and `rule` identify the request in log lines.
void answer_error(const std::string& method, const std::string& rule, std::exception_ptr error, Response& res);

void install_error_handlers(App& app);

}  // namespace quorvel::http
