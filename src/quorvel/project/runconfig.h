// The run-configuration store of a project, kept outside the project in the
// data folder (`runconfigs/<digest of the project identity>.json`). This
// module holds the part of it that discovery and registration use: which
// stems static discovery published per script, and the capture history that
// takes stems out of that set.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace quorvel::runconfig {

namespace fs = std::filesystem;

using StemsByScript = std::map<std::string, std::set<std::string>>;

// The store file of a project.
fs::path store_path(const fs::path& project);
// Remembers the stems static discovery published for each script (minus
// those its capture history already knows); writes only on change; a store
// that cannot be read or written is logged and the call returns normally.
void record_discovered(const fs::path& project, const StemsByScript& stems);
// The discovered-only stems of a script; empty when nothing is recorded or
// the store cannot be read.
std::set<std::string> discovered_stems(const fs::path& project, const std::string& script);
// Adds captured stems to the script's history under a configuration id
// ("" for no arguments); captured stems leave the discovered-only set.
void record_captures(const fs::path& project, const std::string& script, const std::set<std::string>& stems,
                     const std::string& config_id = "");

}  // namespace quorvel::runconfig
