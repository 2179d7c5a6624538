// The checks after pip, before the commit point of every install flow: the
// import probe (each needed module imports in a child of the target
// interpreter), the distribution check (every planned distribution is
// installed at an admitted version and provides the import recorded for
// it, read from the target's metadata without importing anything of the
// user's), the provider receipt and installed versions of a success, the
// reason codes of a failed distribution check, and the note of installed
// modules for the pool's handling of unreadable folders.
#pragma once

#include "core/json.h"
#include "quorvel/deprepair/deprepair.h"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace quorvel::depverify {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* DIST_NOT_INSTALLED = "distribution_not_installed";
inline constexpr const char* DIST_VERSION_MISMATCH = "distribution_version_mismatch";
inline constexpr const char* DIST_DOES_NOT_PROVIDE = "distribution_does_not_provide_import";
inline constexpr const char* DIST_UNVERIFIABLE = "distribution_unverifiable";
extern const std::vector<std::string> DIST_REASONS;  // in that order

inline constexpr double IMPORT_PROBE_TIMEOUT_S = 120;

// The program passed with -c; the module names are its arguments.
const std::string& imports_probe_source();

// Name -> "" (imports) or "Type: message". Invalid module names are
// dropped first; none left starts nothing. Throws the launcher's
// unavailable error on a Conda activation failure.
std::map<std::string, std::string> probe_imports(const std::string& python, const std::vector<std::string>& names);
// Throws RepairError dependency_import_still_failed (extra `imports`), or
// conda_launcher_unavailable.
void verify_imports(const std::string& python, const std::vector<std::string>& names);
// Throws conda_launcher_unavailable (extra `health`) for a health record
// that failed for the Conda activation.
void raise_if_activation_unavailable(const Json& health);

// `record`: install record entries {import_name, distribution,
// resolution_source, ...}; `user_specified`: {import_name, requirement}.
// Returns the providers {import_name, distribution, version, provenance};
// throws dependency_import_still_failed "装上的发行包与计划不符: ..." with
// extra `imports` (key -> reason).
std::vector<Json> verify_distributions(const std::string& python, const std::vector<Json>& record,
                                       const std::vector<std::string>& requirements,
                                       const std::vector<std::string>& constraints = {},
                                       const std::vector<Json>& user_specified = {});
// The distribution reasons an error carries, each once, in DIST_REASONS order.
std::vector<std::string> dist_reasons_of(const deprepair::RepairError& error);
std::vector<std::string> dist_reasons_of(const std::exception_ptr& error);
// What a flow's failed progress record takes from a repair error: `code`,
// `error` (the code when the message is empty), `dist_reasons`, and each
// key of `carried` that the error's extra holds.
Json failure_fields(const deprepair::RepairError& error, std::initializer_list<const char*> carried);

// Receipt entries {import_name, distribution, version, source, provenance, generation}.
std::vector<Json> provider_receipt(const std::vector<Json>& record, const std::vector<Json>& providers,
                                   const std::map<std::string, std::string>& versions,
                                   const std::string& generation);
// Normalised name -> installed version, for those in the inventory.
std::map<std::string, std::string> versions_of(const std::string& python,
                                               const std::vector<std::string>& distributions);
// Tells the pool which modules were installed into the interpreter for
// the project (entries with an import name only).
void note_unreadable_installs(const fs::path& project, const std::vector<Json>& record, const std::string& python);

}  // namespace quorvel::depverify
