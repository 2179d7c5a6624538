// The `doctor` subcommand: reports this installation, keeps the install
// manifest, and runs the migration of the former product's data.
#pragma once

#include "core/json.h"
#include "quorvel/base/locate.h"

#include <string>
#include <vector>

namespace quorvel::doctor {

// Runs with the arguments after `doctor`; gives 0, 1 or 2.
int run(const std::vector<std::string>& args);

// The report for a platform description (the manifest action "read",
// "write" or "remove"); `run` prints it.
core::Json report(const locate::Platform& p, const std::string& action, const locate::SelfArgs& self = {});

}  // namespace quorvel::doctor
