// Literal decoding: number literals into values and string bodies (the text
// between the quotes) into their characters or bytes, with CPython's escape
// rules and error texts.
#pragma once

#include "quorvel/pyast/ast.h"

#include <string>
#include <string_view>

namespace quorvel::pyast {

// A NUMBER token's text into an int, float or complex value.
bool parse_number(std::string_view text, Arena& arena, Value* out, std::string* error);

// The body of a string literal into its value (UTF-8, lone surrogates in
// their 3-byte forms; for bytes, the bytes). `fstring_middle`: doubled braces
// stand for one.
bool decode_string_body(std::string_view body, bool raw, bool bytes, bool fstring_middle, std::string* out,
                        std::string* error);

// The code point of a Unicode character name (\N{...}), or -1.
long lookup_unicode_name(std::string_view name);

// Decimal digits of a non-negative integer written in base 2, 8 or 16.
std::string to_decimal(std::string_view digits, int base);

}  // namespace quorvel::pyast
