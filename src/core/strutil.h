// Small text helpers shared by every program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

std::string trim(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
// `s` with every occurrence of `from` (non-empty) replaced by `to`, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// A plain unsigned 64-bit decimal with at most one leading "+" (nothing
// else: no sign, space or other byte); none when it is not one or overflows.
std::optional<uint64_t> parse_u64_decimal(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string to_lower_ascii(std::string_view s);
// Unicode White_Space: the ASCII blanks and controls 9 to 13, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);
// The UTF-8 text without Unicode white space at both ends, or at its end.
// Malformed bytes count as text.
std::string trim_unicode(std::string_view utf8);
std::string trim_unicode_end(std::string_view utf8);
// The pieces of a UTF-8 text between runs of Unicode white space, without
// empty pieces.
std::vector<std::string> split_unicode_space(std::string_view utf8);
// The one UTF-8 decoder. Decodes the sequence at `i` and moves `i` past
// it; gives the code point, or -1 for a malformed sequence (leaving `i` as
// it was). Overlong forms and values above U+10FFFF are always malformed;
// encoded surrogates are malformed unless `allow_surrogates` (the text of a
// Python string may hold lone surrogates).
long decode_utf8(std::string_view s, size_t& i, bool allow_surrogates = false);
// Whether the whole text decodes.
bool is_utf8(std::string_view s, bool allow_surrogates = false);
// The text with each malformed sequence replaced by U+FFFD: one
// replacement for the lead byte and the continuation bytes that follow it
// as far as they could belong to it.
std::string decode_utf8_lossy(std::string_view bytes);
// The number of code points of a UTF-8 text (continuation bytes are not counted).
size_t utf8_code_points(std::string_view utf8);
// The first `n` code points of a UTF-8 text, never cutting a character.
std::string utf8_prefix(std::string_view utf8, size_t n);
// The last `n` code points of a UTF-8 text, never cutting a character.
std::string utf8_suffix(std::string_view utf8, size_t n);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);
// Full lower-case mapping of every character (ASCII and the common
// Unicode ranges, via the C library's wide-character tables).
std::string to_lower_unicode(std::string_view utf8);
// UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_iso_seconds();
// The local time now as month, day, "_", hours, minutes, seconds
// ("0612_142530"): the stamp of folder and file names made for people.
std::string local_stamp();
// Milliseconds and seconds since the epoch.
long long now_ms();
// Wall-clock seconds since the epoch.
double now_seconds();
// Seconds on the steady clock, for durations and deadlines.
double monotonic_seconds();
// `v` rounded to `places` decimals, halves away from zero.
double round_places(double v, int places);
// Appends finite `v` in fixed notation with `decimals` places, correctly
// rounded (the digits printf's "%.*f" gives), cut to `max_chars`
// characters as printf into a buffer of max_chars + 1 would, then trailing
// zeros and a bare point removed; "-0" and an empty text are written "0".
void append_fixed_trimmed(std::string& out, double v, int decimals, size_t max_chars = 511);
// Python's str.isspace() for the character at `i` of a UTF-8 text; `len`
// gets its length in bytes (1 for a byte that does not decode).
bool py_space_at(std::string_view s, size_t i, size_t* len);
// Python's str.strip(), lstrip() and rstrip() without arguments.
std::string_view py_strip(std::string_view s);
std::string_view py_lstrip(std::string_view s);
std::string_view py_rstrip(std::string_view s);
// Python's str.splitlines() (without the line ends).
std::vector<std::string_view> py_splitlines(std::string_view s);
// Whether the list holds the text.
bool contains(const std::vector<std::string>& list, std::string_view item);

}  // namespace quorvel::core
