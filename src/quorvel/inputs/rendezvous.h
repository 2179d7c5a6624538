// The engine's side of the files through which a safe worker asks its
// script's questions: in the rendezvous folder `script-input` of the
// worker's output folder the worker writes `req-<n>.json`, the engine
// answers with `reply-<n>.json`, and whichever side first creates
// `claim-<n>.json` (exclusively) settles question n: the engine claims
// "answer" before it writes a reply a person gave, the worker claims
// "timeout" once its wait is over. The worker's half is
// worker/scriptinput.py, which holds the same names and values.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::rendezvous {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* DIRNAME = "script-input";
inline constexpr const char* CLAIM_ANSWER = "answer";
inline constexpr const char* CLAIM_TIMEOUT = "timeout";
// The reading kinds, in this order: input, readline, read, getpass.
extern const std::vector<std::string> KINDS;

std::string request_name(long long n);
std::string reply_name(long long n);
std::string claim_name(long long n);
// n for a name "<prefix>-<decimal digits>.json", else nothing.
std::optional<long long> index_of(const std::string& name, const std::string& prefix);

// True when this caller created the claim file of question n (and wrote
// the claimant into it), false when it existed already. Throws
// std::system_error for any other failure (a folder that is gone).
bool claim(const fs::path& folder, long long n, const std::string& claimant);
// The claim's content; nothing when there is none, it is empty or unreadable.
std::optional<std::string> claimed_by(const fs::path& folder, long long n);
// Deletes the claim file; errors are ignored.
void release(const fs::path& folder, long long n);

// Writes `reply-<n>.json` atomically as strict JSON; a private write (an
// answer in a sensitive run or to a password question) is owner-only
// before it is moved into place.
void write_reply(const fs::path& folder, long long n, const Json& reply, bool private_write);

}  // namespace quorvel::rendezvous
