// The shapes of secrets that are recognised by what they look like: the
// tokens that services issue (cloud access key ids, code-host and package
// registry tokens, model API keys, chat workspace tokens, web tokens) and
// long runs of hexadecimal digits. One table for every redaction of the
// engine: the diagnostics text, the detail scrubber of a send bundle and the
// read scope of the repair tools all find the same shapes; each chooses its
// own replacement text.
//
// A shape starts where no ASCII letter or digit stands before it (an
// underscore may: a token glued into a folder name is still found) and runs
// as far as its characters go, trailing hyphens given back. The
// hexadecimal run alone must be a whole word (no letter, digit or
// underscore on either side), so that identifiers that merely contain hex
// digits stay. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::secretshapes {

enum class Kind {
  token,   // a token in the form a service issues it
  random,  // a long run of hexadecimal digits (digests, raw keys)
};

struct Shape {
  const char* name;    // short label, for tests and reports
  Kind kind;
  std::string_view prefix;
};

// The table, in the order it is tried.
const std::vector<Shape>& table();

// How a caller scans. `tokens_only` leaves the hexadecimal run out.
// `word_char`, when given, judges the characters on either side of a
// hexadecimal run (decoded from UTF-8), so that a caller with the full
// Unicode word classes keeps a run glued to a letter of any script; without
// it, ASCII letters, digits and "_" count.
struct Options {
  bool tokens_only = false;
  bool (*word_char)(char32_t) = nullptr;
};

// The length of the shape that starts at `i`, or 0.
std::size_t shape_at(std::string_view s, std::size_t i, const Options& opt = {});

// Whether the text holds any shape.
bool has_shape(std::string_view s, const Options& opt = {});

// The text with every shape replaced by `with`.
std::string mask(std::string_view s, std::string_view with, const Options& opt = {});

}  // namespace quorvel::core::secretshapes
