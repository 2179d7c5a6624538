// The send-only detail files of a problem report: the scrubber every
// detail file passes (home folder to "~", user name to "<user>", secrets
// removed, fail-closed where a value's end is unclear), the stripping of
// traceback source lines, the detail request and its options, the
// collectors, the per-category quotas, the fit of the bundle under the
// upload limit and the rewrite that keeps every entry within the service's
// compression-ratio rule. Only the send path uses it: the exported bundle
// and the copied text never carry detail files.
//
// Scrubbing comes before any cut (strip source lines, then scrub, then
// cap), so a cut never leaves half a secret or half a source line. Every
// rule is one linear pass; nothing here backtracks.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::diagdetail {

namespace fs = std::filesystem;
using core::Json;

constexpr int DETAIL_SCHEMA = 1;
constexpr size_t SEND_LIMIT = 67108864;
constexpr size_t FIT_SLACK = 1048576;
constexpr int FIT_MAX_REBUILDS = 24;
constexpr size_t SHRINK_MIN_ROOM = 2048;
constexpr size_t RATIO_MIN_BYTES = 1024;
constexpr uint64_t RATIO_MAX = 200;

constexpr size_t APP_LOG_TAIL = 4194304;
constexpr size_t SIDECAR_LOG_TAIL = 1048576;
constexpr size_t WORKER_LOG_TAIL = 1048576;
constexpr size_t WORKER_LOG_FILES = 3;
constexpr size_t ENGINE_LOG_SCAN = 2097152;
constexpr size_t ERROR_RECORDS = 40;
constexpr size_t ERROR_RECORD_CHARS = 16384;
constexpr size_t TRACEBACKS_PER_LOG = 5;
constexpr size_t RUN_LOG_EVENTS = 80;
constexpr size_t RUN_RECORD_CHARS = 4096;

// ------------------------------------------------------------- scrubbing

inline constexpr const char* REDACTED = "<redacted>";

// Whether a key names a secret (apiKey, db_password, authToken, 令牌), and
// whether it names a count (token_count, max_tokens), which never is one.
bool is_secret_key(std::string_view key);
bool is_count_key(std::string_view key);

// A placeholder that the redactions write, or a plain flag value: kept
// after a secret key.
bool is_harmless_value(std::string_view token);
// A bracketed value of only none, null, true and false (or nothing).
bool is_harmless_container(std::string_view bracketed);

class Scrubber {
 public:
  // What a scrubber replaces, read from the environment by the first
  // constructor, given by tests to the second.
  struct Identity {
    std::vector<std::string> homes;  // home folders as found
    std::vector<std::string> users;  // user names as found
    std::string install_id;
  };
  static Identity current_identity();

  explicit Scrubber(bool source_mode = false);
  Scrubber(const Identity& identity, bool source_mode);

  // A free text scrubbed; LF line ends.
  std::string text(std::string_view in) const;
  // A JSON value scrubbed (secret keys' values redacted, every text and
  // key through `text`); a new value.
  Json obj(const Json& value) const;
  // A whole file: structured when it is a JSON object or array (written
  // with one blank per level), as free text otherwise.
  std::string json_or_text(std::string_view in) const;
  // The key-value rule alone (full or source mode as constructed) and the
  // private-key-block rule alone.
  std::string key_values(std::string_view in) const;
  static std::string key_blocks(std::string_view in);

  bool source_mode() const { return source_mode_; }
  const std::vector<std::string>& home_spellings() const { return homes_; }
  const std::vector<std::string>& user_names() const { return users_; }

 private:
  bool source_mode_ = false;
  std::vector<std::string> homes_;  // longest first
  std::vector<std::string> users_;  // longest first
  std::string install_id_;
};

// Python's traceback source lines removed (frame lines, exception lines,
// chained sentences and notes stay). `uncertain_start`: the text is a
// file's tail whose start may fall inside a frame.
std::string strip_source_lines(std::string_view text, bool uncertain_start = false);

// ---------------------------------------------------------- shared forms

// CR LF and lone CR turned into LF.
std::string lf_line_ends(std::string_view in);

// The JSON form of every detail document: one blank per level, non-ASCII
// as itself.
std::string json_form(const Json& value);
// Local time with its UTC offset, whole seconds (2026-01-02T03:04:05+08:00).
std::string local_iso(double epoch_seconds);
// The first 10 hexadecimal digits of the SHA-1 of the name.
std::string name_id(std::string_view raw);
// Letters, digits, "_", "." and "-" kept, others "_"; at most 120
// characters; "file" when empty.
std::string safe_name(std::string_view name);
// The marker line of a cut.
std::string truncation_marker(const char* how, size_t kept, size_t original);
// The last `cap` bytes from a whole line on, the marker in front.
std::string tail_cut(std::string_view data, size_t cap);
// The first `cap` bytes up to a whole line, the marker after.
std::string head_cut(std::string_view data, size_t cap);
// A text longer than `cap` code points as its two halves around an
// omission line.
std::string middle_cap(std::string_view text, size_t cap);

// A log's tail: at most the last `limit` bytes (seeking), decoded with
// replacement, LF line ends, the partial first line dropped when the file
// was larger. Nothing when it cannot be opened or measured.
struct LogTail {
  std::string text;
  uint64_t size = 0;
  bool uncertain = false;
};
std::optional<LogTail> read_log_tail(const fs::path& path, size_t limit);
// The same over a rotated log: while the current file gives less than
// `limit` bytes, the tail reaches back into its older files (`path`.1,
// `path`.2, ...), oldest text first; `size` is the sum of the files read
// and `uncertain` says whether the oldest part read was cut.
std::optional<LogTail> read_rotated_log_tail(const fs::path& path, size_t limit);
// The older files a rotating log handler keeps beside `path`, at most.
constexpr int ROTATED_FILES_MAX = 9;

// One record of the engine log.
struct LogRecord {
  std::string time, level, logger, text;
};
std::vector<LogRecord> parse_log_records(std::string_view text);
// The traceback blocks of a worker log's text, in order.
std::vector<std::string> traceback_blocks(std::string_view text);

// --------------------------------------------------------- request ring

// The records of the engine's recent requests as the requests collector
// writes them (the ring itself lives with the HTTP server).
Json requests_document(const std::vector<Json>& records, size_t capacity);

// ------------------------------------------------------- detail request

struct DetailOptions {
  bool source = false;
  bool crash_reports = false;
  bool corrupt_sessions = false;
  bool on(const std::string& kind) const;
};
extern const std::vector<std::string> OPTION_KEYS;  // source, crash_reports, corrupt_sessions

// From a body value: each option true only for the boolean true.
DetailOptions parse_options(const Json& value);
// From the query text: a map of the named options to true.
Json options_from_query(std::string_view text);

struct DetailRequest {
  DetailOptions options;
  Json frontend = Json::object();
};

// One recent convert-to-editable task of the project.
struct ConvertAttempt {
  std::string sid, script;
  bool failed = false;
  std::optional<std::string> candidate;
};

// What the bundle builder hands in; this module never looks up the
// project or the request itself.
struct Sources {
  Json project = nullptr;  // the project status (figures_dir), or null
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, bool>> attempted;
  std::vector<ConvertAttempt> converts;
  Json baked = Json::object();
  Json task_section = nullptr;
  Json frontend = Json::object();
  Json registry = nullptr;
  Json fix_journey = nullptr;
  Json fix_audit = nullptr;
  // The project's worker logs, newest first, as (path, modified seconds).
  std::vector<std::pair<fs::path, double>> worker_logs;
  // The engine log and the shell's sidecar log (none when unknown).
  std::optional<fs::path> app_log;
  std::optional<fs::path> sidecar_log;
  // The recent request records and the ring's capacity.
  std::vector<Json> requests;
  size_t request_capacity = 400;
  // The render environment document (collected by the caller, which can
  // reach the pool and the native sessions); null when not collected.
  std::function<Json(const Scrubber&)> render_env;
};

// One detail file on its way into the zip.
struct Item {
  std::string kind;
  std::string path;
  std::string data;
  std::function<std::optional<std::string>(size_t cap)> shrink;
  std::optional<uint64_t> original_bytes;
  uint64_t dropped_bytes = 0;
  size_t size() const { return data.size(); }
};

// A category of the plan: its priority (1 is kept longest), quota, outer
// entry (the inner zip for a container) and whether an option gates it.
struct Category {
  std::string kind;
  int priority;
  size_t quota;
  std::string entry;
  bool container;
  std::string option;  // empty: collected by default
};
extern const std::vector<Category> CATEGORIES;
const Category* category(const std::string& kind);

using Collector = std::function<std::vector<Item>(const Sources&, const DetailOptions&, const Scrubber&)>;
// Installs the collector of a category (the categories built by other
// modules register theirs); a category without one is left out, and
// an empty collector removes it.
void set_collector(const std::string& kind, Collector collector);
bool has_collector(const std::string& kind);

// The list shrinker of a record-list document: the oldest records dropped
// while the document exceeds the cap.
std::function<std::optional<std::string>(size_t)> list_shrinker(
    std::vector<Json> records, std::function<std::string(const std::vector<Json>&)> build);

// The items of every planned category, after the quotas.
std::vector<Item> collect(const Sources& sources, const DetailOptions& options);
// The per-category quotas over collected items.
std::vector<Item> apply_quotas(std::vector<Item> items);
// What the kept items carry of each option.
Json options_of(const std::vector<Item>& kept);
// The outer detail entries, inner zips built, sorted by name.
std::vector<std::pair<std::string, std::string>> entries(const std::vector<Item>& kept);

using BuildFn = std::function<std::string(const std::vector<Item>& kept, const Json& truncated)>;
struct FitResult {
  std::string bundle;
  std::vector<Item> kept;
  Json truncated = Json::array();
  int rebuilds = 0;
};
// The bundle rebuilt at most 24 times toward `limit`, lowest priority
// categories cut first; the last one even when it is still above.
FitResult fit(std::vector<Item> items, const BuildFn& build, size_t limit = SEND_LIMIT - FIT_SLACK);
// The bundle with every entry above 1,024 bytes that compresses more than
// 200 times stored instead of deflated; unchanged when none does.
std::string ratio_safe(const std::string& bundle);

// The default collectors of this module (errors, logs, requests,
// render_env, runs), registered once.
void register_default_collectors();

}  // namespace quorvel::diagdetail
