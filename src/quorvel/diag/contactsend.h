// Writing to the makers from inside the application, and fetching their
// answers. The sender: which contact service routes may be used and in
// which order, the checks of a letter and its attachments, the three-step
// send (init, direct upload of each attachment, complete) on a background
// thread with failover between the two routes, idempotent retries and the
// one send session the routes watch. The poller (contactpoll.cpp): one
// pass asks the service for the replies of every open letter and fetches
// the images of HTML replies into the contact inbox, run in the background
// shortly after start and every six hours, and on demand.
//
// The transport, endpoint parser, upload URL check, multipart body and API
// version check are the diagnostics sender's. The letter's text, its
// attachment bytes and the tokens the service issues live only in private
// session fields (the reply token also in the inbox file): no public state
// or log line carries them. Requests never follow a redirect.
//
// Lock order: the sender's lock, then the inbox lock; the poll lock, then
// the inbox lock; no network request under the inbox lock.
#pragma once

#include "core/json.h"
#include "quorvel/diag/diagsend.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::contactsend {

using core::Json;
using diagsend::Target;

constexpr size_t SUBJECT_MAX = 120;
constexpr size_t BODY_MAX = 5000;
constexpr size_t EMAIL_MAX = 254;
constexpr size_t MAX_ATTACHMENTS = 5;
constexpr size_t MAX_TOTAL_BYTES = 52428800;
constexpr size_t ATTACHMENT_NAME_MAX = 128;
constexpr long INIT_TIMEOUT_S = 15, UPLOAD_TIMEOUT_S = 60, COMPLETE_TIMEOUT_S = 70, CANCEL_TIMEOUT_S = 5;
constexpr int COMPLETE_ATTEMPTS = 4;
constexpr double COMPLETE_RETRY_CAP_S = 10;
inline constexpr const char* USER_AGENT = "Quorvel-contact-client/1";

// Poller.
constexpr double FIRST_PASS_S = 20;
constexpr double POLL_INTERVAL_S = 21600;
constexpr double MIN_PASS_SPACING_S = 30;
constexpr long REPLIES_TIMEOUT_S = 15, IMAGE_TIMEOUT_S = 60;
constexpr size_t REPLIES_MAX_BYTES = 35570176;
constexpr long long PASS_BYTES = 67108864;
constexpr int PASS_REQUESTS = 80;

// The failure codes and whether sending again can succeed.
extern const std::vector<std::pair<std::string, bool>> FAILURES;
extern const std::vector<std::string> REOPEN_ON;
bool retryable(const std::string& code);

// A refused request: a stable code (the routes prefix "contact_") and the
// local HTTP status; the diagnostics sender's refusal.
using ContactError = diagsend::SendError;

struct Attachment {
  std::string name;          // cleaned, at most ATTACHMENT_NAME_MAX characters
  std::string content_type;  // of the type table, else application/octet-stream
  std::string data;          // never logged or shown
  size_t size() const { return data.size(); }
  // "attachment" plus the lower-cased extension when it is in the type
  // table, else "attachment".
  std::string wire_name() const;
};

struct Draft {
  std::string locale, subject, body, reply_email, report_id;
  std::vector<Attachment> attachments;
  std::string fingerprint() const;
};

// The content type of a file name's extension (application/octet-stream
// when it is not in the type table).
std::string type_of(const std::string& name);
// Whether the first bytes are those of the content type; false for any
// type outside the table.
bool magic_ok(const std::string& content_type, std::string_view data);

Attachment clean_attachment(const std::string& name, std::string data);
bool valid_email(const std::string& email);
Draft build_draft(const Json& meta, std::vector<std::pair<std::string, std::string>> files);
std::string classify(int status, const std::string& code);

// The contact service's two hosts (settings): mainland and international.
std::string mainland_host();
std::string global_host();
// The routes usable now, in the order of trial; empty: the channel is off.
std::vector<Target> resolve_targets(const std::optional<std::string>& locale = std::nullopt);
bool enabled();
std::string route_label(const Target& target);
Json capability();

// One call to the contact service: JSON headers, the API version header,
// the contact User-Agent; GET when `body` is null. `extra` headers follow.
diagsend::Answer service_request(const Target& target, const std::string& path, const Json& body, long timeout_s,
                                 std::vector<std::pair<std::string, std::string>> extra = {},
                                 size_t max_body = diagsend::MAX_RESPONSE_BYTES);
// Tries the routes in order, `preferred` first when it is among them: a
// transport failure or a 5xx moves on. The first answer below 500 with
// its route; when every route is used up the last 5xx answer, or the last
// transport failure is thrown (diagsend::SendFailure). `bytes` receives
// the body length of every answer read.
struct Routed {
  diagsend::Answer answer;
  Target target;
};
Routed failover(const std::vector<Target>& routes, const std::optional<Target>& preferred,
                const std::function<diagsend::Answer(const Target&)>& call, long long* bytes = nullptr);

// The send session.
Json start(const Json& meta, std::vector<std::pair<std::string, std::string>> files);
Json status();
Json cancel();
Json dismiss();

// Registers `enabled`, the route label and the inbox record of a report's
// letter with the diagnostics sender.
void register_reply_channel();

// One poll pass: {polled} (plus throttled true when an unforced pass came
// within 30 s of the previous one).
Json poll_once(bool force = false);
// Starts the background poller once per process (not with
// QUORVEL_NO_CONTACT=1).
void start_poller();
bool poller_started();

// Tests only: the session, generation, reuse pair and last pass forgotten.
void reset_for_testing();
void reset_poll_for_testing();

}  // namespace quorvel::contactsend
