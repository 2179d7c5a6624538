/*
 * Encodes and decodes byte by byte, without regard to character boundaries. A round trip needs the
 * same `plus_for_space` on both sides.
 */
#include "core/urlencode.h"

#include "core/strutil.h"

namespace quorvel::core {

std::string percent_encode(std::string_view s, bool plus_for_space) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a shift result of 8 to 15 rather than a negative
  // index.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus_for_space) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_for_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex sequence passes through unchanged: "%4" stays "%4", while "%41"
    // becomes "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_for_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace quorvel::core
