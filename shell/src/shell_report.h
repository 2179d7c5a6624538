// The start-up report of the rescue page: the sanitised start-up facts,
// the minimal archive built from them in memory (manifest.json and
// report.json, two stored zip members with fixed dates, so that the same
// facts always give the same bytes), its SHA-256 and client request id,
// the preview, and the upload of the archive to the maker's diagnostics
// reports service (init, the bucket's form upload, completion) over
// libcurl. The upload never cancels a report and never logs or shows the
// upload form, its URL or the completion token.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::shell::shell_report {

constexpr int BUNDLE_SCHEMA = 15;
constexpr size_t MAX_ARCHIVE_BYTES = 65536;
constexpr size_t MAX_ANSWER_BYTES = 65536;
constexpr int64_t RETRY_AFTER_CAP_S = 604800;
constexpr const char* ARCHIVE_FILE_NAME = "quorvel-startup-diagnostics.zip";

struct InstallFacts {
  bool sidecar_dir = false;
  bool internal_dir = false;
  bool exe = false;
  bool operator==(const InstallFacts&) const = default;
};

struct StartupFacts {
  std::string version;
  std::string stage = "unknown";
  std::string code = "unknown";
  std::string created_at;
  std::optional<int32_t> exit_code;
  std::string os;
  std::string arch;
  std::optional<std::string> spawn_error;
  std::optional<std::string> startup_phase;
  bool debug_build = false;
  std::optional<InstallFacts> install_files;
  bool operator==(const StartupFacts&) const = default;
};

struct StartupArchive {
  std::string zip;
  std::string sha256;
  std::string client_request_id;
  std::string report_text;
  StartupFacts facts;
};

// The closed sets, the version pattern and the phase rule applied.
StartupFacts sanitize_startup_facts(StartupFacts raw);
// The two documents: keys sorted, two-space indent, no final line feed.
std::pair<std::string, std::string> build_manifest_and_report(const StartupFacts& facts);
// The stored zip of both documents, its digest and a new request id.
StartupArchive build_diag_zip(const StartupFacts& facts);
// (name, bytes) of manifest.json and report.json, rebuilt from the facts.
std::vector<std::pair<std::string, size_t>> diag_preview_entries(const StartupArchive& archive);
// The answer of the preview: {entries, report, bytes}.
core::Json preview_json(const StartupArchive& archive);
// A random version 4 UUID in lowercase.
std::string new_request_id();
// RFC 3339 UTC with whole seconds; 1970-01-01T00:00:00Z outside years 0-9999.
std::string rfc3339_utc(int64_t unix_seconds);
// The shell's build facts: version, "linux", the processor, the debug flag.
StartupFacts build_facts();

// --- The upload ---------------------------------------------------------------

struct UploadError {
  std::string code;
  bool retryable = false;
  std::optional<int64_t> retry_after;
  core::Json json() const;
  bool operator==(const UploadError&) const = default;
};
// The error of a code, without retry-after.
UploadError client_error(const std::string& code);

// Sending is off for QUORVEL_NO_DIAG_UPLOAD "1" or QUORVEL_DIAG_UPLOAD "0" (trimmed).
bool diag_upload_enabled();

// The service's answer as read: status, the two headers (absent when they
// hold other than tab and visible ASCII) and the body.
struct ApiAnswer {
  long status = 0;
  std::optional<std::string> api_header;
  std::optional<std::string> retry_after_header;
  std::string body;
};
// An optional "+" and decimal digits fitting 64 bits, capped at seven days.
std::optional<int64_t> parse_retry_after(const std::optional<std::string>& header);
// Absent, or a major version of 1: accepted.
bool check_api_version(const std::optional<std::string>& header);
std::string api_error_code(const ApiAnswer& answer);
UploadError parse_api_error(const ApiAnswer& answer);

// Where the reports go: the service's base address and the object-storage
// domain of the bucket hosts (build constants, test seams otherwise).
struct Target {
  std::string base;
  std::string cos_domain;
};
Target report_target();

bool valid_report_id(std::string_view text);
bool valid_field_name(std::string_view name);
bool is_bucket_host(std::string_view host, std::string_view cos_domain);
// The URL rebuilt as https://host/, or nothing: upload_url_rejected.
std::optional<std::string> check_upload_url(std::string_view url, const Target& target);

struct UploadForm {
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file_field;
  int64_t max_bytes = 0;
  int64_t expires_at = 0;
};
using TicketResult = std::pair<std::optional<UploadForm>, std::optional<UploadError>>;
TicketResult validate_upload_ticket(std::string_view init_body, const Target& target, size_t archive_length);
// The multipart body and its Content-Type value.
std::pair<std::string, std::string> multipart_body(const UploadForm& form, std::string_view archive);
core::Json init_request_body(const StartupArchive& archive);

// One request of the upload. A transport failure answers its code
// (network, timeout, tls) or bad_response for an answer over the bound.
struct Outgoing {
  std::string url;
  std::string content_type;
  std::string body;
  long total_timeout_s = 15;
};
using Exchange = std::function<std::variant<ApiAnswer, UploadError>(const Outgoing&)>;
std::variant<ApiAnswer, UploadError> curl_exchange(const Outgoing& request);

// What a send needs besides the archive: the exchange and the waits
// between completion attempts.
struct SendIo {
  Exchange exchange = curl_exchange;
  std::function<void(int64_t ms)> sleep_ms;
};
// Init, upload and completion of one archive: the report id or the error.
std::variant<std::string, UploadError> upload_archive(const StartupArchive& archive, const Target& target,
                                                      const SendIo& io);

}  // namespace quorvel::shell::shell_report
