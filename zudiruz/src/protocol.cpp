/*
 * Turns a line of JSON into a SupervisorRequest, and a SupervisorResponse back into a line.
 * parse_request stops at the first broken rule and returns a ParseFailure, with the request id
 * when it could be read, so that the sender can match the error. Replies are built through success
 * and failure, with_session adds the session and its generation, and write_response_line writes
 * them out.
 */
#include "protocol.h"

#include <cstdio>

namespace quorvel::zudiruz {

ErrorInfo ErrorInfo::make(std::string_view code, bool retryable, std::string_view message) {
  return make_owned(std::string(code), retryable, std::string(message));
}

ErrorInfo ErrorInfo::make_owned(std::string code, bool retryable, std::string message) {
  ErrorInfo e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.retryable = retryable;
  return e;
}

SupervisorResponse SupervisorResponse::success(std::optional<std::string> request_id, Value fields) {
  SupervisorResponse r;
  r.request_id = std::move(request_id);
  r.ok = true;
  r.fields = std::move(fields);
  return r;
}

SupervisorResponse SupervisorResponse::failure(std::optional<std::string> request_id, ErrorInfo error) {
  SupervisorResponse r;
  r.request_id = std::move(request_id);
  r.ok = false;
  r.error = std::move(error);
  return r;
}

SupervisorResponse& SupervisorResponse::with_session(std::string id, std::uint64_t gen) {
  session_id = std::move(id);
  generation = gen;
  return *this;
}

namespace {

ParseFailure bad(std::optional<std::string> echo, std::string message) {
  return ParseFailure{std::move(echo), ErrorInfo::make_owned("bad_request", false, std::move(message))};
}

// Missing, non-string and empty values all give null. The pointer refers into obj and lasts only
// as long as that value does.
const std::string* nonempty_text(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (!v || !v->is_string() || v->text().empty()) return nullptr;
  return &v->text();
}

// Zero stands for missing or unreadable; route_to_session then uses its default timeout.
std::uint64_t number_field(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (!v) return 0;
  return v->as_u64().value_or(0);
}

}  // namespace

std::variant<SupervisorRequest, ParseFailure> parse_request(std::string_view line) {
  rawjson::ParseResult parsed = rawjson::parse(line);
  if (!parsed.value) return bad(std::nullopt, "JSON 解析失败: " + parsed.error);
  Value& root = *parsed.value;
  if (!root.is_object()) return bad(std::nullopt, "请求必须是 JSON 对象");

  std::optional<std::string> echo;
  // Read before the version check so that a version error can still carry the id.
  if (const std::string* id = nonempty_text(root, "request_id")) echo = *id;

  const Value* version = root.find("supervisor_protocol_version");
  std::optional<std::uint64_t> got = version ? version->as_u64() : std::nullopt;
  // An empty optional does not equal the constant, so a missing version is refused too, and shown
  // as "None".
  if (got != SUPERVISOR_PROTOCOL_VERSION) {
    std::string got_text = got ? "Some(" + std::to_string(*got) + ")" : "None";
    return bad(echo, "不支持的 supervisor_protocol_version: " + got_text + "（本 zudiruz 说 v" +
                         std::to_string(SUPERVISOR_PROTOCOL_VERSION) + "）");
  }
  if (!echo) return bad(std::nullopt, "request_id 必须是非空字符串");

  SupervisorRequest req;
  req.request_id = *echo;
  const std::string* op = nonempty_text(root, "op");
  if (!op) return bad(echo, "op 必须是非空字符串");
  req.op = *op;

  const Value* payload = root.find("payload");
  // A null payload counts as left out; an array or a string is refused.
  if (payload && !payload->is_null()) {
    if (!payload->is_object()) return bad(echo, "payload 必须是对象");
    req.payload = *payload;
  }
  if (const std::string* s = nonempty_text(root, "session_id")) req.session_id = *s;
  if (const std::string* s = nonempty_text(root, "stem")) req.stem = *s;
  req.timeout_ms = number_field(root, "timeout_ms");
  req.idle_timeout_ms = number_field(root, "idle_timeout_ms");
  return req;
}

Value write_error_object(const ErrorInfo& e) {
  Value obj = Value::object();
  obj.set("code", Value::string(e.code));
  obj.set("retryable", Value::boolean(e.retryable));
  obj.set("message", Value::string(e.message));
  obj.set("traceback", Value::string(e.traceback));
  // set_if_absent keeps extra members from replacing the fixed ones: with extra {"code": "x",
  // "row": 3}, only row is added.
  if (e.extra.is_object()) {
    for (const auto& [key, val] : e.extra.members()) obj.set_if_absent(key, val);
  }
  return obj;
}

std::string write_response_line(const SupervisorResponse& r) {
  Value obj = Value::object();
  obj.set("supervisor_protocol_version", Value::number(SUPERVISOR_PROTOCOL_VERSION));
  // Written in every reply, as null when the id is unknown, unlike session_id and generation.
  obj.set("request_id", r.request_id ? Value::string(*r.request_id) : Value());
  if (r.session_id) obj.set("session_id", Value::string(*r.session_id));
  if (r.generation) obj.set("generation", Value::number(*r.generation));
  if (!r.ok) {
    obj.set("ok", Value::boolean(false));
    obj.set("error", write_error_object(r.error));
  } else {
    obj.set("ok", Value::boolean(true));
    if (r.fields.is_object()) {
      // These go in after the envelope with plain set, so a field name must not clash with it
      // unless the values agree, as session_id does in open_session's reuse reply.
      for (const auto& [key, val] : r.fields.members()) obj.set(key, val);
    }
  }
  std::string line;
  // A half-written line is dropped for the fixed fallback, so the caller gets a line in either
  // case.
  if (!rawjson::write_compact(obj, line)) return FALLBACK_RESPONSE_LINE;
  return line;
}

namespace {

// Unicode White_Space code points, as UTF-8, beyond ASCII.
bool unicode_space_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  // substr stops at the end of the text, so a cut-off sequence compares unequal and nothing is
  // read past the end.
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  static const std::string_view multi[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (auto seq : multi) {
    if (at(seq)) {
      len = seq.size();
      return true;
    }
  }
  // U+2000..U+200A
  if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char t = static_cast<unsigned char>(s[i + 2]);
    if (t >= 0x80 && t <= 0x8A) {
      len = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty line counts as blank. Each step moves by the byte length of the space just found.
bool is_blank_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t len = 0;
    if (!unicode_space_at(line, i, len)) return false;
    i += len;
  }
  return true;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass through unchanged
  // instead of turning negative and falling under 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvel::zudiruz
