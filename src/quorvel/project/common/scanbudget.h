// Bounds of every walk the engine makes over a user's project on its own
// initiative: counters and limits (entries, scripts, assets, source bytes,
// wall-clock time, a cancel callback) and a ledger of what a walk did not
// see. Also the non-following stat predicates (link, redirect, placeholder)
// and the project-relative redirect test. Depends on no other engine module.
#pragma once

#include "core/json.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::scanbudget {

namespace fs = std::filesystem;
using core::Json;

struct Limits {
  long max_entries = 100000;
  long max_scripts = 400;
  long max_assets = 20000;
  long long max_file_bytes = 1048576;
  long long max_source_bytes = 33554432;
  int max_asset_depth = 12;
  double max_seconds = 20.0;
};

constexpr int MAX_ISSUES = 40;
constexpr long SYSTEM_MAX_ENTRIES = 2000;
constexpr double SYSTEM_MAX_SECONDS = 3.0;

constexpr const char* SEVERITY_PARTIAL = "partial";
constexpr const char* SEVERITY_NOTE = "note";
constexpr const char* SCOPE_SYSTEM = "system";
constexpr const char* SCOPE_MACHINE = "machine";

constexpr const char* ISSUE_UNREADABLE_DIR = "unreadable_dir";
constexpr const char* ISSUE_UNREADABLE_FILE = "unreadable_file";
constexpr const char* ISSUE_SYMLINK_DIR = "symlinked_dir";
constexpr const char* ISSUE_PLACEHOLDER = "placeholder_file";
constexpr const char* ISSUE_TOO_LARGE = "file_too_large";
constexpr const char* ISSUE_PARSE_FAILED = "parse_budget";
constexpr const char* ISSUE_DEPTH = "depth_limit";
constexpr const char* ISSUE_ENTRIES = "entry_budget";
constexpr const char* ISSUE_SCRIPTS = "script_limit";
constexpr const char* ISSUE_ASSETS = "asset_limit";
constexpr const char* ISSUE_SOURCE_BYTES = "source_byte_budget";
constexpr const char* ISSUE_TIME = "time_budget";
constexpr const char* ISSUE_CANCELLED = "cancelled";
constexpr const char* ISSUE_MORE = "more_issues";
// Inline, so that it is made before any value of another file that is
// built from it at start-up (the import scan's problem kinds).
inline const std::vector<std::string> ISSUE_CODES = {
    ISSUE_UNREADABLE_DIR, ISSUE_UNREADABLE_FILE, ISSUE_SYMLINK_DIR, ISSUE_PLACEHOLDER, ISSUE_TOO_LARGE,
    ISSUE_PARSE_FAILED,   ISSUE_DEPTH,           ISSUE_ENTRIES,     ISSUE_SCRIPTS,     ISSUE_ASSETS,
    ISSUE_SOURCE_BYTES,   ISSUE_TIME,            ISSUE_CANCELLED};

// The budget and ledger of one bounded walk (or a chain of walks sharing it).
// Written by the walking thread; `issues`, `snapshot` and the counters may be
// read from other threads.
class Budget {
 public:
  using Clock = std::function<double()>;
  explicit Budget(Limits limits = {}, std::function<bool()> cancel = nullptr, Clock clock = nullptr);

  const Limits& limits() const { return limits_; }
  const std::function<bool()>& cancel() const { return cancel_; }
  const Clock& clock() const { return clock_; }
  void note(const std::string& code, const std::string& severity = SEVERITY_PARTIAL,
            const std::string& scope = "dir", const std::string& path = "");
  // Rows in first-noted order, then the overflow row when any.
  Json issues() const;
  // Evaluates the cancel callback, the clock and the entry count.
  std::optional<std::string> stop_reason();
  // The current stop reason without evaluating anything.
  std::optional<std::string> stopped() const;
  // Charges one entry before it is examined; false: stop at once.
  bool charge_entry();
  // Nothing: the file may be read (charged); else the refusal code.
  std::optional<std::string> charge_source(long long size);
  double elapsed() const;
  Json snapshot() const;

  std::atomic<long> entries{0};
  std::atomic<long> scripts{0};
  std::atomic<long> assets{0};
  std::atomic<long long> source_bytes{0};

 private:
  Limits limits_;
  std::function<bool()> cancel_;
  Clock clock_;
  double start_;
  mutable std::mutex mu_;
  std::optional<std::string> stop_;
  std::vector<Json> rows_;
  long overflow_ = 0;
};

Budget system_sub_budget(Budget& parent);
void fold_system_issues(Budget& parent, const Budget& sub);

// Predicates over a non-following stat result. Off Windows a redirect is a
// symbolic link and there are no placeholders.
bool is_symlink(const struct stat& st);
bool is_redirect(const struct stat& st);
bool is_placeholder(const struct stat& st);

// The first project-relative prefix of `path` below `root` that is a link or
// redirection (or holds `..`), or nothing. Never follows a level before it
// was found clean; the root itself is never examined.
std::optional<std::string> redirected_component(const fs::path& root, const fs::path& path,
                                                bool allow_final_link = false);

// The same question for absolute machine paths (PATH folders, environment
// prefixes, an editor's interpreter hint). Only Windows semantics examine
// anything: UNC and device paths and refused drive types are refused at the
// drive, `..` at its level, and each level is lstat'ed once per walker,
// after all its ancestors were found clean. Notes go to the budget with
// severity `note`, scope `machine` and no path. One walker per thread.
class PathWalker {
 public:
  // Drive type of a drive root such as "C:\" (GetDriveTypeW's numbers);
  // nothing means the query failed.
  using DriveType = std::function<std::optional<int>(const std::string& root)>;
  // `nt` defaults to the running platform; `drive_type` to the system query
  // (3, fixed, off Windows).
  explicit PathWalker(std::optional<bool> nt = std::nullopt, Budget* budget = nullptr, DriveType drive_type = nullptr);
  // The refused prefix (a machine path, never put into a ledger), or nothing.
  std::optional<std::string> redirected(const std::string& path);

 private:
  bool nt_;
  Budget* budget_;
  DriveType drive_type_;
  std::map<std::string, bool> drives_;                           // upper-cased letter -> allowed
  std::map<std::string, std::optional<std::string>> levels_;     // folded prefix -> refused prefix (nothing: clean)
  std::set<std::string> missing_;
  void note(const char* code);
};

struct ReadOptions {
  bool no_follow = false;
  // Nothing: no cap (still regular files only).
  std::optional<long long> max_bytes = 1048576;
  // Decode as PEP 263 says (strictly); otherwise UTF-8 with undecodable
  // bytes replaced.
  bool python_source = false;
  // Read the first `max_bytes` bytes of a larger file instead of refusing it.
  bool prefix_only = false;
  // The bytes as read, not decoded (`python_source` is then not looked at).
  bool raw = false;
};
// The one way a scan reads a text file of the user's project: `parts` are
// plain names joined below `base` (no empty, `.`, `..` or separator part),
// regular files only, opened non-blocking so a pipe never hangs the walk,
// never past the cap (a larger file is refused, or cut with `prefix_only`). Throws std::system_error with a message saying why.
std::string read_regular_text(const fs::path& base, const std::vector<std::string>& parts,
                              const ReadOptions& options = {});

// A predicate: true only for a regular file inside `root` reached without
// any link or redirection. `charge`, when given, is asked once per question
// and a false answer makes the answer false.
std::function<bool(const fs::path&)> no_follow_isfile(const fs::path& root, std::function<bool()> charge = nullptr);

}  // namespace quorvel::scanbudget
