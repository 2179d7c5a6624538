#include "quorvel_mcp/rpc.h"

#include "core/process.h"
#include "core/strutil.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quorvel::mcp::rpc {

namespace {

int g_captured = -1;
std::mutex g_capture_lock;

// A string no peer text can produce once decoded, standing for NaN while
// the strict parser reads the rest.
const char* const NAN_MARK = "\x01quorvel-nan\x01";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text with the NaN, Infinity and -Infinity literals outside strings
// replaced by forms the strict parser reads; nothing when there are none.
std::optional<std::string> replace_non_finite(const std::string& s) {
  std::string out;
  bool changed = false, in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') { in_str = true; out += c; continue; }
    if (s.compare(i, 3, "NaN") == 0) {
      out += "\"\\u0001quorvel-nan\\u0001\"";
      i += 2;
      changed = true;
    } else if (s.compare(i, 8, "Infinity") == 0) {
      out += "1e999";
      i += 7;
      changed = true;
    } else {
      out += c;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Stands for a value nested deeper than the reader takes; a string no peer
// text can produce once decoded.
const char* const DEEP_MARK_TEXT = "\"\\u0001quorvel-too-deep\\u0001\"";

// Whether a piece of text is one JSON value, NaN and Infinity allowed as
// the rest of a message allows them. The check builds nothing, whatever the
// nesting.
bool one_value(std::string_view piece) {
  if (Json::accept(piece)) return true;
  auto replaced = replace_non_finite(std::string(piece));
  return replaced && Json::accept(*replaced);
}

// The text with each array or object that would open below `limit` levels
// replaced by a marker string, so that a message deeper than the reader
// takes is still read, its id and all, and the deep value is refused by
// whatever judges it (patch values deeper than their limit are answered
// `value_too_deep`). Nothing when the text is not that deep, or when a
// deep part is no JSON value: the reader then refuses the text as before.
std::optional<std::string> cut_too_deep(const std::string& s, size_t limit) {
  if (core::json_nesting_depth(s, limit + 1) <= limit) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  size_t depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') {
      in_str = true;
      out += c;
      continue;
    }
    if ((c == '[' || c == '{') && depth == limit) {
      // The whole value, to its matching bracket.
      size_t end = i, open = 0;
      bool str = false;
      for (; end < s.size(); ++end) {
        char x = s[end];
        if (str) {
          if (x == '\\') ++end;
          else if (x == '"') str = false;
        } else if (x == '"') {
          str = true;
        } else if (x == '[' || x == '{') {
          ++open;
        } else if ((x == ']' || x == '}') && --open == 0) {
          break;
        }
      }
      if (end >= s.size() || !one_value(std::string_view(s).substr(i, end + 1 - i))) return std::nullopt;
      out += DEEP_MARK_TEXT;
      i = end;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    out += c;
  }
  return out;
}

// A number id that this value model cannot hold exactly (an integer beyond
// 64 bits, 1.50) is kept as this mark followed by its source text, and
// written back as that text.
const char* const RAW_ID_MARK = "\x01quorvel-id\x01";

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The source text of the number that is the top-level member `key` of an
// object's text (the last one when the key repeats), or nothing.
std::optional<std::string> member_number_text(const std::string& s, const std::string& key) {
  std::optional<std::string> found;
  int depth = 0;
  bool want_key = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t j = i + 1;
      std::string text;
      while (j < s.size() && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < s.size()) text += s[j++];
        text += s[j++];
      }
      if (depth == 1 && want_key && text == key) {
        size_t k = j + 1;
        while (k < s.size() && ascii_space(s[k])) ++k;
        if (k < s.size() && s[k] == ':') {
          ++k;
          while (k < s.size() && ascii_space(s[k])) ++k;
          size_t e = k;
          while (e < s.size() && number_char(s[e])) ++e;
          found = e > k ? std::optional<std::string>(s.substr(k, e - k)) : std::nullopt;
        }
      }
      want_key = false;
      i = j;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      want_key = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      want_key = true;
    }
  }
  return found;
}

// The text with every `\u` escape of a surrogate that has no partner
// replaced by the escape of U+FFFD, as undecodable bytes of a line are;
// nothing when there is none.
std::optional<std::string> replace_lone_surrogates(const std::string& s) {
  auto hex4 = [&](size_t at) -> long {
    if (at + 4 > s.size()) return -1;
    long v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char h = s[k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return -1;
    }
    return v;
  };
  std::string out;
  bool changed = false, in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_str) {
      if (c == '"') in_str = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_str = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    if (s[i + 1] != 'u') {
      out.append(s, i, 2);
      ++i;
      continue;
    }
    const long cp = hex4(i + 2);
    if (cp >= 0xD800 && cp <= 0xDBFF && s.compare(i + 6, 2, "\\u") == 0) {
      const long low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s, i, 12);
        i += 11;
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += "\\ufffd";
      changed = true;
      i += 5;
      continue;
    }
    out.append(s, i, 2);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

void restore_nan(Json& v) {
  if (v.is_string() && v.get_ref<const std::string&>() == NAN_MARK) v = std::nan("");
  else if (v.is_structured())
    for (auto& x : v) restore_nan(x);
}

}  // namespace

Json RpcError::payload() const {
  Json e{{"code", code}, {"message", message}};
  if (data) e["data"] = *data;
  return e;
}

void hijack_stdout() {
  std::lock_guard<std::mutex> g(g_capture_lock);
  if (g_captured < 0) {
    std::fflush(stdout);
    g_captured = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (g_captured < 0) return;
  }
  // Everything else written to standard output from now on (this process's
  // stdio, libraries, children that inherit fd 1) reaches standard error.
  std::fflush(stdout);
  dup2(2, 1);
}

int captured_stdout() {
  std::lock_guard<std::mutex> g(g_capture_lock);
  return g_captured;
}

Json parse_message(const std::string& given) {
  const auto cut = cut_too_deep(given, core::JSON_MAX_DEPTH);
  const std::string& text = cut ? *cut : given;
  Json v;
  try {
    v = core::parse_json_overflow_inf(text);
  } catch (const core::JsonParseError& e) {
    // A lone surrogate escape is valid JSON but no text: it is read as
    // U+FFFD, as the undecodable bytes of a line are.
    const auto unpaired = replace_lone_surrogates(text);
    const std::string& readable = unpaired ? *unpaired : text;
    auto replaced = replace_non_finite(readable);
    bool ok = false;
    for (const std::string* t : {unpaired ? &readable : static_cast<const std::string*>(nullptr),
                                  replaced ? &*replaced : static_cast<const std::string*>(nullptr)}) {
      if (!t) continue;
      try {
        v = core::parse_json_overflow_inf(*t);
        restore_nan(v);
        ok = true;
        break;
      } catch (const core::JsonParseError&) {
      }
    }
    if (!ok) throw RpcError(PARSE_ERROR, std::string("不是合法 JSON: ") + e.what());
  }
  if (!v.is_object()) throw RpcError(INVALID_REQUEST, "JSON-RPC 消息必须是对象");
  // The id is echoed as it was written: a float here holds an integer
  // beyond 64 bits, or a number that its double would write otherwise.
  if (auto it = v.find("id"); it != v.end() && it->is_number_float())
    if (auto raw = member_number_text(text, "id")) *it = std::string(RAW_ID_MARK) + *raw;
  return v;
}

StdioConnection::StdioConnection(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
  if (out_fd_ < 0) {
    int c = captured_stdout();
    out_fd_ = c >= 0 ? c : 1;
  }
}

bool StdioConnection::read_line(std::string& line) {
  line.clear();
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    line.append(buf_, pos_, std::string::npos);
    buf_.clear();
    pos_ = 0;
    if (eof_) return !line.empty();
    char chunk[65536];
    ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading standard input");
    }
    if (n == 0) {
      eof_ = true;
      return !line.empty();
    }
    buf_.assign(chunk, static_cast<size_t>(n));
  }
}

std::optional<Json> StdioConnection::read() {
  std::string raw;
  for (;;) {
    if (!read_line(raw)) return std::nullopt;
    std::string text = core::decode_utf8_lossy(raw);
    size_t a = 0, b = text.size();
    while (a < b && ascii_space(text[a])) ++a;
    while (b > a && ascii_space(text[b - 1])) --b;
    if (a == b) continue;  // blank lines are skipped in this loop, never by recursion
    return parse_message(text.substr(a, b - a));
  }
}

void StdioConnection::write(const Json& message) {
  std::string line = core::dump_json(message);  // ", " ": ", non-ASCII as is, non-finite refused
  if (auto it = message.find("id"); it != message.end() && it->is_string()) {
    const std::string& id = it->get_ref<const std::string&>();
    if (id.rfind(RAW_ID_MARK, 0) == 0) {
      // The id is the first member that can hold the mark.
      std::string written = core::dump_json(*it);
      if (size_t at = line.find(written); at != std::string::npos)
        line.replace(at, written.size(), id.substr(std::char_traits<char>::length(RAW_ID_MARK)));
    }
  }
  line += '\n';
  std::lock_guard<std::mutex> g(write_lock_);
  if (!core::write_no_sigpipe(out_fd_, line))
    throw WriteError(errno, std::generic_category(), "writing the protocol channel");
}

void StdioConnection::result(const Json& id, const Json& result) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = result;
  write(m);
}

void StdioConnection::error(const Json& id, const RpcError& err) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = err.payload();
  write(m);
}

void StdioConnection::request(const Json& id, const std::string& method, const std::optional<Json>& params) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  if (params) m["params"] = *params;
  write(m);
}

}  // namespace quorvel::mcp::rpc
