/*
 * Answers the questions a script asks while it is being built, through request and reply files in
 * a rendezvous folder. serving wraps one build: it takes the transcript basis, empties the folder,
 * chooses the replay policy and starts a thread that polls for requests. Served::decide settles a
 * question from the replay, from recalled answers, with a refusal, or by putting it before a
 * person. When the build ends, serving stops the polling, closes open questions and leaves the
 * facts in the session. finished then binds the given records to the basis that serving stored, so
 * it has to come after serving.
 */
#include "quorvel/inputs/inputbroker.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/inputtranscript.h"
#include "quorvel/inputs/rendezvous.h"
#include "quorvel/inputs/scriptanswers.h"
#include "quorvel/workers/session/worker_session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::inputbroker {

// facts_projection passes on only these reasons; one that is not listed here comes out as null.
const std::vector<std::string> REASONS = {REASON_NO_CLIENT, REASON_REPLAY_MISSING, REASON_MASKED_INPUT_REQUIRED,
                                          REASON_TRANSCRIPT_MISMATCH};

namespace {

constexpr const char* LOGGER = "quorvel.inputbroker";
// The counts that facts_projection gives out; a counter not named here does not reach its result.
const char* const COUNTERS[] = {"asked", "shown", "answered", "eof", "autofilled",
                                "replayed", "timed_out", "stopped", "secret"};

using core::json_member;
bool flag(const Json& j, const char* key) {
  const Json* v = json_member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The last `n` code points of a UTF-8 text.
std::string utf8_suffix(const std::string& s, size_t n) {
  // Counts characters, not bytes. For "aéb" and n = 2, total is 3 and one character is skipped,
  // which gives "éb". Continuation bytes (10xxxxxx) are stepped over, so the cut never splits a
  // character.
  size_t total = core::utf8_code_points(s);
  if (total <= n) return s;
  size_t skip = total - n, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (skip == 0) break;
    --skip;
  }
  return s.substr(i);
}

std::optional<std::string> run_config_of(const pool::WorkerSession& s) {
  if (s.run && !s.run->config_id().empty()) return s.run->config_id();
  return std::nullopt;
}

// One served build. The serving thread holds it by a shared pointer and
// copies of the session's facts, so that a thread still running after the
// build's end touches nothing of the session.
struct Served {
  fs::path project;
  std::string script;
  std::optional<std::string> run_config;
  bool private_run = false;
  // A build nobody asked for (a neighbour render, a prewarm) never asks a
  // person: its first open question ends it as needing input.
  bool unattended = false;
  fs::path folder;
  // Empty when neither the session nor a transcript supplies answers; decide then turns to
  // recalled ones.
  std::optional<ReplayAnswers> policy;
  // Shared with each Pending that decide adds, so a question still open and the build keep their
  // counts in one object.
  std::shared_ptr<inputpending::InputFacts> facts = std::make_shared<inputpending::InputFacts>();
  // Numbers already taken up. Only the polling thread touches this, through round, so mu does not
  // cover it.
  std::set<long long> handled;

  // Guards stop and ended. cv serves both directions: it wakes the poller from its pause and tells
  // finish that the poller has ended.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false, ended = false;

  bool stopping() {
    std::lock_guard<std::mutex> g(mu);
    return stop;
  }

  void reply(long long n, const Json& r, bool private_write) { rendezvous::write_reply(folder, n, r, private_write); }

  void no_answer(long long n, const std::string& reason) {
    // Written without the private flag, as a refusal carries no answer text.
    reply(n, Json{{"no_answer", true}, {"reason", reason}}, false);
    facts->set_no_answer(reason);
  }

  void autofilled(const Question& q, const std::string& answer, bool hide) {
    // The event goes out for a hidden answer too, with null in its place, so a listener still
    // learns that the question was settled.
    inputpending::publish(inputpending::EVENT_AUTOFILLED, project,
                          Json{{"script", script},
                               {"index", q.index},
                               {"prompt", q.prompt},
                               {"answer", hide ? Json(nullptr) : Json(answer)}});
  }

  // Tries the sources in order: the replay policy, recalled answers when there is no policy, then
  // a person. A question with an integer index ends in one reply or one Pending, never both.
  void decide(const Json& req) {
    const Json* index = json_member(req, "index");
    if (!index || !index->is_number_integer()) return;  // dropped: the worker waits out its time
    Question q;
    q.index = index->get<long long>();
    // Cut before matching, so match compares stored prompts with the shortened text.
    q.prompt = core::utf8_prefix(core::json_text(req, "prompt").value_or(""), PROMPT_CHARS);
    std::string kind = core::json_text(req, "kind").value_or("");
    // An unknown kind is handled as a plain "input".
    q.kind = core::contains(rendezvous::KINDS, kind) ? kind : "input";
    q.context = core::json_text(req, "context");
    q.prompt_id = core::json_text(req, "prompt_id");
    q.stdout_tail = utf8_suffix(core::json_text(req, "stdout_tail").value_or(""), TAIL_CHARS);
    facts->count("asked");
    const bool secret = q.kind == "getpass";
    if (secret) facts->count("secret");
    // The reason if nobody can be asked; a policy that does not fit replaces it below.
    std::string reason = REASON_NO_CLIENT;
    std::optional<std::string> suggestion, recheck;
    if (policy) {
      ReplayAnswers::Match m = policy->match(q);
      if (m.verdict == "answer" || m.verdict == "eof") {
        const bool is_answer = m.verdict == "answer";
        // An entry without an answer text replays as end of input. The reply is written privately
        // when the run or the question is.
        reply(q.index, is_answer ? Json{{"answer", m.entry["answer"]}} : Json{{"eof", true}}, private_run || secret);
        facts->count("replayed");
        // Only a transcript's replay is announced as autofilled; a stored policy answers without
        // an event.
        if (is_answer && policy->ask_on_mismatch())
          autofilled(q, m.entry["answer"].get<std::string>(), private_run || secret);
        return;
      }
      // The entry fits the question but is marked secret, so no answer is replayed and the
      // question goes on to a person.
      if (m.verdict == "secret") {
        reason = REASON_MASKED_INPUT_REQUIRED;
      } else if (!policy->ask_on_mismatch()) {
        no_answer(q.index, REASON_REPLAY_MISSING);
        return;
      } else {
        reason = REASON_TRANSCRIPT_MISMATCH;
        recheck = "context_changed";
        // The old answer is only suggested, and only if the prompt is unchanged and neither the
        // run nor the entry is secret. The entry is null when no record has this index.
        const Json& e = m.entry;
        if (e.is_object() && !private_run && !flag(e, "secret") && core::json_text(e, "prompt") == q.prompt)
          suggestion = core::json_text(e, "answer");
      }
    } else if (!secret && !private_run) {
      // Reached only without a policy. A full match is sent at once; otherwise its suggestion goes
      // along to the person.
      scriptanswers::Recall r =
          scriptanswers::recall(project, script, q.index, q.prompt, q.kind, q.context, run_config);
      if (r.answer) {
        reply(q.index, Json{{"answer", *r.answer}}, false);
        facts->count("autofilled");
        autofilled(q, *r.answer, false);
        return;
      }
      suggestion = r.suggestion;
      recheck = r.recheck;
    }
    // Refusing now spares the worker its full wait. The stopping test keeps a round that outlives
    // the build from opening a question then.
    if (unattended || !inputpending::has_answerer(project) || stopping()) {
      no_answer(q.index, reason);
      return;
    }
    auto p = std::make_shared<inputpending::Pending>();
    p->project_root = project;
    p->script = script;
    p->index = q.index;
    p->prompt = q.prompt;
    p->kind = q.kind;
    p->directory = folder;
    p->stdout_tail = q.stdout_tail;
    p->private_run = private_run;
    p->context = q.context;
    p->run_config = run_config;
    // Clears a suggestion that the mismatch branch may have taken from an entry not marked secret,
    // so a getpass question never shows one.
    p->suggestion = secret ? std::nullopt : suggestion;
    p->recheck = recheck;
    p->facts = facts;
    // Added before the event goes out, so a client that reacts to it at once finds the question.
    inputpending::add(p);
    facts->count("shown");
    inputpending::publish(inputpending::EVENT_REQUESTED, project, p->event_payload());
  }

  // One polling round over the rendezvous folder.
  void round() {
    std::vector<std::string> names;
    // The error code form keeps an absent or vanishing folder from throwing; the round then works
    // with the names it has.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes each round take the files in the same order.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      auto n = rendezvous::index_of(name, "req");
      if (!n || handled.count(*n)) continue;
      // Marked before the work, so a question whose handling throws is not tried again; only an
      // unreadable file is unmarked below.
      handled.insert(*n);
      auto text = atomicio::try_read_file(folder / name);
      std::optional<Json> req = text ? core::try_parse_json(*text) : std::nullopt;
      if (!req) {
        handled.erase(*n);  // half written or unreadable: the next round tries again
        continue;
      }
      // Complete JSON that is no object stays marked as handled, since reading it again would
      // change nothing.
      if (!req->is_object()) continue;
      // An exception that left the polling thread would end the process, so one failed question is
      // logged and the loop goes on.
      try {
        decide(*req);
      } catch (const std::exception& e) {
        log::warning(LOGGER, "脚本输入第 %s 问处理失败", std::to_string(*n));
      }
    }
    retire_timed_out();
  }

  // Questions whose wait the worker ended close at once, while the build
  // still runs.
  void retire_timed_out() {
    for (const auto& p : inputpending::of_folder(folder))
      if (rendezvous::claimed_by(folder, p->index) == std::string(rendezvous::CLAIM_TIMEOUT))
        inputpending::discard(p->id, "timed_out");
  }

  void close_waiting() {
    // Looks at the claims once more, because a worker may have given up after the last round; such
    // a question closes as "timed_out", not "finished".
    for (const auto& p : inputpending::of_folder(folder)) {
      const bool timed_out = rendezvous::claimed_by(folder, p->index) == std::string(rendezvous::CLAIM_TIMEOUT);
      inputpending::discard(p->id, timed_out ? "timed_out" : "finished");
    }
  }
};

void remove_folder(const fs::path& folder) {
  // A failure is only logged, so that it does not replace the outcome of the build. An absent
  // folder is no error to remove_all.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) log::warning(LOGGER, "脚本输入会合目录删除失败: %s", ec.message());
}

}  // namespace

ReplayAnswers ReplayAnswers::of(const Json& records) {
  // Records that are not objects are passed over. If nothing remains the policy still exists, and
  // every question is a mismatch.
  ReplayAnswers p;
  if (records.is_array())
    for (const auto& r : records)
      if (r.is_object()) p.answers_.push_back(r);
  return p;
}

ReplayAnswers ReplayAnswers::transcript(const Json& entries, const std::string& transcript_id) {
  ReplayAnswers p = of(entries);
  // The difference from of: a question that does not fit goes to a person instead of ending as
  // unanswered.
  p.ask_on_mismatch_ = true;
  p.transcript_id_ = transcript_id;
  return p;
}

// The first entry with the question's index decides, and later ones are not looked at. A mismatch
// hands that entry back so that decide can suggest its answer.
ReplayAnswers::Match ReplayAnswers::match(const Question& q) const {
  for (const auto& e : answers_) {
    const Json* index = json_member(e, "index");
    if (!index || !index->is_number_integer() || index->get<long long>() != q.index) continue;
    const auto kind = core::json_text(e, "kind");
    const auto context = core::json_text(e, "context");
    // An entry without a kind fits any kind, and two absent prompt ids are equal, but the context
    // must be present, not empty and the same.
    const bool same = core::json_text(e, "prompt") == std::optional<std::string>(q.prompt) &&
                      core::json_text(e, "prompt_id") == q.prompt_id && (!json_member(e, "kind") || kind == q.kind) &&
                      context && !context->empty() && context == q.context;
    if (!same) return {"mismatch", e};
    if (flag(e, "secret")) return {"secret", e};
    if (core::json_text(e, "answer")) return {"answer", e};
    return {"eof", e};
  }
  // No entry has this index, so there is nothing to suggest either.
  return {"mismatch", nullptr};
}

std::optional<ReplayAnswers> policy_of(const Json& stored) {
  // Having the member is what counts: an empty "replay" still gives a policy, under which no
  // person is asked.
  if (!stored.is_object() || !stored.contains("replay")) return std::nullopt;
  return ReplayAnswers::of(stored["replay"]);
}

TranscriptUnavailable::TranscriptUnavailable(const std::string& cause)
    : pool::WorkerError("脚本输入的执行记录读不出来，这次运行没有开始：" + cause, "", TRANSCRIPT_FAILED_CODE) {}

Json empty_facts() { return inputpending::InputFacts().payload(); }

// Runs the build with the broker beside it. The order matters: basis first, then a cleared folder,
// then the policy, and only then the poller and the build.
void serving(pool::WorkerSession& session, const std::function<void()>& build) {
  // The same build sent again waits here: its basis and the clearing of the
  // rendezvous folder under a build that waits on a question would lose
  // that build's question.
  std::lock_guard<std::mutex> one_build(session.inputs_serving_lock);
  const fs::path project = session.figures_dir;
  const std::string script = session.script_name;
  const std::optional<std::string> run_config = run_config_of(session);
  // Cleared first, so that finished cannot bind answers to the basis of an earlier build.
  session.transcript_basis = nullptr;
  if (!session.figures_dir.empty() && !script.empty()) {
    try {
      session.transcript_basis = inputtranscript::basis(project, script, run_config);
    } catch (const inputtranscript::StoreUnreadable& e) {
      // Thrown before the folder is touched or a thread started, so there is nothing to undo.
      throw TranscriptUnavailable(e.what());
    }
  }
  // Without an output folder there is no place for the rendezvous files, so the build runs without
  // a broker.
  if (session.out_dir.empty()) {
    build();
    return;
  }
  auto s = std::make_shared<Served>();
  s->project = project;
  s->script = script;
  s->run_config = run_config;
  s->folder = session.out_dir / rendezvous::DIRNAME;
  s->private_run = session.run && session.run->sensitive();
  s->unattended = pool::current_purpose() != pool::PURPOSE_FOREGROUND;
  // Questions left by a worker of this folder that was killed mid-build
  // would take the numbers of this build's questions.
  remove_folder(s->folder);
  s->policy = policy_of(session.script_input_policy);
  // A transcript is looked up only when the session has no policy of its own, and never for a
  // private run.
  if (!s->policy && !s->private_run && !script.empty())
    if (auto t = inputtranscript::lookup(project, script, run_config))
      s->policy = ReplayAnswers::transcript(t->entries, t->id);
  if (s->policy && s->policy->transcript_id()) s->facts->set_transcript(*s->policy->transcript_id());

  // The thread captures the shared pointer by value; Served must live on if a round outlasts the
  // wait in finish.
  std::thread poller([s] {
    std::unique_lock<std::mutex> lk(s->mu);
    while (!s->stop) {
      // round can call stopping, which locks mu again; keeping it locked here would deadlock.
      lk.unlock();
      s->round();
      lk.lock();
      // The condition ends the pause as soon as stop is set, so a build does not wait out the
      // polling interval.
      s->cv.wait_for(lk, std::chrono::duration<double>(BROKER_POLL_S), [&] { return s->stop; });
    }
    s->ended = true;
    s->cv.notify_all();
  });
  // Detached because finish waits only JOIN_TIMEOUT_S for it; joining a stuck round could hold the
  // build up without limit.
  poller.detach();
  auto finish = [&] {
    {
      std::unique_lock<std::mutex> lk(s->mu);
      s->stop = true;
      s->cv.notify_all();
      // A round still busy after this stops at its next round.
      s->cv.wait_for(lk, std::chrono::duration<double>(JOIN_TIMEOUT_S), [&] { return s->ended; });
    }
    // Close, then read the facts, then delete: closing looks for claims in the folder, and what it
    // adds to the facts belongs in the payload.
    s->close_waiting();
    session.last_input_facts = s->facts->payload();
    remove_folder(s->folder);
  };
  try {
    build();
  } catch (pool::WorkerError& e) {
    // finish comes first because it sets last_input_facts, which is attached to the error below.
    // The bare throw passes on the same exception object, with the added member and its own type.
    finish();
    if (!e.extra.is_object()) e.extra = Json::object();
    e.extra["input_facts"] = session.last_input_facts;
    throw;
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void finished(pool::WorkerSession& session, const Json& records) {
  // Cleared before the early returns, so that no counts of an earlier build remain.
  session.last_input_transcript = nullptr;
  // A write-back's replay is not a new execution of the figures, and the
  // answers of a sensitive run are never kept.
  if (policy_of(session.script_input_policy) || (session.run && session.run->sensitive())) return;
  if (session.figures_dir.empty() || session.script_name.empty()) return;
  std::optional<Json> basis;
  // serving leaves the basis null when project or script is empty; only an array is handed on.
  if (session.transcript_basis.is_array()) basis = session.transcript_basis;
  try {
    auto t = inputtranscript::bind(session.figures_dir, session.script_name, run_config_of(session), records, basis);
    if (t) session.last_input_transcript = t->counts();
  } catch (const inputtranscript::StaleTranscriptError& e) {
    // A stale transcript fails the build, while other write errors below are only logged. The
    // narrower handler has to stand first to be reached.
    session.build_failed = true;
    throw pool::WorkerError(e.what(), "", TRANSCRIPT_FAILED_CODE, "", session.script_name);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "脚本输入转录写入失败: %s", std::string(e.what()));
  }
}

std::optional<Json> facts_projection(const Json& facts) {
  const Json* asked = json_member(facts, "asked");
  // A build without questions has no facts to show and gives nullopt rather than a row of zeros.
  if (!asked || !asked->is_number_integer() || asked->get<long long>() <= 0) return std::nullopt;
  Json out = Json::object();
  for (const char* k : COUNTERS) {
    const Json* v = json_member(facts, k);
    // Every counter gets a member: asked 2 and shown -1 give 2 and null, so a bad value is not
    // mistaken for zero.
    out[k] = v && v->is_number_integer() && v->get<long long>() >= 0 ? *v : Json(nullptr);
  }
  const auto reason = core::json_text(facts, "no_answer");
  out["no_answer"] = reason && core::contains(REASONS, *reason) ? Json(*reason) : Json(nullptr);
  const auto transcript = core::json_text(facts, "transcript");
  // Tells only whether a transcript was in use; its id is left out.
  out["transcript_replay"] = transcript.has_value() && !transcript->empty();
  return out;
}

}  // namespace quorvel::inputbroker
