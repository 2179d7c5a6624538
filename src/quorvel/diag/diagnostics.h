// The diagnostics bundle: a zip that a user may post anywhere, redacted
// before it is handed over. This module holds the report (`report.json`)
// and its plain text, the bundle with its manifest and bilingual README,
// the redaction rules that every member passes (the object walk, URL and
// path facts, path shortening, value projections), the export log
// `cache/diagnostics.log` (its formatter and read-back) and the evidence
// that worker logs may give (traceback and crash-stack structure, never
// their text). Everything that enters a bundle is a whitelist projection:
// closed values, codes, counts and opaque hashes.
//
// All functions are read-only and may run on any thread; reports and
// bundles are built on the calling (request) thread from live state.
#pragma once

#include "core/json.h"
#include "core/log.h"
#include "quorvel/maker/diagnostictext.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::diagnostics {

namespace fs = std::filesystem;
using core::Json;
using diagnostictext::Facts;
using diagnostictext::Roots;
// Dependency repair and the other subsystems call the text redaction
// through here or through diagnostictext directly.
using diagnostictext::redact_text;

constexpr int BUNDLE_SCHEMA_VERSION = 15;
constexpr int FRONTEND_SNAPSHOT_SCHEMA = 1;
constexpr int TRACE_SCHEMA = 1;
constexpr double AI_REFRESH_BUDGET_S = 20.0;
inline constexpr const char* PRIVACY_MODE = "safe-default";
inline constexpr const char* EXPORT_LOG_NAME = "diagnostics.log";
constexpr size_t EXPORT_LOG_MAX_BYTES = 1000000;
constexpr int EXPORT_LOG_BACKUPS = 1;
constexpr int LOG_TAIL_LINES = 400;
constexpr int ERROR_TAIL = 30;

// ------------------------------------------------------------- redaction

// The ordered project-root pairs of a project status (its `figures_dir`)
// and of the configuration's recent and pinned projects.
Roots project_roots(const Json& project_status);
// The object walk: secret-named and pseudonym keys masked, URL keys reduced
// to their fact, inventories counted, every text redacted. A new value.
Json redact_obj(const Json& value, const Roots& roots, const Facts& facts);
Json redact_obj(const Json& value, const Roots& roots);
// scheme://host[:port] of an http(s) or ws(s) URL, else "url:" and a digest.
std::string url_fact(std::string_view url);
// A path as a path fact: the text redaction, then every segment that is
// not a known name hashed ("seg:…"). `interpreter` keeps the segments of an
// interpreter path (python3.11 after bin, 3.7.6 after versions).
std::string path_fact(std::string_view path, const Roots& roots, const Facts& facts, bool interpreter = false);
std::string path_fact(std::string_view path, const Roots& roots, bool interpreter = false);
// Every absolute or "~" path text of a structure as its path fact.
Json paths_in(const Json& value, const Roots& roots, const Facts& facts);
// The non-empty pieces of a path between runs of slashes and backslashes.
std::vector<std::string> path_segments(std::string_view path);
// A path or file name to its short form ("…/file:<digest>.py").
std::string shorten_path_text(std::string_view path);
// Every path inside a line of text shortened.
std::string shorten_paths(std::string_view line);
// Whether a path holds a cloud-storage hint (CloudStorage, OneDrive, …).
bool has_cloud_hint(std::string_view path);

// Value projections: each gives the value's text or a hash token.
std::string closed(const Json& value, const std::set<std::string>& allowed);
std::string vetted(const Json& value);
std::string version_for_export(const Json& value);
std::string module_name_for_export(std::string_view name);
std::string import_name_for_export(std::string_view name);
std::string exception_type_for_export(std::string_view name);
bool is_builtin_exception(std::string_view name);
// One of the 22 known site packages; also an import name of dependency
// resolution's curated and same-name tables.
bool is_known_site_package(std::string_view name);
bool is_trusted_import(std::string_view name);

// ---------------------------------------------------- worker log evidence

constexpr int WORKER_LOG_FILES = 3;
constexpr int WORKER_LOG_TAIL_LINES = 60;
constexpr int WORKER_LOG_SCAN_LINES = 400;
constexpr long long WORKER_LOG_SCAN_BYTES = 4194304;
constexpr long long WORKER_LOG_SENSITIVE_SCAN_BYTES = 16777216;
constexpr long long WORKER_LOG_SENSITIVE_CHUNK = 1048576;
constexpr int STRUCTURE_MAX_SUMMARIES = 3;
inline constexpr const char* STRUCTURE_PREFIX = "[structure] ";
inline constexpr const char* SENSITIVE_RUN_NOTICE = "[sensitive run: script output omitted]";

using Block = std::vector<std::string>;
// A raw line outside the blocks that carries structure, or a boundary
// between blocks; used only for summaries, never written anywhere.
struct Orphan {
  enum class Kind { Frame, Line, Boundary } kind;
  std::string text;  // the raw frame path, or the raw line
};
struct EvidenceScan {
  std::vector<Block> blocks;
  int dropped = 0;
  std::vector<Orphan> orphans;
};
EvidenceScan scan_evidence(const std::vector<std::string_view>& lines);
// (blocks, dropped lines) of a list of lines.
std::pair<std::vector<Block>, int> evidence_blocks(const std::vector<std::string_view>& lines);
std::vector<std::string> evidence_lines(const std::vector<std::string_view>& lines);
// The newest whole blocks within a line budget (the newest always).
std::vector<Block> last_blocks_within(const std::vector<Block>& blocks, int budget);
// A closing line's exported form: the exception type and, for import
// failures, the loader message's shape.
std::string closer_for_export(std::string_view line);
// `user`, `engine`, `runtime`, `site:<package>` or `site:other`.
std::string frame_class(std::string_view raw_path);
// The structure summaries of the orphans, at most 3.
std::vector<std::string> structure_summaries(const std::vector<Orphan>& orphans, bool sensitive);

struct OwnedLog {
  double modified;  // seconds since the epoch
  fs::path path;
};
// The worker logs of the open project (none without one), newest first.
std::vector<OwnedLog> owned_worker_logs(const std::optional<std::string>& figures_dir,
                                        const std::optional<fs::path>& cache_root = std::nullopt);
// Entries {session, replay, modified, empty, omitted, tail}, not yet redacted.
Json worker_log_tails(const std::optional<fs::path>& cache_root, const std::optional<std::string>& figures_dir,
                      int files = WORKER_LOG_FILES, int lines = WORKER_LOG_TAIL_LINES);
// At most the last `limit` bytes of [start, end) (end -1: the current size).
std::string read_tail_bytes(const fs::path& path, long long limit, long long start = 0, long long end = -1);
// Whether [start, end) holds the sensitive-run notice; an unfinished or
// failed scan counts as sensitive.
bool sensitive_generation(const fs::path& path, long long start, long long end);

// ------------------------------------------------------------ export log

// The route rule that serves a method and a path (without query), or
// nothing.
using RouteOf = std::function<std::optional<std::string>(const std::string& method, const std::string& path)>;

// The export log's line of a record: the program's own templates with
// every argument exported, requests by method and route rule.
class ExportLogFormatter {
 public:
  explicit ExportLogFormatter(RouteOf route_of = nullptr) : route_of_(std::move(route_of)) {}
  std::string format(const log::Record& record) const;

 private:
  RouteOf route_of_;
};
std::string arg_for_export(const log::Arg& arg, const RouteOf& route_of = nullptr);
std::string exception_label(const log::ExceptionFacts& facts);
// The last `lines` lines of the current export log; none when unreadable.
std::vector<std::string> log_tail(int lines = LOG_TAIL_LINES);
// The tail with every wrapped path turned into its path fact.
std::vector<std::string> export_log_lines(const Roots& roots, const Facts& facts);
std::vector<std::string> recent_errors(const std::vector<std::string>& lines, int limit = ERROR_TAIL);

// -------------------------------------------------------- report, bundle

// What the report needs of subsystems above this folder.
struct Services {
  // The AI capabilities {agents, endpoints, ...}: probed afresh when
  // `refresh`; throws when they cannot be had.
  std::function<Json(bool refresh)> ai_capabilities;
  // The capability cache as it is (an empty object before a probe).
  std::function<Json()> cached_ai_capabilities;
  // The closed facts of the MSIX data migration.
  std::function<Json()> msix_migration_facts;
  // The repair audit lines of the project's fix sessions, as the audit log
  // holds them (the detail files scrub them); an empty list without any.
  std::function<Json(const std::string& project_id)> repair_audit;
};
void set_services(Services services);
Services installed_services();

// The install kind of the installation facts.
std::string install_kind();

// The redacted report of the project status (null: no project) and port.
Json build_report(const Json& project_status, const std::optional<std::string>& port);
// The report as plain text for copying.
std::string render_text(const Json& report);

// The send-only detail of a problem report: its files, the extras carried
// and the truncation records (built by the send path).
struct DetailPayload {
  std::vector<std::pair<std::string, std::string>> files;
  Json options = Json::object();
  Json truncated = Json::array();
};

struct BundleArgs {
  Json project_status = nullptr;
  std::optional<std::string> port;
  std::optional<Json> frontend;  // the raw front-end payload
  bool payload_dropped = false;
  std::optional<Json> task_snapshots;
  std::optional<DetailPayload> detail;
  std::optional<Json> report;  // built here when absent
  std::optional<Json> exec_traces;
};
// The bundle's bytes (a zip written in memory).
std::string build_bundle(const BundleArgs& args);

}  // namespace quorvel::diagnostics
