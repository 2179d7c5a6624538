/*
 * Reduces a file base name to one reason code, or to nothing when it is valid. The name is decoded
 * once into code points for the blank, length and character checks, while the byte length and the
 * reserved names are judged on the raw bytes. The first failing check returns, and `front()` and
 * `back()` need the empty test before them.
 */
#include "quorvel/base/filenames.h"

#include <array>
#include <vector>

#include "core/atomicio.h"
#include "core/strutil.h"

namespace quorvel::filenames {

namespace {

constexpr std::string_view ILLEGAL = "<>:\"/\\|?*";
constexpr std::array<std::string_view, 22> RESERVED = {
    "AUX",  "CON",  "NUL",  "PRN",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// A malformed sequence is kept as one character that no check accepts.
constexpr char32_t MALFORMED = 0xFFFFFFFF;

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    long cp = core::decode_utf8(s, i);
    if (cp < 0) {
      out.push_back(MALFORMED);
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  return out;
}

}  // namespace

bool is_edge_whitespace(char32_t cp) {
  switch (cp) {
    case 0x20: case 0x09: case 0x0A: case 0x0D: case 0x0B: case 0x0C:
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::optional<std::string> check_filename(std::string_view name, size_t suffix_bytes) {
  if (name.empty()) return "empty";
  auto cps = code_points(name);
  if (is_edge_whitespace(cps.front()) || is_edge_whitespace(cps.back())) return "whitespace_edge";
  if (cps.size() > NAME_MAX_CHARS || !atomicio::name_fits(name, suffix_bytes)) return "too_long";
  for (char32_t c : cps)
    if (c < 0x20 || c == 0x7F) return "control_char";
  // The `c < 0x80` test guards the cast: U+013F cut down to a char would be 0x3F, a question mark.
  for (char32_t c : cps)
    if (c == MALFORMED || (c < 0x80 && ILLEGAL.find(static_cast<char>(c)) != std::string_view::npos))
      return "illegal_char";
  bool dots = true;
  for (char32_t c : cps) dots = dots && c == '.';
  if (dots) return "dot_only";
  if (cps.back() == '.') return "trailing_dot";
  std::string head;
  // Without a full stop the whole name is taken, so "nul" becomes "NUL". "CON .x" gives "CON "
  // with its blank, which matches no entry.
  for (char c : name.substr(0, name.find('.'))) head += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (auto r : RESERVED)
    if (head == r) return "reserved_name";
  return std::nullopt;
}

}  // namespace quorvel::filenames
