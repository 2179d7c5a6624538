// The draft, pending and history routes. Every route but the two on one
// history row works on the current project, keyed by the resolved
// absolute path of its folder; a refused request (400) gets the server's
// plain page.
#include "quorvel/ai/routes.h"

#include "core/json.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/history/requestid.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;

// Counted in code points, not bytes. It bounds the file id and also the script name in
// put_pending.
constexpr size_t FILE_ID_MAX_CHARS = 1024;
constexpr size_t SUPERSEDES_MAX = 16;
constexpr long long RUNNING_HISTORY_HARD_LIMIT = 2000;
constexpr long long HISTORY_PAGE_MAX = 100;

// Being noreturn, it can end a function that returns a value: stamp_of closes with refuse() and
// needs no return after it.
[[noreturn]] void refuse() { throw http::HttpAbort{400}; }

std::string project_key() { return http::require_project().string(); }

// The body as JSON whatever its content type; null counts as an empty
// object, and anything that is not an object is refused.
Json body_object(const Request& req) {
  auto j = req.json();
  // An empty result means that the body did not parse, which is kept apart from a body that parsed
  // to null.
  if (!j) refuse();
  if (j->is_null()) return Json::object();
  if (!j->is_object()) refuse();
  // The value sits inside j, so returning *j without the move would copy the whole body.
  return std::move(*j);
}

// Returns a reference, so the body must outlive it; the handlers keep theirs in a local for that
// reason. An absent key reads as null, which is why callers test for null or for a type and not
// for presence.
const Json& member(const Json& body, const char* key) { return core::json_at(body, key); }

// A text of 1 to `max` characters without NUL.
bool bounded_text(const Json& v, size_t min_chars, size_t max_chars) {
  // A min_chars of 0 lets the empty text through, as put_pending wants for the script name.
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The UTF-8 check comes before the count below, so that malformed bytes are not counted as
  // characters.
  if (!core::is_valid_utf8(s) || s.find('\0') != std::string::npos) return false;
  // With a maximum of 1024, a text of 1024 Chinese characters passes although it takes 3072 bytes.
  const size_t n = core::utf8_code_points(s);
  return n >= min_chars && n <= max_chars;
}

std::string file_id(const Json& v) {
  if (!bounded_text(v, 1, FILE_ID_MAX_CHARS)) refuse();
  return v.get<std::string>();
}

std::string file_id_of_query(const Request& req) {
  if (!req.has_param("file")) refuse();
  // Wrapped as a JSON string so that the query form passes the same checks as a file id from a
  // body.
  return file_id(Json(req.param("file")));
}

// Absent or null: none; an integer of at least 0 that is no flag: it;
// anything else is refused.
std::optional<long long> stamp_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // The JSON library reports a parsed non-negative integer as unsigned, so 0 or 17 is taken here.
  // A value above LLONG_MAX fails this test and the next one and is refused, instead of wrapping
  // to a negative number.
  if (v.is_number_unsigned() && v.get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX))
    return static_cast<long long>(v.get<unsigned long long>());
  // is_number_integer is also true for unsigned values, hence the exclusion: without it a huge
  // unsigned value would be converted here. Booleans and fractions such as 3.0 match neither
  // branch.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<long long>() >= 0) return v.get<long long>();
  refuse();
}

std::string request_id(const Request& req) {
  auto it = req.args.find("rid");
  if (it == req.args.end() || !requestid::valid(it->second)) refuse();
  return it->second;
}

// A query integer as Python's int() reads a plain decimal: blanks around
// an optionally signed run of digits; anything else is refused.
long long query_int(const Request& req, const char* key, long long fallback) {
  if (!req.has_param(key)) return fallback;
  // digits is a view into this copy, so text has to stay alive for the rest of the function.
  const std::string text(core::py_strip(req.param(key)));
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Reached by a blank value and by a lone sign: "+" leaves nothing once the sign is removed.
  if (digits.empty()) refuse();
  for (char c : digits)
    if (c < '0' || c > '9') refuse();
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // After the digit check above, overflow is the one error left. Such a number saturates instead
  // of being refused: 9223372036854775808 becomes LLONG_MAX, and with a minus sign LLONG_MIN.
  // Callers clamp the result to their own range.
  if (ec == std::errc::result_out_of_range || v > static_cast<unsigned long long>(LLONG_MAX))
    return negative ? LLONG_MIN : LLONG_MAX;
  return negative ? -static_cast<long long>(v) : static_cast<long long>(v);
}

// Shared by the draft and pending writes. The limit is reported in whole kilobytes, so 65536 gives
// 64, and stamp appears only when the exception carries one.
void answer_too_large(Response& res, const ai_history::DraftTooLarge& e) {
  Json params{{"limit_kb", static_cast<long long>(e.limit / 1024)}};
  if (e.stamp) params["stamp"] = *e.stamp;
  res.set_json(Json{{"error", "指令过长，没有保存"}, {"code", "ai_draft_too_large"}, {"params", params}}, 413);
}

// ---------------------------------------------------------------- drafts

void get_drafts(Request& req, Response& res) {
  const std::string project = project_key();
  const std::string file = file_id_of_query(req);
  res.set_json(ai_history::get_draft(project, file));
  no_store(res);
}

void put_drafts(Request& req, Response& res) {
  const Json body = body_object(req);
  const Json& text = member(body, "text");
  // The type is checked before get<std::string>() below, which would throw a JSON type error on a
  // number or null instead of giving the plain 400.
  if (!text.is_string()) refuse();
  const auto stamp = stamp_of(member(body, "stamp"));
  const std::string project = project_key();
  const std::string file = file_id(member(body, "file"));
  try {
    res.set_json(ai_history::put_draft(project, file, text.get<std::string>(), stamp));
  } catch (const ai_history::DraftTooLarge& e) {
    answer_too_large(res, e);
  }
}

// The deletion is conditional: the caller's if_text goes along with the request, and the outcome
// comes back as "deleted". A false outcome is still a normal answer, not an error.
void delete_drafts(Request& req, Response& res) {
  const Json body = body_object(req);
  const Json& if_text = member(body, "if_text");
  if (!if_text.is_string()) refuse();
  const std::string project = project_key();
  const std::string file = file_id(member(body, "file"));
  res.set_json(Json{{"deleted", ai_history::delete_draft_if(project, file, if_text.get<std::string>())}});
}

// --------------------------------------------------------------- pending

void get_pendings(Request&, Response& res) {
  const std::string project = project_key();
  res.set_json(Json{{"pendings", ai_history::list_pendings(project)}});
  no_store(res);
}

// Every field is checked before the history is called, so a refused request stores nothing. The
// refusals raised by the history itself become a 413 or a 409, with a code that tells the cases
// apart.
void put_pending(Request& req, Response& res) {
  const std::string rid = request_id(req);
  const Json body = body_object(req);
  const auto draft_stamp = stamp_of(member(body, "draft_stamp"));
  std::vector<std::string> supersedes;
  const Json& sup = member(body, "supersedes");
  // Absent and null both mean that nothing is superseded. One bad id refuses the whole request,
  // and so does a list of 17; nothing is dropped silently.
  if (!sup.is_null()) {
    if (!sup.is_array() || sup.size() > SUPERSEDES_MAX) refuse();
    for (const auto& id : sup) {
      if (!id.is_string() || !requestid::valid(id.get_ref<const std::string&>())) refuse();
      supersedes.push_back(id.get<std::string>());
    }
  }
  const Json& text = member(body, "text");
  const Json& sent = member(body, "sent");
  if (!text.is_string() || !sent.is_object()) refuse();
  std::optional<std::string> script;
  const Json& script_v = member(body, "script");
  if (!script_v.is_null()) {
    // An empty script name is accepted and stays a present but empty value, distinct from an
    // absent one, which leaves script unset.
    if (!bounded_text(script_v, 0, FILE_ID_MAX_CHARS)) refuse();
    script = script_v.get<std::string>();
  }
  const std::string project = project_key();
  const std::string file = file_id(member(body, "file"));
  ai_history::PendingOptions o;
  o.script = script;
  o.draft_stamp = draft_stamp;
  o.supersedes = supersedes;
  try {
    ai_history::put_pending(project, file, rid, text.get<std::string>(), sent, o);
    res.set_json(Json{{"ok", true}});
  } catch (const ai_history::DraftTooLarge& e) {
    answer_too_large(res, e);
  } catch (const ai_history::PendingLimit& e) {
    res.set_json(Json{{"error", "还有已发出的指令没确认"}, {"code", "ai_pending_limit"}, {"params", {{"count", e.count}}}},
                 409);
  } catch (const ai_history::SupersedeConflict&) {
    res.set_json(
        Json{{"error", "上一次的修改其实已经开始了"}, {"code", "ai_supersede_conflict"}, {"params", Json::object()}}, 409);
  } catch (const ai_history::PendingUnresolved& e) {
    // rids and pendings stand beside params, not inside it, so a client reads them from the top
    // level of the answer.
    res.set_json(Json{{"error", "这份脚本还有一条已发出的指令没确认"},
                      {"code", "ai_pending_unresolved"},
                      {"params", Json::object()},
                      {"rids", e.rids},
                      {"pendings", e.pendings}},
                 409);
  }
}

void delete_pending(Request& req, Response& res) {
  const std::string rid = request_id(req);
  const std::string project = project_key();
  // The file comes from the query string here, while delete_drafts and accept_pending read it from
  // the body.
  const std::string file = file_id_of_query(req);
  res.set_json(Json{{"cleared", ai_history::clear_pending(project, file, rid)}});
}

void accept_pending(Request& req, Response& res) {
  const std::string rid = request_id(req);
  const std::string project = project_key();
  const Json body = body_object(req);
  const std::string file = file_id(member(body, "file"));
  res.set_json(ai_history::accept_pending(project, file, rid));
}

// --------------------------------------------------------------- history

void get_history(Request& req, Response& res) {
  const std::string status = req.param("status");
  const std::string query = req.param("q");
  const bool pinned_only = req.param("pinned") == "1";
  const std::string project = project_key();
  Json answer;
  // The plain list of open sessions is not paged: limit and offset are ignored, and even a
  // malformed limit passes unread. Adding a search text or the pinned filter sends the same status
  // through the paged branch.
  if (status == "open" && query.empty() && !pinned_only) {
    // Has to run before the listing, so that the list reflects whatever it changed.
    ai_history::reap_dead_owners(project);
    ai_history::ListQuery q;
    q.status = "open";
    q.limit = RUNNING_HISTORY_HARD_LIMIT;
    answer = ai_history::list_sessions(project, q);
    const long long total = answer["total"].get<long long>();
    // A total of 2300 with 2000 sessions in the answer sets truncated. The paged branch does not
    // add this key.
    const bool truncated = total > static_cast<long long>(answer["sessions"].size());
    answer["truncated"] = truncated;
    if (truncated)
      log::warning("quorvel.ai", "运行中的 AI 会话 %s 条，超过硬上限 %s，已截断", total, RUNNING_HISTORY_HARD_LIMIT);
  } else {
    ai_history::ListQuery q;
    q.query = query;
    q.status = status;
    q.pinned_only = pinned_only;
    // Absent gives 20, 500 gives 100 and -5 gives 0. A number too large for the type arrives
    // saturated and so ends at 100 as well.
    q.limit = std::clamp(query_int(req, "limit", 20), 0LL, HISTORY_PAGE_MAX);
    q.offset = std::max(query_int(req, "offset", 0), 0LL);
    answer = ai_history::list_sessions(project, q);
  }
  // The history was started anew: the panel says so, and where the old
  // file was kept.
  Json resets = ai_history::reset_notice();
  // The key is added only when there is a notice, so its absence means that there is nothing to
  // tell.
  if (!resets.empty()) answer["history_reset"] = resets;
  res.set_json(answer);
  no_store(res);
}

void dismiss_reset(Request&, Response& res) {
  ai_history::dismiss_reset_notice();
  res.set_json(Json{{"ok", true}});
}

void delete_history(Request& req, Response& res) {
  // The route pattern supplies sid; at() would throw if this handler were bound to a path without
  // it. A false "ok" still goes out with the default status.
  res.set_json(Json{{"ok", ai_history::delete_session(req.args.at("sid"))}});
}

void pin_history(Request& req, Response& res) {
  auto j = req.json();
  // Stricter than body_object: a null body is refused here, not read as an empty object.
  if (!j || !j->is_object()) refuse();
  // Read by truthiness, so the value need not be a JSON boolean.
  const bool pinned = core::truthy(core::json_at(*j, "pinned"));
  res.set_json(Json{{"ok", ai_history::set_pinned(req.args.at("sid"), pinned)}});
}

}  // namespace

// Binds the handlers to their paths. The placeholder names are part of the contract: request_id
// looks up "rid" and the history handlers look up "sid", so renaming one here breaks its handler.
void register_ai_history_routes(http::App& app) {
  app.get("/api/ai/drafts", get_drafts);
  app.route("PUT", "/api/ai/drafts", put_drafts);
  app.route("DELETE", "/api/ai/drafts", delete_drafts);
  app.get("/api/ai/drafts/pending", get_pendings);
  app.route("PUT", "/api/ai/drafts/pending/<rid>", put_pending);
  app.route("DELETE", "/api/ai/drafts/pending/<rid>", delete_pending);
  app.post("/api/ai/drafts/pending/<rid>/accept", accept_pending);
  app.get("/api/ai/history", get_history);
  app.route("DELETE", "/api/ai/history/<sid>", delete_history);
  app.post("/api/ai/history/<sid>/pin", pin_history);
  app.post("/api/ai/history/reset/dismiss", dismiss_reset);
}

}  // namespace quorvel::ai
