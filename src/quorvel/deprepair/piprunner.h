// The pip runner of dependency repair: every pip process that installs into
// or removes from a target interpreter starts here, and so do the short
// read-only probes of a target (pip version, pip check, freeze, inventory,
// source options, installed versions). It owns the exact command lines
// (word lists, never a shell line; the requirement has passed the strict
// requirement syntax and comes last), the translation of pip's output into
// stable codes, the one retry on the built-in mirror index when the default
// index cannot be reached or is too slow (never past a source the user
// configured), the masking of index addresses and credentials in all text
// that leaves it, and the worker self-test, the last check of an
// environment.
//
// The mirror and the default index addresses are settings:
// QUORVEL_PYPI_MIRROR_URL and QUORVEL_PYPI_DEFAULT_INDEX.
#pragma once

#include "core/json.h"
#include "quorvel/deprepair/deprepair.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::core {
class Process;
}

namespace quorvel::piprunner {

namespace fs = std::filesystem;
using core::Json;
using deprepair::CancelEvent;
using deprepair::RepairError;

// Package-source labels (closed set).
inline constexpr const char* SOURCE_PYPI = "pypi";
inline constexpr const char* SOURCE_USER_CONFIG = "user_config";
inline constexpr const char* SOURCE_UNKNOWN = "unknown";
inline constexpr const char* SOURCE_MIRROR = "sorvik";
extern const std::vector<std::string> PIP_SOURCES;

inline constexpr const char* NET_CAUSE_USER_SOURCE = "user_source";
inline constexpr const char* NET_CAUSE_OFFICIAL_AND_MIRROR = "official_and_mirror";
extern const std::vector<std::string> NET_CAUSES;

inline constexpr const char* SLOW_DOWNLOAD = "slow_download";
inline constexpr const char* STALLED = "stalled";
inline constexpr const char* FIRST_ATTEMPT_BUDGET = "first_attempt_budget";
extern const std::vector<std::string> PIP_SLOW_REASONS;
extern const std::vector<std::string> PIP_SWITCH_REASONS;  // the slow reasons, network, time-out

inline constexpr double PIP_MIRROR_RESERVE_S = 300;
inline constexpr double PIP_SLOW_GRACE_S = 30;
inline constexpr double PIP_SLOW_BPS = 100000;
inline constexpr double PIP_STALL_S = 90;
inline constexpr double OPTION_PROBE_TIMEOUT_S = 30;
inline constexpr double INSTALLED_VERSION_TIMEOUT_S = 60;
inline constexpr double INVENTORY_TIMEOUT_S = 60;
inline constexpr double FREEZE_TIMEOUT_S = 60;
inline constexpr int RC_ACTIVATION_UNAVAILABLE = -10975;
inline constexpr double POLL_INTERVAL_S = 0.25;

inline constexpr const char* ENV_MIRROR_URL = "QUORVEL_PYPI_MIRROR_URL";
// The part of the switch note between its reason and the mirror address
// (the note ends with " 重试一次" and a line feed).
inline constexpr const char* MIRROR_NOTE_MARK = "，改用 PyPI 镜像 ";
// The index question that tells a project with source distributions only
// from one the index lacks.
inline constexpr double NO_VERSIONS_PROBE_TIMEOUT_S = 20;
inline constexpr const char* ENV_DEFAULT_INDEX = "QUORVEL_PYPI_DEFAULT_INDEX";
// The built-in mirror's simple index (the setting, else the built-in
// address): the only index address the engine ever passes to pip.
std::string pypi_mirror_url();
// The public default simple index (the setting, else PyPI's), for comparison only.
std::string pypi_default_index();

// The time budget of one install. Tests shorten it; the engine keeps the
// defaults.
struct Timing {
  double install_timeout_s = deprepair::INSTALL_TIMEOUT_S;
  double mirror_reserve_s = PIP_MIRROR_RESERVE_S;
  double slow_grace_s = PIP_SLOW_GRACE_S;
  double slow_bps = PIP_SLOW_BPS;
  double stall_s = PIP_STALL_S;
};
Timing timing();
void use_timing(const Timing& t);

// (code, output): an empty code is success.
using Result = std::pair<std::string, std::string>;
using TextFn = std::function<void(const std::string&)>;

// The one install command line: python -m pip install
// --disable-pip-version-check --no-input --only-binary=:all:
// [--index-url URL] [--upgrade] REQUIREMENT.
std::vector<std::string> pip_install_argv(const std::string& python, const std::string& requirement,
                                          bool upgrade = false,
                                          const std::optional<std::string>& index_url = std::nullopt);
// python -m pip uninstall --disable-pip-version-check --no-input -y NAME.
std::vector<std::string> pip_uninstall_argv(const std::string& python, const std::string& distribution);

// Maps an index address (none, or the mirror) to a whole command line.
using ArgvBuilder = std::function<std::vector<std::string>(const std::optional<std::string>& index_url)>;

// Installs one requirement. A requirement outside the strict syntax gives
// package_requirement_invalid "需求串不合形状: '<req>'" and starts nothing.
Result pip_install(const std::string& python, const std::string& requirement, const CancelEvent& cancel,
                   const TextFn& on_log, bool upgrade = false, const TextFn& on_mirror = {},
                   const TextFn& on_source = {});
// Removes one distribution (a bare name, else package_requirement_invalid
// "包名不合形状: '<name>'"); no watch, no mirror.
Result pip_uninstall(const std::string& python, const std::string& distribution, const CancelEvent& cancel,
                     const TextFn& on_log);
// One install: option probe, first attempt (watched for the default
// index), at most one mirror attempt, all within one budget of 900 s.
// on_source gets the first source label, and "sorvik" once the mirror
// attempt started; on_mirror the mirror address then; on_log every output
// line and the switch note.
Result run_pip_install(const ArgvBuilder& build, const std::string& python, const CancelEvent& cancel,
                       const TextFn& on_log, const TextFn& on_mirror = {}, const TextFn& on_source = {});

// The watch of a first attempt on the default index: a budget, a minimum
// download speed and a stall limit in the network phase. Fed by the reader
// thread, asked by the polling thread.
class PipWatch {
 public:
  // Times are wall-clock seconds since the epoch.
  PipWatch(double start, double first_deadline, const Timing& t = timing());
  void feed(const std::string& line, double now);
  // The slow reason, once given it stays; "" while the attempt may go on.
  std::string verdict(double now);
  std::string reason() const;
  std::string detail() const;

 private:
  mutable std::mutex mu_;
  Timing t_;
  double first_deadline_, last_line_;
  std::optional<std::pair<double, double>> download_;  // (start, size in bytes)
  bool network_phase_ = true;
  std::string reason_, detail_;
};

// The streaming executor: merged output line by line (a line ends at LF,
// CR or both), polled every 0.25 s for cancel, deadline (absolute wall
// clock, default now + 900 s) and the watch; on_started runs once the
// process started (its exceptions are logged).
Result run_pip(const std::vector<std::string>& argv, const CancelEvent& cancel, const TextFn& on_log,
               std::optional<double> deadline = std::nullopt, PipWatch* watch = nullptr,
               const std::function<void()>& on_started = {});

// Network markers, then hash, then conflict, then "no matching
// distribution": dependency_not_found (under --only-binary=:all: pip lists
// the wheels' versions when none meets the range, and no versions both for
// a project the index lacks and for one with source distributions only),
// else dependency_install_failed.
std::string classify_pip_failure(const std::string& output);
// Whether a not-found failure of this output listed no versions at all.
bool lists_no_versions(const std::string& output);
// The code of a failed install whose output `classify_pip_failure` read as
// not found with no versions listed: the same index is asked (`pip index
// versions`, read-only, bounded) whether it offers the project at all;
// versions there mean only source distributions exist
// (dependency_requires_build), none dependency_not_found. `argv` is the
// failed install's command line (interpreter first, its --index-url kept).
std::string refine_no_versions(const std::vector<std::string>& argv, const std::string& output);
// The output of the last attempt of an install: what follows the mirror
// switch note, or the whole output when there was no switch.
std::string last_attempt_output(const std::string& output);
// {name, import_name, source} of a not-found failure of the last attempt,
// or an empty object. `record`: the install record entries
// {import_name, distribution, ...}.
Json not_found_detail(const std::string& output, const std::vector<Json>& record, const fs::path& project,
                      const std::string& script);
// {not_found: detail} for dependency_not_found with a recognised name, else {}.
Json not_found_extra(const std::string& code, const std::string& output, const std::vector<Json>& record,
                     const fs::path& project, const std::string& script);

// pip's effective source options.
struct PipOptions {
  std::string pip_version;
  std::string index_url;
  std::vector<std::string> extra_index_urls;
  bool no_index = false;
  std::vector<std::string> find_links;
};
// The last JSON line decides; nothing when pip could not tell.
std::optional<PipOptions> parse_pip_options(const std::string& output);
bool options_name_a_custom_index(const PipOptions& options);
bool options_name_a_user_source(const PipOptions& options);
// The `install` options of the target's pip (30 s), or nothing.
std::optional<PipOptions> pip_install_options(const std::string& python);
// True, false, or nothing for "cannot tell"; never an address.
std::optional<bool> user_package_source(const std::string& python);
std::optional<bool> custom_package_index(const std::string& python);
std::optional<bool> lookup_package_source(const std::string& python, double timeout = OPTION_PROBE_TIMEOUT_S);

// True only for a network failure or a time-out with user source exactly false.
bool mirror_retry_warranted(const std::string& code, const std::optional<bool>& user_source);
// user_source / official_and_mirror / "" for the failure code and the last source.
std::string net_failure_cause(const std::string& code, const std::string& source);

// The read-only probe runner: -B after the interpreter, the activated
// environment, separate pipes; (return code, stdout + stderr). Never throws
// for time-outs, start or activation failures.
std::pair<int, std::string> run(const std::vector<std::string>& argv, double timeout);
// Throws RepairError (`code`, or conda_launcher_unavailable) unless
// `python -m pip --version` succeeds.
void require_pip(const std::string& python, const std::string& code = deprepair::ERROR_PIP_UNAVAILABLE);
// The installed version of a distribution (passed as an argument), or "".
std::string installed_version(const std::string& python, const std::string& distribution);

// The result of the worker self-test.
struct SelfTest {
  bool ok = false;
  int figures = 0;
  std::string detail;
  std::string code;  // conda_launcher_unavailable for an activation failure
  Json to_json() const;  // {ok, figures} or {ok: false, detail[, code]}
};
// Runs quorvel_selftest.py through the real worker program in the
// interpreter (180 s with the activation) and counts the figures.
SelfTest worker_self_test(const std::string& python);
// Called, when set, with the self-test's folder and the worker's pid once
// the worker has started (tests stop the process at that moment).
void set_selftest_started_hook_for_tests(std::function<void(const fs::path& dir, long pid)> hook);
RepairError selftest_error(const SelfTest& result);

// Normalised name -> {name, version, requires}.
struct InventoryEntry {
  std::string name, version;
  std::vector<std::string> requires_;
};
using Inventory = std::map<std::string, InventoryEntry>;
std::optional<Inventory> inventory(const std::string& python);
// The sanitised `pip freeze`, or "" when it does not succeed.
std::string freeze(const std::string& python);
// The same, keeping a failure (nothing) apart from an empty list.
std::optional<std::string> freeze_text(const std::string& python);
// Kills the pip process itself (not its tree) and waits up to 5 s.
void kill(core::Process& process);
// Index addresses after their markers become "<index>", URL credentials
// "<credentials>", then the diagnostics text redaction (secret-shaped
// values, the install id, the home folder, the user name, cloud accounts,
// e-mail addresses).
std::string sanitize(const std::string& text);

}  // namespace quorvel::piprunner
