// The contact sender: routes, checks of a letter, the send thread and its
// session. The poller is in contactpoll.cpp.
#include "quorvel/diag/contactsend.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/netregion.h"
#include "quorvel/base/testseams.h"
#include "quorvel/diag/contactinbox.h"
#include "quorvel/maker/installation.h"
#include "quorvel/maker/telemetry.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <typeinfo>

#ifndef QUORVEL_CONTACT_HOST_CN
// A build may define this host beforehand. route_label compares targets with it to tell "cn" from
// "global".
#define QUORVEL_CONTACT_HOST_CN "contact-cn.quorvel.invalid"
#endif
#ifndef QUORVEL_CONTACT_HOST_GLOBAL
#define QUORVEL_CONTACT_HOST_GLOBAL "contact.quorvel.invalid"
#endif

namespace quorvel::contactsend {

using diagsend::Answer;
using diagsend::SendFailure;

// Each failure code with whether sending again may help. The table also feeds the list of results
// log_result accepts, and a code that is not in it counts as not retryable, so a new code has to
// be added here.
const std::vector<std::pair<std::string, bool>> FAILURES = {
    {"network", true},          {"timeout", true},           {"tls", true},
    {"bad_response", true},     {"api_incompatible", false}, {"rate_limited", true},
    {"storage_unavailable", true}, {"too_large", false},     {"expired", true},
    {"session_closed", true},   {"not_found", true},         {"upload_denied", true},
    {"upload_rejected", false}, {"upload_unavailable", true}, {"upload_missing", true},
    {"upload_url_rejected", false}, {"redirect_blocked", false}, {"client_error", false},
    {"unexpected_response", true}, {"internal", false},      {"invalid_email", false},
    {"attachment_invalid", true}, {"report_not_found", true}};

// After these failures settle does not keep the client message id, so sending the same letter
// again opens a new message instead of returning to the old one.
const std::vector<std::string> REOPEN_ON = {"expired", "not_found", "session_closed", "attachment_invalid"};

bool retryable(const std::string& code) {
  for (const auto& [c, r] : FAILURES)
    if (c == code) return r;
  return false;
}

namespace {

constexpr const char* SEND_LOGGER = "quorvel.contactsend";
const std::vector<std::string> STAGES = {"init", "upload", "complete", "cancel", "poll"};

struct TypeRow {
  const char* ext;
  const char* type;
};
// Shared by type_of and Attachment::wire_name. Extensions are lower case with their dot, as
// extension_of returns them. A type added here also needs a branch in magic_ok, or
// clean_attachment refuses every file of that type.
const TypeRow TYPE_BY_EXT[] = {
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".pdf", "application/pdf"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

// The extension from the last dot on, lower-cased; leading dots start none.
std::string extension_of(const std::string& name) {
  // Leading dots belong to the name: ".png" has its first other character at 1 and its last dot at
  // 0, so it has no extension, while "a.PNG" gives ".png".
  const size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return "";
  return core::to_lower_ascii(name.substr(dot));
}

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::trim(v) : std::string();
}

// Decodes UTF-8 into code points (malformed bytes dropped) and back.
std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const long cp = core::decode_utf8(s, i);
    // A negative result drops one byte and tries again at the next. For a valid character the loop
    // relies on decode_utf8 to move i forward.
    if (cp < 0) ++i;
    else out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) core::append_utf8(out, cp);
  return out;
}

// Not printable: controls, format characters, surrogates, private use,
// noncharacters, line and paragraph separators and every space but the
// plain one. (Unassigned code points beyond these are not told apart.)
bool unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Besides odd spaces these ranges hold zero-width characters and direction controls such as
  // U+202E, which could make a file name display in another order than it is stored.
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || c == 0x00AD || c == 0x061C || c == 0x180E)
    return true;
  // The last test covers planes 15 and 16, which are private use, and anything above them.
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  // The mask finds the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
  if (c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x1D173 && c <= 0x1D17A)) return true;
  return false;
}

// build_draft passes each text field through here, which leaves NUL free to serve as the separator
// in Draft::fingerprint.
std::string strip_nul(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

// ---------------------------------------------------------------- session

struct Upload {
  diagsend::UploadSpec spec;
};

// One letter from start() to its final state: "sending", perhaps "cancelling", then "done",
// "failed" or "cancelled". What public_of shows is changed under S().mu. Once the thread runs, the
// draft, tokens, uploads and preferred target are used by that thread alone, which is why it may
// read them without the lock.
struct Session {
  std::string state = "sending", stage, failure;
  std::optional<long> retry_after;
  // Progress in attachment bytes; the text of the letter is not counted, so both stay 0 for a
  // letter without files.
  long long sent = 0, total = 0;
  std::string message_id, route;
  long long gen = 0;
  bool inbox_saved = true;
  // private
  std::optional<Draft> draft;
  std::string fingerprint, client_message_id, reply_token, complete_token;
  Target preferred;
  std::vector<Upload> uploads;
  // replayed makes do_uploads return at once. complete_sent turns true just before the first
  // complete request; from then on the letter may have been delivered, so it is no longer
  // cancelled at the service.
  bool replayed = false, complete_sent = false;
  // Shared with the body of a running upload, so cancel() can reach it from another thread without
  // the lock.
  diagsend::CancelSignal cancel = std::make_shared<std::atomic<bool>>(false);
};
using SessionPtr = std::shared_ptr<Session>;

// The mutex is recursive because dismiss() calls status() while holding it. The send thread keeps
// its own SessionPtr, so session can be reset or replaced while that thread still runs.
struct State {
  std::recursive_mutex mu;
  SessionPtr session;
  long long generation = 0;
  std::optional<std::pair<std::string, std::string>> reuse;  // fingerprint, client message id
};
State& S() {
  static State s;
  return s;
}
using Lock = std::lock_guard<std::recursive_mutex>;

// The caller holds S().mu. Tokens, the fingerprint and the draft are left out of the result.
Json public_of(const Session& s) {
  // A stage is reported only while the letter is on its way; in a final state it is null.
  const bool running = s.state == "sending" || s.state == "cancelling";
  Json out{{"state", s.state},
           {"stage", running && !s.stage.empty() ? Json(s.stage) : Json(nullptr)},
           {"sent", s.sent},
           {"total", s.total},
           {"gen", s.gen}};
  // A cancelled letter shows no message id. A failed one shows it only if settle kept it, which it
  // does when no cancel request was sent.
  if (!s.message_id.empty() && (running || s.state == "done" || s.state == "failed")) out["message_id"] = s.message_id;
  if (s.state == "done") {
    out["route"] = s.route;
    out["inbox_saved"] = s.inbox_saved;
  }
  if (s.state == "failed") {
    out["code"] = s.failure;
    out["retryable"] = retryable(s.failure);
    out["retry_after"] = s.retry_after ? Json(*s.retry_after) : Json(nullptr);
  }
  return out;
}

// Reports the number of the last session, so the count does not fall back after a dismiss. The
// caller holds S().mu.
Json idle() { return Json{{"state", "idle"}, {"gen", S().generation}}; }

// Stage and result are passed through logsafe::known with fixed lists. An empty stage is logged as
// "init", for a letter that ended before its first stage was set.
void log_result(const std::string& stage, const std::string& result) {
  std::vector<std::string> results = {"ok", "cancelled"};
  for (const auto& [c, r] : FAILURES) results.push_back(c);
  log::info(SEND_LOGGER, "联系作者: 阶段=%s 结果=%s", logsafe::known(stage.empty() ? "init" : stage, STAGES),
            logsafe::known(result, results));
}

void set_stage(const SessionPtr& s, const char* stage) {
  Lock g(S().mu);
  s->stage = stage;
}

// Cancelling is cooperative: this is called before init, before each upload and before complete,
// and the exception takes run_send straight to settle.
void check_cancel(const SessionPtr& s) {
  if (s->cancel->load()) throw diagsend::Cancelled();
}

// Refuses booleans and fractions, so neither true nor 1.0 passes as an index or a byte limit.
bool is_integer(const Json& v) { return !v.is_boolean() && (v.is_number_integer() || v.is_number_unsigned()); }

// One ASCII letter or digit and up to 63 more characters, 64 in all. Quotes, spaces and line
// breaks cannot occur, which matters because these names go into multipart headers.
bool form_name(const std::string& s) {
  static const std::regex r("[A-Za-z0-9][A-Za-z0-9._-]{0,63}");
  return std::regex_match(s, r);
}

// Turns one upload entry of the init answer into a checked UploadSpec, or throws. Any departure
// from the expected shape is a bad_response; only a limit below the file size has its own code.
diagsend::UploadSpec parse_upload(const Json& upload, const Target& target, size_t size) {
  auto bad = [] { return SendFailure("bad_response"); };
  if (!upload.is_object()) throw bad();
  auto url = upload.find("url");
  auto fields = upload.find("fields");
  auto file_field = upload.find("file_field");
  auto max_bytes = upload.find("max_bytes");
  if (url == upload.end() || !url->is_string()) throw bad();
  diagsend::UploadSpec spec;
  // The URL is checked against the target that gave the answer, before anything is sent to it.
  spec.url = diagsend::validate_upload_url(url->get<std::string>(), target);
  if (fields == upload.end() || !fields->is_object() || fields->size() > diagsend::MAX_UPLOAD_FIELDS) throw bad();
  for (auto it = fields->begin(); it != fields->end(); ++it) {
    if (!form_name(it.key()) || !it->is_string() ||
        core::utf8_code_points(it->get<std::string>()) > diagsend::MAX_FIELD_VALUE)
      throw bad();
    spec.fields.emplace_back(it.key(), it->get<std::string>());
  }
  // The file part must not share its name with an ordinary field, or the form would carry that
  // name twice.
  if (file_field == upload.end() || !file_field->is_string() || !form_name(file_field->get<std::string>()) ||
      fields->contains(file_field->get<std::string>()))
    throw bad();
  spec.file_field = file_field->get<std::string>();
  if (max_bytes == upload.end() || !is_integer(*max_bytes)) throw bad();
  spec.max_bytes = max_bytes->get<long long>();
  // Found before any byte is uploaded: a limit of 4999 fails a file of 5000 bytes, a limit of 5000
  // accepts it.
  if (spec.max_bytes < static_cast<long long>(size)) throw SendFailure("too_large");
  return spec;
}

// The API version is checked first, so a failure thrown there takes the place of the one derived
// from the status.
SendFailure classified(const Answer& a) {
  diagsend::check_api_version(a);
  return SendFailure(classify(a.status, diagsend::server_code(a)), diagsend::retry_after(a));
}

std::string os_label() {
  const std::string p = telemetry::platform();
  return p == "windows" || p == "macos" || p == "linux" ? p : "other";
}

// Describes the letter and its files without their contents. Version, system, architecture and
// distribution are reduced to a known form or a fallback word, so an unexpected local value is not
// sent as it is.
Json init_body(const Session& s, const std::string& label) {
  static const std::regex version_shape("[0-9A-Za-z.+_-]{1,32}");
  const std::string version = installation::current_version();
  const std::string arch = telemetry::arch();
  const std::string dist = telemetry::distribution();
  const Draft& d = *s.draft;
  Json attachments = Json::array();
  for (const Attachment& a : d.attachments)
    attachments.push_back(Json{{"name", a.name}, {"content_type", a.content_type}, {"size", a.size()}});
  Json body{{"client_message_id", s.client_message_id},
            {"locale", d.locale},
            {"app_version", std::regex_match(version, version_shape) ? version : "unknown"},
            {"os", os_label()},
            {"arch", arch == "x86_64" || arch == "arm64" ? arch : "other"},
            {"distribution", dist == "desktop" || dist == "pipx" || dist == "pip" || dist == "source" ? dist : "unknown"},
            {"route", label},
            {"subject", d.subject},
            {"body", d.body},
            {"attachments", std::move(attachments)}};
  // Optional fields are left out when empty instead of being sent as empty strings.
  if (!d.reply_email.empty()) body["reply_email"] = d.reply_email;
  if (!d.report_id.empty()) body["report_id"] = d.report_id;
  return body;
}

// Opens the message at the service and collects its id, tokens and one upload target per
// attachment. The session is filled in only at the end, so after a malformed answer message_id is
// still empty and settle has nothing to cancel.
void do_init(const SessionPtr& s, const std::vector<Target>& routes) {
  check_cancel(s);
  set_stage(s, "init");
  // The body is built anew on each call. It therefore carries the label of the route being tried
  // and, on the second failover below, the new client message id.
  auto call = [&](const Target& t) { return service_request(t, "/v1/messages/init", init_body(*s, route_label(t)), INIT_TIMEOUT_S); };
  Routed r = failover(routes, s->preferred, call);
  if (r.answer.status == 409) {
    const std::string code = diagsend::server_code(r.answer);
    // The service no longer takes this client message id, for instance one kept from an earlier
    // failed send. A fresh id is tried once; a second 409 is reported as a failure.
    if (code == "session_closed" || code == "idempotency_conflict") {
      {
        Lock g(S().mu);
        s->client_message_id = diagsend::uuid4();
      }
      r = failover(routes, s->preferred, call);
    }
  }
  const Answer& a = r.answer;
  if (a.status != 200 && a.status != 201) throw classified(a);
  diagsend::check_api_version(a);
  auto body = core::try_parse_json(a.body);
  auto bad = [] { return SendFailure("bad_response"); };
  if (!body || !body->is_object()) throw bad();
  // A missing or non-text value becomes an empty string and is left to the validity checks below.
  auto text = [&](const char* k) -> std::string {
    auto it = body->find(k);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string mid = text("message_id"), reply = text("reply_token"), complete = text("complete_token");
  auto list = body->find("attachments");
  if (!contactinbox::valid_message_id(mid) || !contactinbox::valid_token(reply) || !contactinbox::valid_token(complete) ||
      list == body->end() || !list->is_array())
    throw bad();
  const Draft& d = *s->draft;
  // A 200 with no upload targets for a letter that has files is taken as a repeat of a known
  // message, and the uploads are skipped. A 201 with an empty list does not qualify and fails the
  // count check.
  const bool replay = a.status == 200 && list->empty() && !d.attachments.empty();
  std::vector<Upload> uploads;
  if (!replay) {
    if (list->size() != d.attachments.size()) throw bad();
    // Targets are placed by their index, not by their order in the answer. A filled slot marks an
    // index as used: with two files, 1 then 0 is accepted and 0 then 0 is refused.
    std::vector<std::optional<diagsend::UploadSpec>> by_index(d.attachments.size());
    std::vector<std::pair<size_t, Json>> items;
    for (const Json& item : *list) {
      if (!item.is_object()) throw bad();
      auto idx = item.find("index");
      auto up = item.find("upload");
      if (idx == item.end() || !is_integer(*idx) || up == item.end()) throw bad();
      const long long i = idx->get<long long>();
      if (i < 0 || i >= static_cast<long long>(list->size()) || by_index[static_cast<size_t>(i)]) throw bad();
      by_index[static_cast<size_t>(i)] = diagsend::UploadSpec{};  // taken
      items.emplace_back(static_cast<size_t>(i), *up);
    }
    // Shapes first, then URLs: a bad shape is a bad answer before anything else.
    for (auto& [i, up] : items) {
      if (!up.is_object() || !up.contains("url") || !up["url"].is_string()) throw bad();
      by_index[i] = parse_upload(up, r.target, d.attachments[i].size());
    }
    // Each slot is filled here: the list is as long as the attachments, and its indexes are in
    // range and unique.
    for (auto& spec : by_index) uploads.push_back(Upload{*spec});
  }
  // From here on a failure or a cancel before complete makes settle cancel the message at the
  // service.
  Lock g(S().mu);
  s->message_id = mid;
  s->reply_token = reply;
  s->complete_token = complete;
  s->preferred = r.target;
  s->route = route_label(r.target);
  s->uploads = std::move(uploads);
  s->replayed = replay;
}

// Sends the files one after another. The first failure throws, so later files are not sent and
// settle cancels the open message.
void do_uploads(const SessionPtr& s) {
  if (s->replayed) return;
  const Draft& d = *s->draft;
  long long before = 0;
  for (size_t i = 0; i < d.attachments.size(); ++i) {
    check_cancel(s);
    set_stage(s, "upload");
    // The switch is read again before each file, so turning the contact feature off during a send
    // ends it as cancelled.
    if (i >= s->uploads.size() || !enabled()) throw diagsend::Cancelled();
    const Attachment& att = d.attachments[i];
    const long long done_before = before;
    // The callback holds its own reference to the session and a copy of the bytes finished before
    // this file, because before grows later.
    diagsend::MultipartBody body(
        s->uploads[i].spec, att.data, s->cancel,
        [s, done_before, size = static_cast<long long>(att.size())](size_t sent, size_t total) {
          // Scales the progress of the form body to the size of the file. For a 1000 byte file in
          // a body of 1200, 600 sent gives 0.5 and so 500. An empty total counts as complete.
          const double frac = total ? static_cast<double>(sent) / static_cast<double>(total) : 1.0;
          Lock g(S().mu);
          s->sent = std::min(s->total, done_before + static_cast<long long>(std::llround(static_cast<double>(size) * frac)));
        },
        att.wire_name(), att.content_type);
    diagsend::Outbound o;
    o.url = s->uploads[i].spec.url;
    o.headers = {{"Content-Type", body.content_type()}, {"User-Agent", USER_AGENT}};
    o.stream = &body;
    o.timeout_s = UPLOAD_TIMEOUT_S;
    const Answer a = diagsend::send_request(o);
    if (a.status >= 200 && a.status <= 299) {
      before += static_cast<long long>(att.size());
      Lock g(S().mu);
      // Sets the exact sum once the file is accepted, in place of the rounded estimate.
      s->sent = std::min(s->total, before);
      continue;
    }
    // An upload target was checked for one URL, so a redirect is a failure and not a new place to
    // send the file.
    if (a.status >= 300 && a.status <= 399) throw SendFailure("redirect_blocked");
    // The codes differ in what the user can do: denied and unavailable are retryable in FAILURES,
    // rejected is not. Any other status, such as 404, ends as unexpected_response.
    if (a.status == 401 || a.status == 403) throw SendFailure("upload_denied");
    if (a.status == 400 || a.status == 413 || a.status == 415 || a.status == 422) throw SendFailure("upload_rejected");
    if (a.status >= 500) throw SendFailure("upload_unavailable");
    throw SendFailure("unexpected_response");
  }
}

// Asks the service to accept the letter, repeating after transport failures and 5xx answers. This
// is the last point where a cancel stops the letter; once complete_sent is set, a later cancel()
// does not change the outcome.
void do_complete(const SessionPtr& s, const std::vector<Target>& routes) {
  check_cancel(s);
  std::string mid, token, reply, label, subject, body;
  std::vector<std::string> names;
  {
    Lock g(S().mu);
    s->stage = "complete";
    // Set before the request, not after it: when an answer is lost, nobody here can tell whether
    // the letter went through, and settle must not cancel it then.
    s->complete_sent = true;
    mid = s->message_id;
    token = s->complete_token;
    reply = s->reply_token;
    label = s->route;
    subject = s->draft->subject;
    body = s->draft->body;
    for (const Attachment& a : s->draft->attachments) names.push_back(a.name);
  }
  // The letter is stored as not yet delivered before the request, so the inbox has its reply token
  // even if the answer never arrives. settle adds it again as delivered.
  contactinbox::add(mid, reply, label, false, subject, body, names);
  const Json request{{"message_id", mid}, {"complete_token", token}};
  // Seconds before the second, third and fourth attempt, 7 in all. The table has no further entry,
  // so COMPLETE_ATTEMPTS must not exceed 4.
  static const double DEFAULT_WAITS[] = {1, 2, 4};
  std::optional<SendFailure> last;
  for (int attempt = 0; attempt < COMPLETE_ATTEMPTS; ++attempt) {
    if (attempt > 0) {
      double wait = DEFAULT_WAITS[attempt - 1];
      // A positive wait named by the service replaces the default one, but is cut to
      // COMPLETE_RETRY_CAP_S.
      if (last && last->retry_after() && *last->retry_after() > 0)
        wait = std::min<double>(static_cast<double>(*last->retry_after()), COMPLETE_RETRY_CAP_S);
      std::this_thread::sleep_for(std::chrono::duration<double>(wait * diagsend::time_scale()));
    }
    Routed r;
    try {
      r = failover(routes, s->preferred,
                   [&](const Target& t) { return service_request(t, "/v1/messages/complete", request, COMPLETE_TIMEOUT_S); });
    } catch (const SendFailure& f) {
      // All routes failed in transport, so the attempt counts as failed and the next one waits
      // first.
      last = f;
      continue;
    }
    const Answer& a = r.answer;
    if (a.status == 200) {
      diagsend::check_api_version(a);
      auto j = core::try_parse_json(a.body);
      // A 200 counts only if it names this message and a known state. "replied" and "closed" are
      // accepted as well as "new".
      if (!j || !j->is_object() || j->value("message_id", Json()) != Json(mid) || !j->contains("state") ||
          !(*j)["state"].is_string() ||
          ((*j)["state"] != "new" && (*j)["state"] != "replied" && (*j)["state"] != "closed"))
        throw SendFailure("bad_response");
      Lock g(S().mu);
      // The route that accepted the letter replaces the one from init, and settle stores its label
      // with the letter.
      s->preferred = r.target;
      s->route = route_label(r.target);
      return;
    }
    SendFailure f = classified(a);
    // Below 500 the refusal is final and is thrown at once. A 5xx is kept and tried again, so the
    // last one is what the user sees if no attempt succeeds.
    if (a.status < 500) throw f;
    last = f;
  }
  // Each attempt that neither returned nor threw has set last, so it holds a value as long as
  // there is at least one attempt.
  throw *last;
}

// Best effort: a failure here is dropped, because the outcome of the letter is already decided and
// must not be replaced.
void cancel_remote(const std::vector<Target>& routes, const Target& preferred, const std::string& mid,
                   const std::string& token) {
  try {
    failover(routes, preferred, [&](const Target& t) {
      return service_request(t, "/v1/messages/cancel", Json{{"message_id", mid}, {"complete_token", token}},
                             CANCEL_TIMEOUT_S);
    });
  } catch (...) {
  }
}

// The single place where a session gets its final state. It copies what it needs under the lock,
// cancels an open message without the lock, then takes the lock again to set the state and drop
// the content.
void settle(const SessionPtr& s, const std::vector<Target>& routes, const std::string& outcome,
            std::optional<long> retry_after) {
  // outcome: "ok", "cancelled" or a failure code.
  std::string mid, token, reply, label, subject, body;
  std::vector<std::string> names;
  bool open = false, user_cancel = false;
  Target preferred;
  {
    Lock g(S().mu);
    // Open means that the service has created the message but has not been asked to complete it.
    open = !s->message_id.empty() && !s->complete_token.empty() && !s->complete_sent;
    // A transfer broken off by a cancel may surface as an ordinary failure. With the cancel flag
    // set and complete not yet sent, it is still reported as cancelled.
    user_cancel = outcome == "cancelled" || (outcome != "ok" && s->cancel->load() && !s->complete_sent);
    mid = s->message_id;
    token = s->complete_token;
    reply = s->reply_token;
    label = s->route;
    preferred = s->preferred;
    if (s->draft) {
      subject = s->draft->subject;
      body = s->draft->body;
      for (const Attachment& a : s->draft->attachments) names.push_back(a.name);
    }
  }
  // Read before the stage becomes "cancel", so the log names the step at which the letter really
  // ended.
  const std::string stage_at_end = [&] {
    Lock g(S().mu);
    return s->stage;
  }();
  if (open) {
    {
      Lock g(S().mu);
      s->stage = "cancel";
    }
    // The request runs without S().mu, so status() can answer while it is under way.
    cancel_remote(routes, preferred, mid, token);
  }
  {
    Lock g(S().mu);
    s->stage.clear();
    if (user_cancel) {
      s->state = "cancelled";
    } else if (outcome != "ok") {
      s->state = "failed";
      s->failure = outcome;
      s->retry_after = retry_after;
      // The message was just cancelled at the service, so its id is no longer shown.
      if (open) s->message_id.clear();
      // Keeps the client message id for the same content. If complete ends in "network", for
      // example, the next identical send opens with the same id, so the service can recognise a
      // letter it may already have. Cancelled letters, open messages and the REOPEN_ON codes get a
      // new one.
      if (!open && std::find(REOPEN_ON.begin(), REOPEN_ON.end(), outcome) == REOPEN_ON.end())
        S().reuse = std::make_pair(s->fingerprint, s->client_message_id);
    } else {
      s->state = "done";
      s->sent = s->total;
      // The inbox is called with S().mu held, so that lock comes first and the inbox lock second.
      // A failed save does not turn a delivered letter into a failure; it is only shown as
      // inbox_saved.
      s->inbox_saved = contactinbox::add(mid, reply, label, true, subject, body, names);
    }
    // The session stays visible until it is dismissed or replaced, so the attachment bytes and
    // tokens are released here instead.
    s->draft.reset();
    s->complete_token.clear();
    s->reply_token.clear();
    s->uploads.clear();
  }
  log_result(stage_at_end, user_cancel ? "cancelled" : outcome);
}

// Body of the send thread. Each step depends on what the one before stored in the session. Until
// settle sets a final state, start() refuses another letter.
void run_send(const SessionPtr& s, const std::vector<Target>& routes) {
  std::string outcome = "ok";
  std::optional<long> retry_after;
  try {
    do_init(s, routes);
    do_uploads(s);
    do_complete(s, routes);
  } catch (const diagsend::Cancelled&) {
    outcome = "cancelled";
  } catch (const SendFailure& f) {
    outcome = f.code();
    retry_after = f.retry_after();
  } catch (const std::exception& e) {
    // Only the type of the exception is logged, since its message could contain parts of the
    // letter.
    log::error(SEND_LOGGER, "联系作者: 内部错误 类型=%s", std::string(typeid(e).name()));
    outcome = "internal";
  }
  settle(s, routes, outcome, retry_after);
}

}  // namespace

// ----------------------------------------------------------------- public

std::string Attachment::wire_name() const {
  // The upload host gets a neutral name: "Holiday.JPG" is sent as "attachment.jpg" and "notes.xyz"
  // as "attachment". The real name goes only to the contact service, in the init body.
  const std::string ext = extension_of(name);
  for (const TypeRow& row : TYPE_BY_EXT)
    if (ext == row.ext) return "attachment" + ext;
  return "attachment";
}

// Identifies the content of a letter, so start() can tell whether it is the same one that failed
// before.
std::string Draft::fingerprint() const {
  std::string raw;
  // The separator keeps field borders distinct: subject "ab" with body "c" differs from subject
  // "a" with body "bc".
  for (const std::string* part : {&locale, &subject, &body, &reply_email, &report_id}) {
    raw += *part;
    raw += '\0';
  }
  for (const Attachment& a : attachments) {
    raw += a.name;
    // A hash of fixed length stands for the file, so its bytes are not copied into raw.
    raw += core::sha256_raw(a.data);
  }
  return core::sha256_hex(raw);
}

std::string type_of(const std::string& name) {
  const std::string ext = extension_of(name);
  for (const TypeRow& row : TYPE_BY_EXT)
    if (ext == row.ext) return row.type;
  return "application/octet-stream";
}

// Checks whether the first bytes fit the claimed type. Short data is no special case, as the
// comparison simply fails. A type without a rule is refused, which is why callers handle
// application/octet-stream themselves.
bool magic_ok(const std::string& type, std::string_view data) {
  const std::string_view head = data.substr(0, 16);
  auto starts = [&](std::string_view m) { return head.substr(0, m.size()) == m; };
  if (type == "image/png") return starts(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (type == "image/jpeg") return starts("\xFF\xD8\xFF");
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are passed over.
  if (type == "image/webp") return head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP";
  if (type == "image/gif") return starts("GIF87a") || starts("GIF89a");
  if (type == "application/pdf") return starts("%PDF-");
  // These formats are ZIP packages. The signature shows the container, not which of the three
  // formats is inside.
  if (type.rfind("application/vnd.openxmlformats-officedocument.", 0) == 0) return starts(std::string_view("PK\x03\x04", 4));
  return false;
}

// Makes an attachment from a client's file name and data. The name is cleaned first and the type
// is taken from the result, so the type and the name that are sent belong together.
Attachment clean_attachment(const std::string& raw, std::string data) {
  std::string name = raw;
  // With both separators made equal, only the last part of a path is kept: "C:\tmp\a.png" becomes
  // "a.png".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::u32string cps;
  for (char32_t c : decode(name))
    if (!unprintable(c) && c != '"' && c != '<' && c != '>' && c != '|' && c != ':' && c != '*' && c != '?')
      cps.push_back(c);
  name = core::trim(encode(cps));
  const std::string type = type_of(name);
  if (data.empty()) throw ContactError("attachment_empty", 422);
  // A file with an unlisted extension is accepted as plain bytes; one with a listed extension must
  // look like that type.
  if (type != "application/octet-stream" && !magic_ok(type, data)) throw ContactError("attachment_mismatch", 422);
  std::u32string all = decode(name);
  // The length is counted in code points, so no character is cut in half.
  if (all.size() > ATTACHMENT_NAME_MAX) {
    const std::u32string ext = decode(extension_of(name).empty() ? "" : name.substr(name.rfind('.')));
    // Shortens the stem and keeps the extension, so the type found above still fits. With ".jpeg",
    // 5 characters of the limit are set aside for it.
    const size_t keep = ATTACHMENT_NAME_MAX > ext.size() ? ATTACHMENT_NAME_MAX - ext.size() : 0;
    name = encode(all.substr(0, keep) + ext);
  }
  return Attachment{name, type, std::move(data)};
}

bool valid_email(const std::string& e) {
  if (e.size() > EMAIL_MAX || std::count(e.begin(), e.end(), '@') != 1) return false;
  for (char c : e) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Printable ASCII without the space, so line breaks and addresses with other letters are
    // refused.
    if (u < 33 || u > 126) return false;
    if (std::string_view(",;<>()[]\"'").find(c) != std::string_view::npos) return false;
  }
  const size_t at = e.find('@');
  const std::string domain = e.substr(at + 1);
  // The search for a dot comes before front() and back(), which must not be called on an empty
  // domain such as that of "a@".
  return at > 0 && domain.find('.') != std::string::npos && domain.front() != '.' && domain.back() != '.';
}

// Turns the client's form into a Draft or throws a ContactError with a code and an HTTP status.
// The checks run in a fixed order and the first one to fail is reported.
Draft build_draft(const Json& meta, std::vector<std::pair<std::string, std::string>> files) {
  if (!meta.is_object()) throw ContactError("meta_invalid", 400);
  auto field = [&](const char* key) {
    auto it = meta.find(key);
    // Missing and null both mean empty; any other type that is not text makes the whole form
    // invalid.
    if (it == meta.end() || it->is_null()) return std::string();
    if (!it->is_string()) throw ContactError("meta_invalid", 400);
    return strip_nul(it->get<std::string>());
  };
  Draft d;
  d.subject = core::trim_unicode(field("subject"));
  d.body = core::trim_unicode(field("body"));
  d.reply_email = core::trim_unicode(field("reply_email"));
  d.report_id = core::trim_unicode(field("report_id"));
  d.locale = field("locale");
  if (core::utf8_code_points(d.subject) > SUBJECT_MAX) throw ContactError("subject_too_long", 422);
  // Tested after trimming, so a body of blanks counts as empty. An empty subject is allowed.
  if (d.body.empty()) throw ContactError("body_required", 422);
  if (core::utf8_code_points(d.body) > BODY_MAX) throw ContactError("body_too_long", 422);
  if (!d.reply_email.empty() && !valid_email(d.reply_email)) throw ContactError("email_invalid", 422);
  if (!d.report_id.empty() && !contactinbox::valid_report_id(d.report_id)) throw ContactError("report_invalid", 422);
  // The number of files is checked before any of them is cleaned.
  if (files.size() > MAX_ATTACHMENTS) throw ContactError("attachments_limit", 422);
  size_t total = 0;
  for (auto& [name, data] : files) {
    d.attachments.push_back(clean_attachment(name, std::move(data)));
    total += d.attachments.back().size();
  }
  if (total > MAX_TOTAL_BYTES) throw ContactError("attachments_too_large", 422);
  // An unknown or missing locale falls back to English and is not an error.
  if (d.locale != "zh-CN" && d.locale != "en-US") d.locale = "en-US";
  return d;
}

// Maps a refusal of the service to a code of FAILURES. Codes from the service are passed on only
// if they are listed here.
std::string classify(int status, const std::string& code) {
  if (status == 422) {
    if (code == "invalid_email" || code == "attachment_invalid" || code == "report_not_found") return code;
    return "client_error";
  }
  if (status == 429) return "rate_limited";
  if (status == 503) return "storage_unavailable";
  if (status == 413) return "too_large";
  if (status == 410) return "expired";
  if (status == 404) return "not_found";
  if (status == 409) {
    if (code == "upload_missing") return "upload_missing";
    // idempotency_conflict is folded into session_closed, which is in REOPEN_ON, so the next send
    // starts with a new id.
    if (code == "idempotency_conflict" || code == "session_closed" || code == "cancelled") return "session_closed";
    return "unexpected_response";
  }
  if (status == 400 || status == 415) return "client_error";
  if (status >= 300 && status <= 399) return "redirect_blocked";
  return "unexpected_response";
}

std::string mainland_host() { return QUORVEL_CONTACT_HOST_CN; }
std::string global_host() { return QUORVEL_CONTACT_HOST_GLOBAL; }

// The routes in the order they should be tried. An empty list means the feature is off, and
// callers test for exactly that.
std::vector<Target> resolve_targets(const std::optional<std::string>& locale) {
  if (env_trimmed("QUORVEL_NO_CONTACT") == "1") return {};
  const std::vector<std::string> hosts = {mainland_host(), global_host()};
  const std::string endpoint = core::trim(testseams::value("QUORVEL_CONTACT_ENDPOINT", ""));
  if (!endpoint.empty()) {
    const bool loopback = core::trim(testseams::value("QUORVEL_DIAG_DEV_LOOPBACK", "")) == "1";
    std::vector<Target> out;
    for (const std::string& part : core::split(endpoint, ',')) {
      if (core::trim(part).empty()) continue;
      auto t = diagsend::parse_endpoint(part, loopback, hosts);
      // One malformed entry disables all routes, so a mistake in the setting does not fall back to
      // the remaining entries or the default hosts.
      if (!t) return {};
      out.push_back(*t);
    }
    return out;
  }
  const Target cn{mainland_host(), 443, false}, global{global_host(), 443, false};
  // The region decides only the order. Both hosts stay in the list, so failover can use the other
  // one.
  if (netregion::region_is_cn(locale)) return {cn, global};
  return {global, cn};
}

bool enabled() { return !resolve_targets().empty(); }

// Every host but the mainland one is "global", including hosts set through the test endpoint.
std::string route_label(const Target& t) { return t.host == mainland_host() ? "cn" : "global"; }

Json capability() {
  if (!enabled()) return Json{{"enabled", false}};
  return Json{{"enabled", true},
              {"recipient", brand::FEEDBACK_EMAIL},
              {"subject_max", SUBJECT_MAX},
              {"body_max", BODY_MAX},
              {"email_max", EMAIL_MAX},
              {"max_attachments", MAX_ATTACHMENTS},
              {"max_total_bytes", MAX_TOTAL_BYTES},
              {"unread", contactinbox::unread_count()},
              {"retention_days", contactinbox::RETENTION_DAYS}};
}

// Sends one request to one route. A null body makes it a GET; anything else is sent as compact
// JSON.
Answer service_request(const Target& target, const std::string& path, const Json& body, long timeout_s,
                       std::vector<std::pair<std::string, std::string>> extra, size_t max_body) {
  diagsend::Outbound o;
  o.url = target.base() + path;
  o.timeout_s = timeout_s;
  o.max_body = max_body;
  if (body.is_null()) {
    o.method = "GET";
  } else {
    core::DumpOptions d;
    d.separators = core::DumpOptions::Separators::Compact;
    o.body = core::dump_json(body, d);
    o.headers.emplace_back("Content-Type", "application/json");
  }
  bool accept = false;
  // The default Accept header is added only if the caller gave none, compared without case, so the
  // poller can ask for images instead of JSON.
  for (const auto& [k, v] : extra) accept = accept || core::to_lower_ascii(k) == "accept";
  if (!accept) o.headers.emplace_back("Accept", "application/json");
  o.headers.emplace_back("Quorvel-Diagnostics-Api", "1");
  o.headers.emplace_back("User-Agent", USER_AGENT);
  for (auto& h : extra) o.headers.push_back(std::move(h));
  return diagsend::send_request(o);
}

// Tries the routes in turn until one gives an answer below 500. If none does, the last outcome
// decides: 503 then a timeout throws the timeout, a timeout then 503 returns the 503 answer.
Routed failover(const std::vector<Target>& routes, const std::optional<Target>& preferred,
                const std::function<Answer(const Target&)>& call, long long* bytes) {
  std::vector<Target> order;
  auto same = [](const Target& a, const Target& b) { return a.host == b.host && a.port == b.port; };
  // The preferred target is used only while it is among the current routes. With routes global, cn
  // and preferred cn, the order becomes cn, global.
  if (preferred && std::any_of(routes.begin(), routes.end(), [&](const Target& t) { return same(t, *preferred); }))
    order.push_back(*preferred);
  for (const Target& t : routes)
    if (order.empty() || !same(t, order.front())) order.push_back(t);
  std::optional<Routed> last5xx;
  std::optional<SendFailure> last_transport;
  for (const Target& t : order) {
    try {
      Answer a = call(t);
      if (bytes) *bytes += static_cast<long long>(a.body.size());
      // Refusals such as 404 or 429 are answers too and are returned at once; another route is
      // tried only after a 5xx or a transport failure.
      if (a.status < 500) return Routed{std::move(a), t};
      last5xx = Routed{std::move(a), t};
      last_transport.reset();
    } catch (const SendFailure& f) {
      last_transport = f;
      last5xx.reset();
    }
  }
  if (last5xx) return *last5xx;
  if (last_transport) throw *last_transport;
  // Reached only when there was no route to try.
  throw SendFailure("network");
}

// Checks the letter in the caller's thread, so mistakes are thrown here directly; what goes wrong
// afterwards shows up in status().
Json start(const Json& meta, std::vector<std::pair<std::string, std::string>> files) {
  std::optional<std::string> locale;
  if (meta.is_object() && meta.contains("locale") && meta["locale"].is_string()) locale = meta["locale"].get<std::string>();
  std::vector<Target> routes = resolve_targets(locale);
  if (routes.empty()) throw ContactError("disabled", 404);
  Draft draft = build_draft(meta, std::move(files));
  // Hashing large files takes time, so it is done before the lock is taken.
  const std::string fp = draft.fingerprint();
  Lock g(S().mu);
  // One letter is sent at a time. A finished session that was not dismissed is simply replaced.
  if (S().session && (S().session->state == "sending" || S().session->state == "cancelling"))
    throw ContactError("send_in_progress", 409);
  auto s = std::make_shared<Session>();
  s->gen = ++S().generation;
  s->client_message_id = S().reuse && S().reuse->first == fp ? S().reuse->second : diagsend::uuid4();
  // The kept id is good for one start only, whether or not this letter matched it.
  S().reuse.reset();
  s->fingerprint = fp;
  for (const Attachment& a : draft.attachments) s->total += static_cast<long long>(a.size());
  s->draft = std::move(draft);
  s->preferred = routes.front();
  S().session = s;
  // The thread gets copies of the session pointer and the routes. Its first set_stage waits for
  // the lock held here, so the status returned below has no stage yet.
  std::thread t([s, routes] { run_send(s, routes); });
  // The name has exactly 15 bytes, the most Linux accepts.
  pthread_setname_np(t.native_handle(), "quorvel-contact");
  t.detach();
  return public_of(*s);
}

Json status() {
  Lock g(S().mu);
  return S().session ? public_of(*S().session) : idle();
}

// Only asks for the end; the send thread notices the flag and settle sets the final state. Calling
// it again, or after the end, changes nothing.
Json cancel() {
  Lock g(S().mu);
  if (!S().session) return idle();
  if (S().session->state == "sending") {
    S().session->state = "cancelling";
    S().session->cancel->store(true);
  }
  return public_of(*S().session);
}

Json dismiss() {
  Lock g(S().mu);
  if (S().session) {
    const std::string st = S().session->state;
    // A running letter cannot be dismissed and is returned as it is.
    if (st == "done" || st == "failed" || st == "cancelled") S().session.reset();
  }
  return status();
}

// Lets the diagnostics sender use this feature's switch, route labels and inbox without including
// its code. Fields missing from a record get defaults, with "letter" as its kind.
void register_reply_channel() {
  diagsend::ReplyChannel c;
  c.enabled = [] { return enabled(); };
  c.route_label = [](const Target& t) { return route_label(t); };
  c.record = [](const Json& m) {
    std::vector<std::string> names;
    return contactinbox::add(m.value("message_id", ""), m.value("reply_token", ""), m.value("route", ""),
                             m.value("delivered", false), m.value("subject", ""), m.value("body", ""), names,
                             m.value("kind", "letter"), m.value("report_id", ""));
  };
  diagsend::register_reply_channel(std::move(c));
}

void reset_for_testing() {
  // Called before S().mu is taken, so the poll lock is never requested while that lock is held
  // here.
  reset_poll_for_testing();
  Lock g(S().mu);
  // A send thread still running holds its own reference to the session, so it is told to stop
  // before the pointer is dropped.
  if (S().session) S().session->cancel->store(true);
  S().session.reset();
  S().generation = 0;
  S().reuse.reset();
}

}  // namespace quorvel::contactsend
