// Cross-platform validity of a file base name. A project is copied between
// machines, so a name is checked against the strictest platform's rules
// (Windows: reserved device names, trailing dots, its illegal characters)
// on every platform. The web interface checks the same rules while the user
// types; the order of the checks is part of that contract, so both sides
// give the same reason for the same name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::filenames {

// Longest valid base name, in characters (code points, not bytes).
constexpr size_t NAME_MAX_CHARS = 120;

// Nothing for a valid base name, else the first reason that applies, in
// this order: `empty`, `whitespace_edge` (an edge blank at either end: the
// Unicode white space of `is_edge_whitespace`), `too_long` (more than
// NAME_MAX_CHARS characters, or a name whose UTF-8 bytes together with
// `suffix_bytes`, the longest suffix its files get, pass the 255 bytes a
// file name can hold), `control_char`
// (below U+0020 or U+007F), `illegal_char` (one of < > : " / \ | ? *, or a
// byte sequence that is not UTF-8), `dot_only`, `trailing_dot`,
// `reserved_name` (the part before the first full stop, upper-cased, is
// AUX, CON, NUL, PRN, COM1..COM9 or LPT1..LPT9). Never throws.
std::optional<std::string> check_filename(std::string_view name, size_t suffix_bytes = 0);

// Whether the code point counts as a blank at the ends of a name.
bool is_edge_whitespace(char32_t cp);

}  // namespace quorvel::filenames
