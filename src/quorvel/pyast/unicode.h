// Small Unicode helpers of the reader: UTF-8 decoding and encoding and the
// character classes identifiers and repr() need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::pyast {

// Decodes the character at `pos` (valid UTF-8, surrogates allowed); gives its
// length in bytes (1 for a stray byte, whose value is then given as is).
size_t decode_utf8(std::string_view s, size_t pos, uint32_t* cp);
// Appends a code point as UTF-8 (surrogates as their 3-byte forms).
void append_utf8(std::string& out, uint32_t cp);
bool is_xid_start(uint32_t cp);
bool is_xid_continue(uint32_t cp);
// Python's str.isprintable() for one character.
bool is_printable(uint32_t cp);
// Python's str.isidentifier(): "_" or XID_Start, then XID_Continue.
bool is_identifier(std::string_view utf8);
// An identifier in NFKC form, character by character, as CPython stores
// non-ASCII names.
std::string nfkc_identifier(std::string_view s);

}  // namespace quorvel::pyast
