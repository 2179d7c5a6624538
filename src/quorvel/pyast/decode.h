// Source bytes and text: PEP 263 (a UTF-8 byte order mark, or a coding
// declaration on the first or second line), with Python's codec names and
// aliases; decoding for the parser and encoding back for writing a script
// out in its own encoding. Codecs other than UTF-8 go through glibc's iconv.
#pragma once

#include "quorvel/pyast/parser.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::pyast {

// Python's canonical name of a codec ("latin-1" -> "iso8859-1", "GBK" ->
// "gbk", "utf8" -> "utf-8"), or nothing for a codec this reader lacks.
std::optional<std::string> canonical_codec(std::string_view name);

struct SourceEncoding {
  std::string declared;   // the name written in the coding declaration ("" if none)
  std::string codec;      // canonical codec name used to decode ("utf-8" by default)
  bool bom = false;       // the bytes start with a UTF-8 byte order mark
  int declaration_line = 0;
};

// Finds the encoding of source bytes; a refusal (unknown encoding, BOM with
// another declaration) has kind Syntax.
bool detect_encoding(std::string_view bytes, SourceEncoding* out, Refusal* refusal);

// Decodes source bytes into UTF-8 text (without the BOM).
bool decode_source(std::string_view bytes, std::string* text, SourceEncoding* enc, Refusal* refusal);

// Converts UTF-8 text into bytes of `codec` (any name or alias); false with a
// message when the codec is unknown or a character has no encoding.
bool encode_text(std::string_view utf8, std::string_view codec, std::string* out, std::string* error);
// Converts bytes of `codec` into UTF-8 text.
bool decode_bytes(std::string_view bytes, std::string_view codec, std::string* out, std::string* error);

// Decodes as PEP 263 says and parses.
ParseResult parse_source(std::string_view bytes, ParseMode mode = ParseMode::Exec);

}  // namespace quorvel::pyast
