/*
 * Builds the error with status 500 and swaps extra facts that are not a JSON object for an empty
 * one, so `extra` starts as an object.
 */
#include "quorvel/workers/wire/worker_error.h"

namespace quorvel::pool {

WorkerError::WorkerError(const std::string& message, std::string traceback, const std::string& code,
                         std::string module_, std::string script, Json extra_)
    : Error(code, message, 500),
      traceback_text(std::move(traceback)),
      module(std::move(module_)),
      script_name(std::move(script)),
      extra(extra_.is_object() ? std::move(extra_) : Json::object()) {}

}  // namespace quorvel::pool
