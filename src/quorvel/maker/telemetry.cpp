/*
 * Checks usage events against a whitelist, wraps each accepted one in a JSON payload and hands it
 * to one detached thread that POSTs it. Consent and the install id live in the configuration's
 * telemetry section; capture reads them before queueing, and the sender checks consent again just
 * before delivery, so a change of mind also reaches events already waiting. The process-wide state
 * sits behind one non-recursive mutex, which must be released before capture is called, because
 * enqueueing takes it again. The queue has its own mutex, taken second wherever both are held.
 */
#include "quorvel/maker/telemetry.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/tlstrust.h"
#include "quorvel/maker/telemetryid.h"
#include "quorvel/maker/installation.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/base/logsafe.h"

#include <pthread.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// The maker's telemetry proxy, a configuration value of the build.
#ifndef QUORVEL_TELEMETRY_URL
#define QUORVEL_TELEMETRY_URL "https://telemetry.quorvel.invalid/v1/events"
#endif

namespace quorvel::telemetry {

namespace {

constexpr const char* LOGGER = "quorvel.telemetry";

// These builders fill PropertySpec in field order: kind, upper bound, allowed values.
// checked_value reads the bound only for Int and the list only for Enum, so the other kinds leave
// them empty.
PropertySpec boolean() { return {Kind::Bool, 0, {}}; }
PropertySpec integer(long long max) { return {Kind::Int, max, {}}; }
PropertySpec one_of(std::vector<std::string> values) { return {Kind::Enum, 0, std::move(values)}; }
PropertySpec version() { return {Kind::Version, 0, {}}; }

}  // namespace

const std::vector<std::string> CONSENTS = {CONSENT_UNSET, CONSENT_ENABLED, CONSENT_DISABLED};
// capture writes these four keys itself instead of walking this list, so a change here needs the
// same change there.
const std::vector<std::string> AUTO_PROPS = {"app_version", "platform", "arch", "distribution"};

// No property is mandatory: an event may leave out listed ones, but a single unlisted name or
// unfitting value makes validate refuse the whole event. Text passes only as a member of a fixed
// list or as a short version token.
const std::map<std::string, std::map<std::string, PropertySpec>> EVENTS = {
    {"telemetry_enabled", {{"source", one_of({"first_run", "settings"})}}},
    {"app_started", {{"app_mode", one_of({"desktop", "browser"})}}},
    {"figure_opened", {{"asset_kind", one_of({"pdf", "raster"})}, {"editable", boolean()}}},
    {"figure_edit_completed",
     {{"edit_kind", one_of({"text", "series", "axes", "annotation", "layout", "style", "other"})},
      {"patch_count", integer(1000)}}},
    {"canvas_created", {{"creation_kind", one_of({"blank", "project", "duplicate"})}}},
    {"preflight_completed",
     {{"errors", integer(1000)},
      {"warnings", integer(1000)},
      {"not_verifiable", integer(1000)},
      {"suggestions", integer(1000)},
      {"passed", boolean()}}},
    {"export_completed",
     {{"pdf", boolean()}, {"png", boolean()}, {"with_proof", boolean()}, {"panel_count", integer(1000)}}},
    {"export_result",
     {{"outcome", one_of({"done", "partial", "failed", "cancelled"})},
      {"scope", one_of({"canvas", "original"})},
      {"pdf", boolean()},
      {"png", boolean()},
      {"eps", boolean()},
      {"tiff", boolean()},
      {"svg", boolean()},
      {"with_report", boolean()},
      {"delivered", integer(8)},
      {"stage", one_of({"prepare", "source", "compile", "compose", "raster", "inspect", "publish", "report"})},
      {"error_class", one_of({"request", "environment", "backend", "artifact_rejected", "source_changed",
                              "report", "other"})}}},
    {"ai_assistant_invoked", {{"agent", one_of({"codex", "claude", "other"})}}},
    {"mcp_tool_call",
     {{"tool", one_of({"quorvel_health", "quorvel_open_figure", "quorvel_apply_overrides",
                       "quorvel_normalize_figure", "quorvel_preflight", "quorvel_export",
                       "quorvel_verify_replay", "quorvel_refresh_project", "quorvel_session_state",
                       "quorvel_close_session", "quorvel_list_journals", "other"})},
      {"outcome", one_of({"ok", "tool_error", "protocol_error", "internal_error"})},
      {"error_class", one_of({"none", "workspace", "needs_input", "request", "environment", "render", "other"})},
      {"duration_bucket", one_of({"lt_1s", "1_5s", "5_30s", "30_120s", "gt_120s"})},
      {"host", one_of({"codex", "claude", "other"})},
      {"elided", boolean()}}},
    {"update_completed", {{"update_kind", one_of({"desktop", "pip", "pipx"})}, {"target_version", version()}}},
    {"project_refresh_completed",
     {{"source", one_of({"watcher", "manual", "codex", "ai"})},
      {"changed_bucket", one_of({"none", "one", "few", "many"})}}},
    {"project_readiness_opened",
     {{"source", one_of({"banner", "panel", "quickedit", "palette"})},
      {"status_bucket", one_of({"all_editable", "mixed", "layout_only"})}}},
    {"tutorial_started",
     {{"source", one_of({"picker", "help", "settings", "palette", "canvas", "replay"})},
      {"tutorial_version", integer(1000)}}},
    {"tutorial_step_completed",
     {{"step_id", one_of({"demo_import", "demo_move_legend", "demo_change_title", "done"})},
      {"tutorial_version", integer(1000)}}},
    {"tutorial_completed", {{"tutorial_version", integer(1000)}}},
    {"context_bar_multi_used",
     {{"action_id", one_of({"align_left", "align_center", "align_right", "align_top", "align_middle",
                            "align_bottom", "distribute_h", "distribute_v", "same_width", "same_height",
                            "group", "ungroup", "more"})},
      {"selection_size_bucket", one_of({"2", "3_5", "6_plus"})}}},
    {"document_saved",
     {{"trigger", one_of({"manual", "autosave"})}, {"outcome", one_of({"ok", "conflict", "failed"})}}},
    {"recovery_action", {{"action", one_of({"restore", "keep_main"})}}},
    {"package_action",
     {{"action", one_of({"install", "update", "remove"})}, {"outcome", one_of({"ok", "failed", "cancelled"})}}},
};

namespace {

// The event queue: bounded, never waited on by producers. `unfinished`
// counts payloads queued or being delivered, which is what flush waits for.
struct Queue {
  std::mutex m;
  std::condition_variable has_item;
  std::condition_variable all_done;
  std::deque<std::optional<std::string>> items;  // nothing is the end marker
  size_t unfinished = 0;

  bool put(std::optional<std::string> item) {
    std::lock_guard<std::mutex> g(m);
    // Only waiting items count towards the bound. The one being delivered has already left the
    // deque, so up to QUEUE_MAX + 1 = 129 payloads can be unfinished at once.
    if (items.size() >= QUEUE_MAX) return false;
    items.push_back(std::move(item));
    // Counted under the same lock as the push, so the sender cannot report an item as handled
    // before it has been counted.
    ++unfinished;
    has_item.notify_one();
    return true;
  }
  // Blocks until an item exists and removes the oldest, but leaves `unfinished` alone. The caller
  // owes one handled() for each item taken; without it wait_done would never see zero.
  std::optional<std::string> take() {
    std::unique_lock<std::mutex> g(m);
    has_item.wait(g, [&] { return !items.empty(); });
    auto item = std::move(items.front());
    items.pop_front();
    return item;
  }
  void handled() {
    std::lock_guard<std::mutex> g(m);
    if (unfinished) --unfinished;
    if (!unfinished) all_done.notify_all();
  }
  // Discards waiting payloads but keeps end markers in their order. An item already taken by the
  // sender is not in the deque, so it stays counted: with one in delivery and five waiting,
  // `unfinished` goes from 6 to 1.
  void drop_pending() {
    std::lock_guard<std::mutex> g(m);
    size_t dropped = 0;
    std::deque<std::optional<std::string>> kept;
    for (auto& item : items) {
      if (item) ++dropped;
      else kept.push_back(std::move(item));
    }
    items.swap(kept);
    unfinished -= std::min(unfinished, dropped);
    // A waiter in wait_done must also be woken when dropping, not delivering, empties the queue;
    // otherwise it would sleep until its time-out.
    if (!unfinished) all_done.notify_all();
  }
  bool wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m);
    // With a zero timeout this only reports whether the count is zero now.
    return all_done.wait_for(g, timeout, [&] { return unfinished == 0; });
  }
};

// Module state. Allocated once and never destroyed, so that the daemon
// sender may outlive static destruction at exit.
struct State {
  // Guards the fields below. The contents of the queue are guarded by the queue's own mutex.
  std::mutex lock;
  Queue* queue = nullptr;
  bool sender_running = false;
  // Remembered even while telemetry is off, so that enabling it later in the same process can
  // still send app_started.
  std::optional<std::string> app_mode;
  bool app_started_sent = false;
  bool cert_warned = false;
};

State& state() {
  static State* s = new State();
  return *s;
}

bool member(const std::vector<std::string>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

Json telemetry_section() {
  Json cfg = config::load();
  auto it = cfg.find("telemetry");
  // A missing section or one that is not an object reads as empty, so the readers below fall back
  // to unset consent, version 0 and never enabled.
  return it != cfg.end() && it->is_object() ? *it : Json::object();
}

std::string read_consent(const Json& section) {
  auto it = section.find("consent");
  // The comparison is exact and case-sensitive: "ENABLED" or a boolean true reads as unset, never
  // as consent.
  if (it != section.end() && it->is_string() && member(CONSENTS, it->get<std::string>()))
    return it->get<std::string>();
  return CONSENT_UNSET;
}

// Reads a hand-editable value leniently, but anything doubtful becomes 0, which is below
// CONSENT_VERSION and so never counts as current consent.
long long read_consent_version(const Json& section) {
  auto it = section.find("consent_version");
  if (it == section.end()) return 0;
  // The unsigned case comes first because is_number_integer is also true for unsigned numbers. The
  // cap at 2^62 keeps the cast from turning a huge stored number negative.
  if (it->is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(
                                        it->get<unsigned long long>(), 1ULL << 62));
  if (it->is_number_integer()) return std::max<long long>(0, it->get<long long>());
  if (it->is_string()) {
    std::string text = core::trim(it->get<std::string>());
    // At most six digits remain after trimming, so std::stoll below cannot overflow: " 12 " gives
    // 12, while "1234567" and "4a" give 0.
    if (text.empty() || text.size() > 6) return 0;
    for (char c : text)
      if (c < '0' || c > '9') return 0;
    return std::stoll(text);
  }
  return 0;
}

bool read_ever_enabled(const Json& section) {
  auto it = section.find("ever_enabled");
  return it != section.end() && it->is_boolean() && it->get<bool>();
}

bool current_consent(const Json& section) {
  // A saved version above the current one also passes; only an older one, such as 3 against 4,
  // makes the consent stale.
  return read_consent(section) == CONSENT_ENABLED && read_consent_version(section) >= CONSENT_VERSION;
}

// A random UUID version 4 in its canonical 36-character form.
std::string new_install_id() {
  std::string b = core::random_bytes(16);
  // The high four bits of byte 6 carry the UUID version and the top two bits of byte 8 the
  // variant. A random 0xFF becomes 0x4F and 0xBF, so the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = core::to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The text a value is written as, the way the event's version kind reads it.
std::optional<std::string> version_text(const Json& v) {
  // Scalars are turned into text before the shape is judged, so the number 3 is accepted as "3".
  // Booleans and null get Python's spelling, matching the float formatting below.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return core::python_float_repr_any(v.get<double>());
  return std::nullopt;  // lists and objects never fit the version shape
}

bool version_shape(const std::string& text) {
  // The length is counted in bytes and the characters are compared as ASCII ranges, so the result
  // does not depend on the locale and any non-ASCII byte is refused.
  if (text.empty() || text.size() > 32) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '+' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Returns the value to send, or throws. Each kind that finds no match breaks out of the switch to
// the shared throw at the end; only Version changes the value, into its text.
Json checked_value(const std::string& event, const std::string& name, const PropertySpec& spec,
                   const Json& v) {
  switch (spec.kind) {
    case Kind::Bool:
      if (v.is_boolean()) return v;
      break;
    case Kind::Int:
      // Compared as unsigned, so a number beyond the signed range cannot wrap into the allowed
      // one. Floats and booleans match neither test: 3.0 and true are refused even though they
      // look like small integers.
      if (v.is_number_unsigned() && v.get<unsigned long long>() <= static_cast<unsigned long long>(spec.max))
        return v;
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<long long>() >= 0 &&
          v.get<long long>() <= spec.max)
        return v;
      break;
    case Kind::Enum:
      if (v.is_string() && member(spec.values, v.get<std::string>())) return v;
      break;
    case Kind::Version: {
      auto text = version_text(v);
      if (text && version_shape(*text)) return *text;
      break;
    }
  }
  throw InvalidEvent("telemetry property " + name + " of " + event + " has a value outside its kind");
}

void log_cert_failure_once(const httpsclient::TransportError& e, const std::string& source) {
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Test and mark happen under one lock, so concurrent callers cannot both log. The lock is
    // released before logging, which keeps log handlers from running while it is held.
    if (s.cert_warned) return;
    s.cert_warned = true;
  }
  log::Arg type_arg = logsafe::known(e.type_name(), tlstrust::TRANSPORT_ERROR_NAMES);
  log::Arg source_arg = logsafe::known(source, tlstrust::SOURCES);
  log::warning(LOGGER,
               "遥测投递失败：证书校验失败（%s，信任来源 %s，verify_code=%s；本进程只记这一次）: %s",
               type_arg, source_arg, e.verify_code(), std::string(e.what()));
}

void deliver(const std::string& payload) {
  httpsclient::Request req;
  req.method = "POST";
  // The endpoint is looked up for each delivery, not when the event is queued, so waiting events
  // go wherever the environment points at that moment.
  req.url = endpoint();
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", brand::user_agent()}};
  req.body = payload;
  req.timeout_s = NETWORK_TIMEOUT_S;
  req.follow_redirects = false;  // requests to the maker's services never follow redirects
  req.max_body = 1024;
  // The sender has checked enabled() already; asking the switch again here narrows the gap before
  // the request leaves.
  if (hard_disabled()) return;
  const tlstrust::ClientContext tls = tlstrust::client_context();
  try {
    // The reply is discarded, so a status of 500 ends the event just as 200 does. There is no
    // retry.
    tlstrust::https_handler(tls).perform(req);
  } catch (const httpsclient::TransportError& e) {
    // Other transport errors end here silently. The source is taken from the same context the
    // request used, so the log names the trust store that really failed.
    if (e.cert_failure()) log_cert_failure_once(e, tlstrust::source_of(tls));
  }
}

void sender_loop(Queue* queue) {
  // Linux limits a thread name to 15 characters plus the terminator, and this one is exactly 15
  // long; a longer name would be rejected and not set.
  pthread_setname_np(pthread_self(), "quorvel-telemet");
  while (true) {
    auto item = queue->take();
    if (!item) {
      queue->handled();
      break;
    }
    try {
      // Consent is read again for each item, since it may have been withdrawn after the event was
      // queued. The catch-all matters because an exception leaving a detached thread would end the
      // process.
      if (enabled()) deliver(*item);
    } catch (...) {
    }
    // Runs whether the item was sent, skipped or failed, so flush counts attempts and not
    // successes.
    queue->handled();
  }
  // Cleared under the state lock, so the next enqueue sees the thread as gone and starts another.
  std::lock_guard<std::mutex> g(state().lock);
  state().sender_running = false;
}

// Creates the queue and the sender on first use, so a process that never captures an accepted
// event has neither. Gives false when the queue is full.
bool enqueue(std::string payload) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.queue) s.queue = new Queue();
  if (!s.sender_running) {
    std::thread(sender_loop, s.queue).detach();
    // Set only after the thread was created: if that throws, the mark stays false, capture reports
    // false, and a later event tries again.
    s.sender_running = true;
  }
  return s.queue->put(std::move(payload));
}

void drop_pending() {
  State& s = state();
  Queue* q;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // The pointer may be used after unlocking because the queue, once created, is never deleted or
    // replaced.
    q = s.queue;
  }
  if (q) q->drop_pending();
}

// Captures app_started once per process when the mode is known.
void maybe_app_started() {
  State& s = state();
  std::string mode;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.app_mode || s.app_started_sent) return;
    // Marked before sending, so two threads arriving together cannot both send. If capture refuses
    // the event, the mark is taken back below and a later call may try again.
    s.app_started_sent = true;
    mode = *s.app_mode;
  }
  if (!capture("app_started", Json{{"app_mode", mode}})) {
    std::lock_guard<std::mutex> g(s.lock);
    s.app_started_sent = false;
  }
}

}  // namespace

bool hard_disabled() {
  auto v = core::env_get("QUORVEL_NO_TELEMETRY");
  if (!v) return false;
  std::string t = core::to_lower_ascii(core::trim(*v));
  // Any other text counts as set, so "off" switches telemetry off just as "1" does; a value of
  // blanks alone trims to empty and does not.
  return !(t.empty() || t == "0" || t == "false" || t == "no");
}

std::string endpoint() {
  auto v = core::env_nonempty("QUORVEL_TELEMETRY_ENDPOINT");
  return v ? *v : std::string(QUORVEL_TELEMETRY_URL);
}

Json settings() {
  Json section = telemetry_section();
  Json out = Json::object();
  out["consent"] = read_consent(section);
  auto id = telemetryid::from_settings(section);
  out["install_id"] = id ? Json(*id) : Json(nullptr);
  out["consent_version"] = read_consent_version(section);
  out["ever_enabled"] = read_ever_enabled(section);
  return out;
}

bool needs_reconsent() {
  if (hard_disabled()) return false;
  Json section = telemetry_section();
  // The counterpart of current_consent: with stored consent enabled, version 3 asks again and
  // version 4 counts as enabled.
  return read_consent(section) == CONSENT_ENABLED && read_consent_version(section) < CONSENT_VERSION;
}

bool enabled() {
  if (hard_disabled()) return false;
  return current_consent(telemetry_section());
}

Json public_settings() {
  // All fields come from this one reading of the section and of the switch, so `enabled` and
  // `needs_reconsent` cannot contradict each other.
  Json section = telemetry_section();
  bool hard = hard_disabled();
  std::string consent = read_consent(section);
  long long saved = read_consent_version(section);
  Json out = Json::object();
  out["consent"] = consent;
  out["enabled"] = !hard && consent == CONSENT_ENABLED && saved >= CONSENT_VERSION;
  out["hard_disabled"] = hard;
  // Here this key holds the scope version the program asks for, whereas in settings() the same key
  // holds the saved one.
  out["consent_version"] = CONSENT_VERSION;
  out["saved_consent_version"] = saved;
  out["needs_reconsent"] = !hard && consent == CONSENT_ENABLED && saved < CONSENT_VERSION;
  return out;
}

std::optional<std::string> install_id() { return telemetryid::current(); }

Json set_consent(const std::string& consent, const std::string& source) {
  if (!member(CONSENTS, consent))
    throw Error("invalid_consent", "unknown telemetry consent: " + consent, 400,
                Json{{"consent", consent}});
  bool first_enabling = false;
  {
    // The lock covers only the write. It must be released before capture and drop_pending below,
    // since both take it.
    std::lock_guard<std::mutex> g(state().lock);
    config::transaction([&](Json& cfg) {
      Json& section = cfg["telemetry"];
      if (!section.is_object()) section = Json::object();
      section["consent"] = consent;
      // Stored for refusals as well, so the configuration shows which scope the user answered
      // about.
      section["consent_version"] = CONSENT_VERSION;
      if (consent == CONSENT_ENABLED) {
        // An id is made only on enabling and only when no usable one is stored. Disabling leaves
        // it in place, so enabling again continues with the same id.
        if (!telemetryid::from_settings(section)) section["install_id"] = new_install_id();
        if (!read_ever_enabled(section)) {
          section["ever_enabled"] = true;
          first_enabling = true;
        }
      }
    });
  }
  if (consent == CONSENT_ENABLED) {
    // Must follow the transaction, because capture reads consent and id back from the
    // configuration. Any source other than "first_run" is reported as "settings", which keeps the
    // value within the whitelist.
    if (first_enabling)
      capture("telemetry_enabled", Json{{"source", source == "first_run" ? "first_run" : "settings"}});
    maybe_app_started();
  } else {
    // Waiting events are discarded at once; one already in delivery is not recalled.
    drop_pending();
  }
  return settings();
}

void note_app_started(const std::string& mode) {
  if (mode != "desktop" && mode != "browser") return;
  {
    std::lock_guard<std::mutex> g(state().lock);
    // Recorded before consent is looked at, so set_consent can send the session start later if
    // telemetry is off now.
    state().app_mode = mode;
  }
  bool on = false;
  // A failure to read the configuration counts as disabled and does not reach the starting engine.
  try {
    on = enabled();
  } catch (...) {
  }
  if (on) maybe_app_started();
}

Json validate(const std::string& event, const Json& properties) {
  auto ev = EVENTS.find(event);
  if (ev == EVENTS.end()) throw InvalidEvent("unknown telemetry event: " + event);
  Json out = Json::object();
  if (properties.is_null()) return out;
  if (!properties.is_object()) throw InvalidEvent("telemetry properties must be an object");
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    auto spec = ev->second.find(it.key());
    if (spec == ev->second.end())
      throw InvalidEvent("telemetry property " + it.key() + " is not listed for " + event);
    out[it.key()] = checked_value(event, it.key(), spec->second, it.value());
  }
  return out;
}

bool capture(const std::string& event, const Json& properties) {
  try {
    if (hard_disabled()) return false;
    // One reading of the section serves both the consent check and the id, so they belong to the
    // same stored state.
    Json section = telemetry_section();
    if (!current_consent(section)) return false;
    Json checked;
    try {
      checked = validate(event, properties);
    } catch (const InvalidEvent&) {
      return false;
    }
    auto id = telemetryid::from_settings(section);
    // Consent without a usable id sends nothing; only set_consent creates ids.
    if (!id) return false;
    Json props = Json::object();
    props["app_version"] = installation::current_version();
    props["platform"] = platform();
    props["arch"] = arch();
    props["distribution"] = distribution();
    // Copied after the automatic properties, which fixes the key order on the wire. No whitelisted
    // event uses one of the four automatic names, so none is overwritten.
    for (auto it = checked.begin(); it != checked.end(); ++it) props[it.key()] = it.value();
    Json payload = Json::object();
    payload["schema_version"] = SCHEMA_VERSION;
    payload["distinct_id"] = *id;
    payload["event"] = event;
    payload["properties"] = props;
    return enqueue(core::dump_json(payload));
  } catch (...) {
    return false;
  }
}

bool flush(double timeout_s) {
  Queue* q;
  {
    std::lock_guard<std::mutex> g(state().lock);
    q = state().queue;
  }
  if (!q) return true;
  // Negative timeouts become zero, and fractions of a millisecond are cut off: 2.0 gives 2000 ms,
  // 0.0005 gives 0.
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1000.0));
  return q->wait_done(ms);
}


std::string platform() {
  const std::string os = sysprobe::host_os();
  // Only listed names are passed on, so a new value from the probe reaches the wire as "other"
  // until it is added here.
  for (const char* known : {"macos", "windows", "linux"})
    if (os == known) return os;
  return "other";
}

std::string arch_of(const std::string& machine) {
  std::string m = core::to_lower_ascii(machine);
  if (m == "arm64" || m == "aarch64") return "arm64";
  if (m == "x86_64" || m == "amd64") return "x86_64";
  return "other";
}

std::string arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "other";
  return arch_of(u.machine);
}

std::string distribution() {
  try {
    const std::string kind = installation::install_kind();
    for (const char* known : {"desktop", "pipx", "pip", "source"})
      if (kind == known) return kind;
    return "unknown";
  } catch (...) {
    return "unknown";
  }
}

void reset_for_testing() {
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.app_mode.reset();
    s.app_started_sent = false;
    s.cert_warned = false;
  }
  // Called after the lock is released because it takes the same lock. The queue and its sender
  // thread live on for the next test.
  drop_pending();
}

}  // namespace quorvel::telemetry
