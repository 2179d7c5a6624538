/*
 * Keeps the engine's view of one native run as a state machine and turns the engine's requests
 * into commands for the runner. Frames come in through the callbacks set by make_transport and
 * on_frame moves the state; each recorded move or published fact becomes a numbered event, handed
 * to the listener once mu_ is free. Requests go out through send, which needs the run to stand at
 * a barrier, and figure work is serialised by figure_mu_, taken before mu_. snapshot_epoch_ counts
 * the moments at which the captured figures change validity, so release, the runner's frames and
 * the closing paths must agree on who counts. Once a terminal state is reached, the session never
 * returns to a live one.
 */
#include "quorvel/native/nativesession.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/capture/previews.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/runs/executionfact.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvel::nativesession {

using runcodes::RunError;

// change() throws for a name outside this list; change_locked() does not check, so its callers
// must pass one of these constants.
const std::vector<std::string> STATES = {PENDING_CONFIRMATION, WAITING_FOR_CLI, STARTING_PYTHON, WAITING_FOR_FIGURE,
                                         RUNNING_SCRIPT,       BARRIER,         CONTINUING,      ENDED,
                                         DETACHED,             FAILED};
// A session may still move from one of these to another, for example from DETACHED to ENDED, but
// not back to a live state.
const std::set<std::string> TERMINAL_STATES = {ENDED, DETACHED, FAILED};
const std::vector<std::string> INPUT_KINDS = {"input", "readline", "read", "getpass"};

namespace {
// Readers get a copy made under this mutex, so a request already on its way keeps the limit it
// started with when the settings change.
std::mutex g_timeouts_mu;
Timeouts g_timeouts;
}  // namespace

Timeouts timeouts() {
  std::lock_guard<std::mutex> g(g_timeouts_mu);
  return g_timeouts;
}

void set_timeouts(const Timeouts& t) {
  std::lock_guard<std::mutex> g(g_timeouts_mu);
  g_timeouts = t;
}

namespace {

// Wall clock seconds with a fraction. The clock can be set back, so events are ordered by `seq`
// and not by this value.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing key and a value of another type both give the empty text, so a malformed descriptor
// never throws here.
std::string meta_text(const Json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : "";
}

// A frame's number: a JSON number (never a boolean), truncated.
std::optional<long long> frame_int(const Json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_number()) return std::nullopt;
  // Truncation goes towards zero: 3.9 gives 3 and -3.9 gives -3.
  double v = it->get<double>();
  // Converting NaN or infinity to an integer is undefined, so both count as no number.
  if (!std::isfinite(v)) return std::nullopt;
  return static_cast<long long>(std::trunc(v));
}

pool::WorkerOptions options_of(const Json& descriptor) {
  const Json meta = descriptor.value("metadata", Json::object());
  pool::WorkerOptions o;
  o.script_name = meta_text(meta, "target_display");
  o.figures_dir = meta_text(meta, "project_root");
  o.base_dir = fs::path(core::json_str(descriptor, "out_dir"));
  o.execution_replaces_current = true;
  return o;
}

// After the first check an ED byte can only be a lead byte, so looking at the byte behind it is
// enough. The mask E0 keeps the top three bits: ED A0 80 (U+D800) matches and is refused, while ED
// 9F BF (U+D7FF) gives 80 and passes.
bool utf8_encodable(const std::string& s) {
  if (!core::is_valid_utf8(s)) return false;
  // Encoded surrogates (ED A0..BF xx) are no valid scalar values.
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) return false;
  return true;
}

}  // namespace

// Accepts only a relative path with forward slashes, such as figs/plot.py. Backslashes, drive
// prefixes such as C:, a leading slash and dot segments are refused, not normalised, because
// accept_release_locked compares script names as plain text and two spellings of one file would
// not match.
bool canonical_script(const std::string& s) {
  if (s.empty() || s.size() > 16384 || s.find('\0') != std::string::npos || s.find('\\') != std::string::npos)
    return false;
  if (s.front() == '/' || (s.size() >= 2 && s[1] == ':')) return false;
  for (const auto& seg : core::split(s, '/'))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

std::string interpreter_fingerprint_of(const std::string& interpreter) {
  if (interpreter.empty()) return "";
  std::error_code ec;
  // Symbolic links are resolved first, so two links to one interpreter give the same fingerprint.
  // It identifies the path and not the content of the file; if resolving fails, the text as given
  // is hashed.
  fs::path real = fs::weakly_canonical(fs::path(interpreter), ec);
  std::string text = ec ? interpreter : real.string();
  return core::sha256_hex(text).substr(0, 16);
}

// Every text comes from the descriptor with a fallback, so an incomplete descriptor still gives a
// session. The fingerprint is computed from the metadata again and not from the `interpreter`
// member, which keeps it independent of the order in which the members are declared.
NativeSession::NativeSession(const std::string& id, const Json& d, const pool::WorkerOptions& o)
    : pool::WorkerSession(o),
      session_id(id),
      native_id(core::json_str(d, "native_id")),
      project_root(meta_text(d.value("metadata", Json::object()), "project_root")),
      interpreter(meta_text(d.value("metadata", Json::object()), "interpreter")),
      target_kind(meta_text(d.value("metadata", Json::object()), "target_kind")),
      target_display(meta_text(d.value("metadata", Json::object()), "target_display")),
      cwd(meta_text(d.value("metadata", Json::object()), "cwd")),
      command_fingerprint(meta_text(d.value("metadata", Json::object()), "command_fingerprint")),
      permission_key(meta_text(d.value("metadata", Json::object()), "permission_key")),
      python_version(meta_text(d.value("metadata", Json::object()), "python_version")),
      run_config(meta_text(d.value("metadata", Json::object()), "run_config")),
      launch_id(meta_text(d.value("metadata", Json::object()), "launch_id")),
      arg_count(frame_int(d.value("metadata", Json::object()), "arg_count").value_or(0)),
      interpreter_fingerprint(interpreter_fingerprint_of(meta_text(d.value("metadata", Json::object()), "interpreter"))),
      started_at(now_s()) {
  out_dir = fs::path(core::json_str(d, "out_dir"));
  base = out_dir;
  export_dir = out_dir / "export";
  python = interpreter;
  // Until the first event comes, the time of the last event equals the start time.
  last_event_at_ = started_at;
}

// Sessions have to be made here: self_ is set right after construction, and without it
// notify_change would find no owner to pass on and make_transport's callbacks would drop every
// frame.
std::shared_ptr<NativeSession> NativeSession::create(const std::string& session_id, const Json& descriptor) {
  std::shared_ptr<NativeSession> s(new NativeSession(session_id, descriptor, options_of(descriptor)));
  s->self_ = s;
  // Render results land under the remap rules in force when the run began.
  if (!s->project_root.empty()) {
    // The hook is optional and its failure is swallowed: the run then keeps the default generation
    // and is not refused.
    try {
      auto hooks = pool::pool_hooks();
      if (hooks.remap_generation) s->remap_generation = hooks.remap_generation(s->project_root);
    } catch (const std::exception&) {
    }
  }
  // The error code is not looked at, so a folder that cannot be made does not stop the session
  // from being created.
  std::error_code ec;
  if (!s->out_dir.empty()) core::makefolders::make(s->export_dir, ec);
  return s;
}

NativeSession::~NativeSession() {
  // The transport's callbacks hold weak pointers, which have expired by now, so closing cannot
  // call back into a session that is being destroyed.
  if (transport_) transport_->close();
}

// ------------------------------------------------------------ accessors

std::string NativeSession::state() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

bool NativeSession::alive() {
  std::lock_guard<std::mutex> g(mu_);
  // A session that has no transport yet is not alive, even though its state is not terminal.
  return !TERMINAL_STATES.count(state_) && transport_ != nullptr;
}

std::optional<long long> NativeSession::child_pid() const {
  std::lock_guard<std::mutex> g(mu_);
  return process_pid_;
}

// Gives a shared copy, so that callers can use the transport without mu_ while set_transport puts
// another in its place.
std::shared_ptr<NativeTransport> NativeSession::transport() const {
  std::lock_guard<std::mutex> g(mu_);
  return transport_;
}

void NativeSession::set_transport(std::shared_ptr<NativeTransport> t) {
  std::lock_guard<std::mutex> g(mu_);
  transport_ = std::move(t);
}

void NativeSession::set_on_change(OnChange cb) {
  std::lock_guard<std::mutex> g(mu_);
  on_change_ = std::move(cb);
}

void NativeSession::set_owner(std::shared_ptr<ProcessOwner> owner) {
  std::lock_guard<std::mutex> g(mu_);
  owned_ = std::move(owner);
}

// Null means that a terminal owns the process: on_frame then ignores input requests and
// cancel_owned refuses.
std::shared_ptr<ProcessOwner> NativeSession::owner() const {
  std::lock_guard<std::mutex> g(mu_);
  return owned_;
}

void NativeSession::set_launch_order(std::optional<long long> order) {
  std::lock_guard<std::mutex> g(mu_);
  launch_order_ = order;
}

std::optional<long long> NativeSession::launch_order() const {
  std::lock_guard<std::mutex> g(mu_);
  return launch_order_;
}

long long NativeSession::snapshot_epoch() const {
  std::lock_guard<std::mutex> g(mu_);
  return snapshot_epoch_;
}

std::optional<std::string> NativeSession::execution_script() const {
  std::lock_guard<std::mutex> g(mu_);
  return execution_script_;
}

std::optional<std::string> NativeSession::current_execution_id() const {
  std::lock_guard<std::mutex> g(mu_);
  return execution_id;
}

Json NativeSession::figure_snapshot_invalidation() const {
  std::lock_guard<std::mutex> g(mu_);
  return snapshot_invalidation_;
}

void NativeSession::set_figure_snapshot_invalidation(const Json& fact) {
  std::lock_guard<std::mutex> g(mu_);
  snapshot_invalidation_ = fact;
}

std::optional<Json> NativeSession::pending_input() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_input_;
}

Json NativeSession::last_event() const {
  std::lock_guard<std::mutex> g(mu_);
  return events_.empty() ? Json(nullptr) : events_.back();
}

std::optional<Json> NativeSession::observed_inputs() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!last_build_ || !last_build_->contains("observed_inputs") || !(*last_build_)["observed_inputs"].is_object())
    return std::nullopt;
  return (*last_build_)["observed_inputs"];
}

// --------------------------------------------------------- state changes

void NativeSession::record_event_locked(Json& event, const Json& fields) {
  // The caller holds mu_. The fields are copied after seq, state and at, so a field with one of
  // those names would replace the standard value. Old events drop out at EVENT_LOG_MAX, but the
  // numbering goes on, so a reader can notice a gap.
  sequence_ += 1;
  last_event_at_ = now_s();
  event = Json::object();
  event["seq"] = sequence_;
  event["state"] = state_;
  event["at"] = last_event_at_;
  for (const auto& [k, v] : fields.items()) event[k] = v;
  events_.push_back(event);
  while (events_.size() > EVENT_LOG_MAX) events_.pop_front();
  // Wakes wait_for_state on published facts too; its predicate sorts out those that changed no
  // state.
  cv_.notify_all();
}

void NativeSession::change(const std::string& state, const Json& fields, std::optional<long long> expected_epoch) {
  if (std::find(STATES.begin(), STATES.end(), state) == STATES.end())
    throw std::logic_error("native session: unknown state " + state);
  Json event;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A caller that acted on an older snapshot passes the epoch it saw; if the count has moved
    // since then, its change is dropped without an event.
    if (expected_epoch && *expected_epoch != snapshot_epoch_) return;
    if (!change_locked(state, fields, event)) return;
  }
  // Must stay outside the lock: mu_ is not recursive, so a listener that calls public_state() or
  // state() would deadlock if it were still held.
  notify_change(event);
}

// The caller holds mu_ and sends the notification after letting go of it. On a refusal `event` is
// left untouched, so a caller that passed a null one can test it with is_null().
bool NativeSession::change_locked(const std::string& state, const Json& fields, Json& event) {
  if (TERMINAL_STATES.count(state_) && !TERMINAL_STATES.count(state)) return false;
  state_ = state;
  // A question cannot outlast these moves. Going to RUNNING_SCRIPT keeps it, since a running
  // script may still be waiting for its answer.
  if (state == BARRIER || state == CONTINUING || TERMINAL_STATES.count(state)) pending_input_.reset();
  // For this and the fields below, an absent key keeps the old value, while a present null clears
  // it where the field allows that.
  if (fields.contains("barrier_reason")) barrier_reason_ = fields["barrier_reason"].is_string() ? fields["barrier_reason"].get<std::string>() : "";
  if (fields.contains("stems")) stems_ = fields["stems"];
  if (fields.contains("script_error")) script_error_ = fields["script_error"];
  if (fields.contains("exit_code")) exit_code_ = fields["exit_code"].is_number() ? std::optional<long long>(fields["exit_code"].get<long long>()) : std::nullopt;
  // Unlike exit_code and process_pid, this value is not checked for its type, so the caller must
  // pass a number.
  if (fields.contains("figures_captured")) figures_captured_ = fields["figures_captured"].get<long long>();
  if (fields.contains("process_pid"))
    process_pid_ = fields["process_pid"].is_number() ? std::optional<long long>(fields["process_pid"].get<long long>()) : std::nullopt;
  if (fields.contains("terminal_error")) {
    const Json& te = fields["terminal_error"];
    if (te.is_object()) terminal_error_ = Reason{core::json_str(te, "code"), core::json_str(te, "detail")};
    else terminal_error_.reset();
  }
  record_event_locked(event, fields);
  return true;
}

// The listener is copied under the lock and called without it. Two threads can therefore deliver
// their events in the other order, and a listener that cares must go by `seq`.
void NativeSession::notify_change(const Json& event) {
  OnChange cb;
  {
    std::lock_guard<std::mutex> g(mu_);
    cb = on_change_;
  }
  if (cb)
    if (auto self = self_.lock()) cb(self, event);
}

void NativeSession::enter(const std::string& state, const Json& fields) { change(state, fields); }

// Records a fact without a change of state, which is why it also works after the run has ended.
void NativeSession::publish(const Json& fields) {
  Json event;
  OnChange cb;
  {
    std::lock_guard<std::mutex> g(mu_);
    record_event_locked(event, fields);
    cb = on_change_;
  }
  if (cb)
    if (auto self = self_.lock()) cb(self, event);
}

void NativeSession::publish_built() { publish(Json{{"built", "descriptors"}}); }

// Counts only if the barrier's snapshot is still the current one. With both numbers at 5 the count
// goes to 6 and the result is true; a second call finds no barrier epoch and gives false, so
// several closing paths may call it without counting twice.
bool NativeSession::revoke_barrier_locked() {
  bool moved = false;
  if (barrier_epoch_ && *barrier_epoch_ == snapshot_epoch_) {
    snapshot_epoch_ += 1;
    moved = true;
  }
  barrier_epoch_.reset();
  return moved;
}

// The caller holds mu_. The reply to `continue` and the `released` frame can both carry the new
// id: the first one takes it over, and the second finds it equal and is accepted without a change.
// A release must name the same script as the first execution, or none if that had none.
bool NativeSession::accept_release_locked(const Json& fact) {
  std::string id = core::json_str(fact, "execution_id");
  if (!executionfact::valid_id(id) || !execution_id) return false;
  std::optional<std::string> script;
  if (fact.contains("script") && fact["script"].is_string()) script = fact["script"].get<std::string>();
  if (script != execution_script_) return false;
  if (id == *execution_id) return true;
  long long started = executionfact::started_ns(id);
  // An id that is not strictly later belongs to an execution already left behind, so a late frame
  // cannot turn the session back.
  if (started <= execution_started_ns) return false;
  execution_id = id;
  execution_started_ns = started;
  return true;
}

void NativeSession::release_lease() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Returns before the flag is set, so a later call can still give the lease back once the owner
    // has confirmed.
    if (owned_ && !owned_->confirmed()) return;
    if (lease_released_) return;
    // Set before the lock is let go, so that only one of the threads that get here makes the call
    // below.
    lease_released_ = true;
  }
  if (!interpreter.empty()) envlease::release_native(interpreter, session_id);
}

// ------------------------------------------------------------ frames

void NativeSession::note_hello(const Json& hello) {
  // A hello without a usable pid stores null and so clears a pid known before.
  change(WAITING_FOR_FIGURE, Json{{"process_pid", frame_int(hello, "pid") ? Json(*frame_int(hello, "pid")) : Json(nullptr)}});
}

// Frames with an unknown event name or a malformed identity are dropped without an error. Each
// branch finishes its work under mu_ first and only then calls change, publish or notify_change,
// which lock it again or run the listener.
void NativeSession::on_frame(const Json& frame) {
  if (frame.contains("bridge_hello")) {
    note_hello(frame);
    return;
  }
  const Json name = frame.value("bridge_event", Json(nullptr));
  if (!name.is_string()) return;
  const std::string ev = name.get<std::string>();
  if (ev == "execution_started") {
    std::string id = core::json_str(frame, "execution_id");
    if (!executionfact::valid_id(id)) return;
    std::optional<std::string> script;
    if (frame.contains("script") && !frame["script"].is_null()) {
      // A script name that is present but malformed drops the whole frame, so the state does not
      // move; an absent or null one is accepted as an execution without a script.
      if (!frame["script"].is_string() || !canonical_script(frame["script"].get<std::string>())) return;
      script = frame["script"].get<std::string>();
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Only the first execution is taken from this event. Later ids come in through
      // accept_release_locked, which checks their order.
      if (execution_id || !(state_ == STARTING_PYTHON || state_ == WAITING_FOR_FIGURE || state_ == RUNNING_SCRIPT))
        return;
      // mu_ is held already, so the order is mu_ and then execution_mu; code that takes them the
      // other way round could deadlock with this.
      std::lock_guard<std::recursive_mutex> e(execution_mu);
      execution_id = id;
      execution_started_ns = executionfact::started_ns(id);
      execution_script_ = script;
    }
    change(RUNNING_SCRIPT, Json{{"execution_started", true}});
  } else if (ev == "barrier") {
    // A field of the wrong type becomes empty or null and does not discard the frame, since the
    // session must still learn that the runner has stopped.
    Json stems = frame.contains("stems") && frame["stems"].is_array() ? frame["stems"] : Json::array();
    Json err = frame.contains("script_error") && frame["script_error"].is_object() ? frame["script_error"] : Json(nullptr);
    Json reason = frame.contains("reason") && frame["reason"].is_string() ? frame["reason"] : Json("");
    Json event;
    {
      // The count of snapshots and the state move together (here, on a
      // release and on the runner's word of it), so that whoever looks in
      // between never finds one moved and not the other.
      std::lock_guard<std::mutex> g(mu_);
      // A repeated barrier frame refreshes the stems, reason and facts but is no new snapshot, so
      // what was obtained at this barrier stays current.
      if (state_ != BARRIER) {
        snapshot_epoch_ += 1;
        barrier_epoch_ = snapshot_epoch_;
      }
      if (frame.contains("figure_facts") && frame["figure_facts"].is_array()) figure_facts_ = frame["figure_facts"];
      change_locked(BARRIER, Json{{"barrier_reason", reason}, {"stems", stems}, {"script_error", err}}, event);
    }
    if (!event.is_null()) notify_change(event);
  } else if (ev == "released") {
    Json event;
    {
      std::lock_guard<std::mutex> g(mu_);
      bool accepted = !frame.contains("execution_id");
      // A release with an id counts only right after a barrier and with a fitting id. One without
      // an id is taken at its word.
      if (!accepted && (state_ == BARRIER || state_ == CONTINUING)) accepted = accept_release_locked(frame);
      if (!accepted || TERMINAL_STATES.count(state_)) return;
      // Only one of this frame and the reply in release() counts. From epoch 5, a frame that comes
      // first makes it 6 here and release() sees that it moved; if the reply comes first, it makes
      // 6 with CONTINUING and this line is skipped.
      if (state_ == BARRIER) snapshot_epoch_ += 1;
      barrier_epoch_.reset();
      change_locked(RUNNING_SCRIPT, Json{{"barrier_reason", ""}}, event);
    }
    if (!event.is_null()) notify_change(event);
  } else if (ev == "input_request") {
    if (!owner()) return;  // a terminal answers its own questions
    std::string rid = core::json_str(frame, "request_id");
    // An overlong id is refused and not cut, because answer_input compares it and sends it back
    // unchanged.
    if (rid.empty() || rid.size() > INPUT_REQUEST_ID_LIMIT || !frame["request_id"].is_string()) return;
    std::string kind = core::json_str(frame, "kind");
    if (std::find(INPUT_KINDS.begin(), INPUT_KINDS.end(), kind) == INPUT_KINDS.end()) kind = "input";
    std::string prompt = frame.contains("prompt") && frame["prompt"].is_string() ? frame["prompt"].get<std::string>() : "";
    prompt = core::utf8_prefix(prompt, INPUT_PROMPT_LIMIT);
    Json pending{{"request_id", rid},
                 {"kind", kind},
                 {"prompt", prompt},
                 {"masked", kind == "getpass"},
                 {"ordinal", frame_int(frame, "ordinal").value_or(0)},
                 {"at", now_s()}};
    {
      std::lock_guard<std::mutex> g(mu_);
      if (TERMINAL_STATES.count(state_)) return;
      // There is one slot only: a new request replaces an unanswered one, and an answer to the old
      // id then fails with NATIVE_INPUT_NOT_PENDING.
      pending_input_ = pending;
    }
    // The event does not carry the prompt; a listener finds it under pending_input in the public
    // state.
    publish(Json{{"input", "requested"}, {"request_id", rid}, {"input_kind", kind}});
  } else if (ev == "exit") {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Forgets the barrier without moving the epoch, so the closing of the transport that follows
      // finds nothing to revoke.
      barrier_epoch_.reset();
    }
    // Done before the change of state, so a listener that hears of the end finds the lease already
    // given back, unless an owner still has to confirm.
    release_lease();
    change(ENDED, Json{{"exit_code", frame_int(frame, "code") ? Json(*frame_int(frame, "code")) : Json(nullptr)},
                       {"figures_captured", frame_int(frame, "figures").value_or(0)}});
  } else if (ev == "shutdown") {
    {
      std::lock_guard<std::mutex> g(mu_);
      barrier_epoch_.reset();
    }
    release_lease();
    change(ENDED, Json::object());
  }
}

void NativeSession::on_transport_closed(const std::optional<Reason>& given) {
  std::optional<Reason> reason = given;
  bool moved = false, terminal = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // After a cancel a broken connection is the expected result, so the run counts as ended and
    // not as failed.
    if (reason && owned_ && cancelled_) reason.reset();
    moved = revoke_barrier_locked();
    terminal = TERMINAL_STATES.count(state_) > 0;
  }
  release_lease();
  if (terminal) {
    // The state can no longer change, so a separate event has to tell listeners that their
    // snapshot is out of date.
    if (moved) publish(Json{{"epoch", "revoked"}});
    return;
  }
  if (!reason) change(ENDED, Json::object());
  else change(FAILED, Json{{"terminal_error", reason->to_json()}});
}

void NativeSession::on_owner_exit(std::optional<int> code, bool cancelled) {
  // Gives an exit frame still on its way up to two seconds to be handled; without this a run that
  // did report its end could be marked FAILED below. mu_ must not be held here, because the frame
  // handlers take it.
  if (auto t = transport()) t->join_reader(2.0);
  bool terminal;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (cancelled) cancelled_ = true;
    // Stored even when the state is already terminal, so the real exit code replaces a missing
    // one.
    if (code) exit_code_ = *code;
    terminal = TERMINAL_STATES.count(state_) > 0;
  }
  if (!terminal) {
    Json code_json = code ? Json(*code) : Json(nullptr);
    if (cancelled) change(ENDED, Json{{"exit_code", code_json}, {"terminal_error", nullptr}});
    else
      change(FAILED, Json{{"exit_code", code_json},
                          {"terminal_error", Reason{runcodes::BRIDGE_CHILD_EXITED, "进程在没有通知控制通道的情况下退出"}.to_json()}});
  }
  // Tries again what an earlier call held back while the owner had not confirmed.
  release_lease();
}

std::shared_ptr<NativeTransport> NativeSession::make_transport(int fd) {
  // The session holds the transport, so a strong pointer inside the transport's callbacks would
  // form a cycle and neither would ever be freed.
  std::weak_ptr<NativeSession> weak = self_;
  auto t = std::make_shared<NativeTransport>(
      fd,
      [weak](const Json& frame) {
        if (auto s = weak.lock()) s->on_frame(frame);
      },
      [weak](const std::optional<Reason>& reason) {
        if (auto s = weak.lock()) s->on_transport_closed(reason);
      });
  set_transport(t);
  return t;
}

// ------------------------------------------------------------ requests

void NativeSession::check_request() const {
  // The order decides which error is seen: an ended run reports that first, then a missing
  // transport, then the wrong state. The lock is gone on return, so the state may change before
  // the request is sent and the request itself can still fail.
  std::lock_guard<std::mutex> g(mu_);
  if (TERMINAL_STATES.count(state_)) throw RunError(runcodes::NATIVE_SESSION_ENDED);
  if (!transport_) throw RunError(runcodes::NATIVE_SESSION_DISCONNECTED);
  if (state_ != BARRIER) throw RunError(runcodes::NATIVE_SESSION_NOT_AT_BARRIER);
}

Json NativeSession::send(const Json& fields, double timeout_s) {
  check_request();
  auto t = transport();
  pool::note_dispatch(*this);
  try {
    return t->request(fields, generation, rev.load(), timeout_s);
  } catch (const pool::WorkerError& e) {
    // The failure concerns more than this request: the preview folder and the transport are both
    // marked before the error goes on to the caller.
    if (e.code() == "preview_poisoned") {
      previews::poison_preview_dir(out_dir);
      t->poison_with(Reason{runcodes::NATIVE_RELAY_FAILED, e.message()});
    }
    throw;
  }
}

// Remembers which patch hash must be applied again before the figure can be relied on. If an
// override with hash A reports unrestored 2, the stem owes A: an override with hash B is refused,
// and a repeat of A that reports 0 removes the entry.
void NativeSession::note_unrestored(const std::string& stem, const Json& reply, const std::optional<std::string>& owed) {
  auto u = frame_int(reply, "unrestored");
  std::lock_guard<std::mutex> g(mu_);
  if (u && *u > 0) inconsistent_[stem] = owed.value_or("");
  else if (owed) inconsistent_.erase(stem);
}

// Sends a build every time, whether or not one was done before. Apart from stems, figure facts and
// a script error, which keep their old value when the reply lacks them, the stored build data are
// replaced.
Json NativeSession::ensure_built() {
  Json reply = send(Json{{"cmd", "build"}}, timeouts().build);
  std::lock_guard<std::mutex> g(mu_);
  built = true;
  last_build_ = reply;
  last_build_descriptors = reply.contains("descriptors") && reply["descriptors"].is_array() ? reply["descriptors"] : Json::array();
  if (reply.contains("figure_facts") && reply["figure_facts"].is_array()) figure_facts_ = reply["figure_facts"];
  if (reply.contains("stems") && reply["stems"].is_object()) {
    Json stems = Json::array();
    // The reply maps stems to values, while a barrier frame brings a plain list; only the keys are
    // kept, so that stems_ has one shape.
    for (const auto& [k, v] : reply["stems"].items()) stems.push_back(k);
    stems_ = stems;
  }
  if (reply.contains("script_error") && !reply["script_error"].is_null()) script_error_ = reply["script_error"];
  if (reply.contains("runtime") && reply["runtime"].is_object()) last_build_runtime = reply["runtime"];
  else last_build_runtime.reset();
  // Ties the stored descriptors to the execution they came from, since a later release can change
  // execution_id.
  last_build_execution_id = execution_id;
  return reply;
}

Json NativeSession::override(const std::string& stem, const Json& patches, std::optional<int> preview_dpi,
                             bool inline_svg) {
  // Held across the whole round trip, so that no other override, export, preview or release comes
  // between the patching of a figure and the record of its result.
  std::lock_guard<std::recursive_mutex> f(figure_mu_);
  const std::string hash = patchspec::patch_hash(patches);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = inconsistent_.find(stem);
    if (it != inconsistent_.end() && it->second != hash) throw RunError(runcodes::NATIVE_FIGURE_INCONSISTENT);
  }
  check_request();
  Json fields{{"cmd", "override"}, {"stem", stem}, {"patches", patches}};
  // A resolution of 0 is treated like none given and is not sent.
  if (preview_dpi && *preview_dpi != 0) fields["preview_dpi"] = *preview_dpi;
  if (inline_svg) fields["inline_svg"] = true;
  // Raised before send, which reads it for the request. A request that fails has still used up its
  // number.
  rev.fetch_add(1);
  Json reply = send(fields, timeouts().request);
  {
    // Written only after a reply, so a request that throws leaves the earlier entry in place.
    std::lock_guard<std::mutex> g(mu_);
    session_list_[stem] = hash;
  }
  note_unrestored(stem, reply, hash);
  last_patch_hash = hash;
  last_patch_hash_by_stem[stem] = hash;
  return reply;
}

// Gives the hash of the last override that succeeded, empty if there was none. Callers that patch
// a figure for one request only read it beforehand, as it names the look the runner has to return
// to.
std::string NativeSession::consistent_entry(const std::string& stem) const {
  std::lock_guard<std::mutex> g(mu_);
  if (inconsistent_.count(stem)) throw RunError(runcodes::NATIVE_FIGURE_INCONSISTENT);
  auto it = session_list_.find(stem);
  return it == session_list_.end() ? std::string() : it->second;
}

Json NativeSession::export_(const std::string& stem, const Json& patches, const std::string& path, const std::string& fmt,
                            int dpi, const pool::ExportOptions& opts) {
  std::lock_guard<std::recursive_mutex> f(figure_mu_);
  const std::string entry = consistent_entry(stem);
  Json fields{{"cmd", "export"}, {"stem", stem}, {"patches", patches}, {"path", path}, {"format", fmt}, {"dpi", dpi}};
  if (opts.svg_path) fields["svg_path"] = *opts.svg_path;
  if (opts.svg_fonttype) fields["svg_fonttype"] = *opts.svg_fonttype;
  if (opts.svg_text_path) fields["svg_text_path"] = *opts.svg_text_path;
  if (opts.require_built) fields["require_built"] = true;
  if (opts.snapshot_only) fields["snapshot_only"] = true;
  Json reply = send(fields, timeouts().export_);
  // The export's own patches are never recorded in session_list_. If the runner could not undo
  // them, the earlier override is what the stem owes.
  if (frame_int(reply, "unrestored").value_or(0) > 0) note_unrestored(stem, reply, entry);
  return reply;
}

fs::path NativeSession::render_png(const std::string& stem, int width_px) {
  send(Json{{"cmd", "render_png"}, {"stem", stem}, {"width", width_px}}, timeouts().request);
  // The path is put together here and not taken from the reply: stem fig1 at width 800 gives
  // fig1_w800.png in out_dir.
  return out_dir / (stem + "_w" + std::to_string(width_px) + ".png");
}

fs::path NativeSession::preview_png(const std::string& stem, const Json& patches, int width_px, const std::string& tag) {
  std::lock_guard<std::recursive_mutex> f(figure_mu_);
  const std::string entry = consistent_entry(stem);
  Json reply = send(Json{{"cmd", "preview_png"}, {"stem", stem}, {"patches", patches}, {"width", width_px}, {"tag", tag}},
                    timeouts().request);
  if (frame_int(reply, "unrestored").value_or(0) > 0) note_unrestored(stem, reply, entry);
  return out_dir / (stem + "__" + tag + ".png");
}

// Differs from preview_png in that it asks for a manifest, sends no tag and gives back the
// runner's reply instead of a path.
Json NativeSession::preview_png_snapshot(const std::string& stem, const Json& patches, int width_px) {
  std::lock_guard<std::recursive_mutex> f(figure_mu_);
  const std::string entry = consistent_entry(stem);
  Json reply = send(
      Json{{"cmd", "preview_png"}, {"stem", stem}, {"patches", patches}, {"width", width_px}, {"with_manifest", true}},
      timeouts().request);
  if (frame_int(reply, "unrestored").value_or(0) > 0) note_unrestored(stem, reply, entry);
  return reply;
}

Json NativeSession::release(bool detaching) {
  std::lock_guard<std::recursive_mutex> f(figure_mu_);
  long long previous;
  {
    std::lock_guard<std::mutex> g(mu_);
    // One inconsistent stem blocks the release of the whole run, since the script would go on with
    // a figure that still carries foreign changes.
    if (!inconsistent_.empty()) throw RunError(runcodes::NATIVE_FIGURE_INCONSISTENT);
    previous = snapshot_epoch_;
  }
  Json reply;
  try {
    reply = send(Json{{"cmd", "continue"}}, timeouts().request);
  } catch (const nativetransport::TransportError& e) {
    // The runner may have gone on although no answer came. The snapshot is counted as gone to be
    // on the careful side, while the state waits for the runner's next frame.
    if (e.outcome_unknown) {
      {
        std::lock_guard<std::mutex> g(mu_);
        // Skipped when a frame has already moved the count during the request.
        if (snapshot_epoch_ == previous) snapshot_epoch_ += 1;
      }
      publish(Json{{"epoch", "outcome_unknown"}});
    }
    throw;
  } catch (const pool::WorkerError& e) {
    if (e.code() == runcodes::NATIVE_FIGURE_INCONSISTENT) throw RunError(runcodes::NATIVE_FIGURE_INCONSISTENT);
    throw;
  }
  Json continuing;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (reply.value("released", Json(false)) == Json(true)) accept_release_locked(reply);
    const bool counted = snapshot_epoch_ != previous;
    if (!counted) snapshot_epoch_ += 1;
    // The runner can reach its next barrier before this code runs. From 5, the release makes 6 and
    // the new barrier 7; barrier_epoch_ is then 7 and must survive.
    if (barrier_epoch_ && *barrier_epoch_ == previous) barrier_epoch_.reset();
    // When detaching, a barrier reached in the meantime is given up as well; the one just left was
    // cleared above and is not counted again.
    if (detaching) revoke_barrier_locked();
    // Moved on together with the count: the runner's own word of the
    // release, and its next barrier, may come in at any moment now, and
    // must find the session no longer at the barrier it left.
    else if (!counted) change_locked(CONTINUING, Json::object(), continuing);
  }
  if (detaching) {
    // Must come before close(): on_transport_closed then finds a terminal state and does not turn
    // DETACHED into ENDED or FAILED.
    change(DETACHED, Json::object());
    if (auto t = transport()) t->close();
  } else if (!continuing.is_null()) {
    notify_change(continuing);
  }
  return reply;
}

Json NativeSession::resume() { return release(false); }
Json NativeSession::detach() { return release(true); }

Json NativeSession::terminate() {
  check_request();
  // No answer is awaited, so the session is marked as ended at once. An exit frame that still
  // arrives may replace the exit code, as a move between terminal states is allowed.
  transport()->send_oneway(Json{{"cmd", "terminate"}}, generation, rev.load());
  change(ENDED, Json{{"exit_code", 5}, {"terminal_error", nullptr}});
  return Json{{"terminated", true}};
}

// Sends no command to the runner: it revokes the barrier, offers the lease back, marks the run
// DETACHED if it was live and then closes the transport. The result is true in every case.
bool NativeSession::shutdown() {
  bool moved, terminal;
  {
    std::lock_guard<std::mutex> g(mu_);
    moved = revoke_barrier_locked();
    terminal = TERMINAL_STATES.count(state_) > 0;
  }
  release_lease();
  if (!terminal) change(DETACHED, Json::object());
  else if (moved) publish(Json{{"epoch", "revoked"}});
  if (auto t = transport()) t->close();
  return true;
}

CancelResult NativeSession::cancel_owned() {
  auto o = owner();
  if (!o) throw RunError(runcodes::NATIVE_PROCESS_NOT_OWNED);
  // Changes no state itself; on_owner_exit records the outcome when the process is reported gone.
  return o->cancel();
}

Json NativeSession::answer_input(const std::string& request_id, const std::optional<Json>& text, bool eof) {
  std::string answer;
  // With eof set the text is ignored and not checked. All checks of the text come before the
  // question is taken, so an invalid answer leaves it open for another try.
  if (!eof) {
    if (!text || !text->is_string()) throw RunError(runcodes::NATIVE_INPUT_INVALID, {{"reason", "答复必须是文本"}});
    answer = text->get<std::string>();
    if (!utf8_encodable(answer)) throw RunError(runcodes::NATIVE_INPUT_INVALID, {{"reason", "答复含有无法编码的字符"}});
    // The limit is in bytes of UTF-8, not in characters.
    if (answer.size() > INPUT_ANSWER_LIMIT) throw RunError(runcodes::NATIVE_INPUT_INVALID, {{"reason", "答复太长"}});
  }
  std::string kind;
  std::shared_ptr<NativeTransport> t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!owned_ || !pending_input_ || core::json_str(*pending_input_, "request_id") != request_id)
      throw RunError(runcodes::NATIVE_INPUT_NOT_PENDING);
    kind = core::json_str(*pending_input_, "kind");
    // Taken in the same locked section as the check of the id, so of two answers to one question
    // only one is sent.
    pending_input_.reset();
    t = transport_;
  }
  if (!t || t->closed()) throw RunError(runcodes::NATIVE_SESSION_DISCONNECTED);
  Json reply{{"request_id", request_id}};
  if (eof) reply["eof"] = true;
  else reply["text"] = answer;
  t->send_line(Json{{"input_reply", reply}});
  // Carries the kind but not the answer, which for getpass would put a password into the event
  // log.
  publish(Json{{"input", "answered"}, {"request_id", request_id}, {"input_kind", kind}});
  return Json{{"answered", true}, {"request_id", request_id}};
}

std::string NativeSession::wait_for_state(const std::set<std::string>& states, double timeout_s) {
  std::unique_lock<std::mutex> g(mu_);
  // Ends on a wanted state, on a terminal one or when the time is up, so the caller must look at
  // the result. A negative time counts as 0, and 0.25 becomes 250000 microseconds.
  cv_.wait_for(g, std::chrono::microseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1e6)),
               [&] { return states.count(state_) || TERMINAL_STATES.count(state_); });
  return state_;
}

// ------------------------------------------------------------ public

Json NativeSession::public_state_locked() const {
  // The caller holds mu_, so that all values belong to the same moment.
  Json s = Json::object();
  s["session_id"] = session_id;
  s["project_root"] = project_root;
  s["interpreter"] = interpreter;
  s["interpreter_fingerprint"] = interpreter_fingerprint;
  s["target_kind"] = target_kind;
  s["target_display"] = target_display;
  s["cwd"] = cwd;
  s["arg_count"] = arg_count;
  s["python_version"] = python_version;
  s["owner"] = owned_ ? "desktop" : "terminal";
  s["launch_id"] = launch_id;
  s["state"] = state_;
  s["barrier_reason"] = barrier_reason_;
  s["process_pid"] = process_pid_ ? Json(*process_pid_) : Json(nullptr);
  s["stems"] = stems_;
  s["descriptors"] = last_build_descriptors;
  s["figure_facts"] = figure_facts_;
  s["script_error"] = script_error_;
  s["terminal_error"] = terminal_error_ ? terminal_error_->to_json() : Json(nullptr);
  s["exit_code"] = exit_code_ ? Json(*exit_code_) : Json(nullptr);
  s["cancelled"] = cancelled_;
  s["figures_captured"] = figures_captured_;
  s["started_at"] = started_at;
  s["last_event_at"] = last_event_at_;
  s["sequence"] = sequence_;
  s["editable"] = state_ == BARRIER;
  s["pending_input"] = pending_input_ ? *pending_input_ : Json(nullptr);
  // This key is left out when there is nothing to tell, whereas the other optional values appear
  // as null.
  if (!snapshot_invalidation_.is_null()) s["figure_snapshot_invalidation"] = snapshot_invalidation_;
  return s;
}

Json NativeSession::public_state() const {
  std::lock_guard<std::mutex> g(mu_);
  return public_state_locked();
}

Json NativeSession::build_runtime() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_build_runtime ? *last_build_runtime : Json(nullptr);
}

// Gives hashes, counts and codes where public_state gives the working directory, the stems and the
// error text, so the result does not show the project's paths or target name.
Json NativeSession::diagnostics() const {
  std::lock_guard<std::mutex> g(mu_);
  Json d = Json::object();
  d["state"] = state_;
  d["execution_profile"] = "native";
  d["python_version"] = python_version;
  d["target_kind"] = target_kind;
  d["arg_count"] = arg_count;
  d["cwd_hash"] = core::sha256_hex(cwd).substr(0, 12);
  d["interpreter_fingerprint"] = interpreter_fingerprint;
  d["barrier_reason"] = barrier_reason_;
  d["figures"] = stems_.is_array() ? stems_.size() : 0;
  d["exit_code"] = exit_code_ ? Json(*exit_code_) : Json(nullptr);
  d["last_event_sequence"] = sequence_;
  d["terminal_error_code"] = terminal_error_ ? Json(terminal_error_->code) : Json(nullptr);
  d["transport_poisoned"] = transport_ && transport_->poison().has_value();
  return d;
}

}  // namespace quorvel::nativesession
