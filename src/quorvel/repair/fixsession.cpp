/*
 * Runs repair sessions from start to settlement, driven either by the built-in model loop or by a
 * coding agent in a child process. start() registers the session, builds the tool context and
 * spawns a watcher beside the worker; whichever reaches settle() first fixes the outcome. A tool
 * that needs the user blocks in ask() until answer() fills the pending card, or until
 * cancellation, closing or a timeout ends the wait. lock_ guards the session list and most session
 * state, changed_ wakes the waiting threads, and tool_lock lets one relayed tool call run at a
 * time. Cancelling only raises a flag; the worker or the watcher acts on it later.
 */
#include "quorvel/repair/fixsession.h"

#include "core/childrecord.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/cli_failure.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/project/trial/folderrepair.h"
#include "quorvel/repair/fixtools/registry.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvel::fixsession {

// "done" is missing on purpose: ask() handles that kind before it consults this list, because it
// reports an end and asks nothing.
const std::vector<std::string> CARD_KINDS = {"approve", "choice", "pick", "send"};
// The first three can come from the finishing card; settle() itself assigns "cancelled" and
// "failed". A new outcome also needs a status in settle(), or its trace ends as "unknown".
const std::vector<std::string> OUTCOMES = {"fixed", "not_fixed", "convert", "cancelled", "failed"};

namespace {

constexpr const char* LOGGER = "quorvel.repair";

// Twelve random bytes give 16 base64 characters, so an id is 19 characters long with its prefix.
std::string new_id() { return "fx_" + core::base64url_nopad(core::random_bytes(12)); }

// Constant-time over the UTF-8 bytes; anything but text never matches.
bool same_text(const Json& supplied, const std::string& expected) {
  if (!supplied.is_string()) return false;
  const std::string s = core::decode_utf8_lossy(supplied.get<std::string>());
  return core::constant_time_equal(s, expected);
}

// Linux refuses thread names longer than 15 bytes, and the name would then not be set at all.
// "fixwatch-" takes 9 of them, which leaves "fx_" and three characters of the random part.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

bool in(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Each FixSessions constructor calls this, so the once flag keeps a second instance from
// registering the same words again.
void register_vocabularies() {
  static std::once_flag once;
  std::call_once(once, [] {
    exectrace::register_vocabulary("outcome", std::span<const std::string>(OUTCOMES));
    fixtools::register_vocabularies();
  });
}

FixSessions& SESSIONS() {
  // Never destroyed: daemon threads may still reach it while the process exits.
  static FixSessions& s = *new FixSessions;
  return s;
}

// An empty clock is replaced by monotonic seconds, which do not jump when the wall clock is set.
FixSessions::FixSessions(Clock clock) : clock_(clock ? std::move(clock) : [] { return core::monotonic_seconds(); }) {
  register_vocabularies();
}

// The threads are detached and use this object, so the counter stands in for join(). All sessions
// are cancelled first, since otherwise a thread waiting for a user or a model could hold the
// destructor for a long time.
FixSessions::~FixSessions() {
  cancel_all();
  std::unique_lock<std::mutex> g(threads_mu_);
  threads_cv_.wait(g, [&] { return threads_ == 0; });
}

// The count goes up before the thread exists; raised inside the thread, it could still be zero
// when the destructor looks. The closure holds the session, which therefore outlives its removal
// from the list.
void FixSessions::spawn(const SessionPtr& s, const std::string& name, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> g(threads_mu_);
    ++threads_;
  }
  std::thread([this, name, body = std::move(body), s] {
    name_thread(name);
    // An exception that leaves a thread function ends the whole process, so a failing body becomes
    // a log line.
    try {
      body();
    } catch (const std::exception& e) {
      log::warning(LOGGER, "fix session thread failed: %s", std::string(e.what()));
    }
    // Notifying with the mutex held keeps the destructor from returning, and destroying the
    // condition variable, while this thread still uses it.
    std::lock_guard<std::mutex> g(threads_mu_);
    --threads_;
    threads_cv_.notify_all();
  }).detach();
}

// ------------------------------------------------------------------ views

Json FixSessions::public_view(const FixSession& s) {
  // One lock over the whole copy keeps state, card and outcome from different moments out of the
  // same view.
  std::lock_guard<std::recursive_mutex> g(lock_);
  Json v = Json::object();
  v["fix_id"] = s.id;
  v["state"] = s.state;
  v["script"] = s.script;
  v["session_id"] = s.prep_session_id;
  // A card is shown only while its answer is awaited; in any other state the key is present but
  // null.
  v["card"] = s.state == "waiting" && s.card.is_object() ? s.card : Json(nullptr);
  v["outcome"] = s.outcome ? Json(*s.outcome) : Json(nullptr);
  v["summary"] = s.summary;
  v["reason"] = s.reason;
  if (!s.repair_token.empty()) v["repair_token"] = s.repair_token;
  // Only these four keys of the handoff leave the session, and only when it ended in a conversion.
  if (s.outcome == "convert" && s.ctx && s.ctx->handoff.is_object()) {
    Json h = Json::object();
    for (const char* k : {"kind", "script", "library", "path"}) h[k] = core::json_at(s.ctx->handoff, k);
    v["handoff"] = h;
  }
  v["steps"] = s.steps;
  // notify() raises seq each time, so a reader can tell a newer view from an older one.
  v["seq"] = s.seq;
  v["activity"] = s.activity;
  v["stalled"] = s.stalled;
  return v;
}

SessionPtr FixSessions::find(const std::string& id, const std::string& project_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& s : sessions_) {
    if (!core::constant_time_equal(s->id, id)) continue;
    // A session of another project ends in the same 404 as an unknown id, so the caller does not
    // learn that it exists.
    if (s->scope != project_id) break;
    return s;
  }
  throw FixError("fix_not_found", 404);
}

// Unlike find(), this ignores the project and returns null for an unknown id instead of throwing.
SessionPtr FixSessions::find_for_tests(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& s : sessions_)
    if (s->id == id) return s;
  return nullptr;
}

Json FixSessions::get(const std::string& id, const std::string& project_id) { return public_view(*find(id, project_id)); }

// start() admits a session only when all others are finished, so the first match is also the only
// one.
SessionPtr FixSessions::active() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& s : sessions_)
    if (s->state != "finished") return s;
  return nullptr;
}

// Finished sessions count too, for as long as the list still keeps them.
std::set<std::string> FixSessions::ids_for(const std::string& project_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::set<std::string> out;
  for (const auto& s : sessions_)
    if (s->scope == project_id) out.insert(s->id);
  return out;
}

// The notifier is copied under the lock but called after its release, so a slow receiver does not
// hold up the sessions and may call back into them. Call this without holding lock_, or that no
// longer works.
void FixSessions::notify(const SessionPtr& s) {
  std::function<void(const std::string&, const std::string&)> n;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    s->seq += 1;
    n = notifier;
  }
  changed_.notify_all();
  if (!n) return;
  try {
    n(s->scope, s->id);
  } catch (const std::exception& e) {
    log::debug(LOGGER, "fix notifier failed: %s", std::string(e.what()));
  }
}

// Records an event of the session itself rather than a tool run: the entry goes under "_session",
// and the tool concerned is named in its arguments. Failures are swallowed, because a log that
// cannot be written must not stop a repair.
void FixSessions::audit_event(const SessionPtr& s, const std::string& code, const std::string& summary,
                              const std::string& tool) {
  try {
    if (!s->audit) return;
    fixtools::AuditRecord r;
    r.session = s->id;
    r.step = s->ctx ? s->ctx->step : 0;
    r.tool = "_session";
    r.tier = "observe";
    r.args = Json{{"tool", tool}};
    r.approved_by = "blocked";
    r.result = Json{{"ok", false}, {"code", code}, {"summary", summary}};
    s->audit->record(r);
  } catch (...) {
  }
}

// ------------------------------------------------------------------ start

SessionPtr FixSessions::start(StartArgs a) {
  const tools::Limits limits = a.limits ? *a.limits : fixdrivers::fix_limits();
  SessionPtr s;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Starting again for the same project and preparation session returns the running one, so a
    // repeated request does no harm; any other start is refused with 409. The search and the
    // insertion share one lock, otherwise two callers could both find the list free.
    for (const auto& other : sessions_) {
      if (other->state == "finished") continue;
      if (other->scope == a.scope && other->prep_session_id == a.prep_session_id) return other;
      throw FixError("fix_busy", 409);
    }
    s = std::make_shared<FixSession>();
    s->id = new_id();
    s->scope = a.scope;
    s->script = a.script;
    s->prep_session_id = a.prep_session_id;
    // Only a coding agent gets a token. For a built-in session it stays empty, which
    // authorized_locked() refuses, so relayed calls cannot reach it.
    if (a.cli) s->token = core::base64url_nopad(core::random_bytes(32));
    s->created = now();
    s->last_progress = s->created;
    // A single tool never gets more time than the whole session: with max_seconds at 60, the tool
    // timeout is at most 60.
    s->tool_timeout = std::min(TOOL_TIMEOUT, limits.max_seconds);
    s->deadline = s->created + limits.max_seconds;
    s->report = a.report;
    sessions_.push_back(s);
    // Drops the finished session nearest the front, which is the oldest. If none is finished the
    // list stays over its limit rather than lose a live session. A dropped id answers 404 from
    // then on, though threads may still hold the object.
    while (sessions_.size() > KEEP_SESSIONS) {
      auto it = std::find_if(sessions_.begin(), sessions_.end(), [](const SessionPtr& x) { return x->state == "finished"; });
      if (it == sessions_.end()) break;
      sessions_.erase(it);
    }
  }
  // The tools' context.
  fixtools::FixContext::Init init;
  init.session_id = s->id;
  init.project_root = a.project_root;
  init.home = a.home;
  init.env_prefixes = a.env_prefixes;
  auto ctx = fixtools::FixContext::for_fix_session(init);
  ctx->report = a.report;
  ctx->script_path = a.script_path;
  const redact::Redactor redactor = a.redactor;
  // The session owns ctx, and ctx owns the callback below. A strong pointer in it would close a
  // circle, and the session would never be freed.
  std::weak_ptr<FixSession> weak = s;
  ctx->ask = [this, weak, redactor](const Json& card) -> Json {
    auto self = weak.lock();
    if (!self) return Json{{"answer", "cancelled"}};
    return ask(self, card, redactor);
  };
  // A plain pointer into the session, valid only while the session lives; whoever runs tools with
  // this context must keep the session alive.
  ctx->cancel = &s->cancel;
  // The caller's hook runs after the fields above are set, so it can replace them, and before the
  // trace fields, which it cannot.
  if (a.context) a.context(*ctx);
  s->ctx = ctx;
  s->audit = a.audit ? a.audit : std::make_shared<fixtools::AuditLog>();
  // Must be set before the watcher starts, because watch_tick() reads it to decide whether it may
  // settle the session itself.
  s->cli = static_cast<bool>(a.cli);

  // The execution trace.
  try {
    exectrace::BeginArgs b;
    b.task_ref = s->prep_session_id;
    b.session_ref = s->id;
    b.scope = exectrace::scope_for(s->scope);
    // When no trace can be begun, the session keeps the one it was built with, and the repair goes
    // on.
    if (auto t = exectrace::begin("fix_session", b)) s->trace = t;
    exectrace::Opts o;
    // A coding agent's own model requests are not seen here, hence opaque; the built-in loop
    // reports each of its requests to the trace.
    o.attributes = s->cli ? Json{{"opaque", true}} : Json{{"agent", "builtin"}, {"opaque", false}};
    s->trace_agent = s->trace->start_span("agent_run", "agent", o);
  } catch (...) {
  }
  ctx->trace = s->trace;
  ctx->trace_parent = s->trace_agent;

  const std::string language = fixdrivers::language_rule(a.locale);
  // Runs the report tool ahead of the model, so that the opening message already contains the
  // report. No audit log is passed, so this run is not recorded as the model's. A tool error
  // leaves the text empty; the scrubbed raw report is used only when the tool is not registered.
  auto first = [weak, script = a.script]() {
    auto self = weak.lock();
    std::optional<std::string> text;
    if (self && self->ctx) {
      if (const auto* tool = fixtools::find_tool("read_run_report")) {
        auto r = fixtools::run_tool(*tool, *self->ctx, Json::object(), nullptr);
        if (!r.is_error) text = r.content;
      } else if (self->report) {
        try {
          text = readscope::scrub(core::dump_json(self->report()));
        } catch (...) {
        }
      }
    }
    return fixdrivers::first_message(script, text);
  };
  auto toolset = std::make_shared<fixdrivers::FixToolset>(
      ctx, a.script, s->audit,
      [this, weak](const std::string& tool, const std::string& phase, const std::string& detail) {
        if (auto self = weak.lock()) activity(self, tool, phase, detail);
      },
      language, first);

  // The watcher has to run before the work does: without background, work() below occupies this
  // thread until the session has settled, and start() returns only then.
  spawn(s, "fixwatch-" + s->id, [this, s] { watch(s); });
  std::function<void()> work;
  if (a.cli) {
    // A coding agent takes its whole prompt at launch, so the opening message is built here on the
    // caller's thread. The built-in loop is given the function itself through the toolset.
    const std::string prompt = fixdrivers::cli_prompt(first(), language);
    work = [this, s, builder = a.cli, prompt, secs = limits.max_seconds] { work_cli(s, builder, prompt, secs); };
  } else {
    // The predicate turns true once the "done" card has set finished, or when the session no
    // longer exists.
    auto model = std::make_shared<fixdrivers::FinishAware>(a.model, [weak] {
      auto self = weak.lock();
      return !self || self->finished.load();
    });
    work = [this, s, model, limits, toolset, redactor] { work_builtin(s, model, limits, toolset, redactor); };
  }
  if (a.background) spawn(s, "fix-" + s->id, work);
  else work();
  return s;
}

// -------------------------------------------------------------------- ask

Json FixSessions::ask(const SessionPtr& s, const Json& raw, const redact::Redactor& redactor) {
  // Redaction comes first, so the card shown, the summary kept and the option ids all stem from
  // the same cleaned copy, and answer() compares with the ids the user saw.
  const Json card = redactor ? redactor.redact_obj(raw) : raw;
  const std::string kind = core::json_str(card, "kind");
  // The finishing card returns at once and does not settle anything. It stores the report and
  // raises finished; the worker sees that, winds down and calls settle().
  if (kind == "done") {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string outcome = core::json_str(card, "outcome");
    // A conversion counts only if a handoff was prepared. Without one, or with an outcome such as
    // "failed" that a tool may not claim, the result is "not_fixed".
    if (!(outcome == "fixed" || (outcome == "convert" && s->ctx && s->ctx->handoff.is_object()))) outcome = "not_fixed";
    s->reported = std::make_pair(outcome, core::utf8_prefix(core::json_str(card, "summary"), 300));
    s->finished = true;
    return Json{{"answer", "ok"}};
  }
  if (!in(CARD_KINDS, kind)) return Json{{"answer", "cancelled"}};
  auto p = std::make_shared<Pending>();
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // cancel() sets its flag under this same lock, so no card can appear after a cancellation.
    if (s->cancel.is_set()) return Json{{"answer", "cancelled"}};
    p->card_id = core::base64url_nopad(core::random_bytes(9));
    p->kind = kind;
    // Ids that are not strings are kept as their JSON text, so an option with the number 3 as its
    // id is chosen by the answer "3".
    if (card.contains("options") && card["options"].is_array())
      for (const Json& o : card["options"])
        if (o.is_object() && o.contains("id")) p->options.insert(o["id"].is_string() ? o["id"].get<std::string>() : o["id"].dump());
    p->allow_other = core::json_bool(card, "allow_other");
    s->pending = p;
    Json shown = card;
    shown["id"] = p->card_id;
    s->card = shown;
    s->state = "waiting";
  }
  std::optional<std::string> wait_span;
  auto ctx = s->ctx;
  try {
    exectrace::Opts o;
    // The wait hangs under the tool call that caused it, or directly under the agent's span when
    // there is none.
    o.parent = ctx && ctx->trace_tool_span ? ctx->trace_tool_span : s->trace_agent;
    wait_span = s->trace->start_span("user_wait", "wait", o);
  } catch (...) {
  }
  notify(s);
  Json result;
  const double started = now();
  {
    std::unique_lock<std::recursive_mutex> g(lock_);
    for (;;) {
      // The result is tested before cancellation and timeout, so an answer that arrives together
      // with either still counts. The wait below is capped at 200 ms so that the elapsed time is
      // looked at even when nobody notifies.
      if (!p->result.is_null()) {
        result = p->result;
        break;
      }
      if (s->cancel.is_set() || s->closing) {
        result = Json{{"answer", "cancelled"}};
        break;
      }
      if (now() - started >= ASK_TIMEOUT) {
        result = Json{{"answer", "timeout"}};
        break;
      }
      changed_.wait_for(g, std::chrono::milliseconds(200));
    }
    // settle() may have cleared the card already. Only this call's own card is removed, and a
    // finished session must not go back to running.
    if (s->pending == p) {
      s->pending.reset();
      s->card = nullptr;
      if (s->state != "finished") s->state = "running";
    }
  }
  const std::string answer = core::json_str(result, "answer");
  try {
    exectrace::Opts o;
    if (answer == "timeout") {
      o.error_code = "approval_timeout";
      s->trace->end_span(wait_span, "timeout", o);
      exectrace::Opts e;
      e.span_id = wait_span;
      s->trace->event("approval_timeout", e);
    } else if (answer == "cancelled") {
      s->trace->end_span(wait_span, "cancelled", o);
    } else {
      const std::string by = answer == "no" ? "denied" : "user";
      o.attributes = Json{{"approved_by", by}};
      s->trace->end_span(wait_span, "ok", o);
      if (ctx) ctx->trace_wait_decision = by;
      // Only approve and send cards ask for consent. An answer to a choice or pick card closes the
      // span without a grant or denial event.
      if (kind == "approve" || kind == "send") {
        exectrace::Opts e;
        e.span_id = wait_span;
        s->trace->event(by == "denied" ? "approval_denied" : "approval_granted", e);
      }
    }
  } catch (...) {
  }
  // A refusal, a timeout or a cancellation leaves no mark of approval on the tool call.
  if (ctx && answer != "timeout" && answer != "cancelled" && answer != "no") ctx->call_meta["approved_by"] = "user";
  notify(s);
  return result;
}

// Checks the reply against the pending card and fills its result; the thread blocked in ask()
// takes it from there. The view returned may therefore still say "waiting", because ask() clears
// the card on its own thread.
Json FixSessions::answer(const std::string& id, const std::string& project_id, const Json& card_id, const Json& answer,
                         const Json& text) {
  SessionPtr s = find(id, project_id);
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto p = s->pending;
    // The card id must match, so a late click on an earlier card cannot approve the current one. A
    // result already filled in means the card was answered and only awaits pickup, so a second
    // answer gets 409 too.
    if (!p || !p->result.is_null() || !same_text(card_id, p->card_id)) throw FixError("fix_no_pending_card", 409);
    if (!answer.is_string()) throw FixError("fix_bad_answer");
    const std::string a = answer.get<std::string>();
    const size_t n = core::utf8_code_points(a);
    // The limits count characters, not bytes, and apply to every kind of card; for a pick card
    // they are the only check.
    if (n < 1 || n > 4096 || a.find('\0') != std::string::npos) throw FixError("fix_bad_answer");
    Json result{{"answer", a}};
    bool good = false;
    if (p->kind == "approve") good = a == "yes" || a == "no";
    else if (p->kind == "send") good = a == "sent" || a == "no";
    else if (p->kind == "pick") good = true;
    else if (p->kind == "choice") {
      if (a == "skip" || p->options.count(a)) good = true;
      else if (a == "other" && p->allow_other) {
        const std::string t = text.is_string() ? text.get<std::string>() : "";
        // "other" needs the text to be a string, though an empty one passes, with at most 300
        // characters. Without it the answer is refused and the card stays open for another try.
        good = text.is_string() && core::utf8_code_points(t) <= 300;
        if (good) result["text"] = t;
      }
    }
    if (!good) throw FixError("fix_bad_answer");
    p->result = result;
  }
  changed_.notify_all();
  return public_view(*s);
}

// Returns before anything has stopped: the worker notices the flag and settles later, so the view
// may still show the earlier state. For a finished session it changes nothing.
Json FixSessions::cancel(const std::string& id, const std::string& project_id) {
  SessionPtr s = find(id, project_id);
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (s->state != "finished") s->cancel.set();
  }
  changed_.notify_all();
  return public_view(*s);
}

void FixSessions::cancel_all() {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Finished sessions get the flag as well; settle() returns early for them, so their outcome
    // stays.
    for (const auto& s : sessions_) s->cancel.set();
  }
  changed_.notify_all();
}

// ------------------------------------------------------------------ settle

std::string FixSessions::folder_repair_token(const SessionPtr& s) {
  // A token is issued only when the run failed because an import folder could not be read. The
  // code under result.error is looked at first, then the one under outcome. On any failure the
  // token is empty, and public_view() then leaves the key out.
  try {
    if (!s->report || !s->ctx) return {};
    const Json r = s->report();
    std::string code = core::json_str(core::json_at(core::json_at(r, "result"), "error"), "code");
    if (code.empty()) code = core::json_str(core::json_at(r, "outcome"), "code");
    if (code != "import_folder_unreadable") return {};
    return folderrepair::issue_latest(s->ctx->project_root.string()).value_or("");
  } catch (...) {
    return {};
  }
}

void FixSessions::settle(const SessionPtr& s, const std::string& failure_reason) {
  std::string outcome;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The watcher and the worker can both arrive here; the second one must not overwrite the
    // outcome or finish the trace again.
    if (s->state == "finished") return;
    // A forced stop sets both a stall code and the cancel flag, so it is tested before plain
    // cancellation: a session past its deadline ends as "failed" with "budget", not as
    // "cancelled". A report the agent delivered beats both, and the caller's reason is used only
    // when none of the three applies.
    if (!s->stall_code.empty() && !s->reported) {
      outcome = "failed";
      s->summary.clear();
      s->reason = s->stall_code;
    } else if (s->cancel.is_set() && !s->reported) {
      outcome = "cancelled";
      s->summary.clear();
      s->reason = "cancelled";
    } else if (s->reported) {
      outcome = s->reported->first;
      s->summary = s->reported->second;
      s->reason.clear();
    } else {
      outcome = "failed";
      s->reason = core::utf8_prefix(failure_reason, 24);
    }
    s->outcome = outcome;
    s->state = "finished";
    s->card = nullptr;
    s->pending.reset();
    s->stalled = nullptr;
  }
  if (outcome == "not_fixed" || outcome == "failed") {
    // Runs the caller's report function, so it stays outside the lock. The state is already
    // "finished" by now, and a view taken in between lacks the token; the final notify() announces
    // it.
    const std::string t = folder_repair_token(s);
    std::lock_guard<std::recursive_mutex> g(lock_);
    s->repair_token = t;
  }
  try {
    std::string status = "unknown";
    if (outcome == "fixed" || outcome == "convert") status = "ok";
    else if (outcome == "not_fixed" || outcome == "failed") status = "failed";
    else if (outcome == "cancelled") status = "cancelled";
    exectrace::Opts o;
    // "not_fixed" counts as a failed trace although the agent finished properly; the error code
    // keeps it apart from a session that broke down.
    if (status == "failed") o.error_code = outcome == "not_fixed" ? "not_fixed" : (s->reason.empty() ? "fix_failed" : s->reason);
    exectrace::Opts agent = o;
    if (s->stderr_category) agent.attributes = Json{{"failure_category", *s->stderr_category}};
    s->trace->end_span(s->trace_agent, status, agent);
    o.attributes = Json{{"outcome", outcome}};
    s->trace->finish(status, o);
  } catch (...) {
  }
  if (s->ctx) s->ctx->release_leases();
  // Settled: the trace is finished and the leases are back.
  s->done = true;
  notify(s);
}

// Waits for done rather than for the state "finished", which is set before the trace is closed and
// the leases are returned. Returns false when the time runs out first.
bool FixSessions::wait_done(const SessionPtr& s, double seconds) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::duration<double>(seconds), [&] { return s->done.load(); });
}

// ----------------------------------------------------------------- relayed

bool FixSessions::authorized_locked(const std::string& id, const Json& token, SessionPtr* out) {
  // The caller must hold lock_. Access ends as soon as the session is finished, cancelled or
  // closing, even with the right token. The test for an empty token matters: without it, an empty
  // token from the caller would match a built-in session.
  for (const auto& s : sessions_) {
    if (!core::constant_time_equal(s->id, id)) continue;
    const bool ok = !s->token.empty() && same_text(token, s->token) && s->state != "finished" && !s->cancel.is_set() &&
                    !s->closing;
    if (ok && out) *out = s;
    return ok;
  }
  return false;
}

bool FixSessions::token_valid(const std::string& id, const Json& token) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return authorized_locked(id, token, nullptr);
}

Json FixSessions::tool_list(const std::string& id, const Json& token) {
  SessionPtr s;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!authorized_locked(id, token, &s)) throw FixError("fix_tool_forbidden", 403);
    // Proof that the agent reached the tools; work_cli() uses it to tell an agent that never
    // connected from one that left without finishing.
    s->listed = true;
  }
  Json out = Json::array();
  for (const auto& t : fixtools::registry())
    out.push_back(Json{{"name", t.name}, {"description", t.description}, {"inputSchema", t.schema}});
  return out;
}

Json FixSessions::call_tool(const std::string& id, const Json& token, const Json& name, const Json& arguments) {
  SessionPtr s;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!authorized_locked(id, token, &s)) throw FixError("fix_tool_forbidden", 403);
  }
  const fixtools::FixTool* tool = name.is_string() ? fixtools::find_tool(name.get<std::string>()) : nullptr;
  // An unknown name is answered as a tool error, so the model can correct itself; only a failed
  // authorization throws.
  if (!tool) return Json{{"content", "Unknown tool."}, {"is_error", true}};
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Counted before waiting for tool_lock, so a call queued behind another is not mistaken for
    // one that was never delivered. Its arrival also shows that the agent no longer waits for its
    // own approval.
    s->cbs[tool->name] += 1;
    s->approval.reset();
  }
  activity(s, tool->name, "start", fixdrivers::activity_detail(arguments));
  Json out;
  bool ran = false;
  try {
    // Relayed calls run one after another. The session may have ended while this one stood in the
    // queue, so its state is tested again once the lock is held.
    std::lock_guard<std::timed_mutex> held(s->tool_lock);
    if (s->cancel.is_set() || s->closing || s->state == "finished" || !s->ctx) {
      out = Json{{"content", "The repair session has ended."}, {"is_error", true}};
    } else {
      auto r = fixtools::run_tool(*tool, *s->ctx, arguments, s->audit.get());
      ran = true;
      out = Json{{"content", r.content}, {"is_error", r.is_error}};
    }
  } catch (...) {
    out = Json{{"content", "The repair session has ended."}, {"is_error", true}};
  }
  // Reached after a failed or refused run as well, otherwise inflight would stay raised and the
  // watcher would take the tool for stuck.
  activity(s, tool->name, "end", "");
  if (ran) {
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      s->steps += 1;
    }
    notify(s);
  }
  return out;
}

// -------------------------------------------------------------- activity

void FixSessions::activity(const SessionPtr& s, const std::string& tool, const std::string& phase,
                           const std::string& detail) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    s->activity = Json{{"tool", tool}, {"phase", phase}, {"detail", detail}, {"at_ms", core::now_ms()}};
    s->last_progress = now();
    if (phase == "start") {
      // Marks the start of a busy stretch, not of each call. If A starts at 10, B at 15 and A ends
      // at 20, the mark stays at 10 until B ends too.
      if (s->inflight == 0) s->tool_started = now();
      s->inflight += 1;
    } else if (phase == "end") {
      // The floor at zero keeps an end without a matching start from making the count negative.
      s->inflight = std::max(0, s->inflight - 1);
      if (s->inflight == 0) s->tool_started.reset();
    }
  }
  notify(s);
}

// Takes what the agent's output says about its tools and keeps it for watch_tick(). Any event
// counts as progress, also one of an unknown kind.
void FixSessions::cli_event(const SessionPtr& s, const std::string& kind, const std::string& raw_tool) {
  const std::string tool = core::utf8_prefix(raw_tool, 60);
  std::optional<std::pair<std::string, std::string>> event;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    s->last_progress = now();
    if (kind == "mcp_begin") {
      // begin_order names each tool once, in order of first use, while begins keeps one time per
      // announced call.
      if (!s->begins.count(tool)) s->begin_order.push_back(tool);
      s->begins[tool].push_back(now());
    } else if (kind == "approval") {
      s->approval = tool;
      // A refused tool is recorded once per name, but each approval request writes its own audit
      // line.
      event = std::make_pair("cli_waiting_approval", "the CLI is waiting for its own approval");
    } else if (kind == "denied" && !s->denied.count(tool)) {
      s->denied.insert(tool);
      s->activity = Json{{"tool", tool}, {"phase", "denied"}, {"detail", ""}, {"at_ms", core::now_ms()}};
      event = std::make_pair("cli_permission_denied", "the CLI refused one of its own tools");
    }
  }
  if (!event) return;
  audit_event(s, event->first, event->second, tool);
  notify(s);
}

// ------------------------------------------------------------ stall watch

bool FixSessions::watch_tick(const SessionPtr& s) {
  // One look at the session: names a stall, clears it when things move again, or forces the stop.
  // A false return tells the watcher to end. Notifying and settling wait until the lock is
  // released.
  bool changed = false;
  std::optional<std::pair<std::string, std::string>> audit;  // code, tool
  std::optional<std::pair<std::string, std::string>> forced;
  bool settle_now = false;
  std::string settle_code;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (s->state == "finished") return false;
    const double t = now();
    // A session that has already reported is left to wind down, so running late cannot turn its
    // result into a failure.
    if (t > s->deadline && !s->cancel.is_set() && !s->reported) {
      s->stall_code = "budget";
      s->cancel.set();
      s->forced_at = t;
      changed = true;
      audit_event(s, "budget", "the repair session reached its time limit", "");
    }
    std::string code, detail;
    const bool inflight_long = s->inflight > 0 && s->tool_started && t - *s->tool_started > s->tool_timeout;
    // Nothing new is diagnosed while the session is stopping. The code stays empty, so a stall
    // shown until now is cleared below.
    if (s->cancel.is_set() || s->closing) {
    } else if (s->pending) {
      // While a card is open the user is the one taking time. Both clocks are moved along, so
      // thinking for an hour makes neither the session nor the waiting tool look stuck.
      s->last_progress = t;
      if (s->inflight > 0) s->tool_started = t;
    } else if (inflight_long) {
      code = "stalled";
      detail = core::json_str(s->activity, "tool");
    } else if (s->approval) {
      code = "cli_waiting_approval";
      detail = *s->approval;
    } else {
      for (const auto& tool : s->begin_order) {
        const auto& times = s->begins[tool];
        const size_t delivered = static_cast<size_t>(s->cbs.count(tool) ? s->cbs[tool] : 0);
        // Announced and delivered calls are matched by count: with three announced and two
        // delivered, times[2] belongs to the oldest call still missing.
        if (times.size() > delivered && t - times[delivered] > DELIVER_WAIT) {
          code = "cli_tool_not_delivered";
          detail = tool;
          break;
        }
      }
      if (code.empty() && s->inflight == 0 && t - s->last_progress.load() > STALL_IDLE) code = "stalled";
    }
    if (!code.empty()) {
      // The same reason on a later tick leaves stall_since alone, so the hard limit runs from when
      // the stall was first seen; a different reason starts it again.
      if (core::json_str(s->stalled, "reason") != code) {
        s->stalled = Json{{"reason", code}, {"detail", detail}};
        s->stall_since = t;
        changed = true;
        audit = std::make_pair(code, detail);
      }
    } else if (!s->stalled.is_null()) {
      s->stalled = nullptr;
      s->stall_since.reset();
      changed = true;
    }
    const bool stall_long = !s->stalled.is_null() && s->stall_since && t - *s->stall_since > STALL_HARD;
    // A tool past its timeout is stopped in the very tick that names it. Other stalls get
    // STALL_HARD seconds to recover by themselves.
    if ((stall_long || (inflight_long && !s->stalled.is_null())) && !s->cancel.is_set()) {
      s->stall_code = core::json_str(s->stalled, "reason");
      forced = std::make_pair(s->stall_code, core::json_str(s->stalled, "detail"));
      s->cancel.set();
      s->forced_at = t;
      changed = true;
    }
    // A built-in model call may not return after the cancel, so the watcher settles in its place.
    // It waits until no tool is in flight, because settling gives the leases back. A coding agent
    // is left to work_cli(), which kills the process first.
    if (!s->cli && s->forced_at && t - *s->forced_at > FORCE_SETTLE && s->inflight == 0) {
      settle_now = true;
      settle_code = s->stall_code;
    }
    // Written while the lock is held: the session's watcher and an explicit tick may both see the stall, and
    // whichever names it first must have its line in the log before the other can force the stop or the
    // session settles and closes the log.
    if (audit) audit_event(s, audit->first, "the repair AI looks stuck", audit->second);
    if (forced) audit_event(s, forced->first, "stopped automatically after being stuck", forced->second);
  }
  if (changed) {
    changed_.notify_all();
    notify(s);
  }
  if (settle_now) {
    settle(s, settle_code);
    return false;
  }
  return true;
}

void FixSessions::watch(const SessionPtr& s) {
  while (!s->done) {
    if (!watch_tick(s)) return;
    std::unique_lock<std::recursive_mutex> g(lock_);
    // The predicate looks only at done, so the many other notifications do not make the watcher
    // tick faster.
    changed_.wait_for(g, std::chrono::duration<double>(WATCH_TICK), [&] { return s->done.load(); });
  }
}

// ----------------------------------------------------------- built-in loop

void FixSessions::work_builtin(const SessionPtr& s, std::shared_ptr<loop::Model> model, tools::Limits limits,
                               std::shared_ptr<fixdrivers::FixToolset> toolset, redact::Redactor redactor) {
  tools::RunEnvelope env;
  env.task_type = fixdrivers::TASK_TYPE;
  env.cwd = s->ctx ? s->ctx->project_root.string() : std::string();
  env.target = s->script;
  env.limits = limits;
  env.redactor = redactor;
  std::string reason;
  try {
    loop::run(*model, *toolset, env,
              [&](const Json& e) {
                // Every event of the loop counts as progress, which keeps the idle check in
                // watch_tick() from firing.
                s->last_progress = now();
                const std::string type = core::json_str(e, "type");
                if (type == "tool") {
                  {
                    std::lock_guard<std::recursive_mutex> g(lock_);
                    // Counts steps for built-in sessions; for relayed calls call_tool() does it.
                    s->steps += 1;
                  }
                  notify(s);
                } else if (type == "usage") {
                  // A usage entry that cannot be recorded is dropped, so that the exception does
                  // not break off the model loop.
                  try {
                    exectrace::Opts o;
                    o.parent = s->trace_agent;
                    if (e.contains("ok") && e["ok"] == false) o.error_code = "model_request_failed";
                    o.usage = Json{{"source", core::json_bool(e, "reported", true) ? "reported" : "estimated"},
                                   {"input_tokens", core::json_at(e, "input_tokens")},
                                   {"output_tokens", core::json_at(e, "output_tokens")},
                                   {"cached_input_tokens", core::json_at(e, "cached_input_tokens")}};
                    s->trace->reported("model_request", "model", o.error_code ? "failed" : "ok",
                                       core::json_at(e, "ms"), o);
                  } catch (...) {
                  }
                } else if (type == "done") {
                  reason = core::json_str(e, "reason");
                }
              },
              &s->cancel);
  } catch (...) {
    // Clearing a reason picked up before the exception makes the session end as "internal".
    reason.clear();
  }
  settle(s, reason.empty() ? "internal" : reason);
}

// ------------------------------------------------------------ coding agent

void FixSessions::drain_inflight(const SessionPtr& s) {
  // Takes the lock only to learn that the running call has ended. The first, limited wait exists
  // for the log line; after it the wait has no limit. The session stays unfinished meanwhile, so
  // start() admits no other one beside a tool still at work.
  if (s->tool_lock.try_lock_for(std::chrono::duration<double>(TOOL_DRAIN))) {
    s->tool_lock.unlock();
    return;
  }
  log::warning(LOGGER, "a repair tool call still runs after 120 s; the fix session holds its slot");
  s->tool_lock.lock();
  s->tool_lock.unlock();
}

void FixSessions::work_cli(const SessionPtr& s, fixdrivers::CliBuilder builder, std::string prompt, double max_seconds) {
  std::optional<core::Process> proc;
  std::optional<core::ChildRecord> record;
  fixdrivers::CliLaunch launch;
  try {
    launch = builder(s->id, s->token, prompt);
    core::SpawnOptions o;
    o.argv = launch.argv;
    o.env = launch.env;
    o.cwd = launch.cwd;
    // With no input to read, an agent that asks a question gets end of file instead of hanging.
    o.stdin_mode = core::Stdio::Null;
    // The agent and all it starts end with it and with the engine; the
    // record lets a restarted engine end what a keeper could not.
    o.contain_descendants = true;
    proc.emplace(core::Process::spawn(o));
    record.emplace(ai_bridge::children_dir(), proc->pid());
  } catch (const std::exception& e) {
    const std::string what = e.what();
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      // Only a category is kept; the exception's text goes neither to the log nor into the
      // session.
      s->stderr_category = what.find("ai_agent_not_installed") != std::string::npos ? "not_installed" : "other";
    }
    log::warning(LOGGER, "the coding agent of a fix session could not start");
    settle(s, "cli_start");
    return;
  }
  prompt.clear();
  // Both outputs are always drained; neither is logged or kept.
  const int out_fd = proc->release_stdout();
  const int err_fd = proc->release_stderr();
  auto parser = launch.parse;
  // Each reader says when it has ended; a stream that some stray process
  // keeps open is not waited for past a few seconds once the group is gone.
  struct Ended {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::string category = "other";
  };
  // Shared, because a reader may outlive this function when its stream stays open past the short
  // wait below.
  auto ended = std::make_shared<Ended>();
  auto mark = [ended] {
    std::lock_guard<std::mutex> g(ended->m);
    ended->count += 1;
    ended->cv.notify_all();
  };
  spawn(s, "fixout-" + s->id, [this, s, out_fd, parser, mark] {
    core::LineReader r(out_fd);
    std::string line;
    for (;;) {
      auto st = r.read_line(line, std::chrono::milliseconds(-1));
      if (st == core::LineReader::Status::Eof || st == core::LineReader::Status::Error) break;
      if (st != core::LineReader::Status::Line) continue;
      // Any line of output shows the agent is alive, even one the parser does not know.
      s->last_progress = now();
      if (!parser) continue;
      // A line that cannot be parsed is skipped and reading goes on; if the reader stopped, the
      // pipe would fill and the agent would block on writing.
      try {
        for (const auto& ev : parser->parse(core::trim(core::decode_utf8_lossy(line)))) cli_event(s, ev.kind, ev.tool);
      } catch (...) {
      }
    }
    ::close(out_fd);
    mark();
  });
  spawn(s, "fixerr-" + s->id, [err_fd, ended] {
    cli_failure::FdStream stream(err_fd);
    const std::string c = cli_failure::consume(stream);
    std::lock_guard<std::mutex> g(ended->m);
    ended->category = c;
    ended->count += 1;
    ended->cv.notify_all();
  });
  const double started = now();
  std::string reason;
  std::optional<int> exit_code;
  std::optional<double> finished_at;
  // Polls every 100 ms until one of four things happens: the agent exits, the session is
  // cancelled, the grace period after its report runs out, or its time is used up.
  for (;;) {
    exit_code = proc->wait_for(std::chrono::milliseconds(100));
    if (exit_code) break;
    if (s->cancel.is_set()) break;
    if (s->finished) {
      // Once the report is in, the agent has FINISH_GRACE seconds to leave by itself before it is
      // killed.
      if (!finished_at) finished_at = now();
      if (now() - *finished_at > FINISH_GRACE) break;
    }
    if (now() - started > max_seconds) {
      reason = "budget";
      bool audit = false;
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // If a cancellation came first it keeps its meaning; only an undisturbed session is marked
        // as out of time.
        if (!s->cancel.is_set()) {
          s->stall_code = "budget";
          s->cancel.set();
          audit = true;
        }
      }
      if (audit) audit_event(s, "budget", "the repair session reached its time limit", "");
      break;
    }
  }
  // From here on relayed calls are refused, and an open ask() returns "cancelled". Without this,
  // drain_inflight() could wait on a tool that is itself waiting for the user.
  s->closing = true;
  changed_.notify_all();
  const bool stopped = !exit_code;
  if (stopped) proc->kill_tree();
  // What is left of its group (a relay it started) goes with it, and is
  // waited for until no member is left.
  if (::killpg(proc->pid(), SIGKILL) == 0) {
    // Signal 0 only asks whether the group still has members. The loop gives up after 200 rounds
    // of 25 ms, about 5 seconds.
    for (int i = 0; i < 200 && ::killpg(proc->pid(), 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string category;
  {
    std::unique_lock<std::mutex> g(ended->m);
    // Two means both readers have ended. If the time runs out first, the category is whatever the
    // error reader has stored so far, "other" at the start.
    ended->cv.wait_for(g, std::chrono::seconds(2), [&] { return ended->count == 2; });
    category = ended->category;
  }
  // Must come before settle(), which returns the leases a running tool may still be using.
  drain_inflight(s);
  if (reason != "budget") {
    // A nonzero exit code is blamed on the agent, with the category from its error output. An exit
    // with 0 and a kill both count as leaving without finishing, or as "cli_no_tools" when it
    // neither listed nor called a tool.
    if (!stopped && exit_code && *exit_code != 0) {
      reason = "cli_exit";
      std::lock_guard<std::recursive_mutex> g(lock_);
      s->stderr_category = category;
    } else {
      reason = "cli_no_finish";
      std::lock_guard<std::recursive_mutex> g(lock_);
      if (!s->listed && s->cbs.empty()) reason = "cli_no_tools";
    }
  }
  // Logged only when the agent left by itself; after a report or a cancellation its exit is
  // expected.
  if (!s->finished && !s->cancel.is_set()) {
    log::warning(LOGGER, "fix session coding agent ended without finish: %s", logsafe::known(reason, {"cli_exit", "cli_no_finish", "cli_no_tools", "budget"}));
    if (reason == "cli_no_tools") audit_event(s, "cli_no_tools", "the AI exited before Quorvel's repair tools reached it", "");
  }
  // The reason matters only when nothing better is known: an agent killed after its report passes
  // "cli_no_finish" here, yet settle() keeps the reported outcome.
  settle(s, reason);
}

}  // namespace quorvel::fixsession
