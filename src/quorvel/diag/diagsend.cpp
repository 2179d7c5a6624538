// The send sessions of diagnostics bundles: switches and endpoint, the
// prepared-archive store, the send job with its reconciliation rules,
// cancelling, discarding, expiry and the reply channel.
#include "quorvel/diag/diagsend.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/testseams.h"
#include "quorvel/diag/bundlezip.h"
#include "quorvel/diag/diagsummary.h"
#include "quorvel/maker/installation.h"
#include "quorvel/maker/telemetry.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace quorvel::diagsend {

namespace {

constexpr const char* LOGGER = "quorvel.diagsend";
// After one of these failures start() takes a new client_request_id even when nothing in the send
// has changed, and it does not try to cancel the earlier report first.
const std::set<std::string> REOPEN_ON = {"expired", "not_found", "session_closed"};
constexpr std::array<std::string_view, 4> STAGES = {"init", "cancel", "upload", "complete"};

// Factor on the waits of sleep_scaled: at 0.01 a backoff of 4 s lasts 40 ms. It is atomic because
// job threads read it without holding the lock.
std::atomic<double> g_time_scale{1.0};

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::trim(v) : std::string();
}

double monotonic() { return core::monotonic_seconds(); }

// Wakes about every 20 ms to look at the cancel flag and then returns early without throwing, so a
// caller that must stop has to call check_cancel afterwards. The scale is read once, so changing
// it does not shorten a wait already running.
void sleep_scaled(double seconds, const CancelSignal& cancel) {
  const double until = monotonic() + seconds * time_scale();
  while (monotonic() < until) {
    if (cancel && cancel->load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What the user chose for one send. start() compares it with the previous send to decide whether
// the same request can be continued.
struct Params {
  std::string category;
  std::string note;
  bool operator==(const Params& o) const { return category == o.category && note == o.note; }
};

// Keeps the note next to the ids, so the inbox entry written later carries the text that went out
// with this report.
struct Reply {
  std::string report_id, message_id, reply_token, note;
};

// One prepared archive and its sends, shared by the store and by the job and cancel threads that
// hold a pointer to it. Work on its fields under State::mu. A send goes from prepared or failed to
// sending, perhaps through cancelling, and ends as done, failed, cancelled or unknown; unknown
// means that the service may have stored the report but this could not be learned.
struct Session {
  std::string id;
  size_t size = 0;
  std::string sha256;
  BundleInfo info;
  // Goes up with each cancel and discard. start() refuses a request that names another value, so a
  // Send clicked before a cancel cannot take effect after it.
  long long gen = 0;
  std::string state = "prepared";
  std::string stage;
  std::string failure;
  std::optional<long> retry_after;
  std::string report_id;
  size_t sent = 0, total = 0;
  // The user cancelled, but the report had already been stored.
  bool cancel_raced = false;
  std::optional<bool> reply_inbox;
  std::optional<Json> network_check;  // the name check after a network failure
  // On the monotonic clock. Expiry and the choice of the session to give up for the budget both go
  // by touched.
  double created = 0, touched = 0;
  // Private: never part of a status answer, a log line or a bundle.
  std::shared_ptr<const std::string> bundle;
  // Stays the same while an unchanged send is repeated and is replaced as soon as its content
  // differs, see reuse in start().
  std::string client_request_id;
  std::optional<Params> params;
  std::optional<Json> summary;  // the summary of the last send
  // Lasts as long as the session: once init was refused with the summary in it, later sends leave
  // the summary out.
  bool summary_refused = false;
  std::string token;
  std::optional<UploadSpec> spec;
  // complete_sent is set before the completion request goes out, so it means that the report may
  // be stored, not that it is. server_open means that the service holds a report which can still
  // be completed or cancelled.
  bool uploaded = false, server_open = false, complete_sent = false;
  std::optional<std::pair<std::string, std::string>> reconcile;  // an earlier report: id, token
  bool want_reply = false, reply_allowed = false, reply_refused = false;
  std::optional<Reply> reply;
  // discard_after asks the running thread to drop the session once it has settled. dropped tells
  // threads that still hold the pointer to leave the session alone.
  bool landed = false, discard_after = false, dropped = false, job_alive = false;
  CancelSignal cancel = std::make_shared<std::atomic<bool>>(false);
  std::string scope;
};
using SessionPtr = std::shared_ptr<Session>;

struct State {
  std::recursive_mutex mu;
  std::map<std::string, SessionPtr> sessions;  // by scope
  // The last status of a dropped session whose report may be stored. status() answers from it when
  // the session is gone, and a later outcome of the same scope replaces it.
  std::map<std::string, Json> outcomes;        // by scope
  // The highest prepare number registered for a scope, in the order in which the scopes first
  // appeared.
  std::deque<std::pair<std::string, long long>> seqs;
  long long issued = 0;
  ReplyChannel channel;
  std::function<Json()> network_check;
};

State& S() {
  static State* s = new State;  // threads may outlive static destruction
  return *s;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// ---------------------------------------------------------------- status

Json public_of(const Session& s) {
  Json p = Json::object();
  p["id"] = s.id;
  p["state"] = s.state;
  p["stage"] = s.stage.empty() ? Json(nullptr) : Json(s.stage);
  p["size"] = s.size;
  p["sha256"] = s.sha256;
  p["sent"] = s.sent;
  p["total"] = s.total;
  p["gen"] = s.gen;
  // A failed, cancelling or prepared session can hold a report id as well; it is left out of the
  // answer because that report is not settled.
  if (!s.report_id.empty() && (s.state == "sending" || s.state == "done" || s.state == "unknown"))
    p["report_id"] = s.report_id;
  if (s.state == "done" && s.cancel_raced) p["cancel_raced"] = true;
  if (s.state == "done" && s.reply_inbox) p["reply_inbox"] = *s.reply_inbox;
  if (s.state == "failed") {
    // A failed state without a code is shown as "internal", so the client finds a code in every
    // failed answer.
    const std::string code = s.failure.empty() ? "internal" : s.failure;
    p["code"] = code;
    p["retryable"] = retryable(code);
    p["retry_after"] = s.retry_after ? Json(*s.retry_after) : Json(nullptr);
    if (s.network_check) p["network_check"] = *s.network_check;
  }
  return p;
}

// Gives up the archive and what is needed to talk to the service about the report. Afterwards
// start() and bundle_bytes() answer send_not_found for lack of a bundle. A running job has its own
// pointer to the bytes, so they live until it ends.
void release(Session& s) {
  s.bundle.reset();
  s.token.clear();
  s.spec.reset();
}

// Drops a session: a report that may have been stored leaves its outcome.
void drop_locked(const SessionPtr& s) {
  auto& st = S();
  if (!s->report_id.empty()) {
    if (s->state == "done" || s->state == "unknown") {
      st.outcomes[s->scope] = public_of(*s);
    } else if (s->complete_sent && (s->state == "prepared" || s->state == "failed" || s->state == "cancelling")) {
      // Completion had been requested, so the report may be stored even though the session itself
      // never got that far. The outcome says unknown, and the id is added because public_of leaves
      // it out in these states.
      Json o = public_of(*s);
      o["state"] = "unknown";
      o["report_id"] = s->report_id;
      st.outcomes[s->scope] = o;
    }
    if (st.outcomes.count(s->scope)) {
      // A copied failed status brings an error code and retry hints, which do not belong to an
      // unknown result.
      st.outcomes[s->scope].erase("code");
      st.outcomes[s->scope].erase("retryable");
      st.outcomes[s->scope].erase("retry_after");
    }
  }
  release(*s);
  // Must be set even though the session leaves the map: a job or cancel thread may still hold the
  // pointer and checks this before it writes.
  s->dropped = true;
  auto it = st.sessions.find(s->scope);
  // The scope may already belong to a newer session, since prepare() replaces one that is still
  // being discarded. Comparing the pointers keeps the newer one in place.
  if (it != st.sessions.end() && it->second == s) st.sessions.erase(it);
}

// The channel counts as registered when all three callbacks are there, so record_reply can call
// them without testing them one by one.
bool reply_registered_locked() {
  const auto& c = S().channel;
  return c.enabled && c.route_label && c.record;
}

// Copies the callbacks under the lock and calls them after releasing it, so a slow callback does
// not hold up the store. A callback that throws counts as switched off.
bool contact_enabled() {
  ReplyChannel c;
  {
    Lock g(S().mu);
    if (!reply_registered_locked()) return false;
    c = S().channel;
  }
  try {
    return c.enabled();
  } catch (...) {
    return false;
  }
}

// Records the reply channel of a stored report in the contact inbox;
// never under the lock (it writes a file). Nothing when there is none.
std::optional<bool> record_reply(const SessionPtr& s, const std::string& report_id) {
  // Three results are possible: no value when there is no reply to record, true or false as the
  // record callback answers, and false as well when one of the callbacks throws.
  ReplyChannel c;
  std::optional<Reply> reply;
  bool allowed = false;
  {
    Lock g(S().mu);
    reply = s->reply;
    allowed = s->reply_allowed;
    if (!reply_registered_locked()) return std::nullopt;
    c = S().channel;
  }
  // The session may have moved on to another report since the reply came, so the reply is recorded
  // just for the report it was issued with.
  if (!reply || !allowed || reply->report_id != report_id) return std::nullopt;
  auto target = resolve_target();
  if (!target) return std::nullopt;
  try {
    if (!c.enabled()) return std::nullopt;
    Json message{{"message_id", reply->message_id}, {"reply_token", reply->reply_token},
                 {"route", c.route_label(*target)}, {"delivered", true},
                 {"body", reply->note},             {"kind", "report"},
                 {"report_id", report_id}};
    return c.record(message);
  } catch (...) {
    return false;
  }
}

void log_result(const std::string& stage, const std::string& result) {
  std::vector<std::string> results;
  // The result is matched against the failure codes plus the three outcomes that are not failures.
  // A new outcome word in settle() has to be added here too.
  for (const auto& [code, r] : FAILURES) results.push_back(code);
  for (const char* extra : {"ok", "unknown", "cancelled"}) results.emplace_back(extra);
  log::info(LOGGER, "诊断发送: 阶段=%s 结果=%s", logsafe::known(stage, STAGES), logsafe::known(result, results));
}

// ----------------------------------------------------------- background

void cancel_remote_async(const SessionPtr& s, bool settling);

// Expiry before every lookup and prepare.
void discard_locked(const SessionPtr& s);

void expire_locked() {
  const double now = monotonic();
  // The pointers are collected first because the loop below erases from the map, which would
  // invalidate an iterator walking it.
  std::vector<SessionPtr> all;
  for (auto& [scope, s] : S().sessions) all.push_back(s);
  for (auto& s : all) {
    const double idle = now - s->touched;
    // A session with a running thread does not expire, however long it takes; that thread settles
    // it.
    if (s->state == "sending" || s->state == "cancelling") continue;
    if ((s->state == "done" || s->state == "unknown") && idle > FINISHED_KEEP_S) {
      // Erased directly and not through drop_locked, so no outcome is left behind. After
      // FINISHED_KEEP_S the status of this id is send_not_found.
      release(*s);
      s->dropped = true;
      S().sessions.erase(s->scope);
    } else if ((s->state == "prepared" || s->state == "failed" || s->state == "cancelled") && idle > PREPARED_TTL_S) {
      discard_locked(s);
    }
  }
}

// The id and the token are both needed to cancel on the service, so an open report without either
// of them cannot be acted on.
bool open_report(const Session& s) { return s.server_open && !s.token.empty() && !s.report_id.empty(); }

void discard_locked(const SessionPtr& s) {
  // Done in every case, because the session may stay in the map for a while and an older Send must
  // no longer match it.
  ++s->gen;
  // A thread is still at work on this session. It is told to stop and to drop the session itself;
  // removing it here would lose the outcome of a report that may just have been stored.
  if (s->state == "cancelling" || (s->state == "sending" && s->job_alive)) {
    s->discard_after = true;
    if (s->state == "sending") s->state = "cancelling";
    s->cancel->store(true);
    return;
  }
  // Completion was requested earlier, so the service has to be asked whether the report is stored.
  // The session stays as cancelling until the answer settles it and then drops.
  if ((s->state == "prepared" || s->state == "failed") && s->complete_sent && !s->report_id.empty() &&
      open_report(*s)) {
    s->state = "cancelling";
    s->discard_after = true;
    cancel_remote_async(s, true);
    return;
  }
  // Completion was never requested here, so nothing hangs on the answer. The cancel runs on by
  // itself and the session is dropped at once.
  if ((s->state == "prepared" || s->state == "failed") && open_report(*s)) cancel_remote_async(s, false);
  drop_locked(s);
}

// Cancels the open report on a thread of its own. With settling the session is in cancelling and
// the answer decides its final state. Without it the caller has already chosen the state, and the
// answer matters only if the report turns out to be stored. Call it with the lock held; the thread
// takes the lock again after the request.
void cancel_remote_async(const SessionPtr& s, bool settling) {
  auto target = resolve_target();
  if (!target || !open_report(*s)) {
    // There is nobody to ask. A session waiting for an answer has to end here, or it would stay in
    // cancelling: as unknown when it holds a report id, else as cancelled.
    if (settling) {
      s->state = s->report_id.empty() ? "cancelled" : "unknown";
      if (s->state == "unknown") release(*s);
      if (s->discard_after) drop_locked(s);
    }
    return;
  }
  // Copied before the session's own fields are cleared. From here on the thread alone uses them,
  // so a later start or cancel cannot act on the same report.
  const std::string id = s->report_id, token = s->token;
  const bool completion_requested = s->complete_sent;
  s->server_open = false;
  s->token.clear();
  s->spec.reset();
  s->uploaded = false;
  // Without an id, drop_locked records no outcome for a report that is being given up. When
  // settling, the id is kept for the final state.
  if (!settling) s->report_id.clear();
  const Target t = *target;
  std::thread([s, t, id, token, completion_requested] {
    // Linux allows a thread name 15 characters, and this one uses them all; a longer name would be
    // refused.
    pthread_setname_np(pthread_self(), "quorvel-diag-ca");
    const std::string outcome = cancel_remote(t, id, token);
    std::optional<bool> inbox;
    if (outcome == CANCEL_COMPLETE) inbox = record_reply(s, id);
    Lock g(S().mu);
    if (s->dropped) return;  // a late answer to a discarded or replaced session
    // The report was stored before the cancel arrived, so even a session already shown as
    // cancelled turns to done and is marked as raced.
    if (outcome == CANCEL_COMPLETE &&
        (s->state == "cancelled" || s->state == "cancelling" || s->state == "failed")) {
      s->state = "done";
      s->report_id = id;
      s->cancel_raced = true;
      s->reply_inbox = inbox;
      release(*s);
    } else if (s->state == "cancelling") {
      // An unclear answer counts as unknown just when completion had been requested. Without that
      // request the session ends as cancelled.
      if (outcome == CANCEL_UNKNOWN && completion_requested) {
        s->state = "unknown";
        s->report_id = id;
        release(*s);
      } else {
        s->state = "cancelled";
        s->report_id.clear();
      }
    }
    s->touched = monotonic();
    if (s->discard_after) drop_locked(s);
  }).detach();
}

// Finds the session of a scope if its id matches; a wrong id and a missing session both give null.
// Each hit renews touched, so a client that keeps asking for the status also keeps the session
// from expiring.
SessionPtr lookup_locked(const std::string& id, const std::string& scope) {
  expire_locked();
  auto it = S().sessions.find(scope);
  if (it == S().sessions.end() || !core::constant_time_equal(it->second->id, id)) return nullptr;
  it->second->touched = monotonic();
  return it->second;
}

// ------------------------------------------------------------- the job

enum class End { Success, Cancel, Unknown, Failure, Internal };
struct Outcome {
  End end = End::Internal;
  std::string code;
  std::optional<long> retry_after;
};

// Called between the steps of the job. The exception unwinds to flow(), which turns it into
// End::Cancel.
void check_cancel(const CancelSignal& c) {
  if (c->load()) throw Cancelled();
}

std::string os_name() { return telemetry::platform(); }

// Accepts "QXD-" and four groups of four characters joined by dashes, 23 in all, such as
// QXD-0123-4567-89AB-CDEF. Counted from index 4, each fifth character must be a dash, which puts
// them at 8, 13 and 18. The letters I, L, O and U and all lower case are refused.
bool is_report_id(const std::string& s) {
  static const std::string ALPHA = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (s.size() != 23 || s.compare(0, 4, "QXD-") != 0) return false;
  for (size_t i = 4; i < s.size(); ++i) {
    if ((i - 4) % 5 == 4) {
      if (s[i] != '-') return false;
    } else if (ALPHA.find(s[i]) == std::string::npos) {
      return false;
    }
  }
  return true;
}

// The same shape with another prefix, checked by swapping the prefix. The size test comes first so
// that substr(4) stays in range.
bool is_message_id(const std::string& s) { return s.size() == 23 && s.compare(0, 4, "QXM-") == 0 && is_report_id("QXD-" + s.substr(4)); }

// Exactly 64 hexadecimal digits in lower case; upper case is refused.
bool is_token(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Null when the key is missing or its value is not a string. The pointer leads into the object, so
// it is good only while that object lives unchanged.
const std::string* text_at(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The init exchange; true when the service says the report is already kept.
bool run_init(const SessionPtr& s, const Target& target, const Params& params) {
  Json req = Json::object();
  std::optional<Json> summary;
  bool want_reply = false;
  std::string request_id;
  int schema = 1;
  size_t size = 0;
  std::string sha;
  {
    // All that the request needs is copied here, so the lock is not held during the exchanges
    // below, which can each last up to INIT_TIMEOUT_S.
    Lock g(S().mu);
    request_id = s->client_request_id;
    summary = s->summary_refused ? std::nullopt : s->summary;
    want_reply = s->want_reply && !s->reply_refused;
    schema = s->info.schema >= 1 && s->info.schema <= 99 ? s->info.schema : 1;
    size = s->size;
    sha = s->sha256;
  }
  static const std::regex version_shape("[0-9A-Za-z.+_-]{1,32}");
  const std::string version = installation::current_version();
  req["client_request_id"] = request_id;
  // A version of another shape is sent as "unknown" so that it cannot get the whole report
  // refused: "1.4.2-beta" passes, a text with a space does not.
  req["quorvel_version"] = std::regex_match(version, version_shape) ? version : "unknown";
  req["os"] = os_name();
  req["arch"] = telemetry::arch();
  req["distribution"] = telemetry::distribution();
  req["category"] = params.category;
  req["bundle_schema"] = schema;
  req["size"] = size;
  req["sha256"] = sha;
  if (!params.note.empty()) req["note"] = params.note;
  if (summary) req["error_summary"] = *summary;
  if (want_reply) req["want_reply"] = true;
  Answer a = json_request(target, "/v1/reports/init", req, INIT_TIMEOUT_S);
  // Captures the answer by reference, so after a repeat it judges the newest one.
  auto refused = [&] { return (a.status == 400 || a.status == 422) && server_code(a) == "bad_request"; };
  // The optional fields are given up one at a time, first the reply wish and then the summary,
  // which makes three requests at most. Each refusal is remembered in the session, so the next
  // send starts without that field.
  if (refused() && req.contains("want_reply")) {
    req.erase("want_reply");
    {
      Lock g(S().mu);
      s->reply_refused = true;
    }
    a = json_request(target, "/v1/reports/init", req, INIT_TIMEOUT_S);
  }
  if (refused() && req.contains("error_summary")) {
    req.erase("error_summary");
    {
      Lock g(S().mu);
      s->summary_refused = true;
    }
    a = json_request(target, "/v1/reports/init", req, INIT_TIMEOUT_S);
  }
  if (a.status != 200 && a.status != 201) throw server_error(a);
  check_api_version(a);
  auto body = core::try_parse_json(a.body);
  if (!body || !body->is_object()) throw SendFailure("bad_response");
  auto ok = body->find("ok");
  const std::string* rid = text_at(*body, "report_id");
  if (ok == body->end() || !ok->is_boolean() || !ok->get<bool>() || !rid || !is_report_id(*rid))
    throw SendFailure("bad_response");
  std::optional<Reply> reply;
  if (auto r = body->find("reply"); r != body->end() && r->is_object()) {
    const std::string* mid = text_at(*r, "message_id");
    const std::string* tok = text_at(*r, "reply_token");
    // A malformed reply part is ignored and does not fail the send; the report then simply has no
    // reply channel.
    if (mid && tok && is_message_id(*mid) && is_token(*tok)) reply = Reply{*rid, *mid, *tok, params.note};
  }
  const std::string* state = text_at(*body, "state");
  {
    Lock g(S().mu);
    if (reply) s->reply = reply;
    // reply_refused may have been set by the repeat above, so a reply is allowed only if the
    // service accepted the request that asked for it.
    s->reply_allowed = want_reply && !s->reply_refused;
    // The service already has this report, as can happen when an earlier attempt with the same
    // client_request_id went through. No token is needed, and flow() skips both the upload and the
    // completion.
    if (state && *state == "complete") {
      s->report_id = *rid;
      s->landed = true;
      return true;
    }
  }
  const std::string* token = text_at(*body, "complete_token");
  if (!state || (*state != "pending" && *state != "verifying") || !token || !is_token(*token))
    throw SendFailure("bad_response");
  {
    Lock g(S().mu);
    // Stored before the upload part is parsed, which can throw: settle() then finds the open
    // report and can cancel it.
    s->report_id = *rid;
    s->token = *token;
    s->server_open = true;
  }
  auto upload = body->find("upload");
  UploadSpec spec = parse_upload_spec(upload == body->end() ? Json() : *upload, target, size);
  Lock g(S().mu);
  s->spec = std::move(spec);
  if (*state == "verifying") {
    // The service has the bytes and is checking them, so flow() goes straight to the completion.
    s->uploaded = true;
    s->complete_sent = true;  // a completion may already have been made
  }
  return false;
}

// Streams the archive in one attempt and turns the HTTP status into a failure code. The caller has
// to make sure that spec is set and must keep the bundle alive until this returns, because the
// body reads from it while sending.
void run_upload(const SessionPtr& s, const std::shared_ptr<const std::string>& bundle, const CancelSignal& cancel) {
  UploadSpec spec;
  {
    Lock g(S().mu);
    spec = *s->spec;
  }
  // Takes the lock for each progress report, so status() can show sent and total while the upload
  // runs.
  MultipartBody body(spec, *bundle, cancel, [s](size_t sent, size_t total) {
    Lock g(S().mu);
    s->sent = sent;
    s->total = total;
  });
  Outbound o;
  o.url = spec.url;
  o.headers = {{"Content-Type", body.content_type()}, {"User-Agent", USER_AGENT}};
  o.stream = &body;
  o.timeout_s = UPLOAD_TIMEOUT_S;
  Answer a = send_request(o);
  if (a.status >= 200 && a.status <= 299) return;
  if (a.status >= 300 && a.status <= 399) throw SendFailure("redirect_blocked");
  if (a.status == 401 || a.status == 403) throw SendFailure("upload_denied");
  if (a.status == 400 || a.status == 413 || a.status == 415 || a.status == 422) throw SendFailure("upload_rejected");
  if (a.status >= 500) throw SendFailure("upload_unavailable");
  // What is left are statuses such as 404, 409 or 429.
  throw SendFailure("unexpected_response");
}

// Asks the service to store the report and repeats the request while the result is open. Returning
// means stored; all other ends throw.
void run_complete(const SessionPtr& s, const Target& target, const CancelSignal& cancel) {
  std::string id, token, sha;
  size_t size = 0;
  {
    Lock g(S().mu);
    id = s->report_id;
    token = s->token;
    sha = s->sha256;
    size = s->size;
    // Set before the first request and not after it: if the answer is lost, the report may still
    // have been stored, and later steps must not treat it as never sent.
    s->complete_sent = true;
  }
  // Indexed by attempt - 1, so COMPLETE_ATTEMPTS must not exceed 4 unless a wait is added here.
  const double BACKOFF[] = {1.0, 2.0, 4.0};
  std::optional<SendFailure> last;
  for (int attempt = 0; attempt < COMPLETE_ATTEMPTS; ++attempt) {
    if (attempt > 0) {
      std::optional<long> ra = last ? last->retry_after() : std::nullopt;
      // A positive retry_after of the last failure replaces the backoff, cut to RETRY_AFTER_CAP_S.
      // With zero or none the waits are 1, 2 and 4 s.
      double wait = ra && *ra > 0 ? std::min<double>(static_cast<double>(*ra), RETRY_AFTER_CAP_S) : BACKOFF[attempt - 1];
      sleep_scaled(wait, cancel);
      check_cancel(cancel);
    }
    Answer a;
    try {
      a = json_request(target, "/v1/reports/complete", Json{{"report_id", id}, {"complete_token", token}},
                       COMPLETE_TIMEOUT_S);
    } catch (const SendFailure& f) {
      // The request may have arrived although its answer did not. Asking again does no harm, since
      // a report stored meanwhile is answered with already_complete and taken as success below.
      if (f.code() == "network" || f.code() == "timeout") {
        last = f;
        continue;
      }
      throw;
    }
    if (a.status == 200) {
      check_api_version(a);
      auto body = core::try_parse_json(a.body);
      if (!body || !body->is_object()) throw SendFailure("bad_response");
      auto ok = body->find("ok");
      const std::string* state = text_at(*body, "state");
      const std::string* rid = text_at(*body, "report_id");
      if (ok == body->end() || !ok->is_boolean() || !ok->get<bool>() || !state || *state != "complete" || !rid ||
          *rid != id)
        throw SendFailure("bad_response");
      auto got_sha = body->find("sha256");
      auto got_size = body->find("size");
      if (got_sha == body->end() || !got_sha->is_string() || got_size == body->end() || got_size->is_boolean() ||
          !(got_size->is_number_integer() || got_size->is_number_unsigned()))
        throw SendFailure("bad_response");
      // The service states the digest and size of what it stored. Both must equal the prepared
      // archive, else the send fails although the answer was a 200.
      if (got_sha->get<std::string>() != sha || got_size->get<long long>() != static_cast<long long>(size))
        throw SendFailure("digest_mismatch");
      return;
    }
    SendFailure f = server_error(a);  // an incompatible version ends the step
    const std::string code = server_code(a);
    // An earlier attempt went through and only its answer was lost.
    if (a.status == 409 && code == "already_complete") return;
    if (a.status == 409 && code == "in_progress") {
      // The failure is kept mainly for its retry_after, which sets the next wait; its code is
      // thrown only when the attempts run out.
      last = SendFailure("unexpected_response", f.retry_after());
      continue;
    }
    if (f.code() == "upload_missing") {
      last = f;
      continue;
    }
    throw f;
  }
  // After the last attempt the service still misses the bytes. Clearing the flag makes the next
  // start() drop the token and spec, so that init and upload run again.
  if (last && last->code() == "upload_missing") {
    Lock g(S().mu);
    s->uploaded = false;
  }
  // Each repeat above sets last, so the fallback applies only if the loop never ran.
  throw last ? *last : SendFailure("internal");
}

void settle(const SessionPtr& s, Outcome o);

// The body of the job thread: it settles an earlier report if there is one, then runs init, upload
// and completion, skipping what an earlier send has already done. Whatever happens is turned into
// an Outcome, and settle() is called on every path, so the session does not stay in sending.
void flow(const SessionPtr& s) {
  Outcome o;
  try {
    Params params;
    std::shared_ptr<const std::string> bundle;
    CancelSignal cancel;
    std::optional<std::pair<std::string, std::string>> reconcile;
    {
      Lock g(S().mu);
      params = s->params.value_or(Params{"other", ""});
      bundle = s->bundle;
      cancel = s->cancel;
      reconcile = s->reconcile;
    }
    auto target = resolve_target();
    if (!bundle || !target) throw std::logic_error("no archive or no target");
    check_cancel(cancel);
    bool done = false, unknown = false;
    // The content changed after an earlier report may have been stored. That report is cancelled
    // first, so that one session does not leave two. If it proves to be stored, this send ends as
    // done with the earlier report; if the answer is unclear, it ends as unknown and nothing new
    // is sent.
    if (reconcile) {
      const std::string r = cancel_remote(*target, reconcile->first, reconcile->second);
      Lock g(S().mu);
      s->reconcile.reset();
      if (r == CANCEL_COMPLETE) {
        s->report_id = reconcile->first;
        s->complete_sent = true;
        s->landed = true;
        done = true;
      } else if (r == CANCEL_UNKNOWN) {
        s->report_id = reconcile->first;
        s->complete_sent = true;
        unknown = true;
      }
    }
    if (unknown) {
      o.end = End::Unknown;
    } else if (done) {
      o.end = End::Success;
    } else {
      check_cancel(cancel);
      bool have_token;
      {
        Lock g(S().mu);
        // start() keeps the token only when the archive was already uploaded, so having one here
        // means that just the completion is left.
        have_token = !s->token.empty();
      }
      bool stored = false;
      if (!have_token) {
        {
          Lock g(S().mu);
          s->stage = "init";
        }
        stored = run_init(s, *target, params);
      }
      if (stored) {
        o.end = End::Success;
      } else {
        bool upload_due;
        {
          Lock g(S().mu);
          // False after a "verifying" answer or on a resend whose upload had worked.
          upload_due = !s->uploaded && s->spec.has_value();
        }
        if (upload_due) {
          check_cancel(cancel);
          {
            Lock g(S().mu);
            s->stage = "upload";
          }
          run_upload(s, bundle, cancel);
          Lock g(S().mu);
          // Set only once the upload returned without throwing. If the completion then fails, an
          // unchanged resend repeats the completion without sending the archive again.
          s->uploaded = true;
        }
        check_cancel(cancel);
        {
          Lock g(S().mu);
          s->stage = "complete";
        }
        run_complete(s, *target, cancel);
        o.end = End::Success;
      }
    }
  } catch (const Cancelled&) {
    o.end = End::Cancel;
  } catch (const SendFailure& f) {
    o.end = End::Failure;
    o.code = f.code();
    o.retry_after = f.retry_after();
  } catch (const std::exception& e) {
    // The fault's type name only: its text is never logged.
    log::Arg type(e);
    type.text = type.exception_facts()->type_name;
    log::error(LOGGER, "诊断发送: 内部错误 类型=%s", type);
    o.end = End::Internal;
    o.code = "internal";
  } catch (...) {
    log::error(LOGGER, "诊断发送: 内部错误 类型=%s", logsafe::known("unknown", {"unknown"}));
    o.end = End::Internal;
    o.code = "internal";
  }
  settle(s, o);
}

// Turns the end of the job into the final state. It takes a snapshot under the lock, talks to the
// service, the inbox and the network check without it, then writes the result in one locked step.
void settle(const SessionPtr& s, Outcome o) {
  std::string stage;
  bool user_cancel, open, completion_requested, id_held;
  std::string id, token;
  {
    Lock g(S().mu);
    stage = s->stage.empty() ? "init" : s->stage;
    // A cancel wins over a failure: if the user cancelled and the upload then broke off with a
    // network error, the session ends as cancelled or by the service's answer, not as failed.
    user_cancel = o.end == End::Cancel || s->cancel->load();
    open = open_report(*s);
    completion_requested = s->complete_sent;
    id_held = !s->report_id.empty();
    id = s->report_id;
    token = s->token;
  }
  std::string state;
  bool raced = false, forget = false;
  if (o.end == End::Unknown) {
    state = "unknown";
  } else if (o.end == End::Success) {
    state = "done";
    // The job got through before it noticed the cancel.
    raced = s->cancel->load();
  } else {
    const std::string code = o.end == End::Cancel ? std::string() : o.code;
    // A failure that may pass leaves the report open for the next attempt. After a cancel or a
    // final failure the open report is cancelled on the service.
    const bool cancel_due = user_cancel || !retryable(code);
    std::optional<std::string> answer;
    if (cancel_due && open) {
      auto target = resolve_target();
      // If sending was switched off meanwhile, nobody can be asked, which counts as an unclear
      // answer.
      answer = target ? cancel_remote(*target, id, token) : std::string(CANCEL_UNKNOWN);
    }
    if (answer == std::optional<std::string>(CANCEL_COMPLETE)) {
      // The report is stored. For a user who cancelled this is a raced cancel; after a final
      // failure the state is unknown, because the job itself ended in an error.
      state = user_cancel ? "done" : "unknown";
      raced = user_cancel;
    } else if (answer == std::optional<std::string>(CANCEL_UNKNOWN) && completion_requested) {
      // As completion had been requested, an unclear answer cannot be shown as cancelled or
      // failed.
      state = "unknown";
    } else if (!answer && cancel_due && completion_requested && id_held) {
      // Completion was requested but no open report is left to cancel, so nothing could be asked.
      state = "unknown";
    } else if (!cancel_due) {
      state = "failed";  // the report stays open on the service for the next attempt
    } else {
      state = user_cancel ? "cancelled" : "failed";
      // The report is gone from the service or given up, so its id, token and spec are cleared
      // below and the next send opens a new one.
      forget = true;
    }
  }
  std::optional<bool> inbox;
  if (state == "done") inbox = record_reply(s, id);
  // A failure of the network: the two hosts looked up now, after the
  // user's Send, outside the lock (each lookup waits up to its limit).
  std::optional<Json> checked;
  if (state == "failed" && network_failure(o.code)) {
    std::function<Json()> check;
    {
      Lock g(S().mu);
      check = S().network_check;
    }
    if (check) {
      try {
        checked = check();
      } catch (const std::exception&) {
        checked.reset();
      }
    }
  }
  std::string result;
  {
    Lock g(S().mu);
    // The session was dropped or reset while the job ran. Nothing but job_alive is written, and no
    // result is logged.
    if (s->dropped) {
      s->job_alive = false;
      return;
    }
    s->stage.clear();
    s->touched = monotonic();
    s->job_alive = false;
    // Runs before the state is stored and only for cancelled or failed, so the id of a done or
    // unknown report is kept.
    if (forget) {
      s->server_open = false;
      s->token.clear();
      s->spec.reset();
      s->uploaded = false;
      s->report_id.clear();
    }
    if (state == "cancelled" || state == "unknown") {
      s->failure.clear();
      s->retry_after.reset();
    }
    if (state == "unknown") {
      release(*s);
      s->server_open = false;
    }
    if (state == "failed") {
      s->failure = o.code.empty() ? "internal" : o.code;
      s->retry_after = o.retry_after;
      s->network_check = std::move(checked);
    }
    if (state == "done") {
      s->reply_inbox = inbox;
      s->cancel_raced = raced;
      release(*s);
    }
    s->state = state;
    // The log names the cause: a failed send that timed out is logged as "timeout", a stored one
    // as "ok", the others by their state.
    result = state == "done" ? "ok" : state == "failed" ? s->failure : state;
    // A discard during the send takes effect here. As the final state is already set, drop_locked
    // can leave the right outcome for a report that may be stored.
    if (s->discard_after) drop_locked(s);
  }
  log_result(stage, result);
}

// 16 random bytes give an id of 22 characters.
std::string new_id() { return core::base64url_nopad(core::random_bytes(16)); }


// At most 64 ASCII letters, digits, dots, underscores and dashes, starting with a letter or digit.
// "detail-state.zip" passes; ".hidden" and "a/b.txt" do not, so folders are refused as well. The
// test against 0x80 is needed because isalnum depends on the locale.
bool entry_name_ok(const std::string& n) {
  if (n.empty() || n.size() > 64 || n == "." || n == ".." || !std::isalnum(static_cast<unsigned char>(n[0])) ||
      static_cast<unsigned char>(n[0]) >= 0x80)
    return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

double time_scale() { return g_time_scale.load(); }
void set_time_scale_for_testing(double scale) { g_time_scale.store(scale); }

std::string uuid4() {
  std::string b = core::random_bytes(16);
  // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become 10, so 0xAB turns into 0x4B and 0xFF into 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = core::to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// ------------------------------------------------------------- switches

std::optional<Target> resolve_target() {
  // Both switches are read anew on each call and match one exact value after trimming; "true" or
  // "yes" does not turn sending off.
  if (env_trimmed("QUORVEL_NO_DIAG_UPLOAD") == "1") return std::nullopt;
  if (env_trimmed("QUORVEL_DIAG_UPLOAD") == "0") return std::nullopt;
  const std::string builtin = "https://" + service_hosts().front();
  std::string endpoint = core::trim(testseams::value("QUORVEL_DIAG_ENDPOINT", builtin));
  if (endpoint.empty()) endpoint = builtin;
  const bool loopback = core::trim(testseams::value("QUORVEL_DIAG_DEV_LOOPBACK", "")) == "1";
  return parse_endpoint(endpoint, loopback);
}

bool enabled() { return resolve_target().has_value(); }

Json capability() {
  if (!enabled()) return Json{{"enabled", false}};
  return Json{{"enabled", true},
              {"max_bytes", MAX_BYTES},
              {"note_max_chars", NOTE_MAX_CHARS},
              {"retention_days", RETENTION_DAYS},
              {"categories", CATEGORIES}};
}

// --------------------------------------------------------------- archives

std::string kind_of(const std::string& name) {
  // Names are matched whole and in exact case; one that is not listed gets the kind "other".
  static const std::map<std::string, std::string> KINDS = {
      {"report.json", "environment"},
      {"app.log", "log"},
      {"config.json", "settings"},
      {"frontend-state.json", "ui_state"},
      {"interaction-trace.jsonl", "ui_trace"},
      {"task-diagnostics.json", "task"},
      {"manifest.json", "manifest"},
      {"README.txt", "readme"},
      {"exec-traces.json", "exec_traces"},
      {"detail-errors.json", "detail_errors"},
      {"detail-app-log.txt", "detail_logs"},
      {"detail-sidecar-log.txt", "detail_logs"},
      {"detail-worker-log.txt", "detail_logs"},
      {"detail-state.zip", "detail_state"},
      {"detail-requests.json", "detail_requests"},
      {"detail-overrides.zip", "detail_overrides"},
      {"detail-render-env.json", "detail_render_env"},
      {"detail-runs.json", "detail_runs"},
      {"detail-shell.json", "detail_shell"},
      {"detail-storage.json", "detail_storage"},
      {"detail-frontend-console.json", "detail_console"},
      {"detail-display.json", "detail_display"},
      {"detail-network.json", "detail_network"},
      {"optional-source.zip", "detail_source"},
      {"optional-crash-reports.zip", "detail_crash_reports"},
      {"optional-corrupt-sessions.zip", "detail_corrupt_sessions"}};
  auto it = KINDS.find(name);
  return it == KINDS.end() ? "other" : it->second;
}

// Gives the first problem found, or nothing. Each rule goes over all entries before the next one
// starts, so the answer follows the order of the rules and not that of the entries.
std::optional<std::string> zip_problem(std::string_view archive) {
  auto entries = bundlezip::entries(archive);
  if (!entries) return "corrupt_zip";
  const auto& e = *entries;
  if (e.empty()) return "empty_zip";
  if (e.size() > MAX_BUNDLE_ENTRIES) return "too_many_entries";
  for (const auto& x : e)
    if (!entry_name_ok(x.name)) return "unsafe_entry_name";
  std::set<std::string> names;
  for (const auto& x : e)
    if (!names.insert(x.name).second) return "duplicate_entry";
  for (const auto& x : e)
    if (x.encrypted) return "encrypted_entry";
  // In the ZIP format 0 is stored and 8 is deflate.
  for (const auto& x : e)
    if (x.method != 0 && x.method != 8) return "unsupported_compression";
  for (const auto& x : e)
    if (x.size > 134217728ULL) return "entry_too_large";
  // Entries up to 1024 bytes are exempt. Above that, 1000 packed bytes may grow to 200000 at most.
  // Counting at least 1 packed byte keeps the limit above zero, so 1025 bytes from 0 are refused.
  for (const auto& x : e)
    if (x.size > 1024 && x.size > 200ULL * std::max<uint64_t>(x.compressed, 1)) return "compression_ratio";
  // Each size was limited to 128 MiB above, so the sum cannot wrap; in total 256 MiB are allowed.
  unsigned long long total = 0;
  for (const auto& x : e) total += x.size;
  if (total > 268435456ULL) return "total_too_large";
  auto m = std::find_if(e.begin(), e.end(), [](const bundlezip::Entry& x) { return x.name == "manifest.json"; });
  if (m == e.end()) return "missing_manifest";
  if (m->size > 65536) return "manifest_too_large";
  return std::nullopt;
}

BundleInfo inspect_bundle(std::string_view archive) {
  if (auto problem = zip_problem(archive)) {
    log::warning(LOGGER, "诊断包不符合服务端 ZIP 检查: %s",
                 logsafe::known(*problem, {"corrupt_zip", "empty_zip", "too_many_entries", "unsafe_entry_name",
                                           "duplicate_entry", "encrypted_entry", "unsupported_compression",
                                           "entry_too_large", "compression_ratio", "total_too_large",
                                           "missing_manifest", "manifest_too_large"}));
    throw SendError("bundle_invalid", 500);
  }
  // zip_problem has just read the same bytes without an error, so the result holds a value.
  auto entries = bundlezip::entries(archive);
  BundleInfo info;
  bool manifest = false;
  for (const auto& e : *entries) {
    if (e.directory) continue;
    info.entries.emplace_back(e.name, kind_of(e.name));
    // Runs parallel to entries: prepare() reads both by the same index, so they must grow
    // together.
    info.sizes.push_back(e.size);
    manifest = manifest || e.name == "manifest.json";
  }
  if (info.entries.empty() || info.entries.size() > MAX_BUNDLE_ENTRIES || !manifest) throw SendError("bundle_invalid", 500);
  auto text = bundlezip::read(archive, "manifest.json", 65536);
  auto m = text ? core::try_parse_json(*text) : std::nullopt;
  if (!m || !m->is_object()) throw SendError("bundle_invalid", 500);
  auto schema = m->find("schema_version");
  // Takes a whole number from 1 to 99; true, 1.0 and "1" are refused.
  if (schema == m->end() || schema->is_boolean() || !schema->is_number_integer() || schema->get<long long>() < 1 ||
      schema->get<long long>() > 99)
    throw SendError("bundle_invalid", 500);
  info.schema = static_cast<int>(schema->get<long long>());
  if (auto opts = m->find("detail_options"); opts != m->end() && opts->is_object()) {
    Json o = Json::object();
    // Only a literal true switches an option on; 1 or "yes" is taken as false.
    for (auto it = opts->begin(); it != opts->end(); ++it) o[it.key()] = it->is_boolean() && it->get<bool>();
    info.options = o;
  } else {
    info.options = nullptr;
  }
  if (auto tr = m->find("truncated"); tr != m->end() && tr->is_array()) {
    for (const auto& r : *tr) {
      // The first 32 usable records are kept and the rest is ignored. Records that are not objects
      // do not count.
      if (info.truncated.size() >= 32) break;
      if (!r.is_object()) continue;
      auto integer = [&](const char* k) -> long long {
        auto it = r.find(k);
        return it != r.end() && !it->is_boolean() && it->is_number_integer() ? it->get<long long>() : 0;
      };
      const std::string* kind = text_at(r, "kind");
      // A missing or malformed field does not reject the record: the kind becomes empty and the
      // byte counts 0.
      info.truncated.push_back(Json{{"kind", kind ? core::utf8_prefix(*kind, 48) : std::string()},
                                    {"original_bytes", integer("original_bytes")},
                                    {"kept_bytes", integer("kept_bytes")}});
    }
  }
  return info;
}

// --------------------------------------------------------------- the store

long long issue_prepare_seq(const std::string& scope) {
  Lock g(S().mu);
  long long registered = 0;
  for (const auto& [sc, n] : S().seqs)
    if (sc == scope) registered = n;
  // The new number is above all issued so far and above the one registered for the scope: with 7
  // issued and 12 registered it is 13. It is not registered here; begin_prepare() does that.
  S().issued = std::max(S().issued, registered) + 1;
  return S().issued;
}

namespace {

void register_seq_locked(const std::string& scope, std::optional<long long> seq) {
  if (!seq) return;
  auto& q = S().seqs;
  for (auto& [sc, n] : q)
    if (sc == scope) {
      // With 5 registered, 4 is refused, 5 passes again and 6 replaces it.
      if (*seq < n) throw SendError("stale_prepare", 409);
      n = *seq;
      return;
    }
  // Above the limit the scope that was registered first is forgotten, even if it was updated
  // since; its older numbers are then accepted again.
  q.emplace_back(scope, *seq);
  while (q.size() > PREPARE_SEQ_SCOPES) q.pop_front();
}

// Compares without registering. It fails a prepare whose archive took so long to build that a
// newer one for the scope has begun.
void check_seq_locked(const std::string& scope, std::optional<long long> seq) {
  if (!seq) return;
  for (const auto& [sc, n] : S().seqs)
    if (sc == scope && *seq < n) throw SendError("stale_prepare", 409);
}

// Discards the least recently touched archives until the rest fits the budget. Only prepared and
// failed sessions count, and the fresh one is never given up, even if it is over the budget alone.
void enforce_budget_locked(const SessionPtr& fresh) {
  for (;;) {
    size_t total = 0;
    SessionPtr oldest;
    for (auto& [scope, s] : S().sessions) {
      if ((s->state != "prepared" && s->state != "failed") || !s->bundle) continue;
      total += s->bundle->size();
      if (s != fresh && (!oldest || s->touched < oldest->touched)) oldest = s;
    }
    if (total <= STORED_BUDGET_BYTES || !oldest) return;
    const size_t before = total;
    // The session may stay in the map as cancelling, but with that state it no longer counts in
    // the sum.
    discard_locked(oldest);
    size_t after = 0;
    for (auto& [scope, s] : S().sessions)
      if ((s->state == "prepared" || s->state == "failed") && s->bundle) after += s->bundle->size();
    // Without this stop the loop could go on for ever if a discard did not lower the sum.
    if (after >= before) return;
  }
}

}  // namespace

void begin_prepare(const std::string& scope, std::optional<long long> seq) {
  Lock g(S().mu);
  register_seq_locked(scope, seq);
}

Json prepare(std::string archive, const std::string& scope, std::optional<long long> seq) {
  if (!resolve_target()) throw SendError("send_disabled", 404);
  // Done before the lock is taken, as it reads through the archive and would hold up the other
  // requests.
  BundleInfo info = inspect_bundle(archive);
  Lock g(S().mu);
  check_seq_locked(scope, seq);
  expire_locked();
  if (auto it = S().sessions.find(scope); it != S().sessions.end()) {
    SessionPtr cur = it->second;
    if (cur->state == "sending" || cur->state == "cancelling") {
      if (!cur->discard_after) throw SendError("send_in_progress", 409);
      // The session is already being discarded and its thread still holds it. Taking it out of the
      // map makes room for the new one.
      S().sessions.erase(it);  // it finishes by itself
    } else {
      // This may leave the old session in the map as cancelling. The assignment further down
      // replaces it, and its thread settles it unseen.
      discard_locked(cur);
    }
  }
  const std::string sha = core::sha256_hex(archive);
  Json summary = Json::object();
  summary["size"] = archive.size();
  summary["sha256"] = sha;
  summary["schema"] = info.schema;
  summary["max_bytes"] = MAX_BYTES;
  Json entries = Json::array();
  for (size_t i = 0; i < info.entries.size(); ++i)
    entries.push_back(Json{{"name", info.entries[i].first}, {"kind", info.entries[i].second}, {"bytes", info.sizes[i]}});
  summary["entries"] = entries;
  Json options = Json::object();
  for (const char* k : {"source", "crash_reports", "corrupt_sessions"})
    options[k] = info.options.is_object() && info.options.value(k, false);
  summary["options"] = options;
  summary["truncated"] = info.truncated;
  // The summary is still given so that the size can be shown, but nothing is stored. The scope's
  // previous session has been discarded by then.
  if (archive.size() > MAX_BYTES) {
    summary["too_large"] = true;
    summary["id"] = nullptr;
    return summary;
  }
  auto s = std::make_shared<Session>();
  s->id = new_id();
  s->size = archive.size();
  s->sha256 = sha;
  // info and archive are moved from here on, so the summary, digest and size have to be taken
  // before.
  s->info = std::move(info);
  s->created = s->touched = monotonic();
  s->bundle = std::make_shared<const std::string>(std::move(archive));
  s->scope = scope;
  S().sessions[scope] = s;
  enforce_budget_locked(s);
  summary["too_large"] = false;
  summary["id"] = s->id;
  summary["gen"] = s->gen;
  return summary;
}

std::string bundle_bytes(const std::string& id, const std::string& scope) {
  // Only the pointer is fetched under the lock; the bytes are copied after it, so a large download
  // does not block other calls. The pointer keeps them alive if the session is released meanwhile.
  std::shared_ptr<const std::string> b;
  {
    Lock g(S().mu);
    SessionPtr s = lookup_locked(id, scope);
    if (!s || !s->bundle) throw SendError("send_not_found", 404);
    b = s->bundle;
  }
  return *b;
}

Json status(const std::string& id, const std::string& scope) {
  Lock g(S().mu);
  if (SessionPtr s = lookup_locked(id, scope)) return public_of(*s);
  auto it = S().outcomes.find(scope);
  // The outcome belongs to the scope, so its id is compared: an older session's result is not
  // given for another id.
  if (it != S().outcomes.end() && it->second.value("id", std::string()) == id) return it->second;
  throw SendError("send_not_found", 404);
}

Json start(const std::string& id, const Json& confirm, const Json& category, const Json& note, const Json& gen,
           const std::string& scope, bool reply_wish) {
  // Only a literal true confirms; 1 or "true" does not.
  if (!confirm.is_boolean() || !confirm.get<bool>()) throw SendError("not_confirmed", 400);
  if (!resolve_target()) throw SendError("send_disabled", 404);
  std::string cat = "other";
  if (!category.is_null()) {
    if (!category.is_string()) throw SendError("category_invalid", 422);
    if (!category.get<std::string>().empty()) {
      cat = category.get<std::string>();
      if (std::find(CATEGORIES.begin(), CATEGORIES.end(), cat) == CATEGORIES.end()) throw SendError("category_invalid", 422);
    }
  }
  std::string text;
  if (!note.is_null()) {
    if (!note.is_string()) throw SendError("note_invalid", 422);
    text = note.get<std::string>();
    // NUL characters go first, so that blanks next to them are trimmed as well.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    text = core::trim_unicode(text);
    // Counts code points and not bytes: "é" counts as one although it takes two bytes.
    if (core::utf8_code_points(text) > NOTE_MAX_CHARS) throw SendError("note_too_long", 422);
  }
  // Asked before the lock is taken, because it calls a registered callback.
  const bool contact = reply_wish && contact_enabled();
  Lock g(S().mu);
  SessionPtr s = lookup_locked(id, scope);
  if (!s) throw SendError("send_not_found", 404);
  // A second click on Send gets the status of the running job and starts no other.
  if (s->state == "sending" || s->state == "cancelling") return public_of(*s);
  if (s->state == "cancelled") throw SendError("session_cancelled", 409);
  if (!gen.is_null() && !(gen.is_number_integer() && !gen.is_boolean() && gen.get<long long>() == s->gen))
    throw SendError("stale_action", 409);
  if (s->state == "unknown") throw SendError("result_unknown", 409);
  if (s->state == "done" || !s->bundle) throw SendError("send_not_found", 404);
  const Params params{cat, text};
  std::optional<Json> summary = s->summary_refused ? std::nullopt : diagsummary::build(scope);
  const bool want_reply = contact && !s->reply_refused;
  // If category, note, summary and reply wish are unchanged, the resend goes on with the same
  // request and so with the same report. Otherwise it is a new request.
  const bool reuse = !s->client_request_id.empty() && s->params == std::optional<Params>(params) &&
                     s->summary == summary && s->want_reply == want_reply && !REOPEN_ON.count(s->failure) &&
                     s->state != "cancelled";
  if (!reuse) {
    if (s->complete_sent && !s->report_id.empty() && !REOPEN_ON.count(s->failure)) {
      if (s->server_open && !s->token.empty()) {
        // The earlier report may be stored, so the job has to settle it before sending the changed
        // one.
        s->reconcile = std::make_pair(s->report_id, s->token);
      } else {
        // The earlier report may be stored but can no longer be asked about. The send stops as
        // unknown, as going on could store a second report.
        s->state = "unknown";
        release(*s);
        throw SendError("result_unknown", 409);
      }
    }
    s->client_request_id = uuid4();
    s->uploaded = false;
    s->report_id.clear();
    s->server_open = false;
    s->complete_sent = false;
    s->reply.reset();
  }
  // Without a finished upload the job runs init again and gets a new token and spec. With one, the
  // token is kept and only the completion is repeated.
  if (!s->uploaded) {
    s->token.clear();
    s->spec.reset();
  }
  s->params = params;
  s->summary = summary;
  s->want_reply = want_reply;
  s->failure.clear();
  s->retry_after.reset();
  s->network_check.reset();
  s->landed = false;
  s->cancel_raced = false;
  s->reply_inbox.reset();
  s->sent = s->total = 0;
  s->state = "sending";
  s->stage = "init";
  // A new flag for each send, so a cancel of an earlier send does not stop this one.
  s->cancel = std::make_shared<std::atomic<bool>>(false);
  s->touched = monotonic();
  s->job_alive = true;
  // The lock is still held, so the job's first locked step waits until this call has returned; the
  // answer below therefore still shows the state as sending.
  std::thread([s] {
    pthread_setname_np(pthread_self(), "quorvel-diag-se");
    flow(s);
  }).detach();
  return public_of(*s);
}

Json cancel(const std::string& id, const std::string& scope) {
  Lock g(S().mu);
  SessionPtr s = lookup_locked(id, scope);
  if (!s) throw SendError("send_not_found", 404);
  ++s->gen;
  if (s->state == "sending") {
    s->state = "cancelling";
    // The flag is all that is set here. The job notices it at its next check, and settle() decides
    // how the session ends.
    s->cancel->store(true);
  } else if ((s->state == "prepared" || s->state == "failed") && s->complete_sent && !s->report_id.empty()) {
    // The report may already be stored, so the service's answer decides the state. Without an open
    // report nobody can be asked, and the result stays unknown.
    if (open_report(*s)) {
      s->state = "cancelling";
      cancel_remote_async(s, true);
    } else {
      s->state = "unknown";
      release(*s);
    }
  } else if (s->state == "prepared" || s->state == "failed") {
    const bool open = open_report(*s);
    // Set before the cancel thread starts, since its answer may still turn a cancelled session
    // into done.
    s->state = "cancelled";
    s->failure.clear();
    if (open) cancel_remote_async(s, false);
    // Has to come after the call above, which copies the id for its thread.
    s->report_id.clear();
  }
  return public_of(*s);
}

Json discard(const std::string& id, const std::string& scope) {
  Lock g(S().mu);
  auto it = S().sessions.find(scope);
  // An id that does not match is ignored and answered with ok as well, so a discard can be
  // repeated.
  if (it != S().sessions.end() && core::constant_time_equal(it->second->id, id)) discard_locked(it->second);
  return Json{{"ok", true}};
}

void register_reply_channel(ReplyChannel channel) {
  Lock g(S().mu);
  S().channel = std::move(channel);
}

bool reply_channel_registered() {
  Lock g(S().mu);
  return reply_registered_locked();
}

void register_network_check(std::function<Json()> check) {
  Lock g(S().mu);
  S().network_check = std::move(check);
}

bool network_check_registered() {
  Lock g(S().mu);
  return static_cast<bool>(S().network_check);
}

// After these codes settle() runs the registered network check.
bool network_failure(const std::string& code) { return code == "network" || code == "timeout" || code == "tls"; }

void reset_for_testing() {
  Lock g(S().mu);
  for (auto& [scope, s] : S().sessions) {
    // Threads that still hold a session find it dropped and leave it alone, so they write nothing
    // into the emptied store.
    s->dropped = true;
    s->cancel->store(true);
  }
  S().sessions.clear();
  S().outcomes.clear();
  S().seqs.clear();
  S().issued = 0;
  S().channel = ReplyChannel{};
  S().network_check = nullptr;
}

}  // namespace quorvel::diagsend
