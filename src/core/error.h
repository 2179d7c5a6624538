// The error record that crosses module, process and HTTP boundaries: a
// stable lowercase code from a closed set, a human message, optional params
// for wording and an optional retryable flag. The HTTP layer turns it into
// the JSON error body with `status`.
#pragma once

#include "core/json.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel {

class Error : public std::runtime_error {
 public:
  Error(std::string code, std::string message, int status = 500, core::Json params = nullptr,
        std::optional<bool> retryable = std::nullopt)
      : std::runtime_error(message),
        code_(std::move(code)),
        message_(std::move(message)),
        status_(status),
        params_(std::move(params)),
        retryable_(retryable) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int status() const { return status_; }
  const core::Json& params() const { return params_; }
  std::optional<bool> retryable() const { return retryable_; }

  // The JSON body: `error`, `code`, then `params` and `retryable` when set.
  core::Json payload() const {
    core::Json body = core::Json::object();
    body["error"] = message_;
    body["code"] = code_;
    if (!params_.is_null()) body["params"] = params_;
    if (retryable_) body["retryable"] = *retryable_;
    return body;
  }

 private:
  std::string code_;
  std::string message_;
  int status_;
  core::Json params_;
  std::optional<bool> retryable_;
};

}  // namespace quorvel
