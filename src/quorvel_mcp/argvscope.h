// Script arguments through MCP: which run configuration an open uses
// (tokens given now, a registered `rc_` reference, or the script's
// default), and the scope check of every token before anything runs or is
// registered: a token that could name a place outside the workspace roots
// (an absolute or escaping relative path, a response file, an expansion, a
// file URI) refuses the whole open.
#pragma once

#include "core/json.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel_mcp/bridgeerrors.h"
#include "quorvel_mcp/roots.h"

#include <optional>
#include <set>
#include <string>

namespace quorvel::mcp::argvscope {

using core::Json;
using bridgeerrors::BridgeError;

struct ChosenRun {
  std::optional<runconfig::Selection> run;
  std::optional<std::string> source;  // argv, run_config, script_default
};

// The worker's real working folder for a script (none for a sandbox).
std::optional<std::string> working_folder(const std::string& project, const std::string& script);
// Whether one candidate value could name something outside the roots.
bool value_escapes(const std::string& value, const std::vector<std::string>& roots, bool local_tier,
                   const std::optional<std::string>& workdir, const std::set<std::string>& prefixes);
// Whether the value reads as a local file URI (fails closed).
bool looks_like_file_uri(const std::string& value);
// Throws argv_unverifiable or argv_path_out_of_scope.
void check_argv_scope(roots::RootAuthority& authority, const Json& argv, const std::string& project,
                      const std::string& script);
ChosenRun choose_run(roots::RootAuthority& authority, const std::string& project, const std::string& script,
                     const Json& argv, const Json& run_config);
void recheck_run(roots::RootAuthority& authority, const std::optional<runconfig::Selection>& run,
                 const std::string& project, const std::string& script);
// {id, argv_count, source}, or null without a run.
Json run_projection(const std::optional<runconfig::Selection>& run, const std::optional<std::string>& source);
BridgeError run_config_error(const std::string& code, const std::string& message, const std::string& reason);

}  // namespace quorvel::mcp::argvscope
