// Sending a diagnostics bundle to the maker's diagnostics reports service,
// the one road on which a bundle leaves the machine. A send is triggered by
// one confirmed click: the archive is prepared first without any network
// traffic, the user may save the very same bytes, and the send uploads
// exactly those bytes with the digest taken at preparation. Send state
// lives only in memory, one session per project scope.
//
// Two layers. The transport (wire contract version 1): the endpoint check,
// one outbound HTTPS request that never follows a redirect, the upload form
// and URL checks, the multipart body streamed in pieces of 64 KiB, and the
// classification of answers into the closed set of failure codes. The send
// sessions above it: preparing, the send job on its own thread with its
// reconciliation rules (a report that may have been stored is never
// uploaded again), cancelling, discarding and expiry.
//
// Secrets of a send (the completion token, the upload form and URL, the
// request id, the user's note) live only in a session's private fields;
// no status answer, log line or bundle carries them.
#pragma once

#include "core/json.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::diagsend {

using core::Json;

// ------------------------------------------------------------- transport

constexpr int API_MAJOR = 1;
constexpr size_t MAX_RESPONSE_BYTES = 65536;
constexpr size_t MAX_UPLOAD_FIELDS = 32;
constexpr size_t MAX_FIELD_VALUE = 4096;
constexpr size_t UPLOAD_PIECE = 65536;
constexpr long RETRY_AFTER_MAX_S = 604800;
constexpr double RETRY_AFTER_CAP_S = 10.0;
constexpr int COMPLETE_ATTEMPTS = 4;
constexpr long INIT_TIMEOUT_S = 15, UPLOAD_TIMEOUT_S = 60, COMPLETE_TIMEOUT_S = 70, CANCEL_TIMEOUT_S = 5;
inline constexpr const char* USER_AGENT = "Quorvel-diagnostics-client/1";
inline constexpr const char* UPLOAD_FILENAME = "quorvel-diagnostics.zip";
inline constexpr const char* CANCEL_CANCELLED = "cancelled";
inline constexpr const char* CANCEL_COMPLETE = "complete";
inline constexpr const char* CANCEL_UNKNOWN = "unknown";

// The report categories in their order; the default is "other".
extern const std::vector<std::string> CATEGORIES;
// The client failure codes and whether sending again can succeed.
extern const std::vector<std::pair<std::string, bool>> FAILURES;
bool retryable(const std::string& failure);

// Where the service is: host (lower case), port (443, or the explicit port
// of the loopback development mode).
struct Target {
  std::string host;
  int port = 443;
  bool loopback = false;
  std::string base() const;
};

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                           // at most the read limit
  std::string header(std::string_view name) const;
};

// A failure of a send: a code of FAILURES and the retry-after it carried.
class SendFailure : public std::runtime_error {
 public:
  explicit SendFailure(std::string code, std::optional<long> retry_after = std::nullopt)
      : std::runtime_error(code), code_(std::move(code)), retry_after_(retry_after) {}
  const std::string& code() const { return code_; }
  std::optional<long> retry_after() const { return retry_after_; }

 private:
  std::string code_;
  std::optional<long> retry_after_;
};

// The user's cancel, raised by a cancel check or by the upload's body
// reader; not a failure.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

using CancelSignal = std::shared_ptr<std::atomic<bool>>;

// The upload form of an init answer. A credential: its printable form
// shows only the number of fields and max_bytes.
struct UploadSpec {
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file_field;
  long long max_bytes = 0;
  long long expires_at = 0;
  std::string printable() const;
};

// The diagnostics service's own host list.
std::vector<std::string> service_hosts();
// The object-storage domain whose bucket hosts receive uploads.
std::string storage_domain();
std::optional<Target> parse_endpoint(std::string_view text, bool loopback_allowed,
                                     const std::optional<std::vector<std::string>>& hosts = std::nullopt);
// The URL to upload to; throws SendFailure upload_url_rejected.
std::string validate_upload_url(const std::string& url, const Target& target,
                                const std::string& domain = storage_domain());
// Throws SendFailure bad_response, upload_url_rejected or too_large.
UploadSpec parse_upload_spec(const Json& upload, const Target& target, size_t archive_size,
                             const std::string& domain = storage_domain());

// The multipart form data body of an upload, produced piece by piece from
// the archive in memory; its length is fixed when it is made.
class MultipartBody {
 public:
  using Progress = std::function<void(size_t sent, size_t total)>;
  MultipartBody(const UploadSpec& spec, std::string_view archive, CancelSignal cancel, Progress progress,
                std::string filename = UPLOAD_FILENAME, std::string content_type = "application/zip");
  size_t length() const { return head_.size() + archive_.size() + tail_.size(); }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  // Checks the cancel signal (throws Cancelled), then writes the next
  // piece: at most n bytes, never more than 64 KiB; 0 at the end.
  size_t read(char* out, size_t n);
  bool cancelled() const { return cancel_ && cancel_->load(); }

 private:
  std::string boundary_, head_, tail_;
  std::string_view archive_;
  CancelSignal cancel_;
  Progress progress_;
  size_t pos_ = 0;
};

// The classified failure code of a status and the answer's code.
std::string classify(int status, const std::string& code);
// Whole seconds of Retry-After (digits only, at most seven days).
std::optional<long> retry_after(const Answer& answer);
// Throws SendFailure api_incompatible for another major version.
void check_api_version(const Answer& answer);
// The answer's `code` (its first 64 characters), or an empty text.
std::string server_code(const Answer& answer);
// The version check, then the classified failure with its retry-after.
SendFailure server_error(const Answer& answer);

// One request: any HTTP status comes back as an answer (3xx included);
// transport trouble throws SendFailure network, timeout or tls; Cancelled
// raised by a streamed body passes through.
struct Outbound {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  MultipartBody* stream = nullptr;
  long timeout_s = 10;
  size_t max_body = MAX_RESPONSE_BYTES;  // bytes of the answer kept
};
Answer send_request(const Outbound& request);
// One JSON call to the service.
Answer json_request(const Target& target, const std::string& path, const Json& body, long timeout_s);
// A random UUID version 4 in its 36-character text form.
std::string uuid4();
// The cancel exchange of a report: cancelled, complete or unknown.
std::string cancel_remote(const Target& target, const std::string& report_id, const std::string& token);

// -------------------------------------------------------------- sessions

constexpr size_t MAX_BYTES = 67108864;
constexpr size_t NOTE_MAX_CHARS = 1000;
constexpr int RETENTION_DAYS = 30;
constexpr size_t MAX_BUNDLE_ENTRIES = 32;
constexpr double PREPARED_TTL_S = 1800;
constexpr double FINISHED_KEEP_S = 86400;
constexpr size_t STORED_BUDGET_BYTES = 134217728;
constexpr size_t PREPARE_SEQ_SCOPES = 64;

// A refused local request: its code and the local HTTP status.
class SendError : public std::runtime_error {
 public:
  explicit SendError(std::string code, int status = 400)
      : std::runtime_error(code), code_(std::move(code)), status_(status) {}
  const std::string& code() const { return code_; }
  int status() const { return status_; }

 private:
  std::string code_;
  int status_;
};

// The endpoint of this moment (switches and endpoint read afresh), or
// nothing: sending is off.
std::optional<Target> resolve_target();
bool enabled();

Json capability();
long long issue_prepare_seq(const std::string& scope);
void begin_prepare(const std::string& scope, std::optional<long long> seq);
// Inspects and keeps the archive in a new session of the scope; the summary.
Json prepare(std::string archive, const std::string& scope, std::optional<long long> seq);
std::string bundle_bytes(const std::string& id, const std::string& scope);
Json status(const std::string& id, const std::string& scope);
Json start(const std::string& id, const Json& confirm, const Json& category, const Json& note, const Json& gen,
           const std::string& scope, bool reply_wish);
Json cancel(const std::string& id, const std::string& scope);
Json discard(const std::string& id, const std::string& scope);

// The contact messages client's reply channel: whether contact messaging is
// on, the route label of an endpoint target, and the record of a delivered
// report message in the contact inbox (true when it is stored on disk).
struct ReplyChannel {
  std::function<bool()> enabled;
  std::function<std::string(const Target&)> route_label;
  std::function<bool(const Json& message)> record;
};
void register_reply_channel(ReplyChannel channel);
bool reply_channel_registered();

// The name check of a send that failed for the network (network, timeout
// or tls): run once when such a failure ends the send, after the user's
// Send (a report is prepared with no lookup at all), and shown with the
// failure as `network_check`, so the user sees what the two hosts resolve
// to at that moment. Filled at start-up with detailfacts::network_check;
// without it a failure carries no check.
void register_network_check(std::function<Json()> check);
bool network_check_registered();
// Whether a failure code is one of the network (a name check helps).
bool network_failure(const std::string& code);

// An inspected archive.
struct BundleInfo {
  int schema = 0;
  std::vector<std::pair<std::string, std::string>> entries;  // name, content kind
  std::vector<unsigned long long> sizes;
  Json options = Json::object();
  Json truncated = Json::array();
};
BundleInfo inspect_bundle(std::string_view archive);
std::optional<std::string> zip_problem(std::string_view archive);
std::string kind_of(const std::string& name);

// Tests only: every session, outcome and sequence forgotten; waits and
// back-offs of the send job multiplied by `scale`.
void reset_for_testing();
void set_time_scale_for_testing(double scale);
// The factor of every wait (1 outside tests).
double time_scale();

}  // namespace quorvel::diagsend
