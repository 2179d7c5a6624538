// The diagnostics module's export log: the formatter of
// `cache/diagnostics.log` (templates of the program's own loggers with
// every argument exported) and its read-back for bundles.
#include "quorvel/diag/diagnostics.h"

#include "core/json.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

namespace quorvel::diagnostics {

namespace {

using diagnostictext::digest;

// Takes the place of text that is withheld: whole messages in message_of and the rest of foreign
// error lines in recent_errors.
const std::string ELLIPSIS = "\xE2\x80\xA6";
// The pair brackets an absolute path in the log file, so that export_log_lines can find it again
// and replace it when a bundle is made. It is spelled as UTF-8 bytes because the searches compare
// bytes.
const std::string OPEN_WRAP = "\xE2\x9F\xA6";   // ⟦
const std::string CLOSE_WRAP = "\xE2\x9F\xA7";  // ⟧
const std::string RETURN_MARK = " \xE2\x8F\x8E ";  // " ⏎ "

// The program's own loggers; the HTTP server's request log is one of them.
bool trusted_logger(std::string_view name) { return name == "quorvel" || core::starts_with(name, "quorvel."); }

const char* level_name(log::Level l) {
  switch (l) {
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return "INFO";
    case log::Level::Warning: return "WARNING";
    case log::Level::Error: return "ERROR";
  }
  // Reached only by a value outside the four enumerators. The names are plain capitals because
  // own_form reads the level as a run of A to Z.
  return "INFO";
}

// Local time with a comma before the milliseconds, in the fixed-width layout that own_form checks.
// For 1769846709.125 the whole seconds are cut off and 0.125 * 1000 gives "125". The cast
// truncates toward zero, so a time before 1970 leaves a negative fraction, which is clamped to 0.
std::string time_text(double t) {
  std::time_t secs = static_cast<std::time_t>(t);
  int ms = static_cast<int>((t - static_cast<double>(secs)) * 1000);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  std::tm tm;
  localtime_r(&secs, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s,%03d", buf, ms);
  return out;
}

// Drops colour sequences: ESC, "[", digits and semicolons, "m". Other escape sequences, and one
// cut off before its "m", are copied through. Stripping has to come before classification:
// "\x1b[31m17\x1b[0m" becomes "17" and then counts as a number.
std::string strip_ansi(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// An optional minus, digits, an optional fraction; or a lone "-".
bool numeric_text(std::string_view s) {
  if (s == "-") return true;
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  size_t d = i;
  while (i < s.size() && digit(s[i])) ++i;
  // A digit is required here and again after the dot, so ".5" and "2." are refused. The final size
  // check refuses trailing text such as the exponent in "1e5".
  if (i == d) return false;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == f) return false;
  }
  return i == s.size();
}

// Limits a text to identifier shape: a lowercase letter, then lowercase letters, digits or
// underscores, 64 characters at most. Such texts are exported verbatim as JSON keys and exception
// codes, so loosening this lets more raw text out. "script_error" passes, "Not A Code" does not.
bool code_shaped(std::string_view s) {
  if (s.empty() || s.size() > 64 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '_'; });
}

// A request line: a method of 3 to 7 capitals, a target without
// whitespace, "HTTP/" and a digit with an optional dot and digit.
bool request_line(const std::string& s, std::string* method, std::string* target, std::string* protocol) {
  size_t sp = s.find(' ');
  if (sp < 3 || sp > 7 || sp == std::string::npos) return false;
  for (size_t i = 0; i < sp; ++i)
    if (!(s[i] >= 'A' && s[i] <= 'Z')) return false;
  size_t sp2 = s.find(' ', sp + 1);
  if (sp2 == std::string::npos || sp2 == sp + 1) return false;
  for (size_t i = sp + 1; i < sp2; ++i)
    if (std::isspace(static_cast<unsigned char>(s[i]))) return false;
  std::string_view proto(s.data() + sp2 + 1, s.size() - sp2 - 1);
  // The length is tested first so that proto[5], and proto[6] and proto[7] below, exist. Six
  // characters fit "HTTP/2", eight fit "HTTP/1.1". The three outputs are written after the last
  // check, so a refused line leaves them untouched.
  if (!(proto.size() == 6 || proto.size() == 8) || proto.substr(0, 5) != "HTTP/" || !digit(proto[5])) return false;
  if (proto.size() == 8 && (proto[6] != '.' || !digit(proto[7]))) return false;
  *method = s.substr(0, sp);
  *target = s.substr(sp + 1, sp2 - sp - 1);
  *protocol = std::string(proto);
  return true;
}

// The normalised form of a numeric JSON object text, or nothing.
std::optional<std::string> numeric_object(std::string_view s) {
  if (s.empty() || s[0] != '{') return std::nullopt;
  auto j = core::try_parse_json(s);
  if (!j || !j->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // One unsuitable key or value rejects the whole object, and the caller then digests the text.
    // {"stem": "fig1"} fails on its string value and {"Total": 1} on its capital. Nested objects
    // and arrays fail as well.
    if (!code_shaped(it.key())) return std::nullopt;
    const Json& v = it.value();
    if (!(v.is_null() || v.is_boolean() || v.is_number())) return std::nullopt;
    keys.push_back(it.key());
  }
  core::DumpOptions o;
  // Sorted keys make the output independent of the input order: total_ms, build_ms, ok comes out
  // as build_ms, ok, total_ms.
  o.sort_keys = true;
  return core::dump_json(*j, o);
}

// Accepts a leading slash, a drive letter with colon and slash, or a double backslash, whatever
// system the program runs on. "C:a.csv" has no slash after the colon and is not absolute.
bool absolute_text(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  if (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '/' || s[2] == '\\'))
    return true;
  return s.size() >= 2 && s[0] == '\\' && s[1] == '\\';
}

// Wraps the full path for later replacement by export_log_lines. A path that contains a wrap mark
// would upset the pairing there, and a line break would be changed by ExportLogFormatter::format,
// so such paths are shortened at once instead.
std::string path_arg_form(const std::string& s) {
  if (!absolute_text(s) || s.find(OPEN_WRAP) != std::string::npos || s.find(CLOSE_WRAP) != std::string::npos ||
      s.find('\r') != std::string::npos || s.find('\n') != std::string::npos)
    return shorten_path_text(s);
  return OPEN_WRAP + s + CLOSE_WRAP;
}

// Guesses whether a text names a file: no whitespace, and either a slash of some kind or an
// extension of 1 to 8 letters or digits. "plot.py" qualifies by its extension; "my thesis figure"
// fails on its spaces and ends up as a digest.
bool file_like(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) return false;
  if (s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos) return true;
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = s.substr(dot + 1);
  return !ext.empty() && ext.size() <= 8 &&
         std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The resolver sees the path without its query, but the fallback digest covers the whole target,
// so "/nowhere?q=1" and "/nowhere?q=2" get different digests. An empty resolver, one that throws
// and one that finds no rule give the same fallback.
std::string route_form(const std::string& method, const std::string& target, const RouteOf& route_of) {
  const std::string path = target.substr(0, target.find('?'));
  std::optional<std::string> rule;
  if (route_of) {
    try {
      rule = route_of(method, path);
    } catch (...) {
      rule.reset();
    }
  }
  return rule ? *rule : "route:" + digest(target);
}

// A text exported by the rules after the typed ones.
std::string text_for_export(const std::string& raw, const RouteOf& route_of) {
  const std::string s = strip_ansi(raw);
  // The order of the tests matters. A request line has spaces and would otherwise be digested, and
  // file_like accepts a slash, so absolute paths must be taken first or they would be shortened
  // instead of wrapped. What no test recognises leaves as a digest.
  if (s.empty() || numeric_text(s)) return s;
  std::string method, target, protocol;
  if (request_line(s, &method, &target, &protocol)) return method + " " + route_form(method, target, route_of) + " " + protocol;
  if (auto n = numeric_object(s)) return *n;
  if (absolute_text(s)) return path_arg_form(s);
  if (file_like(s)) return shorten_path_text(s);
  return "str:" + digest(s);
}

enum class Conv { Text, Number };

// The conversions of a template (%s, %r, %d take the next argument).
std::optional<std::vector<Conv>> conversions(std::string_view tmpl) {
  std::vector<Conv> out;
  for (size_t i = 0; i + 1 < tmpl.size(); ++i) {
    if (tmpl[i] != '%') continue;
    char c = tmpl[i + 1];
    // Both characters are skipped, so the "s" in "%%s" is not taken for a conversion. A percent
    // sign before another letter adds no entry, which then shows up as a count mismatch in
    // message_of if an argument was meant for it.
    if (c == '%') {
      ++i;
    } else if (c == 's' || c == 'r') {
      out.push_back(Conv::Text);
      ++i;
    } else if (c == 'd') {
      out.push_back(Conv::Number);
      ++i;
    }
  }
  return out;
}

// The template filled with the exported arguments; an integer conversion
// prints a number without its fraction.
std::string fill(std::string_view tmpl, const std::vector<Conv>& convs, std::vector<std::string> args) {
  std::vector<log::Arg> filled;
  for (size_t k = 0; k < args.size(); ++k) {
    std::string a = std::move(args[k]);
    // "2.5" becomes "2" by cutting, not rounding. "-0.5" would leave "-0", which is turned into
    // "0".
    if (k < convs.size() && convs[k] == Conv::Number) {
      size_t dot = a.find('.');
      if (dot != std::string::npos) a = a.substr(0, dot);
      if (a == "-0") a = "0";
    }
    filled.emplace_back(std::move(a));
  }
  return log::render(tmpl, filled);
}

std::string message_of(const log::Record& r, const RouteOf& route_of) {
  // For other loggers the template is withheld too, not just the arguments, because its text may
  // already contain data.
  if (!trusted_logger(r.logger)) return ELLIPSIS;
  // Nothing is rendered without arguments, so "100%% done" keeps both percent signs.
  if (r.args.empty()) return r.tmpl;
  try {
    std::vector<std::string> exported;
    exported.reserve(r.args.size());
    // In these records argument 0 is the method and argument 1 the target, so the logging call
    // must keep that order. A target that is plain or an exception takes the ordinary route
    // through arg_for_export.
    const bool access = r.logger == "quorvel.access";
    for (size_t k = 0; k < r.args.size(); ++k) {
      // The request log names the request's method and target apart: the
      // target is written as the route rule that serves it, never as the
      // path, and never with its query.
      if (access && k == 1 && r.args.size() >= 2 && !r.args[1].plain() && !r.args[1].exception_facts())
        exported.push_back(route_form(r.args[0].text, r.args[1].text, route_of));
      else exported.push_back(arg_for_export(r.args[k], route_of));
    }
    auto convs = conversions(r.tmpl);
    bool fits = convs && convs->size() == exported.size();
    // A number slot needs a plain argument whose text is numeric; the text "seven" for "%d" makes
    // the record unfit. The template is then written unfilled with the argument count, and the
    // values are dropped.
    for (size_t k = 0; fits && k < exported.size(); ++k)
      if ((*convs)[k] == Conv::Number && !(r.args[k].plain() && numeric_text(exported[k]))) fits = false;
    if (!fits)
      return r.tmpl + " （参数 " + std::to_string(r.args.size()) + " 个，未能套进模板）";
    return fill(r.tmpl, *convs, std::move(exported));
  } catch (...) {
    // A failure while exporting costs the message but not the record: format still writes time,
    // level and logger.
    return ELLIPSIS;
  }
}

std::vector<std::string> read_lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened looks the same as an empty one, which log_tail uses to detect the
  // end of the backups.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = core::decode_utf8_lossy(ss.str());
  std::vector<std::string> lines;
  for (auto v : core::py_splitlines(text)) lines.emplace_back(v);
  return lines;
}

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL logger | …", this log's own form.
bool own_form(const std::string& line, std::string* level) {
  // A "d" stands for a digit and other characters for themselves. The 24 characters include the
  // trailing space, so the level starts at index 24.
  static const std::string PATTERN = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() < PATTERN.size()) return false;
  for (size_t i = 0; i < PATTERN.size(); ++i)
    if (PATTERN[i] == 'd' ? !digit(line[i]) : line[i] != PATTERN[i]) return false;
  size_t p = PATTERN.size(), l = p;
  while (l < line.size() && line[l] >= 'A' && line[l] <= 'Z') ++l;
  if (l == p || l >= line.size() || line[l] != ' ') return false;
  size_t n = l + 1, e = n;
  while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e]))) ++e;
  // The " | " separator tells this log's lines from similar foreign ones: "… ERROR werkzeug:
  // Error" has the same time and level but is refused here.
  if (e == n || line.compare(e, 3, " | ") != 0) return false;
  *level = line.substr(p, l - p);
  return true;
}

}  // namespace

// Builds the label from type, code and errno; the exception's message is not used.
// "numpy::linalg::LinAlgError" is first turned into "numpy.linalg.LinAlgError", the form
// exception_type_for_export is given. A code that is not code_shaped is left out.
std::string exception_label(const log::ExceptionFacts& f) {
  std::string label;
  const std::string& name = f.type_name;
  if (core::starts_with(name, "std::") || core::starts_with(name, "quorvel::")) {
    label = name;
  } else {
    // A class of another library: its namespace path projected like a
    // module name of another package.
    std::string dotted = name;
    for (size_t p = 0; (p = dotted.find("::", p)) != std::string::npos;) dotted.replace(p, 2, ".");
    label = exception_type_for_export(dotted);
  }
  if (code_shaped(f.code)) label += "[" + f.code + "]";
  if (f.err_no) label += "[errno=" + std::to_string(*f.err_no) + "]";
  return label;
}

// Exceptions are tested first so that they become labels rather than text. Plain arguments leave
// unchanged, so the decision to mark one plain is made where the record is created.
std::string arg_for_export(const log::Arg& arg, const RouteOf& route_of) {
  if (const log::ExceptionFacts* e = arg.exception_facts()) return exception_label(*e);
  if (arg.plain()) return arg.text;
  return text_for_export(arg.text, route_of);
}

std::string ExportLogFormatter::format(const log::Record& r) const {
  std::string message = message_of(r, route_of_);
  // Removing CR and marking LF keeps the message on one line, as the line-based read-back needs:
  // "first\r\nsecond" becomes "first ⏎ second".
  message.erase(std::remove(message.begin(), message.end(), '\r'), message.end());
  std::string flat;
  for (char c : message) {
    if (c == '\n') flat += RETURN_MARK;
    else flat.push_back(c);
  }
  std::string line = time_text(r.time) + " " + level_name(r.level) + " " + r.logger + " | " + flat;
  for (const auto& a : r.args) {
    const log::ExceptionFacts* e = a.exception_facts();
    if (!e || e->traceback.empty()) continue;
    std::vector<std::string_view> tb;
    std::string_view text = e->traceback;
    size_t start = 0;
    // The loop runs one step past the end so that the last piece is pushed without a closing
    // newline. Evidence lines follow the record without a time prefix, and only the first argument
    // with a traceback contributes them.
    for (size_t i = 0; i <= text.size(); ++i)
      if (i == text.size() || text[i] == '\n') {
        tb.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    for (const auto& ev : evidence_lines(tb)) line += "\n" + ev;
    break;
  }
  return line;
}

// Returns the newest lines, oldest first. A negative count means no limit, and a failure gives an
// empty list.
std::vector<std::string> log_tail(int lines) {
  std::vector<std::string> all;
  try {
    const fs::path path = config::data_path({"cache", EXPORT_LOG_NAME});
    all = read_lines_of(path);
    // Right after a rotation the current file holds a few lines: the
    // budget is filled from the older files, newest first.
    for (int n = 1; n <= EXPORT_LOG_BACKUPS && (lines < 0 || all.size() < static_cast<size_t>(lines)); ++n) {
      std::vector<std::string> older = read_lines_of(fs::path(path.string() + "." + std::to_string(n)));
      // A missing or empty backup ends the search, so a gap in the numbering hides the files
      // behind it. Older lines are inserted at the front to keep the order of time, which is why
      // the surplus is cut from the front afterwards.
      if (older.empty()) break;
      all.insert(all.begin(), older.begin(), older.end());
    }
  } catch (...) {
    return {};
  }
  if (lines >= 0 && all.size() > static_cast<size_t>(lines)) all.erase(all.begin(), all.end() - lines);
  return all;
}

std::vector<std::string> export_log_lines(const Roots& roots, const Facts& facts) {
  std::vector<std::string> out;
  for (auto& line : log_tail(LOG_TAIL_LINES)) {
    std::string result;
    size_t pos = 0;
    // pos marks the start of the text not yet copied. An opening without a closing mark ends the
    // loop, and the rest of the line is kept as it stands.
    for (;;) {
      size_t open = line.find(OPEN_WRAP, pos);
      if (open == std::string::npos) break;
      size_t inner = open + OPEN_WRAP.size();
      size_t close = line.find(CLOSE_WRAP, inner);
      if (close == std::string::npos) break;
      const std::string path = line.substr(inner, close - inner);
      // In "⟦a⟦/b⟧" the first candidate is "a⟦/b". The text through the first mark is copied, and
      // the search restarts behind it and finds "/b".
      if (path.find(OPEN_WRAP) != std::string::npos || path.find('\n') != std::string::npos) {
        // A nested opening: the inner one is the wrap.
        result.append(line, pos, inner - pos);
        pos = inner;
        continue;
      }
      result.append(line, pos, open - pos);
      result += path_fact(path, roots, facts);
      pos = close + CLOSE_WRAP.size();
    }
    result.append(line, pos, std::string::npos);
    out.push_back(std::move(result));
  }
  return out;
}

std::vector<std::string> recent_errors(const std::vector<std::string>& lines, int limit) {
  // Group 1 ends with the logger's name, so the message of a foreign line is left behind and
  // replaced by an ellipsis.
  static const std::regex foreign(R"(^(\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(?:[.,]\d+)? ERROR [^\s:]+)(?::|\s|$))");
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find("Traceback (most recent call last):") != std::string::npos) {
      // Skips blank and indented lines to reach the closing exception line, for example
      // "ZeroDivisionError: …". The emptiness test must come first because the other two read the
      // line's first character. Setting i to j keeps the closing line from being examined again.
      size_t j = i + 1;
      while (j < lines.size() && (core::trim(lines[j]).empty() || lines[j][0] == ' ' || lines[j][0] == '\t')) ++j;
      if (j < lines.size()) {
        out.push_back(core::trim(line) + " \xE2\x86\x92 " + closer_for_export(lines[j]));
        i = j;
      } else {
        out.push_back(core::trim(line));
        i = j;
      }
      continue;
    }
    std::string level;
    // An own line is settled here whatever its level, so it cannot reach the foreign pattern. A
    // record with a traceback yields two entries: its own line, then the traceback found on the
    // lines after it.
    if (own_form(line, &level)) {
      if (level == "ERROR") out.push_back(shorten_paths(line));
      continue;
    }
    std::smatch m;
    // Only the beginning of a line can hold what is matched; a long foreign
    // line costs nothing more.
    const std::string head = line.substr(0, 512);
    if (line.find(" ERROR ") != std::string::npos && std::regex_search(head, m, foreign))
      out.push_back(m.str(1) + ": " + ELLIPSIS);
  }
  // Drops the oldest entries, so the last ones up to the limit remain.
  if (out.size() > static_cast<size_t>(limit)) out.erase(out.begin(), out.end() - limit);
  return out;
}

}  // namespace quorvel::diagnostics
