/*
 * Records an operation as a tree of timed spans plus a list of events, and keeps the result as
 * JSON files. begin() asks the process-wide Recorder for an ExecTrace; callers add to it until
 * finish() freezes it. Checkpoints pass the trace to TraceStore, which writes `<id>.open.json`
 * while it runs and `<id>.json` once it has ended. Names and attribute values must fit closed
 * lists or fixed shapes, otherwise they are left out. Recorder reads look at live traces before
 * files and need a scope. A trace's mutex must be free when checkpoint() is called, since saving
 * locks it again.
 */
#include "quorvel/base/exectrace.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

namespace quorvel::exectrace {

namespace {

// Linear search that compares as string_view, so it serves lists of C strings and of string views
// alike.
template <class Set>
bool in(const Set& set, std::string_view v) {
  return std::any_of(set.begin(), set.end(), [&](const auto& a) { return std::string_view(a) == v; });
}

// Rounds to three decimals, so 12.34567 becomes 12.346.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// 8 random bytes as 16 hex digits, from a per-thread buffer that the secure
// source refills (one call to it per 64 ids instead of one per id).
std::string random_id() {
  thread_local std::string buf;
  thread_local size_t pos = 0;
  // The buffer starts empty, so the first call refills it. 512 bytes give 64 ids; after the last
  // one pos is 512, 520 exceeds the size and the next call refills again.
  if (pos + 8 > buf.size()) {
    buf = core::random_bytes(512);
    pos = 0;
  }
  static const char* hex = "0123456789abcdef";
  std::string out(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    const auto b = static_cast<unsigned char>(buf[pos + i]);
    out[2 * i] = hex[b >> 4];
    out[2 * i + 1] = hex[b & 15];
  }
  pos += 8;
  return out;
}

// ------------------------------------------------------------ vocabularies

struct Vocabularies {
  // Guards sets: lookups share it, registrations take it alone.
  std::shared_mutex mu;
  // The keys are fixed by the constructor; only the value sets grow. A set that starts empty
  // accepts nothing until someone registers values for it.
  std::map<std::string, std::set<std::string>, std::less<>> sets;
  Vocabularies() {
    auto runner = std::set<std::string>(RUNNER_DETAILS.begin(), RUNNER_DETAILS.end());
    sets = {{"tool", {}},
            {"agent", {}},
            {"provider", {}},
            {"model", {}},
            {"tier", {}},
            {"approved_by", {"user", "denied", "policy", "blocked", "timeout"}},
            {"execution", {"safe", "native"}},
            {"phase", {}},
            {"outcome", {}},
            {"usage_source", {"reported", "estimated"}},
            {"pricing_version", {}},
            {"currency", {"USD"}},
            {"refresh", {}},
            {"failure_category", {"auth", "crash", "other", "network", "bad_config", "not_installed"}},
            {"runner_detail", runner},
            {"cli_event", {}},
            {"cli_item", {}},
            {"endpoint_kind", {}},
            {"sandbox_mode", {}}};
  }
};
Vocabularies& vocabs() {
  // Allocated once and not deleted, so code that still runs during process exit can use it.
  static Vocabularies* v = new Vocabularies();
  return *v;
}

// The shape a value needs to be registered: 1 to 64 characters, starting with a lower-case letter
// or digit, then also `_`, `.` and `-`. "gpt-4.1" passes, "GPT-4" and "a/b" do not.
bool vocabulary_value(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(v[0])) return false;
  for (char c : v)
    if (!(lower_or_digit(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

bool in_vocabulary(std::string_view name, std::string_view value) {
  auto& v = vocabs();
  std::shared_lock<std::shared_mutex> g(v.mu);
  auto it = v.sets.find(name);
  return it != v.sets.end() && it->second.count(std::string(value)) > 0;
}

// Adds to a vocabulary and removes nothing from it. An unknown vocabulary name throws, while a
// badly shaped value is skipped silently, so one odd entry does not cost the caller the rest of
// the list.
template <class Values>
void register_values(std::string_view name, const Values& values) {
  auto& v = vocabs();
  std::unique_lock<std::shared_mutex> g(v.mu);
  auto it = v.sets.find(name);
  if (it == v.sets.end()) throw std::invalid_argument("unknown execution trace vocabulary: " + std::string(name));
  for (const auto& value : values)
    if (vocabulary_value(value)) it->second.insert(std::string(value));
}

// ------------------------------------------------------------- attributes

enum class Kind { Count, Ms, Flag, Codes, Member };
// How one attribute is checked. The vocabulary is set for Member attributes alone, and its name
// may differ from the attribute's.
struct AttrSpec {
  Kind kind;
  const char* vocabulary = nullptr;
};

// The closed list of attribute keys and their checks. A key that is not entered here is refused by
// project_attributes, so a new attribute has to be added here first, and a new Member attribute
// also needs a vocabulary in Vocabularies.
const std::map<std::string, AttrSpec, std::less<>>& attribute_specs() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, AttrSpec, std::less<>>();
    for (const char* k : {"files_changed", "turns", "retries", "items", "checks_failed", "cli_events", "cli_commands",
                          "cli_commands_failed", "cli_commands_declined", "cli_commands_open", "cli_file_changes",
                          "cli_file_changes_failed", "cli_files_inside", "cli_files_outside", "cli_reasoning",
                          "cli_messages", "cli_errors", "cli_turns_failed", "cli_target_bytes"})
      (*out)[k] = {Kind::Count};
    for (const char* k : {"reported_ms", "cli_first_event_ms", "cli_max_gap_ms", "cli_idle_end_ms"})
      (*out)[k] = {Kind::Ms};
    for (const char* k : {"opaque", "exit_ok", "changed", "cli_target_touched", "cli_target_on_disk",
                          "cli_target_tool_ok"})
      (*out)[k] = {Kind::Flag};
    (*out)["unmet_checks"] = {Kind::Codes};
    for (const char* k : {"tool", "agent", "provider", "model", "tier", "approved_by", "execution", "phase", "outcome",
                          "refresh", "failure_category", "runner_detail"})
      (*out)[k] = {Kind::Member, k};
    (*out)["cli_last_event"] = {Kind::Member, "cli_event"};
    (*out)["cli_last_item"] = {Kind::Member, "cli_item"};
    (*out)["endpoint_kind"] = {Kind::Member, "endpoint_kind"};
    (*out)["cli_sandbox_mode"] = {Kind::Member, "sandbox_mode"};
    return out;
  }();
  return *m;
}

// Accepts whole numbers from 0 to 1000000000. A float such as 3.0 is refused, even though its
// value is whole.
std::optional<long long> count_value(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;  // booleans are not numbers here
  if (v.is_number_unsigned()) {
    // Compared while still unsigned: a value above the signed range would turn negative in the
    // conversion.
    auto u = v.get<unsigned long long>();
    if (u > 1000000000ULL) return std::nullopt;
    return static_cast<long long>(u);
  }
  long long n = v.get<long long>();
  if (n < 0 || n > 1000000000LL) return std::nullopt;
  return n;
}

// Accepts finite numbers from 0 up, whole or not. A JSON null is no number, so a field that was
// not given simply yields nothing.
std::optional<double> ms_value(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (std::isnan(d) || std::isinf(d) || d < 0) return std::nullopt;
  return d;
}

bool check_name(std::string_view s) {
  if (s.empty() || s.size() > 64 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  return true;
}

// Splits at the first colon: "lint.unit:exit_1" is the check name "lint.unit" and the error code
// "exit_1". A second colon falls into the code part, where is_error_code refuses it.
bool check_code(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return check_name(s.substr(0, colon)) && is_error_code(s.substr(colon + 1));
}

// Keeps the well-formed codes in their order, each once and at most MAX_CODES of them. Bad entries
// are passed over without spoiling the list; when none is left the result is null, which the
// caller counts as one refusal.
Json codes_value(const Json& v) {
  if (!v.is_array()) return nullptr;
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& e : v) {
    if (out.size() >= MAX_CODES) break;
    if (!e.is_string()) continue;
    const std::string& s = e.get_ref<const std::string&>();
    if (!check_code(s) || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out.empty() ? Json(nullptr) : out;
}

// Gives the value to store, or null for a refusal. Null therefore cannot be an attribute value
// itself.
Json checked_attribute(const AttrSpec& spec, const Json& v) {
  switch (spec.kind) {
    case Kind::Count:
      if (auto n = count_value(v)) return *n;
      return nullptr;
    case Kind::Ms:
      if (auto d = ms_value(v)) return round3(*d);
      return nullptr;
    case Kind::Flag:
      return v.is_boolean() ? v : Json(nullptr);
    case Kind::Codes:
      return codes_value(v);
    case Kind::Member:
      if (v.is_string() && in_vocabulary(spec.vocabulary, v.get_ref<const std::string&>())) return v;
      return nullptr;
  }
  return nullptr;
}

// Builds keys such as "stage:2:plan". The index comes before the phase text, so it survives when
// event() cuts a long key.
std::string offset_key(std::string_view phase_text, size_t i) {
  return "stage:" + std::to_string(i) + ":" + std::string(phase_text);
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

// The number text without blanks, non-ASCII kept, NaN refused.
std::string compact(const Json& v) {
  return core::dump_json(v, {core::DumpOptions::Separators::Compact, -1, false, false});
}

}  // namespace

// ------------------------------------------------------------------ clock

double SystemClock::wall() const { return core::now_seconds(); }
double SystemClock::mono() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
std::shared_ptr<const Clock> system_clock() {
  static auto c = std::make_shared<const SystemClock>();
  return c;
}

// Tracing is on unless the variable holds exactly "1", "true" or "yes" after trimming. The
// comparison minds case, so "TRUE" leaves it on.
bool enabled() {
  auto v = core::env_get("QUORVEL_NO_EXEC_TRACE");
  if (!v) return true;
  std::string t = core::trim(*v);
  return !(t == "1" || t == "true" || t == "yes");
}

void register_vocabulary(std::string_view name, std::span<const std::string_view> values) {
  register_values(name, values);
}
void register_vocabulary(std::string_view name, std::span<const std::string> values) { register_values(name, values); }
void register_vocabulary(std::string_view name, std::initializer_list<std::string_view> values) {
  register_values(name, values);
}

// Returns a copy, so the caller can walk it without the lock while others register values. An
// unknown name gives an empty set here, where registering under it throws.
std::set<std::string> vocabulary(std::string_view name) {
  auto& v = vocabs();
  std::shared_lock<std::shared_mutex> g(v.mu);
  auto it = v.sets.find(name);
  return it == v.sets.end() ? std::set<std::string>() : it->second;
}

std::vector<std::string> vocabulary_names() {
  auto& v = vocabs();
  std::shared_lock<std::shared_mutex> g(v.mu);
  std::vector<std::string> out;
  for (const auto& [k, _] : v.sets) out.push_back(k);
  return out;
}

// Filters attributes down to known keys with valid values and counts the rest. Null means none
// were given and costs no refusal; anything else that is not an object counts as one. With
// {"turns": 3, "note": "x"} the result holds turns, and refused is 1.
Projected project_attributes(const Json& attributes) {
  Projected p;
  if (attributes.is_null()) return p;
  if (!attributes.is_object()) {
    p.refused = 1;
    return p;
  }
  const auto& specs = attribute_specs();
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    auto spec = specs.find(it.key());
    Json v = spec == specs.end() ? Json(nullptr) : checked_attribute(spec->second, it.value());
    if (v.is_null()) {
      ++p.refused;
      continue;
    }
    p.attributes[it.key()] = std::move(v);
  }
  return p;
}

// Reduces a usage object to its known fields. Null comes back when the source is not in its
// vocabulary, or when neither a token count nor a cost survives the checks. A missing or bad count
// is written as null rather than 0, so "not known" stays distinct from "none".
Json project_usage(const Json& usage) {
  if (!usage.is_object()) return nullptr;
  auto src = usage.find("source");
  if (src == usage.end() || !src->is_string() || !in_vocabulary("usage_source", src->get_ref<const std::string&>()))
    return nullptr;
  Json out = Json::object();
  out["source"] = *src;
  bool any = false;
  for (const char* k : {"input_tokens", "output_tokens", "cached_input_tokens"}) {
    auto it = usage.find(k);
    std::optional<long long> n = it == usage.end() ? std::nullopt : count_value(*it);
    out[k] = n ? Json(*n) : Json(nullptr);
    any = any || n.has_value();
  }
  Json cost = nullptr;
  auto c = usage.find("cost");
  if (c != usage.end() && c->is_object()) {
    auto amount = c->find("amount");
    auto currency = c->find("currency");
    auto version = c->find("pricing_version");
    // A cost needs amount, currency and pricing version together; one bad part drops the whole
    // cost but leaves the token counts. Since the pricing_version vocabulary starts empty, no cost
    // is kept until a version has been registered.
    bool ok = amount != c->end() && amount->is_number() && currency != c->end() && currency->is_string() &&
              version != c->end() && version->is_string();
    if (ok) {
      double a = amount->get<double>();
      ok = !std::isnan(a) && a >= 0 && a < 1000000 && in_vocabulary("currency", currency->get_ref<const std::string&>()) &&
           in_vocabulary("pricing_version", version->get_ref<const std::string&>());
      if (ok)
        cost = Json{{"amount", core::round_places(a, 6)},
                    {"currency", *currency},
                    {"pricing_version", *version},
                    {"estimated", true}};
    }
  }
  out["cost"] = cost;
  if (!any && cost.is_null()) return nullptr;
  return out;
}

// Turns a key into the first 32 hex digits of its SHA-256, a form that is_ref accepts. The key
// itself does not enter the trace, and equal keys give equal scopes. An empty key has no scope.
std::optional<std::string> scope_for(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return core::sha256_hex(key).substr(0, 32);
}

std::string new_trace_id() { return core::random_hex(16); }

namespace {
bool lower_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

bool is_trace_id(std::string_view s) { return lower_hex(s, 32); }
bool is_span_id(std::string_view s) { return lower_hex(s, 16); }

bool is_error_code(std::string_view s) {
  if (s.empty() || s.size() > 64 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Letters of both cases, digits, `_` and `-`, 1 to 64 characters. Task, session and scope
// references must have this form.
bool is_ref(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool is_failing(std::string_view status) { return in(FAILING_STATUSES, status); }

TracePtr null_trace() {
  static auto t = std::make_shared<NullTrace>();
  return t;
}

// -------------------------------------------------------------- ExecTrace

namespace {
// Drops a badly shaped reference instead of failing, so the trace is still made, just without it.
std::optional<std::string> shaped_ref(const std::optional<std::string>& v) {
  return v && is_ref(*v) ? v : std::nullopt;
}
}  // namespace

// A missing or malformed trace id is replaced by a new one, which matters because the id becomes a
// file name. Wall time is taken once for started_at; every offset is measured from the monotonic
// origin, so a change of the system time does not bend durations.
ExecTrace::ExecTrace(std::string_view operation_kind, const std::optional<std::string>& task_ref,
                     const std::optional<std::string>& session_ref, const std::optional<std::string>& scope,
                     const std::optional<std::string>& trace_id, std::shared_ptr<const Clock> clock,
                     std::shared_ptr<TraceStore> store)
    : id_(trace_id && is_trace_id(*trace_id) ? *trace_id : new_trace_id()),
      kind_(operation_kind),
      task_ref_(shaped_ref(task_ref)),
      session_ref_(shaped_ref(session_ref)),
      clock_(clock ? std::move(clock) : system_clock()),
      store_(std::move(store)) {
  // The one input that makes construction fail. Recorder::begin catches this and hands out the
  // null trace.
  if (!in(OPERATION_KINDS, operation_kind))
    throw std::invalid_argument("unknown operation kind: " + std::string(operation_kind));
  scope_ = shaped_ref(scope);
  started_at_ = round3(clock_->wall());
  origin_ = clock_->mono();
  root_id_ = random_id();
  Span root;
  root.id = root_id_;
  root.name = "task";
  root.kind = "task";
  // The root span must stay at index 0: finish() reaches it there, and TraceStore::encode_record
  // cuts spans from the other end.
  spans_.push_back(std::move(root));
  span_index_[root_id_] = 0;
}

std::optional<std::string> ExecTrace::scope() const {
  std::lock_guard<std::mutex> g(mu_);
  return scope_;
}

bool ExecTrace::uses_system_clock() const { return dynamic_cast<const SystemClock*>(clock_.get()) != nullptr; }

bool ExecTrace::frozen() const {
  std::lock_guard<std::mutex> g(mu_);
  return frozen_;
}

// Milliseconds since the origin, which do not go backwards within a trace. If the clock yields 119
// after an earlier 120.5, the result is 120.5 again and an anomaly is counted. The caller holds
// mu_, as for the other _locked methods.
double ExecTrace::now_offset_locked() {
  double off = round3((clock_->mono() - origin_) * 1000.0);
  if (off < last_offset_) {
    ++anomalies_;
    return last_offset_;
  }
  last_offset_ = off;
  return off;
}

// The pointer goes into the spans_ vector, so it is valid only until the next span is added. Look
// it up again after start_locked. The index entries themselves stay right, because spans are not
// erased.
ExecTrace::Span* ExecTrace::span_locked(const std::string& id) {
  auto it = span_index_.find(id);
  return it == span_index_.end() ? nullptr : &spans_[it->second];
}

// Adds a running span and returns its id, or nothing when the trace is full. The caller has
// already checked name, kind and the frozen state.
std::optional<std::string> ExecTrace::start_locked(std::string_view name, std::string_view kind, const Opts& opts) {
  Span s;
  // An unknown parent falls back to the root. As a parent must already exist, it always stands
  // before its children in spans_.
  s.parent = opts.parent && span_index_.count(*opts.parent) ? *opts.parent : root_id_;
  s.attempt = std::clamp<long long>(opts.attempt < 1 ? 1 : opts.attempt, 1, MAX_ATTEMPT);
  if (spans_.size() >= MAX_SPANS) {
    ++dropped_;
    return std::nullopt;
  }
  // Ids are the keys of span_index_, so a repeated random id is drawn again.
  s.id = random_id();
  while (span_index_.count(s.id)) s.id = random_id();
  s.name = name;
  s.kind = kind;
  s.start = now_offset_locked();
  auto p = project_attributes(opts.attributes);
  rejected_ += p.refused;
  s.attributes = std::move(p.attributes);
  // The size before the push is the index the span will get. This line has to come first, because
  // the next one moves the id away.
  span_index_[s.id] = spans_.size();
  spans_.push_back(std::move(s));
  return spans_.back().id;
}

// Keeps the first failure by order of ending, not of starting: if a child fails and its parent
// fails later because of it, the child is the one remembered.
void ExecTrace::note_failure_locked(const Span& s) {
  if (!first_failure_.is_null() || !is_failing(s.status)) return;
  first_failure_ = Json{{"span_id", s.id},
                        {"name", s.name},
                        {"error_code", s.error_code ? Json(*s.error_code) : Json(nullptr)},
                        {"attempt", s.attempt}};
}

// Closes a span, whatever its present status; end_span itself checks that it is still running. The
// caller holds mu_.
bool ExecTrace::end_locked(const std::string& span_id, std::string_view status, const Opts& opts, bool with_usage) {
  Span* s = span_locked(span_id);
  if (!s) return false;
  double end = std::max(now_offset_locked(), s->start);
  // A duration reported by the callee replaces the measured one only when it fits inside it. For a
  // span measured from 100 to 500, a reported 350 moves the start to 150, while a reported 450 is
  // ignored. The end stays where it was measured.
  if (auto d = ms_value(opts.reported_ms); d && *d <= end - s->start) {
    s->start = round3(end - *d);
    s->timing = "reported";
  }
  s->end = end;
  s->duration = round3(end - s->start);
  s->status = status;
  const bool code_ok = opts.error_code && is_error_code(*opts.error_code);
  // A span that ended well carries no error code, even if one was passed in.
  s->error_code = status != STATUS_OK && code_ok ? opts.error_code : std::nullopt;
  if (is_failing(status) && opts.error_code && !code_ok) ++rejected_;
  auto p = project_attributes(opts.attributes);
  rejected_ += p.refused;
  // Merged over the attributes given at the start; for the same key the later value wins.
  for (auto it = p.attributes.begin(); it != p.attributes.end(); ++it) s->attributes[it.key()] = it.value();
  s->usage = with_usage ? project_usage(opts.usage) : Json(nullptr);
  note_failure_locked(*s);
  return true;
}

// Returns nothing when the span was refused, came after finish() or did not fit. end_span accepts
// such an empty id, so callers need no check of their own. Each of these cases has its own counter
// in the snapshot.
std::optional<std::string> ExecTrace::start_span(std::string_view name, std::string_view kind, const Opts& opts) {
  try {
    std::lock_guard<std::mutex> g(mu_);
    if (!in(SPAN_NAMES, name) || !in(SPAN_KINDS, kind)) {
      ++rejected_;
      return std::nullopt;
    }
    if (frozen_) {
      ++late_;
      return std::nullopt;
    }
    return start_locked(name, kind, opts);
  } catch (...) {
    // An exception is counted and goes no further, so a failure in tracing does not end the traced
    // work. The counter is changed outside mu_ and is therefore atomic.
    ++internal_errors_;
    return std::nullopt;
  }
}

bool ExecTrace::end_span(const std::optional<std::string>& span_id, std::string_view status, const Opts& opts) {
  try {
    if (!span_id || !in(END_STATUSES, status)) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      Span* s = span_locked(*span_id);
      if (!s) return false;
      if (frozen_) {
        ++late_;
        return false;
      }
      // The first end counts; a second one leaves status and times alone.
      if (s->status != STATUS_RUNNING) return false;
      end_locked(*span_id, status, opts, true);
    }
    // Called after the lock is released, because checkpoint() locks mu_ itself.
    checkpoint(false);
    return true;
  } catch (...) {
    ++internal_errors_;
    return false;
  }
}

// Records something that has a place in time but no length. It opens and closes a span under one
// lock, so no other thread sees it running.
std::optional<std::string> ExecTrace::point(std::string_view name, std::string_view kind, std::string_view status,
                                            const Opts& opts) {
  try {
    std::optional<std::string> id;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!in(SPAN_NAMES, name) || !in(SPAN_KINDS, kind) || !in(END_STATUSES, status)) {
        ++rejected_;
        return std::nullopt;
      }
      if (frozen_) {
        ++late_;
        return std::nullopt;
      }
      Opts start = opts;
      start.attempt = 1;
      id = start_locked(name, kind, start);
      if (!id) return std::nullopt;
      span_locked(*id)->timing = "point";
      // Only the error code goes to the end step. The attributes were projected at the start, and
      // passing them again would count the refused ones twice.
      Opts end;
      end.error_code = opts.error_code;
      end_locked(*id, status, end, false);
      Span* s = span_locked(*id);
      // The clock may have moved between the two steps, so the end is pulled back to the start and
      // the duration set to 0.
      s->end = s->start;
      s->duration = 0.0;
    }
    checkpoint(false);
    return id;
  } catch (...) {
    ++internal_errors_;
    return std::nullopt;
  }
}

// Records work that is already over, with a duration told by someone else. The span ends now and
// its start is worked out backwards.
std::optional<std::string> ExecTrace::reported(std::string_view name, std::string_view kind, std::string_view status,
                                               const Json& duration_ms, const Opts& opts) {
  try {
    std::optional<std::string> id;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!in(SPAN_NAMES, name) || !in(SPAN_KINDS, kind) || !in(END_STATUSES, status)) {
        ++rejected_;
        return std::nullopt;
      }
      if (frozen_) {
        ++late_;
        return std::nullopt;
      }
      id = start_locked(name, kind, opts);
      if (!id) return std::nullopt;
      Opts end;
      end.error_code = opts.error_code;
      end.usage = opts.usage;
      end_locked(*id, status, end, true);
      Span* s = span_locked(*id);
      const double end_at = *s->end;
      if (auto d = ms_value(duration_ms)) {
        const Span* parent = s->parent ? span_locked(*s->parent) : nullptr;
        // The span may not begin before its parent. With an end of 1000, a duration of 900 and a
        // parent that started at 200, the start becomes 200 instead of 100, and the stored
        // duration 800. Without a valid duration the span shrinks to a point at its end.
        const double floor = parent ? parent->start : 0.0;
        s->start = round3(std::max(end_at - *d, floor));
        s->timing = "reported";
      } else {
        s->start = end_at;
        s->timing = "point";
      }
      s->duration = round3(end_at - s->start);
    }
    checkpoint(false);
    return id;
  } catch (...) {
    ++internal_errors_;
    return std::nullopt;
  }
}

// Returns the sequence number of the event, which starts at 1, or 0 when nothing was recorded. A
// repeated delivery key is also a 0, so callers can deliver the same event again and count only
// new ones.
long long ExecTrace::event(std::string_view name, const Opts& opts) {
  try {
    std::lock_guard<std::mutex> g(mu_);
    if (!in(EVENT_NAMES, name)) {
      ++rejected_;
      return 0;
    }
    if (frozen_) {
      ++late_;
      return 0;
    }
    if (opts.delivery_key) {
      // The key is cut before it is compared and stored, so two keys that differ only after the
      // limit count as the same. When the set is full the oldest key is forgotten, and that event
      // would be taken as new again.
      std::string key = core::utf8_prefix(*opts.delivery_key, MAX_DEDUP_KEY_CHARS);
      if (dedup_.count(key)) return 0;
      dedup_.insert(key);
      dedup_order_.push_back(std::move(key));
      if (dedup_order_.size() > MAX_DEDUP_KEYS) {
        dedup_.erase(dedup_order_.front());
        dedup_order_.pop_front();
      }
    }
    Event e;
    e.name = name;
    e.span_id = opts.span_id && span_index_.count(*opts.span_id) ? *opts.span_id : root_id_;
    const double now = now_offset_locked();
    auto given = ms_value(opts.offset_ms);
    // A given offset is used only when it does not lie in the future. It may be earlier than that
    // of the previous event, so seq gives the order of arrival and at the order in time.
    e.at = given && *given <= now ? round3(*given) : now;
    e.seq = ++seq_;
    auto p = project_attributes(opts.attributes);
    rejected_ += p.refused;
    e.attributes = p.attributes.empty() ? Json(nullptr) : std::move(p.attributes);
    if (events_.size() >= MAX_EVENTS) {
      // Drops the second oldest event, which keeps the very first one as the beginning of the
      // story. The numbers in seq are not reused, so a gap shows where events were lost.
      events_.erase(events_.begin() + 1);
      ++dropped_;
    }
    events_.push_back(std::move(e));
    return seq_;
  } catch (...) {
    ++internal_errors_;
    return 0;
  }
}

// Closes the trace for good: open spans first, then the root, then the frozen flag, all under one
// lock. A second call changes nothing, is counted as late and returns false.
bool ExecTrace::finish(std::string_view status, const Opts& opts) {
  try {
    if (!in(END_STATUSES, status)) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (frozen_) {
        ++late_;
        return false;
      }
      const double now = now_offset_locked();
      // A cancelled, timed out or interrupted task explains why its open spans stopped, so they
      // take its status. After any other end nobody knows how they went, and they become unknown.
      const bool passes_on = status == STATUS_CANCELLED || status == STATUS_TIMEOUT || status == STATUS_INTERRUPTED;
      for (auto& s : spans_) {
        if (s.id == root_id_ || s.status != STATUS_RUNNING) continue;
        s.status = passes_on ? std::string(status) : STATUS_UNKNOWN;
        // These spans skip note_failure_locked, so a span that was merely left open does not
        // become the first failure.
        s.error_code = "unclosed";
        s.end = std::max(now, s.start);
        s.duration = round3(*s.end - s.start);
        s.timing = "unmeasured";
      }
      Span& root = spans_[0];
      auto p = project_attributes(opts.attributes);
      rejected_ += p.refused;
      for (auto it = p.attributes.begin(); it != p.attributes.end(); ++it) root.attributes[it.key()] = it.value();
      root.status = status;
      root.error_code =
          status != STATUS_OK && opts.error_code && is_error_code(*opts.error_code) ? opts.error_code : std::nullopt;
      root.end = now;
      root.duration = round3(now - root.start);
      // Comes into play only when no span failed before; then the task itself is the first
      // failure.
      note_failure_locked(root);
      status_ = status;
      error_code_ = root.error_code;
      ended_at_ = round3(clock_->wall());
      frozen_ = true;
    }
    // Forced, so the finished record is submitted even if the last checkpoint was a moment ago.
    checkpoint(true);
    return true;
  } catch (...) {
    ++internal_errors_;
    return false;
  }
}

// For a scope that is known only after the start. The first valid scope stays; a later call cannot
// move the trace to another one.
void ExecTrace::bind_scope(const std::string& scope) {
  try {
    std::lock_guard<std::mutex> g(mu_);
    if (!scope_ && is_ref(scope)) scope_ = scope;
  } catch (...) {
    ++internal_errors_;
  }
}

Json ExecTrace::span_json(const Span& s) const {
  Json j = Json::object();
  j["span_id"] = s.id;
  j["parent_span_id"] = s.parent ? Json(*s.parent) : Json(nullptr);
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["start_offset_ms"] = s.start;
  j["end_offset_ms"] = s.end ? Json(*s.end) : Json(nullptr);
  j["duration_ms"] = s.duration ? Json(*s.duration) : Json(nullptr);
  j["status"] = s.status;
  j["error_code"] = s.error_code ? Json(*s.error_code) : Json(nullptr);
  j["attempt"] = s.attempt;
  j["timing"] = s.timing;
  j["attributes"] = s.attributes;
  j["usage"] = s.usage;
  return j;
}

// Builds the whole record under the lock, so spans, events and counters belong to the same moment.
Json ExecTrace::snapshot() const {
  try {
    std::lock_guard<std::mutex> g(mu_);
    Json j = Json::object();
    j["schema_version"] = SCHEMA_VERSION;
    j["trace_id"] = id_;
    j["operation_kind"] = kind_;
    j["started_at"] = started_at_;
    j["ended_at"] = ended_at_ ? Json(*ended_at_) : Json(nullptr);
    j["status"] = status_;
    j["error_code"] = error_code_ ? Json(*error_code_) : Json(nullptr);
    j["root_span_id"] = root_id_;
    j["task_ref"] = task_ref_ ? Json(*task_ref_) : Json(nullptr);
    j["session_ref"] = session_ref_ ? Json(*session_ref_) : Json(nullptr);
    j["first_failure"] = first_failure_;
    j["truncated"] = dropped_ > 0;
    j["dropped_count"] = dropped_;
    j["rejected_count"] = rejected_;
    j["late_count"] = late_;
    j["clock_anomalies"] = anomalies_;
    j["internal_errors"] = internal_errors_.load();
    // Complete means finished with no span or event dropped. Refused attributes and late calls do
    // not count against it.
    j["complete"] = frozen_ && dropped_ == 0;
    Json spans = Json::array();
    for (const auto& s : spans_) spans.push_back(span_json(s));
    j["spans"] = std::move(spans);
    Json events = Json::array();
    for (const auto& e : events_) {
      Json ev = Json::object();
      ev["seq"] = e.seq;
      ev["name"] = e.name;
      ev["span_id"] = e.span_id;
      ev["at_offset_ms"] = e.at;
      if (!e.attributes.is_null()) ev["attributes"] = e.attributes;
      events.push_back(std::move(ev));
    }
    j["events"] = std::move(events);
    j["last_seq"] = seq_;
    return j;
  } catch (...) {
    return Json{{"schema_version", SCHEMA_VERSION}, {"trace_id", id_}, {"status", STATUS_UNKNOWN}};
  }
}

// Submits the trace to its store, at most once per CHECKPOINT_S unless forced. A skipped
// checkpoint loses nothing in the end, since the store saves the full state and finish() forces a
// last one.
void ExecTrace::checkpoint(bool force) {
  try {
    if (!store_) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      const double m = clock_->mono();
      if (!force && last_checkpoint_ && m - *last_checkpoint_ < CHECKPOINT_S) return;
      // Set under the lock before submitting, so of several threads arriving together only one
      // passes the interval check.
      last_checkpoint_ = m;
    }
    // Outside the lock, because a store without a background thread saves right here and takes a
    // snapshot, which locks mu_. shared_from_this needs the trace to be owned by a shared_ptr, as
    // Recorder::begin makes it.
    store_->submit(shared_from_this());
  } catch (...) {
    ++internal_errors_;
  }
}

// Turns the stage list of a payload into "stage" events and returns how many were new. Entries
// that are not objects are skipped, but their index still counts in the delivery key.
int observe_stage_trace(Trace& trace, const Json& payload, std::span<const std::string_view> phases,
                        std::span<const std::string_view> outcomes, const std::optional<std::string>& parent,
                        std::optional<std::chrono::steady_clock::time_point> legacy_t0) {
  try {
    if (!payload.is_object()) return 0;
    auto events = payload.find("events");
    if (events == payload.end() || !events->is_array()) return 0;
    register_vocabulary("phase", phases);
    register_vocabulary("outcome", outcomes);
    auto* et = dynamic_cast<ExecTrace*>(&trace);
    int recorded = 0;
    for (size_t i = 0; i < events->size(); ++i) {
      const Json& e = (*events)[i];
      if (!e.is_object()) continue;
      Opts o;
      o.span_id = parent;
      o.attributes = Json::object();
      if (e.contains("phase")) o.attributes["phase"] = e["phase"];
      if (e.contains("outcome")) o.attributes["outcome"] = e["outcome"];
      auto at = e.find("at_ms");
      // The time conversion compares the trace's clock with steady_clock, which makes sense only
      // if the trace runs on the system clock. In other cases the event gets the time of its
      // arrival.
      if (legacy_t0 && et && et->uses_system_clock() && at != e.end() && at->is_number()) {
        const double perf_now =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *legacy_t0).count();
        const double stage_at = at->get<double>() / 1000.0;  // both relative to legacy_t0
        // Now minus the age of the stage. If 5 s have passed since legacy_t0 and the stage was at
        // 3 s, it is 2 s old; with a clock at 102 and an origin of 99 it lies at 100, which gives
        // an offset of 1000 ms.
        const double mono_instant = et->clock().mono() - (perf_now - stage_at);
        const double off = (mono_instant - et->mono_origin()) * 1000.0;
        if (std::isfinite(off) && off >= 0) o.offset_ms = off;
      }
      // The same payload may come in again with more stages at its end; those already recorded
      // have the same key and are ignored.
      o.delivery_key = offset_key(text_of(e.contains("phase") ? e["phase"] : Json(nullptr)), i);
      if (trace.event("stage", o) > 0) ++recorded;
    }
    return recorded;
  } catch (...) {
    return 0;
  }
}

// ------------------------------------------------------------------ store

const std::string& process_token() {
  // Fixed for the life of the process and written into each record, so recovery can tell this
  // process from an earlier one that had the same pid.
  static const std::string t = core::random_hex(8);
  return t;
}

TraceStore::TraceStore(std::optional<fs::path> root, bool background)
    : given_root_(std::move(root)), background_(background) {}

TraceStore::~TraceStore() {
  {
    std::lock_guard<std::mutex> g(pending_mu_);
    // Both flags are needed: the writer waits for woken_ alone and looks at stop_ only after it
    // has emptied the queue. Traces still pending are therefore saved before the join returns.
    stop_ = true;
    woken_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

fs::path TraceStore::root() {
  std::lock_guard<std::mutex> g(root_mu_);
  // Worked out on first use and then kept, so the data path is not asked for until a record is
  // read or written.
  if (!root_) root_ = given_root_ ? *given_root_ : config::data_path({"cache", "exec-trace"});
  return *root_;
}

void TraceStore::set_root_for_testing(std::optional<fs::path> root) {
  std::lock_guard<std::mutex> g(root_mu_);
  given_root_ = root;
  root_ = std::move(root);
}

// Queues the trace, not a copy of its state; the snapshot is taken when the writer gets to it.
// Without a background thread the save happens in the caller.
void TraceStore::submit(const std::shared_ptr<ExecTrace>& trace) {
  if (!trace) return;
  if (!background_) {
    save(trace);
    return;
  }
  {
    std::lock_guard<std::mutex> g(pending_mu_);
    const std::string& id = trace->id();
    // At most one entry per trace waits. A newer submit moves it to the back, and one write then
    // covers all changes up to that moment.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == id; });
    if (it != pending_.end()) pending_.erase(it);
    pending_.emplace_back(id, trace);
    if (!writer_running_) {
      if (writer_.joinable()) writer_.join();
      writer_running_ = true;
      writer_ = std::thread([this] { writer_loop(); });
    }
    woken_ = true;
  }
  wake_.notify_one();
}

// Runs with pending_mu_ held except while a trace is saved, so a submit does not wait for the
// disk.
void TraceStore::writer_loop() {
  // Linux allows 15 characters plus the closing NUL for a thread name and refuses a longer one.
  pthread_setname_np(pthread_self(), std::string(WRITER_THREAD).substr(0, 15).c_str());
  std::unique_lock<std::mutex> lk(pending_mu_);
  while (true) {
    wake_.wait_for(lk, std::chrono::seconds(30), [&] { return woken_; });
    woken_ = false;
    while (!pending_.empty()) {
      auto item = std::move(pending_.front());
      pending_.erase(pending_.begin());
      // The item has left pending_ but is not on disk yet. flush() looks at this flag too, or it
      // would report done too early.
      busy_ = true;
      lk.unlock();
      save(item.second);
      item.second.reset();
      lk.lock();
      busy_ = false;
    }
    idle_cv_.notify_all();
    if (stop_) break;
  }
  writer_running_ = false;
}

// Waits until the queue is empty and no save is running; false means the time ran out. A negative
// timeout counts as 0 and just asks for the present state.
bool TraceStore::flush(double timeout_s) {
  if (!background_) return true;
  std::unique_lock<std::mutex> lk(pending_mu_);
  return idle_cv_.wait_for(lk, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                           [&] { return pending_.empty() && !busy_; });
}

// Gives the record as text and thins it out while it exceeds MAX_RECORD_BYTES. Events go first,
// about half at a time, then spans. Each step adds to dropped_count and clears complete, so a
// reader can see that something is absent.
std::string TraceStore::encode_record(const Json& record) {
  std::string text = compact(record);
  if (text.size() <= MAX_RECORD_BYTES) return text;
  Json rec = record;
  Json& tr = rec["trace"];
  tr["truncated"] = true;
  auto size_of = [&](const char* key) -> size_t {
    auto it = tr.find(key);
    return it != tr.end() && it->is_array() ? it->size() : 0;
  };
  auto add_dropped = [&](size_t k) {
    long long before = tr.contains("dropped_count") && tr["dropped_count"].is_number_integer()
                           ? tr["dropped_count"].get<long long>()
                           : 0;
    tr["dropped_count"] = before + static_cast<long long>(k);
  };
  while (text.size() > MAX_RECORD_BYTES && (size_of("events") > 2 || size_of("spans") > 1)) {
    const size_t n = size_of("events");
    if (n > 2) {
      // The first event and the latest ones stay. Of 100 events, (100 - 2) / 2 = 49 are removed
      // from the second on, leaving 51; of 3 events one is removed.
      const size_t k = std::max<size_t>(1, (n - 2) / 2);
      Json& ev = tr["events"];
      ev.erase(ev.begin() + 1, ev.begin() + 1 + static_cast<long>(k));
      add_dropped(k);
    } else {
      const size_t m = size_of("spans");
      // Cut from the end, so of 9 spans 4 go and 5 stay. The root is kept, and so is the parent of
      // each remaining span, since parents stand before their children.
      const size_t k = std::max<size_t>(1, (m - 1) / 2);
      Json& sp = tr["spans"];
      sp.erase(sp.end() - static_cast<long>(k), sp.end());
      add_dropped(k);
    }
    tr["complete"] = false;
    text = compact(rec);
  }
  return text;
}

// Writes one trace to its file. The caller may pass a snapshot already taken, otherwise one is
// taken here. Errors are only counted, since there may be no caller waiting for them.
void TraceStore::save(const std::shared_ptr<ExecTrace>& trace, std::optional<Json> taken) {
  try {
    Json snap = taken ? std::move(*taken) : trace->snapshot();
    const bool final = !(snap.contains("status") && snap["status"] == STATUS_RUNNING);
    Json record = Json::object();
    record["store_version"] = STORE_VERSION;
    auto scope = trace->scope();
    record["scope"] = scope ? Json(*scope) : Json(nullptr);
    record["owner_pid"] = static_cast<long long>(::getpid());
    record["owner_token"] = process_token();
    record["trace"] = std::move(snap);
    const std::string text = encode_record(record);
    const fs::path dir = root();
    {
      std::lock_guard<std::mutex> g(store_mu_);
      // The trace may have finished after this snapshot was taken. Its final record comes from the
      // submit in finish(), so the outdated running one is dropped.
      if (!final && trace->frozen()) return;  // never over the finished record
      // The finished file is written before the open one is removed, so a record of the trace
      // exists at each moment.
      atomicio::write_bytes(dir / (trace->id() + (final ? ".json" : ".open.json")), text);
      if (final) {
        std::error_code ec;
        fs::remove(dir / (trace->id() + ".open.json"), ec);
        if (ec) ++write_errors_;
      }
    }
    // Outside the block above, because prune() locks store_mu_ itself.
    if (final) prune();
  } catch (...) {
    ++write_errors_;
  }
}

// Lists the records with size and time but does not read them. A folder that cannot be opened, for
// example because nothing was saved yet, gives an empty list.
std::vector<TraceStore::Listed> TraceStore::list() {
  std::vector<Listed> out;
  const fs::path dir = root();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!core::ends_with(name, ".json")) continue;
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, core::ends_with(name, ".open.json"), static_cast<long long>(st.st_size),
                   static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9});
  }
  ::closedir(d);
  return out;
}

Json TraceStore::read_record(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::error_code ec;
    // A file may vanish between listing and reading, for instance when another process prunes.
    // That is no corruption and is not counted.
    if (!fs::exists(path, ec)) return nullptr;
    ++corrupt_;
    return nullptr;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) {
    ++corrupt_;
    return nullptr;
  }
  const std::string text = ss.str();
  auto parsed = core::is_utf8(text) ? core::try_parse_json(text) : std::nullopt;
  if (!parsed || !parsed->is_object() || !parsed->contains("trace") || !(*parsed)["trace"].is_object()) {
    ++corrupt_;
    return nullptr;
  }
  return std::move(*parsed);
}

namespace {
std::optional<std::string> record_scope(const Json& rec) {
  auto it = rec.find("scope");
  if (it == rec.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
double started_of(const Json& snap) {
  auto it = snap.find("started_at");
  return it != snap.end() && it->is_number() ? it->get<double>() : 0.0;
}
}  // namespace

Json TraceStore::load(std::string_view trace_id, const std::optional<std::string>& scope) {
  try {
    if (!is_trace_id(trace_id)) return nullptr;
    const fs::path dir = root();
    // The finished record is preferred when both files are there.
    for (const char* suffix : {".json", ".open.json"}) {
      Json rec = read_record(dir / (std::string(trace_id) + suffix));
      if (rec.is_null()) continue;
      // A record of another scope looks the same to the caller as one that does not exist.
      if (record_scope(rec) != scope) return nullptr;
      return rec["trace"];
    }
  } catch (...) {
  }
  return nullptr;
}

// Reads each stored record and returns the matching trace that started last, or null. Records
// without a scope do not match.
Json TraceStore::find(std::string_view operation_kind, std::string_view task_ref, const std::set<std::string>& scopes) {
  Json best = nullptr;
  try {
    const fs::path dir = root();
    for (const auto& item : list()) {
      Json rec = read_record(dir / item.name);
      if (rec.is_null()) continue;
      auto sc = record_scope(rec);
      if (!sc || !scopes.count(*sc)) continue;
      const Json& snap = rec["trace"];
      if (core::json_str(snap, "operation_kind") != operation_kind || core::json_str(snap, "task_ref") != task_ref ||
          !snap.contains("task_ref") || !snap["task_ref"].is_string())
        continue;
      if (best.is_null() || started_of(snap) > started_of(best)) best = snap;
    }
  } catch (...) {
  }
  return best;
}

std::vector<Json> TraceStore::scan(const std::set<std::string>& scopes) {
  std::vector<Json> out;
  try {
    const fs::path dir = root();
    for (const auto& item : list()) {
      Json rec = read_record(dir / item.name);
      if (rec.is_null()) continue;
      auto sc = record_scope(rec);
      if (!sc || !scopes.count(*sc)) continue;
      out.push_back(std::move(rec["trace"]));
    }
  } catch (...) {
  }
  return out;
}

// Deletes finished records, oldest first, that are past RETENTION_S or needed to get below
// MAX_TOTAL_BYTES. Running ones count towards the total but are not deleted.
int TraceStore::prune(std::optional<double> now) {
  const double t = now.value_or(core::now_seconds());
  const fs::path dir = root();
  std::lock_guard<std::mutex> g(store_mu_);
  auto items = list();
  long long total = 0;
  std::vector<Listed> candidates;
  for (const auto& i : items) {
    total += i.size;
    if (!i.running) candidates.push_back(i);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Listed& a, const Listed& b) { return a.mtime < b.mtime; });
  int removed = 0;
  for (const auto& c : candidates) {
    // Sorted by age, so once a file is young enough and the total fits, the rest can stay. With a
    // limit of 60 and files of 40, 30 and 20, the total of 90 drops to 50 after the first and the
    // loop ends.
    if (t - c.mtime <= RETENTION_S && total <= MAX_TOTAL_BYTES) break;
    std::error_code ec;
    fs::remove(dir / c.name, ec);
    if (ec) {
      ++write_errors_;
      // A file that could not be removed still takes up space, so its size stays in the total.
      continue;
    }
    total -= c.size;
    ++removed;
  }
  return removed;
}

// Turns a running record whose process is gone into a finished, interrupted one. It leaves the
// record alone if it belongs to this process or to a pid that is still alive.
void TraceStore::recover_one(const Listed& item, long pid, bool& recovered) {
  recovered = false;
  const fs::path dir = root();
  Json rec = read_record(dir / item.name);
  if (rec.is_null()) return;
  const Json owner = rec.value("owner_pid", Json(nullptr));
  const bool pid_is_int = owner.is_number_integer();
  const long owner_pid = pid_is_int ? owner.get<long>() : -1;
  // The same pid with another token is a leftover of an earlier process whose number was given out
  // again, so that record goes on to be recovered.
  if (pid_is_int && owner_pid == pid && rec.value("owner_token", Json(nullptr)) == process_token()) return;
  if (pid_is_int && owner_pid != pid) {
    auto alive = core::pid_alive(owner_pid);
    if (alive && *alive) return;
  }
  Json& tr = rec["trace"];
  // The id becomes a file name and the spans are edited below, so both are checked first. A record
  // that fails is counted as corrupt and left as it is.
  const Json id = tr.value("trace_id", Json(nullptr));
  bool shaped = id.is_string() && is_trace_id(id.get_ref<const std::string&>()) && tr.contains("spans") &&
                tr["spans"].is_array();
  if (shaped)
    for (const auto& s : tr["spans"]) shaped = shaped && s.is_object();
  if (!shaped) {
    ++corrupt_;
    return;
  }
  // Only spans still running are changed. The task span is marked interrupted, the others unknown,
  // since nothing tells how far they got.
  for (auto& s : tr["spans"]) {
    if (s.value("status", Json(nullptr)) != STATUS_RUNNING) continue;
    const bool task = s.value("kind", Json(nullptr)) == "task";
    s["status"] = task ? STATUS_INTERRUPTED : STATUS_UNKNOWN;
    s["error_code"] = task ? "interrupted" : "unclosed";
    s["timing"] = "unmeasured";
  }
  tr["status"] = STATUS_INTERRUPTED;
  tr["error_code"] = "interrupted";
  tr["complete"] = false;
  // The moment the process died is not known, so no end time is made up.
  tr["ended_at"] = nullptr;
  if (!tr.contains("first_failure") || tr["first_failure"].is_null())
    tr["first_failure"] = Json{{"span_id", tr.value("root_span_id", Json(nullptr))},
                               {"name", "task"},
                               {"error_code", "interrupted"},
                               {"attempt", 1}};
  rec["recovered"] = true;
  const std::string text = encode_record(rec);
  std::lock_guard<std::mutex> g(store_mu_);
  atomicio::write_bytes(dir / (id.get<std::string>() + ".json"), text);
  std::error_code ec;
  fs::remove(dir / item.name, ec);
  if (ec) ++write_errors_;
  recovered = true;
}

// Goes over a list taken beforehand, so the files written on the way do not disturb it. Each
// record has its own try block; one that fails does not keep the others from being recovered.
// Returns the number recovered.
int TraceStore::recover(std::optional<double> now) {
  int n = 0;
  const long pid = static_cast<long>(::getpid());
  std::vector<Listed> items;
  try {
    items = list();
  } catch (...) {
    ++write_errors_;
  }
  for (const auto& item : items) {
    if (!item.running) continue;
    try {
      bool recovered = false;
      recover_one(item, pid, recovered);
      if (recovered) ++n;
    } catch (...) {
      ++write_errors_;
    }
  }
  try {
    prune(now);
  } catch (...) {
    ++write_errors_;
  }
  return n;
}

// -------------------------------------------------------------- recorder

Recorder::Recorder(std::shared_ptr<TraceStore> store, std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : system_clock()) {}

// Always returns a usable trace: when tracing is off or something throws, it is the null trace, so
// callers need no check.
TracePtr Recorder::begin(std::string_view operation_kind, const BeginArgs& args) {
  try {
    if (!enabled()) return null_trace();
    auto t = std::make_shared<ExecTrace>(operation_kind, args.task_ref, args.session_ref, args.scope, args.trace_id,
                                         clock_, store_);
    {
      std::lock_guard<std::mutex> g(mu_);
      live_.push_back(t);
      while (live_.size() > MAX_LIVE) {
        // Makes room by dropping the oldest finished trace, or the oldest of all if none has
        // finished. A dropped trace goes on working for whoever holds it; reads then find it only
        // through the store.
        auto done = std::find_if(live_.begin(), live_.end(), [](const auto& x) { return x->frozen(); });
        live_.erase(done != live_.end() ? done : live_.begin());
      }
    }
    // Puts a record on disk at the start, so that a crash soon after still leaves something to
    // recover.
    t->checkpoint(true);
    return t;
  } catch (...) {
    return null_trace();
  }
}

size_t Recorder::live_count() {
  std::lock_guard<std::mutex> g(mu_);
  return live_.size();
}

Json Recorder::get(std::string_view trace_id, const std::optional<std::string>& scope) {
  try {
    // A read always names the scope it may see: an unscoped trace is never read.
    if (!scope || !is_ref(*scope)) return nullptr;
    std::shared_ptr<ExecTrace> live;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& t : live_)
        if (t->id() == trace_id) live = t;
    }
    // If the trace is live, its scope decides alone; a mismatch does not go on to the files.
    if (live) return live->scope() == scope ? live->snapshot() : Json(nullptr);
    return store_ ? store_->load(trace_id, scope) : Json(nullptr);
  } catch (...) {
    return nullptr;
  }
}

namespace {
std::set<std::string> shaped_scopes(const std::set<std::string>& scopes) {
  std::set<std::string> out;
  for (const auto& s : scopes)
    if (is_ref(s)) out.insert(s);
  return out;
}
}  // namespace

// Looks for the newest matching live trace and asks the store only if there is none. Badly shaped
// scopes are dropped first, and with none left the answer is null.
Json Recorder::find(std::string_view operation_kind, std::string_view task_ref, const std::set<std::string>& scopes) {
  try {
    if (!in(OPERATION_KINDS, operation_kind) || !is_ref(task_ref)) return nullptr;
    auto sc = shaped_scopes(scopes);
    if (sc.empty()) return nullptr;
    std::vector<std::shared_ptr<ExecTrace>> live;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Copied so that mu_ is not held while each trace takes its own lock or the store reads
      // files.
      live = live_;
    }
    std::shared_ptr<ExecTrace> best;
    for (const auto& t : live) {
      auto s = t->scope();
      if (t->operation_kind() != operation_kind || t->task_ref() != std::optional<std::string>(task_ref) || !s ||
          !sc.count(*s))
        continue;
      if (!best || t->started_at() > best->started_at()) best = t;
    }
    if (best) return best->snapshot();
    return store_ ? store_->find(operation_kind, task_ref, sc) : Json(nullptr);
  } catch (...) {
    return nullptr;
  }
}

// Merges live and stored traces, sorts them and cuts the list to the limit. Every stored record is
// read before the cut, so a small limit does not make the call cheaper.
std::vector<Json> Recorder::recent(const std::set<std::string>& scopes, int limit) {
  std::vector<Json> out;
  try {
    auto sc = shaped_scopes(scopes);
    if (sc.empty() || limit <= 0) return out;
    std::vector<std::shared_ptr<ExecTrace>> live;
    {
      std::lock_guard<std::mutex> g(mu_);
      live = live_;
    }
    // A live trace usually has a file too, and one trace may have both an open and a finished
    // file. The first one seen wins, so the live state comes before the stored one.
    std::set<std::string> taken;
    for (const auto& t : live) {
      auto s = t->scope();
      if (!s || !sc.count(*s)) continue;
      taken.insert(t->id());
      out.push_back(t->snapshot());
    }
    if (store_)
      for (auto& snap : store_->scan(sc)) {
        const std::string id = core::json_str(snap, "trace_id");
        if (taken.count(id)) continue;
        taken.insert(id);
        out.push_back(std::move(snap));
      }
    auto failing = [](const Json& s) {
      auto st = s.find("status");
      return st != s.end() && st->is_string() && is_failing(st->get_ref<const std::string&>());
    };
    // Failing traces come first, then the newer before the older. A failure from yesterday thus
    // stands above a success from today and survives the cut.
    std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) {
      const bool fa = failing(a), fb = failing(b);
      if (fa != fb) return fa;
      return started_of(a) > started_of(b);
    });
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  } catch (...) {
    out.clear();
  }
  return out;
}

// Made on first use and not destroyed, so the writer thread is not joined at exit. The exit
// handler instead gives pending records up to one second to reach the disk.
Recorder& recorder() {
  static Recorder* r = [] {
    auto* made = new Recorder(std::make_shared<TraceStore>(std::nullopt, true));
    std::atexit([] {
      try {
        recorder().store()->flush(1.0);
      } catch (...) {
      }
    });
    return made;
  }();
  return *r;
}

TracePtr begin(std::string_view operation_kind, const BeginArgs& args) { return recorder().begin(operation_kind, args); }

// Meant to run once at the start, to close the records that earlier processes left open. Returns
// how many were closed, and 0 when tracing is off or the attempt fails.
int recover_on_startup() {
  try {
    if (!enabled()) return 0;
    auto store = recorder().store();
    if (!store) return 0;
    return store->recover();
  } catch (...) {
    return 0;
  }
}

}  // namespace quorvel::exectrace
