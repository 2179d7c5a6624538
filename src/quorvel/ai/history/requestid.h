// The client request id: the idempotency id a client gives an AI request,
// a pending submission or a route's path segment. Its one check lives
// here so that every route and the task contract test it the same way.
#pragma once

#include <string_view>

namespace quorvel::requestid {

constexpr size_t MIN_CHARS = 8;
constexpr size_t MAX_CHARS = 64;

// Whether the whole text is 8 to 64 of ASCII letters, digits, "_" and "-".
bool valid(std::string_view id);

}  // namespace quorvel::requestid
