// The front-end part of a diagnostics bundle: the web interface's state
// snapshot and the trace of recent editing interactions, checked a second
// time by the engine with its own criterion. The interface decides which
// fields an event may have; the engine decides what any value may look
// like: every text must be a short technical token that the text redaction
// leaves unchanged. What fails is dropped whole, never repaired and never
// echoed back. On the send path it also makes a bounded copy of the detail
// (console records, display and shell facts, style edits).
// Nothing here raises; nothing is written anywhere.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::diagnostics_frontend {

using core::Json;

constexpr size_t MAX_REQUEST_BYTES = 524288;
constexpr size_t MAX_SEND_REQUEST_BYTES = 1048576;
constexpr size_t MAX_EVENTS = 300;
constexpr size_t MAX_STRING = 64;
constexpr size_t MAX_LIST = 64;
constexpr int MAX_DEPTH = 6;
constexpr size_t MAX_FIELDS = 32;
constexpr size_t MAX_PANELS = 64;
constexpr long long MAX_INT = 1000000000;
constexpr long long MAX_TIMESTAMP = 4000000000000;

constexpr size_t DETAIL_MAX_CONSOLE = 40;
constexpr size_t DETAIL_MAX_ERRORS = 30;
constexpr size_t DETAIL_MAX_MESSAGE = 4000;
constexpr size_t DETAIL_MAX_STACK = 8000;
constexpr size_t DETAIL_MAX_SHORT = 300;
constexpr size_t DETAIL_MAX_OVERRIDE_PANELS = 3;
constexpr size_t DETAIL_MAX_OVERRIDES = 400;
constexpr int DETAIL_MAX_DEPTH = 6;
constexpr size_t DETAIL_MAX_JSON_NODES = 20000;

// The edit-preview modes and their reasons (the worker's preview budget).
extern const std::vector<std::string> PREVIEW_MODES;
extern const std::vector<std::string> PREVIEW_REASONS;

// Event type -> the fields it may carry besides seq, ts, t_ms and type.
extern const std::map<std::string, std::set<std::string>> EVENT_FIELDS;
extern const std::set<std::string> EVENT_TYPES;
// Field -> its closed values, shared by events and the snapshot.
extern const std::map<std::string, std::set<std::string>> ENUM_VALUES;

// The text redaction a value must come out of unchanged.
using Redact = std::function<std::string(const std::string&)>;

struct Trace {
  Json events = Json::array();
  bool truncated = false;
};
// The last 300 events, each cleaned; truncated when the list was cut or
// any event was dropped.
Trace sanitize_trace(const Json& raw, const Redact& redact);
// The clean event (seq, ts, t_ms, type, then its fields), or nothing.
std::optional<Json> sanitize_event(const Json& raw, const Redact& redact);
// The snapshot in its fixed shape, every leaf cleaned or defaulted; nothing
// when the raw value is not an object.
std::optional<Json> sanitize_snapshot(const Json& raw, const Redact& redact);
// One compact JSON line per event.
std::string trace_to_jsonl(const Json& events);
// A bounded copy of the send path's detail; an empty object for anything
// but an object.
Json sanitize_detail(const Json& raw);

}  // namespace quorvel::diagnostics_frontend
