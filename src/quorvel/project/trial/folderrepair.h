// One-click repair of an import folder the current Windows user cannot read
// (another account created it and it does not inherit its parent's
// permissions): after one elevation prompt the Administrators group becomes
// the owner of the folder tree and the tree's permissions are reset to the
// inherited ones. Nothing above or outside the folder changes; the action
// exists only on Windows.
//
// The path lives only in this module's memory: the failure card gets an
// opaque, expiring, single-use token bound to the project and to the
// folder's real path, and the repair route accepts only that token. The
// folder is validated again right before acting; a walk of the whole tree
// refuses any link before anything is changed.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::folderrepair {

namespace fs = std::filesystem;
using core::Json;

constexpr double TOKEN_TTL = 900.0;
constexpr size_t MAX_RECORDS = 32;
constexpr double RUN_TIMEOUT = 600.0;
constexpr long MAX_ENTRIES = 20000;
constexpr double LATEST_TTL = 3600.0;
constexpr int EXIT_LINKS = 201;
constexpr int EXIT_CHECK_FAILED = 202;
constexpr int EXIT_TOO_MANY = 203;

extern const std::vector<std::string> ERROR_CODES;
extern const std::vector<std::string> REASONS;
extern const std::vector<std::string> HOME_KNOWN_FOLDERS;
extern const std::vector<std::string> SYSTEM_DIR_VARIABLES;

class RepairError : public Error {
 public:
  explicit RepairError(const std::string& code, std::string reason = "");
  std::string reason;
  // The status the repair route answers with.
  static int status_for(const std::string& code);
};

using Environment = std::map<std::string, std::string>;

struct RunOutcome {
  std::string status;  // done, cancelled, unavailable
  int exit_code = 0;
};
using Commands = std::vector<std::vector<std::string>>;
using Runner = std::function<RunOutcome(const Commands& commands)>;

bool supported(const std::string& platform);
// The running platform's name as the repair knows it ("win32" on Windows).
std::string current_platform();

// Registers a failing folder; a new token, or nothing (no button) off
// Windows, without a project, or for a path whose real path is unknown.
std::optional<std::string> issue(const std::string& project, const std::string& path, const std::string& file,
                                 const std::string& platform = current_platform());
std::optional<std::string> issue_latest(const std::string& project, const std::string& platform = current_platform());
void note_unreadable_module(const std::string& project, const std::string& module);
std::set<std::string> unreadable_modules(const std::string& project);

// The real path to act on; throws RepairError repair_target_rejected.
std::string validate_target(const std::string& path, const std::optional<std::string>& project,
                            const std::optional<std::string>& home = std::nullopt,
                            const std::optional<Environment>& environment = std::nullopt,
                            const std::optional<std::string>& expected_real = std::nullopt);
// Opening the file for reading fails with a permission error.
bool still_unreadable(const std::string& file);
// Throws repair_has_links or repair_too_large.
void scan_for_links(const fs::path& folder, long limit = MAX_ENTRIES);
Commands build_commands(const std::string& folder, const Environment& environment);
// {program, parameters} of the one elevated start.
std::pair<std::string, std::string> build_elevated_launch(const Commands& commands, const Environment& environment,
                                                          const std::string& folder);
// The PowerShell script before encoding (tests read it).
std::string elevated_script(const Commands& commands, const std::string& folder);
// Runs the commands elevated; off Windows elevation is unavailable.
RunOutcome shell_execute_runner(const Commands& commands, const Environment& environment, const std::string& folder);

struct RepairOptions {
  Runner runner;  // default: shell_execute_runner
  std::string platform = current_platform();
  std::function<double()> clock;
  std::optional<std::string> home;
  std::optional<Environment> environment;
  std::function<bool(const std::string& file)> still_unreadable;
};
// Redeems a token: {repaired: true} after a repair, {repaired: false} when
// the file had become readable; throws RepairError otherwise.
Json run_repair(const std::string& token, const std::string& project, const RepairOptions& options = {});
void reset();
// Tests: the monotonic clock of the token records.
void set_clock_for_tests(std::function<double()> clock);

}  // namespace quorvel::folderrepair
