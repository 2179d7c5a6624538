// The closed sets of the missing-command facts that the worker's
// `cmddiag` gathers: the public external command names a record may show
// by name, and the names of the fixed install locations its scan checks.
// The worker program holds the same tables (worker/cmddiag.py); a test
// keeps the two equal.
#pragma once

#include <set>
#include <string>

namespace quorvel::cmddiag {

extern const std::set<std::string> PUBLIC_COMMANDS;
// Every install-location name of the macOS, Linux and Windows tables.
const std::set<std::string>& dir_names();

}  // namespace quorvel::cmddiag
