// The capability flags that this engine build announces. Flags are only
// ever added; an existing flag keeps its name.
#pragma once

#include <string>
#include <vector>

namespace quorvel::capabilities {

constexpr const char* SCRIPT_ARGV = "script-argv";
constexpr const char* PREPARATION_SESSIONS = "preparation-sessions";
constexpr const char* ENVIRONMENT_ADOPTION = "environment-adoption";
constexpr const char* WRITE_ROOT_TRIPWIRE = "write-root-tripwire";
constexpr const char* ERROR_CAPABILITY_MISSING = "engine_capability_missing";

// A new list with the flags in order.
std::vector<std::string> features();

}  // namespace quorvel::capabilities
