// The parser of Python 3.13 source text into a Tree shaped like CPython's
// `ast.parse` result. It refuses what `ast.parse` refuses (not the later
// compile-time checks), with one of three kinds of refusal kept apart.
#pragma once

#include "quorvel/pyast/ast.h"
#include "quorvel/pyast/tokenizer.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::pyast {

enum class RefusalKind : uint8_t {
  None,
  Syntax,  // SyntaxError (or IndentationError / TabError): message, line, column
  Value,   // ValueError: the text holds a NUL character; no line
  Depth,   // nesting too deep or the text too large to hold (RecursionError / MemoryError)
};

struct Refusal {
  RefusalKind kind = RefusalKind::None;
  ErrorClass cls = ErrorClass::SyntaxError;
  std::string message;
  int lineno = 0;  // from 1; 0 for a Value or Depth refusal
  int offset = 0;  // column from 1 in characters, as CPython's SyntaxError.offset
};

struct ParseResult {
  std::unique_ptr<Tree> tree;  // set when accepted
  Refusal refusal;
  bool ok() const { return tree != nullptr; }
};

enum class ParseMode : uint8_t { Exec, Eval };  // Module / Expression

// Parses text that is already decoded (UTF-8); a coding declaration in it is
// ignored. `\r\n` and `\r` count as newlines.
ParseResult parse_text(std::string_view utf8, ParseMode mode = ParseMode::Exec);

// How deep expressions and statements may nest before the Depth refusal.
constexpr int kMaxNesting = 2800;

}  // namespace quorvel::pyast
