#include "quorvel/project/trial/texdiag.h"

#include "core/strutil.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace quorvel::texdiag {

const std::vector<std::string> KINDS = {KIND_COMMAND_MISSING, KIND_PACKAGE_MISSING, KIND_COMPILE_ERROR, KIND_UNKNOWN};
const std::vector<std::string> ERROR_CODES = {"tex_command_missing", "tex_package_missing", "tex_compile_failed",
                                              "tex_failed"};
const std::vector<std::string> COMMANDS = {"latex", "luatex", "dvips", "dvipng", "ps2pdf", "pdftops", "kpsewhich"};

namespace {

constexpr size_t MAX_TOKEN = 256;
constexpr size_t MAX_LINE = 200;

const char* const MISSING_HEAD = "Failed to process string with tex because ";
const char* const MISSING_TAIL = " could not be found";
const char* const TREE_HEAD = "Matplotlib's TeX implementation searched for a file named '";
const char* const TREE_TAIL = "' in your texmf tree";
const char* const COMPILE_MARKER = " was not able to process the following string:";
const char* const FILE_HEAD = "! LaTeX Error: File `";
const char* const FILE_TAIL = "' not found.";
const char* const FONT_HEAD = "! Font ";
const char* const FONT_TAIL = " not loadable: Metric (TFM) file not found";

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text between the first `head` and a `tail` after it on the same
// line, at most 256 characters; nothing when there is no such pair.
std::optional<std::string> between(const std::string& text, const std::string& head, const std::string& tail) {
  size_t h = text.find(head);
  if (h == std::string::npos) return std::nullopt;
  size_t start = h + head.size();
  size_t eol = text.find('\n', start);
  std::string line = text.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
  size_t t = line.find(tail);
  if (t == std::string::npos || t > MAX_TOKEN) return std::nullopt;
  return line.substr(0, t);
}

std::string last_component(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string program_name(const std::string& raw) {
  std::string name = core::to_lower_ascii(last_component(raw));
  if (core::ends_with(name, ".exe")) name.resize(name.size() - 4);
  return std::find(COMMANDS.begin(), COMMANDS.end(), name) != COMMANDS.end() ? name : "other";
}

bool known_kind(const Json& fact) {
  if (!fact.is_object() || !fact.contains("kind") || !fact["kind"].is_string()) return false;
  const std::string k = fact["kind"].get<std::string>();
  return std::find(KINDS.begin(), KINDS.end(), k) != KINDS.end();
}

std::string text_of(const Json& fact, const char* key) {
  if (!fact.contains(key) || !fact[key].is_string()) return "";
  return fact[key].get<std::string>();
}

}  // namespace

std::string safe_file(const std::string& name) {
  static const std::regex re("[A-Za-z0-9][A-Za-z0-9._+-]{0,80}");
  return std::regex_match(name, re) ? name : "";
}

Json TexFailure::as_fact() const {
  Json f = Json{{"kind", kind}};
  if (!command.empty()) f["command"] = command;
  if (!file.empty()) f["file"] = file;
  if (!line.empty()) f["line"] = line;
  return f;
}

std::string TexFailure::code() const { return code_for(as_fact()); }

std::optional<TexFailure> classify(const std::string& text) {
  // 1. A TeX program that is not installed.
  if (auto token = between(text, MISSING_HEAD, MISSING_TAIL)) {
    if (!token->empty() && std::none_of(token->begin(), token->end(), blank))
      return TexFailure{KIND_COMMAND_MISSING, program_name(*token), "", ""};
  }
  // 2. A file that is not in the TeX tree.
  if (auto token = between(text, TREE_HEAD, TREE_TAIL))
    return TexFailure{KIND_UNKNOWN, "", safe_file(core::trim(last_component(*token))), ""};
  // 3. A compile failure, with LaTeX's own "! " lines after the marker.
  size_t m = text.find(COMPILE_MARKER);
  if (m != std::string::npos) {
    size_t from = m > MAX_TOKEN ? m - MAX_TOKEN : 0;
    std::string before = text.substr(from, m - from);
    size_t end = before.size();
    size_t start = end;
    while (start > 0 && !blank(before[start - 1])) --start;
    if (start < end) {
      TexFailure f{KIND_COMPILE_ERROR, program_name(before.substr(start)), "", ""};
      std::string first_line;
      bool found_file = false;
      for (const auto& raw : core::split(text.substr(m + std::char_traits<char>::length(COMPILE_MARKER)), '\n')) {
        std::string line = core::trim(raw);
        if (!core::starts_with(line, "! ")) continue;
        size_t fh = line.find(FILE_HEAD);
        if (fh != std::string::npos) {
          size_t s = fh + std::char_traits<char>::length(FILE_HEAD);
          size_t t = line.find(FILE_TAIL, s);
          if (t != std::string::npos) {
            f.kind = KIND_PACKAGE_MISSING;
            f.file = safe_file(line.substr(s, t - s));
            found_file = true;
            break;
          }
        }
        if (core::starts_with(line, FONT_HEAD)) {
          size_t t = line.find(FONT_TAIL);
          if (t != std::string::npos) {
            std::string spec = line.substr(std::char_traits<char>::length(FONT_HEAD),
                                           t - std::char_traits<char>::length(FONT_HEAD));
            size_t eq = spec.find('=');
            if (eq != std::string::npos) {
              size_t at = spec.find(" at ", eq + 1);
              std::string font = spec.substr(eq + 1, at == std::string::npos ? std::string::npos : at - eq - 1);
              if (!font.empty()) {
                std::string safe = safe_file(font);
                f.kind = KIND_PACKAGE_MISSING;
                f.file = safe.empty() ? "" : safe_file(safe + ".tfm");
                found_file = true;
                break;
              }
            }
          }
        }
        if (first_line.empty()) {
          first_line = core::trim(line.substr(2));
          if (first_line.size() > MAX_LINE) first_line = core::utf8_prefix(first_line, MAX_LINE);
        }
      }
      if (!found_file) f.line = first_line;
      return f;
    }
  }
  // 4. A traceback through matplotlib's TeX modules.
  static const std::regex frame(R"(matplotlib[/\\](texmanager|dviread)\.py)");
  if (std::regex_search(text, frame)) return TexFailure{KIND_UNKNOWN, "", "", ""};
  return std::nullopt;
}

std::string code_for(const Json& fact) {
  if (!known_kind(fact)) return "tex_failed";
  const std::string kind = fact["kind"].get<std::string>();
  if (kind == KIND_COMMAND_MISSING) return "tex_command_missing";
  if (kind == KIND_PACKAGE_MISSING) return text_of(fact, "file").empty() ? "tex_failed" : "tex_package_missing";
  if (kind == KIND_COMPILE_ERROR) return text_of(fact, "line").empty() ? "tex_failed" : "tex_compile_failed";
  return "tex_failed";
}

Json clean_fact(const Json& fact) {
  Json out = Json{{"kind", fact.value("kind", std::string(KIND_UNKNOWN))}};
  std::string command = text_of(fact, "command");
  if (!command.empty())
    out["command"] = std::find(COMMANDS.begin(), COMMANDS.end(), command) != COMMANDS.end() ? command : "other";
  std::string file = safe_file(text_of(fact, "file"));
  if (!file.empty()) out["file"] = file;
  std::string line = text_of(fact, "line");
  if (!line.empty()) out["line"] = line.size() > MAX_LINE ? core::utf8_prefix(line, MAX_LINE) : line;
  return out;
}

Json params_of(const Json& fact) {
  Json p = Json::object();
  if (!known_kind(fact)) return p;
  for (const char* k : {"command", "file", "line"}) {
    std::string v = text_of(fact, k);
    if (!v.empty()) p[k] = v;
  }
  return p;
}

}  // namespace quorvel::texdiag
