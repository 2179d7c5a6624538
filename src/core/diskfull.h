// A write the disk could not take: no space left, a quota reached, or the
// process's file-size limit passed. It has one code wherever it is met, so
// that an answer names the disk as the cause and not what a short file did
// to the step after it (a reader that cannot parse it, a check that fails).
// Every place that turns a failure into a code asks `of` first.
#pragma once

#include "core/error.h"

#include <exception>
#include <optional>
#include <string>

namespace quorvel::diskfull {

inline constexpr const char* CODE = "disk_full";
// Insufficient Storage.
inline constexpr int STATUS = 507;

// ENOSPC, EDQUOT and EFBIG (a file-size limit acts as a full disk for the
// process that meets it).
bool is_disk_full(int errno_value);
// The code of a step that failed with `errno_value`: CODE for a full disk,
// else `otherwise`.
std::string code_for(int errno_value, const std::string& otherwise);

// The engine's error for it: CODE and STATUS, the system's text of the
// errno as its message and as params {error}.
Error error(int errno_value);

// The error a failure is when the disk caused it: an Error with CODE (an
// atomic write's, a worker's or a child's answer) with its message also as
// params {error}, a std::system_error (std::filesystem's too) of a
// disk-full errno as `error` of it, also either one nested in another
// (std::throw_with_nested). Nothing otherwise.
std::optional<Error> of(std::exception_ptr e);
std::optional<Error> of(const std::exception& e);
// Throws `of(e)` when there is one; a catch that would swallow a failure
// or give it another code calls this first.
void rethrow_if(std::exception_ptr e);

}  // namespace quorvel::diskfull
