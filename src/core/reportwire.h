// The maker's diagnostics reports service as its clients read it: an error
// answer's status and body code classified into the clients' closed set of
// failure codes. The engine's bundle sender and the desktop shell's
// start-up report share it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::core {

// 404 not_found, 409 by its code, 410 expired, 413 too_large, 422 by its
// code, 400 and 415 client_error, 429 and 503 by their codes, 3xx
// redirect_blocked, anything else unexpected_response.
std::string classify_report_answer(int status, std::string_view code);

}  // namespace quorvel::core
